#!/bin/sh
# Takes PNG screenshots of the two live pages (mechanical, electrical) in the
# local preview, at 1280x800 and 1920x1080, with the real talvero-scada binary
# under Xvfb. The client runs on a throw-away preferences directory whose only
# setting is local_demo=true; nothing leaves this machine.
#
#   tools/screenshots.sh [build-dir] [output-dir]
#
# Needs xvfb (xvfb-run), imagemagick (import) and python3; the pointer is moved
# and clicked through the X test extension (libXtst) to switch pages.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
out=${2:-"$here/../screenshots"}
binary="$build/runner/talvero-scada"
[ -x "$binary" ] || { echo "no talvero-scada in $build/runner" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

shoot() {
    width=$1
    height=$2
    config=$(mktemp -d)
    mkdir -p "$config/TALVERO"
    printf '[General]\nlocal_demo=true\n' > "$config/TALVERO/TALVERO SCADA.conf"
    XDG_CONFIG_HOME="$config" xvfb-run -a -s "-screen 0 ${width}x${height}x24 -nolisten tcp" \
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

shoot 1280 800
shoot 1920 1080
ls -1 "$out"/*.png
