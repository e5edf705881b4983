#!/usr/bin/env bash
# Installs what is missing, builds the core, the stand-ins and every test with
# AddressSanitizer and UndefinedBehaviorSanitizer into ${TALVERO_SANITIZE_BUILD:-build-sanitize}
# (apart from the ordinary build), and runs the whole suite there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build="${TALVERO_SANITIZE_BUILD:-build-sanitize}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVERO_SANITIZE=ON \
  -DTALVERO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
# Leaks are not checked: Qt and fontconfig keep their caches to the end of the process.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --output-on-failure -j2 --timeout 900
