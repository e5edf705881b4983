#!/bin/sh
# Takes PNG screenshots of the two live pages (mechanical, electrical) in the
# local preview, at 1280x800 and 1920x1080, with the real talvero-scada binary
# under Xvfb. The client runs on a throw-away preferences directory whose only
# setting is local_demo=true; nothing leaves this machine.
#
# The event journal is taken signed in to a stand-in station server
# (tools/station-sim, started with --faults on free loopback ports) whose
# journal is filled through /sim/events; the client adopts a session token from
# that stand-in through --admin-session-stdin.
#
# Then the administration page, signed in to the stand-in station server
# (station-sim, started on free loopback ports with its own Mosquitto): the
# script logs in with the stand-in's initial credentials and hands the
# session to the client through --admin-session-stdin.
#
#   tools/screenshots.sh [build-dir] [output-dir]
#
# XVFB_SERVER_NUM=N runs Xvfb on display :N instead of the first free one.
#
# Needs xvfb (xvfb-run), imagemagick (import), xdotool and python3; the pointer is moved
# and clicked through the X test extension (libXtst) to switch pages.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
out=${2:-"$here/../screenshots"}
binary="$build/runner/talvero-scada"
sim="$build/tools/station-sim/station-sim"
[ -x "$binary" ] || { echo "no talvero-scada in $build/runner" >&2; exit 1; }
[ -x "$sim" ] || { echo "no station-sim in $build/tools/station-sim" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ -n "${XVFB_SERVER_NUM:-}" ]; then
    display="-n $XVFB_SERVER_NUM"
else
    display="-a"
fi

