#!/usr/bin/env bash
# Builds a Release tree into ${TALVERO_PACKAGE_BUILD:-build-release} and makes the Debian
# package talvero-scada_<version>_<arch>.deb in the current folder, then checks it
# (lintian, desktop-file-validate, appstreamcli, and the unpacked program run offscreen).
# Install it with: apt install ./talvero-scada_*.deb
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(pwd)
"$top/scripts/install-deps.sh"
build="${TALVERO_PACKAGE_BUILD:-$top/build-release}"
# Debian's hardening flags (fortified functions, stack protector, full RELRO with BIND_NOW).
# Run from the sources, so that their path is mapped away in what the compiler records.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cd "$top"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DTALVERO_BUILD_TESTS=OFF -DTALVERO_BUILD_BENCH=OFF -DTALVERO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/package/talvero-scada_*.deb)
cp "$deb" "$out/"
"$top/scripts/check-package.sh" "$out/$(basename "$deb")" "$build" "$top"
echo "$out/$(basename "$deb")"
