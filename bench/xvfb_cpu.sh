#!/usr/bin/env bash
# The real client shown on an X server (Xvfb) at 1920x1080 in the local preview
# with the unit running: its CPU share over 10 s, from /proc/<pid>/stat, in
# percent of one core. The offscreen benchmarks leave out getting the frames to
# the display; this one counts it (the X server's own work is not counted).
#
#   bench/xvfb_cpu.sh [client binary] [display number]
#
# Prints "xvfb_cpu_running_pct <value> %".
set -euo pipefail
client=${1:-build/runner/talvero-scada}
display=${2:-77}
settle=8
measure=10

config=$(mktemp -d)
xvfb=
app=
finish() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$config"
}
trap finish EXIT TERM INT

# A fresh profile in the local preview, as scripts/run.sh makes it, with its
# history beside it rather than in the user's.
mkdir -p "$config/TALVERO"
printf '[General]\nlocal_demo=true\n' > "$config/TALVERO/TALVERO SCADA.conf"

Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
DISPLAY=":$display" XDG_CONFIG_HOME="$config" XDG_DATA_HOME="$config/data" "$client" -geometry 1920x1080+0+0 >/dev/null 2>&1 &
app=$!
sleep "$settle"

ticks=$(getconf CLK_TCK)
# utime and stime are fields 14 and 15; the name in parentheses may hold spaces.
cpu() { cut -d')' -f2- "/proc/$app/stat" | awk '{ print $12 + $13 }'; }
before=$(cpu)
start=$(date +%s.%N)
sleep "$measure"
after=$(cpu)
end=$(date +%s.%N)
awk -v c="$((after - before))" -v t="$ticks" -v s="$start" -v e="$end" \
  'BEGIN { printf "xvfb_cpu_running_pct %.2f %%\n", 100 * c / t / (e - s) }'