shoot() {
    width=$1
    height=$2
    config=$(mktemp -d)
    mkdir -p "$config/TALVERO"
    printf '[General]\nlocal_demo=true\n' > "$config/TALVERO/TALVERO SCADA.conf"
    XDG_CONFIG_HOME="$config" xvfb-run $display -s "-screen 0 ${width}x${height}x24 -nolisten tcp" \
        sh -c '
            "$1" -geometry "${2}x${3}+0+0" &
            pid=$!
            sleep 5
            # The navigation has hidden itself by now: the page gets the whole window.
            import -window root "$4/mechanical-${2}x${3}.png"
            # Reveal the navigation from the bottom edge and click its second destination.
            python3 "$5" "$2" "$3"
            sleep 4
            import -window root "$4/electrical-${2}x${3}.png"
            kill "$pid"
            wait "$pid" 2>/dev/null || true
        ' sh "$binary" "$width" "$height" "$out" "$here/screenshot_click.py"
    rm -rf "$config"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

shoot_admin() {
    width=$1
    height=$2
    work=$(mktemp -d)
    http=$(free_port)
    mqtt=$(free_port)
    "$sim" --port "$http" --mqtt-port "$mqtt" > "$work/sim.log" 2>&1 &
    sim_pid=$!
    tries=0
    until grep -q "station-sim ready" "$work/sim.log"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
            cat "$work/sim.log" >&2
            kill "$sim_pid" 2>/dev/null || true
            exit 1
        fi
        sleep 0.1
    done
    # A first-level session with the stand-in's initial credentials (admin / kerbo),
    # kept in a file only this user can read, never on a command line.
    (umask 077 && python3 - "$http" > "$work/session") <<'PY'
import http.client, json, sys
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
connection.request("POST", "/login", json.dumps({"username": "admin", "password": "kerbo"}),
                   {"Content-Type": "application/json"})
print(json.loads(connection.getresponse().read())["token"])
PY
    mkdir -p "$work/config/TALVERO"
    printf '[General]\nserver_url=http://127.0.0.1:%s\n' "$http" > "$work/config/TALVERO/TALVERO SCADA.conf"
    XDG_CONFIG_HOME="$work/config" xvfb-run $display -s "-screen 0 ${width}x${height}x24 -nolisten tcp" \
        sh -c '
            "$1" --admin-session-stdin -geometry "${2}x${3}+0+0" < "$5" &
            pid=$!
            # The state arrives at once; the navigation hides after 3 s.
            sleep 5
            import -window root "$4/administration-${2}x${3}.png"
            # Further down: the Linux demo card and the VPN/VPS card (the wheel, 3 lines a notch).
            xdotool mousemove $(($2 / 2)) $(($3 / 2)) click --repeat 36 --delay 20 5
            sleep 2
            import -window root "$4/administration-remote-${2}x${3}.png"
            xdotool click --repeat 10 --delay 20 5
            sleep 2
            import -window root "$4/administration-vps-${2}x${3}.png"
            kill "$pid"
            wait "$pid" 2>/dev/null || true
        ' sh "$binary" "$width" "$height" "$out" "$work/session"
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}

# The journal rows the stand-in is given: every category and severity once or more.
journal_rows() {
    python3 - <<'ROWS'
import json, time
now = time.time()
rows = [
    ("admin", "info", "in", "", "Первый вход admin"),
    ("connection", "info", "in", "scada/ST1/status", "Клиент dashboard подключился к брокеру"),
    ("mqtt", "info", "in", "scada/ST1/telemetry/unit/t3", {"value": 61.4, "unit": "°C"}),
    ("database", "info", "out", "", "Архив: сохранено 1 200 записей, 14.2 МБ"),
    ("bridge", "warning", "out", "cloud/ST1/telemetry/#", "Мост к облачному брокеру: повторное подключение через 8 с"),
    ("command", "info", "in", "scada/ST1/commands/test/echo", {"command": "test.echo", "value": 42}),
    ("command_result", "info", "out", "scada/ST1/results/test/echo", {"status": "ok", "value": 42}),
    ("worker", "warning", "in", "", "Очередь истории: 37 записей ждут подтверждения"),
    ("alarm", "warning", "in", "scada/ST1/alarms/t5", "T5 подшипник генератора: 78.9 °C, порог 75 °C"),
    ("server", "error", "in", "", "Служба архива перезапущена после ошибки записи"),
    ("alarm", "error", "in", "scada/ST1/alarms/stator", "Статор: 131.0 °C выше аварийного порога 130 °C"),
]
out = []
for i, (category, severity, direction, topic, payload) in enumerate(rows):
    out.append({"ts": round(now - (len(rows) - i) * 97.3, 3), "origin": "ST1", "category": category,
                "severity": severity, "direction": direction, "topic": topic, "payload": payload})
print(json.dumps({"clear": True, "rows": out}, ensure_ascii=False))
ROWS
}

# POST of JSON (standard input) to the stand-in; prints the reply.
sim_post() {
    python3 -c '
import sys, urllib.request
request = urllib.request.Request(sys.argv[1], data=sys.stdin.buffer.read(), method="POST",
                                 headers={"Content-Type": "application/json"})
print(urllib.request.urlopen(request, timeout=10).read().decode())' "$1"
}

shoot_journal() {
    width=$1
    height=$2
    http=$(free_port)
    mqtt=$(free_port)
    work=$(mktemp -d)
    "$sim" --port "$http" --mqtt-port "$mqtt" --faults > "$work/sim.log" 2>&1 &
    simpid=$!
    tries=0
    until grep -q 'station-sim ready' "$work/sim.log"; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || { cat "$work/sim.log" >&2; kill "$simpid"; return 1; }
        sleep 0.1
    done
    base="http://127.0.0.1:$http"
    token=$(printf '{"username":"admin","password":"kerbo"}' | sim_post "$base/login" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
    journal_rows | sim_post "$base/sim/events" > /dev/null
    mkdir -p "$work/config/TALVERO"
    printf '[General]\nlocal_demo=true\nserver_url=%s\n' "$base" > "$work/config/TALVERO/TALVERO SCADA.conf"
    # The token goes through standard input only, never the command line.
    printf '%s\n' "$token" > "$work/session"
    chmod 600 "$work/session"
    XDG_CONFIG_HOME="$work/config" xvfb-run $display -s "-screen 0 ${width}x${height}x24 -nolisten tcp" \
        sh -c '
            "$1" --admin-session-stdin -geometry "${2}x${3}+0+0" < "$6" &
            pid=$!
            sleep 5
            # The third destination: the event journal.
            python3 "$5" "$2" "$3" 2
            sleep 4
            import -window root "$4/journal-${2}x${3}.png"
            kill "$pid"
            wait "$pid" 2>/dev/null || true
        ' sh "$binary" "$width" "$height" "$out" "$here/screenshot_click.py" "$work/session"
    kill "$simpid"
    wait "$simpid" 2>/dev/null || true
    rm -rf "$work"
}

shoot 1280 800
shoot 1920 1080
shoot_journal 1280 800
shoot_admin 1280 800
shoot_admin 1920 1080
ls -1 "$out"/*.png
