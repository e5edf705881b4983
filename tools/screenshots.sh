#!/bin/sh
# Takes PNG screenshots of the two live pages (mechanical, electrical) and of a
# trend dialog over the mechanical page in the local preview, at 1280x800 and
# 1920x1080, with the real talvero-scada binary under Xvfb. The client runs on a throw-away preferences directory whose only
# setting is local_demo=true; nothing leaves this machine.
#
# The event journal is taken signed in to a stand-in station server
# (tools/station-sim, started with --faults on free loopback ports) whose
# journal is filled through /sim/events; the client adopts a session token from
# that stand-in through --admin-session-stdin.
#
# The administration page is taken signed in to the stand-in station server
# the same way (the script logs in with the stand-in's initial credentials),
# at 1280x800 also scrolled to each card through the jump buttons.
#
# The day's trend ("trend-day") is taken over a simulated history: a day of the
# local preview's samples written in seconds by bench_trend_dialog --fill-day
# into a throw-away data folder (XDG_DATA_HOME), ending two minutes before the
# client starts. T3's trend is opened and switched to 24 h with the keyboard.
#
# The alarms are taken in the local preview started with --demo-alarm (bearing
# T3 over its limit): the bar over the mechanical page once the alarm is
# raised, then the alarm list the bar opens when clicked.
#
#   tools/screenshots.sh [build-dir] [output-dir] [pages|trend|trend-day|journal|admin|alarms ...]
#
# Without a choice it takes all six kinds. XVFB_SERVERNUM picks the X display
# number (default: the first free one).
#
# Needs xvfb (xvfb-run), imagemagick (import) and python3; the pointer is moved
# and clicked, and keys pressed, through the X test extension (libXtst). The
# journal also needs the stand-in station server built (target station-sim).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
out=${2:-"$here/../screenshots"}
binary="$build/runner/talvero-scada"
[ -x "$binary" ] || { echo "no talvero-scada in $build/runner" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
shift $(( $# < 2 ? $# : 2 ))
shots=${*:-pages trend trend-day journal admin alarms}
XVFB_SERVERNUM=${XVFB_SERVERNUM:-${XVFB_SERVER_NUM:-}}
xvfb_server=${XVFB_SERVERNUM:+-n $XVFB_SERVERNUM}
xvfb_server=${xvfb_server:--a}

# Runs the shell script $3 under Xvfb at $1 x $2 against the client in the local
# preview, on a throw-away preferences directory. The script gets the binary,
# the width, the height, the output folder and the helper scripts as $1 to $6;
# it starts the client itself and stops it. The history goes to a throw-away
# data folder too ($shot_data when a shot brings its own), never the user's.
in_local_preview() {
    width=$1
    height=$2
    script=$3
    config=$(mktemp -d)
    mkdir -p "$config/TALVERO"
    printf '[General]\nlocal_demo=true\n' > "$config/TALVERO/TALVERO SCADA.conf"
    XDG_CONFIG_HOME="$config" XDG_DATA_HOME="${shot_data:-$config/data}" xvfb-run $xvfb_server -s "-screen 0 ${width}x${height}x24 -nolisten tcp" \
        sh -c "$script" sh "$binary" "$width" "$height" "$out" "$here/screenshot_click.py" \
        "$here/screenshot_callout.py"
    rm -rf "$config"
}

shoot() {
    in_local_preview "$1" "$2" '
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
    '
}

# A trend dialog over the mechanical page: the client runs a minute so the
# trend has something to show, then T3's callout card is found in a
# screenshot and clicked.
shoot_trend() {
    in_local_preview "$1" "$2" '
        "$1" -geometry "${2}x${3}+0+0" &
        pid=$!
        sleep 65
        import -window root "$4/trend-page.png"
        at=$(python3 "$6" "$4/trend-page.png")
        rm -f "$4/trend-page.png"
        python3 "$5" at $at
        sleep 2
        import -window root "$4/trend-${2}x${3}.png"
        kill "$pid"
        wait "$pid" 2>/dev/null || true
    '
}

# T3's trend over 24 hours of a simulated history: the client starts on it,
# T3's callout card is found and clicked, and the arrows move the chosen
# period from 15 min to 24 h.
shoot_trend_day() {
    fill="$build/bench/bench_trend_dialog"
    [ -x "$fill" ] || { echo "no bench_trend_dialog in $build/bench" >&2; return 1; }
    data=$(mktemp -d)
    QT_QPA_PLATFORM=offscreen "$fill" --fill-day "$data/TALVERO/TALVERO SCADA" > /dev/null
    (
        shot_data="$data"
        in_local_preview "$1" "$2" '
            "$1" -geometry "${2}x${3}+0+0" &
            pid=$!
            sleep 8
            import -window root "$4/trend-day-page.png"
            at=$(python3 "$6" "$4/trend-day-page.png")
            rm -f "$4/trend-day-page.png"
            python3 "$5" at $at
            sleep 2
            python3 "$5" keys Right Right Right Right
            sleep 2
            import -window root "$4/trend-24h-${2}x${3}.png"
            kill "$pid"
            wait "$pid" 2>/dev/null || true
        '
    )
    rm -rf "$data"
}

# The alarm bar and the list it opens: the bar is found in the screenshot by
# its ground colour (the first row of #3A1212 at the left edge) and clicked.
shoot_alarms() {
    in_local_preview "$1" "$2" '
        "$1" --demo-alarm -geometry "${2}x${3}+0+0" &
        pid=$!
        # The on-delay of the bearings is 5 s.
        sleep 9
        import -window root "$4/alarm-bar-${2}x${3}.png"
        y=$(convert "$4/alarm-bar-${2}x${3}.png" -crop "1x${3}+30+0" txt:- |
            awk -F"[,:]" "/#3A1212/ { print \$2; exit }")
        if [ -n "$y" ]; then
            python3 "$5" at 200 $((y + 8))
            sleep 3
            import -window root "$4/alarm-list-${2}x${3}.png"
        else
            echo "no alarm bar in alarm-bar-${2}x${3}.png" >&2
        fi
        kill "$pid"
        wait "$pid" 2>/dev/null || true
    '
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

shoot_admin() {
    width=$1
    height=$2
    sim="$build/tools/station-sim/station-sim"
    [ -x "$sim" ] || { echo "no station-sim in $build/tools/station-sim" >&2; return 1; }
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
    XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" xvfb-run $xvfb_server -s "-screen 0 ${width}x${height}x24 -nolisten tcp" \
        sh -c '
            "$1" --admin-session-stdin -geometry "${2}x${3}+0+0" < "$5" &
            pid=$!
            # The state arrives at once; the navigation hides after 3 s.
            sleep 5
            import -window root "$4/administration-${2}x${3}.png"
            # At 1280x800 the status card'"'"'s jump buttons lie on one line at y 606:
            # each scrolls its card to the top; the wheel brings the page back.
            if [ "$2" = 1280 ] && [ "$3" = 800 ]; then
                for jump in "101 broker" "217 archive" "298 client" "543 vps"; do
                    x=${jump%% *}
                    name=${jump#* }
                    python3 "$6" at "$x" 606
                    sleep 1.5
                    import -window root "$4/administration-${2}x${3}-$name.png"
                    python3 "$6" wheel -80
                    sleep 1
                done
                # Further down: the Linux demo card.
                python3 "$6" wheel 30
                sleep 2
                import -window root "$4/administration-${2}x${3}-demo.png"
            fi
            kill "$pid"
            wait "$pid" 2>/dev/null || true
        ' sh "$binary" "$width" "$height" "$out" "$work/session" "$here/screenshot_click.py"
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
    sim="$build/tools/station-sim/station-sim"
    [ -x "$sim" ] || { echo "no station-sim in $build/tools/station-sim" >&2; return 1; }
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
    XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" xvfb-run $xvfb_server -s "-screen 0 ${width}x${height}x24 -nolisten tcp" \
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

for shot in $shots; do
    case $shot in
    pages) shoot 1280 800; shoot 1920 1080 ;;
    trend) shoot_trend 1280 800; shoot_trend 1920 1080 ;;
    trend-day) shoot_trend_day 1280 800 ;;
    journal) shoot_journal 1280 800 ;;
    admin) shoot_admin 1280 800; shoot_admin 1920 1080 ;;
    alarms) shoot_alarms 1280 800; shoot_alarms 1920 1080 ;;
    *) echo "unknown shot: $shot" >&2; exit 1 ;;
    esac
done
ls -1 "$out"/*.png
