#!/usr/bin/env bash
# Checks a built talvero-scada .deb with the platform's own tools, then unpacks it into a
# temporary folder and runs the unpacked program there: --version, --help, and its window
# on the offscreen platform, which proves that its RUNPATH finds the private library in
# the package and not in a build tree.
#   scripts/check-package.sh path/to/talvero-scada_<version>_<arch>.deb [folder...]
# Each folder given (the build tree that made the package, the sources) must not be named
# anywhere in the package: the program may not reach into them.
set -euo pipefail
deb=$(realpath "$1")
shift
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

# lintian: errors fail; the warnings kept are listed in the README with their reasons.
lintian --tag-display-limit 0 --suppress-tags-from-file "$here/../packaging/lintian-kept.txt" \
  "$deb" > "$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reported errors"; fi

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/talvero-scada.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/ru.talvero.scada.metainfo.xml"
# The access file's type: a MIME database built from it alone knows the glob, and the
# desktop entry opens such a file with --import-access (a plain launch passes none).
mkdir -p "$work/mime/packages"
cp "$work/root/usr/share/mime/packages/talvero-scada.xml" "$work/mime/packages/"
update-mime-database "$work/mime" > /dev/null 2>&1 || fail "the MIME type does not build"
grep -q 'application/x-talvero-access' "$work/mime/globs2" || fail "no glob for the access file"
grep -qx 'MimeType=application/x-talvero-access;' "$work/root/usr/share/applications/talvero-scada.desktop" ||
  fail "the desktop entry does not open access files"
grep -qx 'Exec=talvero-scada --import-access %f' "$work/root/usr/share/applications/talvero-scada.desktop" ||
  fail "the desktop entry does not hand the file to --import-access"

# Only the program, its library, its tone module and the desktop files: no tests, stand-ins or benchmarks.
unexpected=$(cd "$work/root" && find . -type f | grep -vE \
  '^\./usr/(bin/talvero-scada|lib/[^/]*/?talvero-scada/libtalvero-(app|tone)\.so|share/(applications/talvero-scada\.desktop|mime/packages/talvero-scada\.xml|metainfo/ru\.talvero\.scada\.metainfo\.xml|man/man1/talvero-scada\.1\.gz|icons/hicolor/[^/]+/apps/talvero-scada\.(png|svg)|doc/talvero-scada/(copyright|changelog\.gz)))$' || true)
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"
for folder in "$@"; do
  if grep -rqaF "$(realpath "$folder")" "$work/root"; then fail "the package names $folder"; fi
done

bin="$work/root/usr/bin/talvero-scada"
unset LD_LIBRARY_PATH
env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --version > "$work/version.txt" || fail "--version failed"
grep -qE '^talvero-scada [0-9]+\.[0-9]+\.[0-9]+' "$work/version.txt" || fail "--version printed: $(cat "$work/version.txt")"
env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --help > "$work/help.txt" || fail "--help failed"
grep -q -- '--admin-session-stdin' "$work/help.txt" && grep -q -- '--import-access' "$work/help.txt" ||
  fail "--help lacks the flags"
ldd "$bin" | grep libtalvero-app | grep -qF "$work/root/" || fail "the program does not find its library in the package: $(ldd "$bin" | grep talvero)"

# The window, offscreen, with its own empty profile: its first layout record shows that
# the page host was built and laid out.
# The audio libraries are not loaded by a start that sounds no tone.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export QT_QPA_PLATFORM=offscreen
# The program's own maps, not those of the timeout around it.
maps_of() { local child; child=$(pgrep -P "$1" | head -n 1); [ -n "$child" ] && cat "/proc/$child/maps"; }
TALVERO_LAYOUT_AUDIT=1 timeout 20 "$bin" > "$work/window.txt" 2> "$work/window-err.txt" &
pid=$!
for _ in $(seq 1 100); do
  grep -q '"SCADA_LAYOUT"' "$work/window.txt" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
maps_of "$pid" > "$work/window-maps.txt" || true
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
grep -q '"SCADA_LAYOUT"' "$work/window.txt" || { cat "$work/window-err.txt" >&2; fail "the unpacked program opened no window"; }
if grep -qE '/(libtalvero-tone|libQt6Multimedia)\.so' "$work/window-maps.txt"; then
  fail "a start without a tone loaded the audio libraries"
fi

# The tone module comes from the package as well, on the first tone: with the tone
# chosen and bearing T3 over its limit, the program maps it from there. (A library
# built without Qt Multimedia names no module and stays silent.)
library=$(find "$work/root" -name libtalvero-app.so)
if grep -qaF libtalvero-tone.so "$library"; then
  tone_module=$(dirname "$library")/libtalvero-tone.so
  [ -f "$tone_module" ] || fail "the package lacks the tone module"
  mkdir -p "$work/tone/TALVERO"
  printf '[General]\nlocal_demo=true\nalarm_sound=true\n' > "$work/tone/TALVERO/TALVERO SCADA.conf"
  XDG_CONFIG_HOME="$work/tone" timeout 40 "$bin" --demo-alarm > /dev/null 2> "$work/tone-err.txt" &
  pid=$!
  loaded=false
  for _ in $(seq 1 150); do
    maps_of "$pid" > "$work/tone-maps.txt" 2>/dev/null || true
    if grep -qF "$tone_module" "$work/tone-maps.txt"; then loaded=true; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  $loaded || { cat "$work/tone-err.txt" >&2; fail "the unpacked program did not load its tone module on an alarm"; }
fi
echo "check-package: $(basename "$deb") passed"
