#!/usr/bin/env bash
# Configures and builds everything into ${TALVERO_BUILD:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${TALVERO_BUILD:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j"$(nproc)"
