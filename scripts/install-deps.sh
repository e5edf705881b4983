#!/usr/bin/env bash
# Installs the Debian 12 packages the client, its tools and its tests need.
# Does nothing when they are all present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qcoro-qt6-dev
  libmosquitto-dev mosquitto mosquitto-clients
  nlohmann-json3-dev libssl-dev openssl libcpp-httplib-dev
  libsqlite3-dev
  qt6-multimedia-dev
  xvfb xauth xdotool imagemagick fonts-inter fonts-material-design-icons-iconfont
  clang libclang-rt-dev
  librsvg2-bin lintian desktop-file-utils appstream
  gnuplot-nox iproute2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
