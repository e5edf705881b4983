#!/usr/bin/env bash
# Makes the Debian package from this build tree and checks it as scripts/package.sh does.
#   tests/package_checks.sh <build tree>
set -euo pipefail
build=$1
here=$(dirname "$(realpath "$0")")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" > "$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
"$here/../scripts/check-package.sh" "$out"/talvero-scada_*.deb "$build"
