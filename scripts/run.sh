#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client. Arguments go to the client.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# A fresh profile starts in the local preview (the simulated unit), so the first
# run shows a live, animated drawing at once; the client panel's switch turns it off.
conf="${XDG_CONFIG_HOME:-$HOME/.config}/TALVERO/TALVERO SCADA.conf"
if [ ! -e "$conf" ]; then
  mkdir -p "$(dirname "$conf")"
  printf '[General]\nlocal_demo=true\n' > "$conf"
fi
exec "${TALVERO_BUILD:-build}/runner/talvero-scada" "$@"
