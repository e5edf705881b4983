#!/usr/bin/env bash
# The real client shown on an X server (Xvfb) at 1920x1080 in the local preview
# with the unit running: its CPU share over 10 s, from /proc/<pid>/stat, in
# percent of one core. The offscreen benchmarks leave out getting the frames to
# the display; this one counts it (the X server's own work is not counted).
#
#   bench/xvfb_cpu.sh [client binary] [display number] [page]
#
# Page 0 (the mechanical page, the default) prints "xvfb_cpu_running_pct
# <value> %"; page 1, the electrical page, "xvfb_electrical_cpu_running_pct";
# any other page N "xvfb_page<N>_cpu_running_pct". Another page than the first
# is chosen as an operator does, on the navigation bar (xdotool).
set -euo pipefail
client=${1:-build/runner/talvero-scada}
display=${2:-77}
page=${3:-0}
settle=8
measure=10
width=1920
height=1080

config=$(mktemp -d)
data=$(mktemp -d)
xvfb=
app=
finish() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$config" "$data"
}
trap finish EXIT TERM INT

# A fresh profile in the local preview, as scripts/run.sh makes it.
mkdir -p "$config/TALVERO"
printf '[General]\nlocal_demo=true\n' > "$config/TALVERO/TALVERO SCADA.conf"

Xvfb ":$display" -screen 0 "${width}x${height}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
DISPLAY=":$display" XDG_CONFIG_HOME="$config" XDG_DATA_HOME="$data" "$client" \
  -geometry "${width}x${height}+0+0" >/dev/null 2>&1 &
app=$!
figure=xvfb_cpu_running_pct
if [ "$page" != 0 ]; then
  figure=xvfb_page${page}_cpu_running_pct
  [ "$page" = 1 ] && figure=xvfb_electrical_cpu_running_pct
  sleep 4
  # The navigation bar: at most 780 wide, centred, 8 above the bottom edge and
  # 54 high, its four destinations side by side in equal parts. The pointer
  # near the bottom edge brings it up; away from it, it hides again.
  bar=$((width - 16 < 780 ? width - 16 : 780))
  x=$(((width - bar) / 2 + bar * (2 * page + 1) / 8))
  y=$((height - 8 - 27))
  DISPLAY=":$display" xdotool mousemove "$x" "$y"
  sleep 0.6
  DISPLAY=":$display" xdotool click 1
  sleep 0.3
  DISPLAY=":$display" xdotool mousemove $((width / 2)) $((height / 3))
fi
sleep "$settle"

ticks=$(getconf CLK_TCK)
# utime and stime are fields 14 and 15; the name in parentheses may hold spaces.
cpu() { cut -d')' -f2- "/proc/$app/stat" | awk '{ print $12 + $13 }'; }
before=$(cpu)
start=$(date +%s.%N)
sleep "$measure"
after=$(cpu)
end=$(date +%s.%N)
awk -v c="$((after - before))" -v t="$ticks" -v s="$start" -v e="$end" -v f="$figure" \
  'BEGIN { printf "%s %.2f %%\n", f, 100 * c / t / (e - s) }'
