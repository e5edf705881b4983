#!/usr/bin/env bash
# A bounded soak of the real talvero-scada under faults, on this machine only
# (loopback), with figures in the bench format ("name value unit").
#
#   tools/soak.sh [--minutes N | --seconds N] [--out DIR] [--check]
#
# Default 10 minutes. It starts Mosquitto (plain and TLS listeners), the
# stand-in station server on it with the demo publisher at its fastest period
# (0.5 s), the stand-in VPN service, our fault proxy (tools/soak/fault_proxy.py)
# in front of the broker's TLS listener, Xvfb, and the client, which joins the
# demo through the proxy (--admin-session-stdin --join-demo, the second
# password typed with xdotool) and is then switched to page 0. From the moment
# page 0 shows fresh values, faults follow a fixed schedule, in seconds of a
# 180 s cycle:
#   broker killed (SIGKILL) and restarted   every 20 s, at 10, 30, 50 ...
#   station server restarted (SIGTERM)      every 60 s, at 40, 100, 160
#   proxy stalls both directions for 10 s   every 90 s, at 15, 105
#   flood of 2 000 messages/s for 30 s on the demo topic, every 180 s, at 55
# and after the last one 10 s without faults. So every kind of fault has come
# once within the first two minutes, the warm-up that the memory figures leave
# out (a flood or a stall sets the allocator's high-water marks once). Every 5 s the client's RSS, open
# descriptors and threads are read from /proc; its own audit records
# (TALVERO_FRESHNESS_AUDIT, TALVERO_STALL_AUDIT, TALVERO_PERF_AUDIT) say when
# fresh values were shown and how long the UI thread stalled. At the end the
# window is closed as a window manager would, so the client exits on its own.
#
# The run folder (--out, default $TALVERO_BUILD/soak/<date-time>) keeps the
# logs, figures.txt, rss.csv, recoveries.csv and rss.png (with gnuplot). With
# --check the exit status is 1 when a figure is far off target (see
# tools/soak/soak_report.py). A build from the sanitizer configuration
# (TALVERO_SANITIZE) gets leak detection for the client, with the library
# caches of tools/soak/lsan.supp suppressed.
#
# Takes the build in $TALVERO_BUILD (default build/) and builds only when the
# programs are missing there. Needs mosquitto, mosquitto-clients, xvfb,
# xdotool, openssl, python3 (exit status 77 without one of them); gnuplot for
# the plot. Every child ends on EXIT, TERM and INT, by PID.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tools="$here/tools/soak"

duration=600
out=""
check=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) duration=$(( ${2:?--minutes N} * 60 )); shift 2 ;;
    --seconds) duration=${2:?--seconds N}; shift 2 ;;
    --out) out=${2:?--out DIR}; shift 2 ;;
    --check) check=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ "$duration" =~ ^[0-9]+$ ]] && [ "$duration" -ge 60 ] && [ "$duration" -le 86400 ] ||
  { echo "soak.sh: the run lasts 60 s to 24 h" >&2; exit 2; }

build=${TALVERO_BUILD:-"$here/build"}
binary="$build/runner/talvero-scada"
sim="$build/tools/station-sim/station-sim"
vpn="$build/tools/vpn-sim/vpn-sim"
if [ ! -x "$binary" ] || [ ! -x "$sim" ] || [ ! -x "$vpn" ]; then
  echo "soak.sh: building talvero-scada station-sim vpn-sim in $build"
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target talvero-scada station-sim vpn-sim
fi
for program in mosquitto mosquitto_pub mosquitto_sub Xvfb xdotool openssl python3; do
  command -v "$program" >/dev/null || { echo "soak.sh: needs $program (scripts/install-deps.sh)" >&2; exit 77; }
done
sanitized=0
grep -q '^TALVERO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && sanitized=1

run=${out:-"$build/soak/$(date +%Y%m%d-%H%M%S)"}
mkdir -p "$run"
run=$(cd "$run" && pwd)
work="$run/work"
rm -rf "$work"
mkdir -p "$work"

