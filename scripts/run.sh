#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client. Arguments go to the client.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec "${TALVERO_BUILD:-build}/runner/talvero-scada" "$@"
