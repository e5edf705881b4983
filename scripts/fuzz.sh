#!/usr/bin/env bash
# libFuzzer targets, built with clang into ${TALVERO_FUZZ_BUILD:-build-fuzz}:
#   scripts/fuzz.sh NAME SECONDS   runs one target for SECONDS
#   scripts/fuzz.sh all SECONDS    runs every target for SECONDS, as many at once as
#                                  there are processors (CI: 30)
# Targets: demo_frame api_reply vpn_answer mqtt_payload station_body server_profile
# portable_file. Before fuzzing,
# every seed (fuzz/corpus/NAME) and every input that once crashed (fuzz/regressions/NAME)
# is run once. A crash fails the run and leaves the input as build-fuzz/NAME-crash-*:
# fix it, then add the input to fuzz/regressions/NAME and a test of the unit.
set -euo pipefail
cd "$(dirname "$0")/.."
names=(demo_frame api_reply vpn_answer mqtt_payload station_body server_profile portable_file)
usage="usage: scripts/fuzz.sh NAME|all SECONDS (NAME: ${names[*]})"
target="${1:?$usage}"
seconds="${2:?$usage}"
if [ "$target" = all ]; then
  selected=("${names[@]}")
elif [[ " ${names[*]} " == *" $target "* ]]; then
  selected=("$target")
else
  echo "$usage" >&2
  exit 2
fi

scripts/install-deps.sh
build="${TALVERO_FUZZ_BUILD:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVERO_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz -j"$(nproc)"
(cd "$build" && ctest --output-on-failure)

# One target: its log, the stats, and its exit status in $build/NAME.status.
fuzz_one() {
  local name="$1" corpus="$build/corpus/$1" log="$build/$1.log" status=0
  mkdir -p "$corpus" # grows here, never in the repository
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$build/$name-" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1 ||
    status=$?
  echo "$status" >"$build/$name.status"
}

# The targets run side by side, one per processor (each fuzzer uses one).
echo "fuzzing ${selected[*]} for $seconds s each, $(nproc) at a time"
for name in "${selected[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  rm -f "$build/$name.status"
  fuzz_one "$name" &
done
wait

failed=0
for name in "${selected[@]}"; do
  status="$(cat "$build/$name.status" 2>/dev/null || echo missing)"
  echo "fuzz_$name:"
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "$build/$name.log" || true
  if [ "$status" != 0 ]; then
    tail -n 60 "$build/$name.log"
    echo "fuzz_$name found a crash (exit $status); the input is in $build/$name-*"
    failed=$((failed + 1))
  fi
done
echo "$((${#selected[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