broker_pid="" station_pid="" proxy_pid="" vpn_pid="" xvfb_pid="" client_pid="" flood_pid=""
finish() {
  local status=$?
  trap - INT TERM EXIT
  local pids=()
  for pid in "$flood_pid" "$client_pid" "$station_pid" "$proxy_pid" "$broker_pid" "$vpn_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && kill "$pid" 2>/dev/null && pids+=("$pid")
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # Keys, certificates, the session and the station's password hashes go; logs stay.
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now_ms() { date +%s%3N; }
note() { echo "[soak $(date +%T)] $*"; }
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits (at most $2 tenths of a second) until 127.0.0.1:$1 accepts a connection.
wait_port() {
  for _ in $(seq "${2:-100}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Waits (at most $3 seconds) until file $1 holds the fixed text $2, while
# process $4 (if given) lives.
wait_text() {
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null && return 1
    sleep 0.2
  done
  return 1
}

# A CA of this run and a certificate for 127.0.0.1 signed by it.
tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=TALVERO soak CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/ext" -out "$tls/server.pem" 2>/dev/null

http=$(free_port)
https=$(free_port)
mqtt=$(free_port)
mqtt_tls=$(free_port)
proxied=$(free_port)
station_id=ST1
topic="demo/$station_id/snapshot"

# The station's broker, killed and restarted by the schedule: a plain listener
# for the station server and the flood, a TLS one behind the proxy for the client.
cat > "$work/mosquitto.conf" <<EOF
per_listener_settings false
allow_anonymous true
persistence false
log_dest stderr
log_type error
log_type warning
user $(id -un)
listener $mqtt 127.0.0.1
listener $mqtt_tls 127.0.0.1
cafile $tls/ca.pem
certfile $tls/server.pem
keyfile $tls/server.key
EOF
start_broker() {
  mosquitto -c "$work/mosquitto.conf" >> "$run/broker.log" 2>&1 &
  broker_pid=$!
  wait_port "$mqtt" && wait_port "$mqtt_tls"
}
station_runs=0
start_station() {
  station_runs=$((station_runs + 1))
  local log="$run/station-$station_runs.log"
  "$sim" --port "$http" --broker "127.0.0.1:$mqtt" --tls-cert "$tls/server.pem" --tls-key "$tls/server.key" \
    --tls-port "$https" --tls-ca "$tls/ca.pem" --mqtt-tls-port "$proxied" --station "$station_id" \
    --data "$work/station" --demo > "$log" 2>&1 &
  station_pid=$!
  wait_text "$log" "station-sim ready" 15 "$station_pid"
}

start_broker || { echo "soak.sh: mosquitto did not start" >&2; cat "$run/broker.log" >&2; exit 1; }
mkdir -p "$work/station"
start_station || { echo "soak.sh: station-sim did not start" >&2; cat "$run/station-1.log" >&2; exit 1; }
python3 "$tools/fault_proxy.py" --listen "$proxied" --target "$mqtt_tls" --stall-seconds 10 \
  --max-seconds $((duration + 900)) > "$run/proxy.log" 2> "$run/proxy.err" &
proxy_pid=$!
wait_port "$proxied" || { echo "soak.sh: the fault proxy did not start" >&2; cat "$run/proxy.err" >&2; exit 1; }

# The station's passwords and its demo period at the fastest the receivers
# accept (kept in its data folder across restarts); the session goes to the
# client on standard input only.
second=soak-second-$RANDOM
(umask 077 && SECOND="$second" python3 - "$http" > "$work/session") <<'PY'
import http.client, json, os, sys
def call(method, path, body=None, token=None):
    connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    connection.request(method, path, json.dumps(body) if body is not None else None, headers)
    reply = connection.getresponse()
    answer = json.loads(reply.read() or b"{}")
    if reply.status != 200:
        sys.exit("%s: %s" % (path, answer.get("error", reply.status)))
    return answer
second = os.environ["SECOND"]
token = call("POST", "/login", {"username": "admin", "password": "kerbo"})["token"]
call("POST", "/setup-secondary", {"admin_password": "kerbo", "password": second}, token)
call("POST", "/unlock", {"username": "admin", "password": second}, token)
config = call("GET", "/state?client_id=soak", token=token)["config"]
config["demo"] = {"enabled": True, "interval": 0.5}
call("POST", "/config", {"config": config}, token)
print(token)
PY

home="$work/home/Data"
mkdir -p "$home" "$work/config/TALVERO"
"$vpn" --socket "$home/vpn.sock" > "$run/vpn.log" 2>&1 &
vpn_pid=$!
for _ in $(seq 50); do [ -S "$home/vpn.sock" ] && break; sleep 0.1; done
[ -S "$home/vpn.sock" ] || { echo "soak.sh: vpn-sim did not start" >&2; exit 1; }
printf '[General]\nserver_url=http://127.0.0.1:%s\n' "$http" > "$work/config/TALVERO/TALVERO SCADA.conf"

Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp > "$work/display" 2> "$run/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"
[ "$display" != ":" ] || { echo "soak.sh: Xvfb did not start" >&2; exit 1; }

client_env=(HOME="$home" XDG_CONFIG_HOME="$work/config" DISPLAY="$display" QT_QPA_PLATFORM=xcb
            TALVERO_ADMIN_AUDIT=1 TALVERO_FRESHNESS_AUDIT=1 TALVERO_STALL_AUDIT=1 TALVERO_PERF_AUDIT=1)
limit_scale=1
if [ "$sanitized" = 1 ]; then
  # Leaks are checked for this client, with only the library caches that live
  # to the end of the process suppressed. libxkbcommon-x11 strndup()s names out
  # of a reply without a terminating zero, which strict string checks take
  # for an overflow: those stay off, every other check stays.
  # (grep finds nothing to keep when no options were given: not a failure.)
  asan=$(printf '%s' "${ASAN_OPTIONS:-}" | tr ':' '\n' |
         { grep -v -e '^detect_leaks=' -e '^strict_string_checks=' -e '^$' || true; } | paste -sd: -)
  client_env+=(ASAN_OPTIONS="${asan:+$asan:}detect_leaks=1:strict_string_checks=0"
               LSAN_OPTIONS="suppressions=$tools/lsan.supp:print_suppressions=1")
  limit_scale=3
fi
note "run folder $run; client on $display, station http://127.0.0.1:$http, proxy :$proxied -> broker :$mqtt_tls"
env "${client_env[@]}" "$binary" --admin-session-stdin --join-demo -geometry 1920x1080+0+0 \
  < "$work/session" > "$run/client.out" 2> "$run/client.err" &
client_pid=$!

fail_setup() {
  echo "soak.sh: $1" >&2
  tail -c 3000 "$run/client.out" >&2 || true
  tail -c 3000 "$run/client.err" >&2 || true
  exit 1
}
xdo() { DISPLAY="$display" xdotool "$@"; }
# The join form opens by itself; the second password goes in through the keyboard.
wait_text "$run/client.out" "Подключение и Старт клиента • Linux-имитация" $((60 * limit_scale)) "$client_pid" ||
  fail_setup "the join form did not open"
# The form opens with the keyboard in its first empty field, the second password.
xdo type --delay 30 "$second"
xdo key Return
wait_text "$run/client.out" "Подключено к тому же кадру Linux" $((60 * limit_scale)) "$client_pid" ||
  fail_setup "the client did not join the demo"
# Then page 0, from the keyboard: F6 puts the focus on the first destination.
# Without a window manager the keys go nowhere until the window has the focus.
window=$(xdo search --onlyvisible --name '^TALVERO SCADA$' 2>/dev/null | head -n1 || true)
[ -n "$window" ] || fail_setup "no visible client window"
joined=0
for _ in 1 2 3; do
  xdo windowfocus "$window" 2>/dev/null || true
  xdo key F6
  sleep 0.5
  xdo key Return
  if wait_text "$run/client.out" '"fresh":true,"shown":30,"page":0' $((20 * limit_scale)) "$client_pid"; then
    joined=1
    break
  fi
done
[ "$joined" = 1 ] || fail_setup "page 0 never showed fresh demo values"
# Capture one real frame for the floods to replay.
mosquitto_sub -h 127.0.0.1 -p "$mqtt" -t "$topic" -C 1 -W 10 > "$work/frame.json" 2>/dev/null || true

t0=$(now_ms)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
note "page 0 shows fresh values; faults for $duration s"
echo "at_ms,rss_kb,fds,threads,heap_kb,anon_kb,pooled,cpu_ticks" > "$run/samples.csv"
: > "$run/faults.jsonl"
: > "$run/floods.jsonl"
# RSS, threads and descriptors; and where the resident memory lies: the main
# heap, and the other anonymous mappings (thread arenas, large blocks), so that
# a growth can be told from a library's file pages. Qt's raster engine fills
# large spans on the workers of its own thread pool ("Thread (pooled)"), which
# start as painting needs them and end after 30 s idle, each with its event
# dispatcher's eventfd: they are counted apart, so that their coming and going
# is not taken for growth of the client's own.
sample() {
  local rss threads fds heap_anon pooled cpu
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$client_pid/status" 2>/dev/null) || return 0
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$client_pid/status" 2>/dev/null) || return 0
  fds=$(find "/proc/$client_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  heap_anon=$(awk '/^[0-9a-f]+-[0-9a-f]+ / {name = NF >= 6 ? $6 : ""}
                   /^Rss:/ {if (name == "[heap]") heap += $2; else if (name == "") anon += $2}
                   END {printf "%d,%d", heap, anon}' "/proc/$client_pid/smaps" 2>/dev/null) || return 0
  pooled=$(grep -lx 'Thread (pooled)' /proc/"$client_pid"/task/*/comm 2>/dev/null | wc -l)
  # User and system time of every thread so far, in clock ticks (after the
  # command name, which may hold blanks, fields 14 and 15 of stat).
  cpu=$(sed 's/^.*) //' "/proc/$client_pid/stat" 2>/dev/null | awk '{print $12 + $13}') || return 0
  [ -n "$rss" ] && echo "$(now_ms),$rss,$fds,$threads,$heap_anon,$pooled,$cpu" >> "$run/samples.csv"
}
restart_broker() {
  local begin
  begin=$(now_ms)
  kill -KILL "$broker_pid" 2>/dev/null || true
  wait "$broker_pid" 2>/dev/null || true
  start_broker || echo "soak.sh: mosquitto did not come back" >&2
  echo "{\"kind\":\"broker\",\"begin_ms\":$begin,\"end_ms\":$(now_ms)}" >> "$run/faults.jsonl"
}
restart_station() {
  local begin
  begin=$(now_ms)
  kill -TERM "$station_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$station_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$station_pid" 2>/dev/null || true
  wait "$station_pid" 2>/dev/null || true
  start_station || echo "soak.sh: station-sim did not come back" >&2
  echo "{\"kind\":\"station\",\"begin_ms\":$begin,\"end_ms\":$(now_ms)}" >> "$run/faults.jsonl"
}
start_flood() {
  if [ -n "$flood_pid" ] && kill -0 "$flood_pid" 2>/dev/null; then
    return 0
  fi
  # A fresh frame when one comes within 2 s, else the one captured at the start.
  mosquitto_sub -h 127.0.0.1 -p "$mqtt" -t "$topic" -C 1 -W 2 > "$work/flood-frame.json" 2>/dev/null &&
    [ -s "$work/flood-frame.json" ] || cp "$work/frame.json" "$work/flood-frame.json"
  python3 "$tools/flood.py" --port "$mqtt" --topic "$topic" --payload-file "$work/flood-frame.json" \
    --rate 2000 --seconds 30 >> "$run/floods.jsonl" 2>> "$run/flood.err" &
  flood_pid=$!
}

client_crashed=0
display_lost=0
killed_outside=0
last_fault=-1
last_sample=-5
settle=10
while :; do
  elapsed_ms=$(( $(now_ms) - t0 ))
  second_now=$(( elapsed_ms / 1000 ))
  # The X server is a child of ours too; if it goes, the client cannot stay.
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    note "the X server ended under the client"
    display_lost=1
    break
  fi
  if ! kill -0 "$client_pid" 2>/dev/null; then
    note "the client ended by itself"
    client_crashed=1
    break
  fi
  [ "$second_now" -ge $((duration + settle)) ] && break
  if [ $((second_now - last_sample)) -ge 5 ]; then
    sample
    last_sample=$second_now
  fi
  # Each second of the schedule fires once, even when a fault took longer than a second.
  while [ "$last_fault" -lt "$second_now" ] && [ "$last_fault" -lt "$duration" ]; do
    last_fault=$((last_fault + 1))
    s=$last_fault
    [ "$s" -lt 1 ] || [ "$s" -gt "$duration" ] && continue
    phase=$((s % 180))
    [ $((s % 20)) -eq 10 ] && restart_broker
    [ $((s % 60)) -eq 40 ] && restart_station
    # A stall or a flood starts only if it also ends within the run.
    [ $((s % 90)) -eq 15 ] && [ $((s + 10)) -le "$duration" ] && { kill -USR1 "$proxy_pid" 2>/dev/null || true; }
    [ "$phase" -eq 55 ] && [ $((s + 30)) -le "$duration" ] && start_flood
  done
  sleep 0.2
done
stop_ms=$(( t0 + duration * 1000 ))
end_ms=$(now_ms)
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
[ "$stop_ms" -le "$end_ms" ] || stop_ms=$end_ms
if [ -n "$flood_pid" ]; then
  wait "$flood_pid" 2>/dev/null || true
  flood_pid=""
fi

# The end: the window is closed as a window manager would close it.
client_exit=""
if [ "$client_crashed" = 0 ] && [ "$display_lost" = 0 ]; then
  [ -n "$window" ] && DISPLAY="$display" python3 "$tools/close_window.py" "$window" || true
  for _ in $(seq $((300 * limit_scale))); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$client_pid" 2>/dev/null; then
    note "the client did not end after its window closed"
    client_crashed=1
  fi
fi
if ! kill -0 "$client_pid" 2>/dev/null; then
  set +e
  wait "$client_pid"
  client_exit=$?
  set -e
  client_pid=""
  # 0: a clean exit; LeakSanitizer ends with 23 after its report, which is counted apart.
  [ "$client_exit" = 0 ] || [ "$client_exit" = 23 ] || [ "$display_lost" = 1 ] || client_crashed=1
  # SIGTERM or SIGKILL that this script did not send: someone else's kill, not a crash.
  if [ "$client_crashed" = 1 ] && { [ "$client_exit" = 143 ] || [ "$client_exit" = 137 ]; }; then
    note "the client was killed from outside (exit $client_exit)"
    client_crashed=0
    killed_outside=1
  fi
fi
cat > "$run/meta.json" <<EOF
{"t0_ms": $t0, "stop_ms": $stop_ms, "end_ms": $end_ms, "seconds": $duration,
 "warmup_s": $(( duration / 5 < 120 ? duration / 5 : 120 )), "client_crashed": $client_crashed,
 "display_lost": $display_lost, "killed_outside": $killed_outside,
 "client_exit": "${client_exit}", "sanitized": $sanitized,
 "load_start": "$load_start", "load_end": "$load_end"}
EOF
note "figures (uptime: $(uptime | sed 's/.*load/load/'))"
report=(python3 "$tools/soak_report.py" "$run")
[ "$check" = 1 ] && report+=(--check)
"${report[@]}"
