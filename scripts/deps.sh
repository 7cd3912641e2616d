#!/usr/bin/env bash
# Installs every Debian package the build, the client and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
PKGS=(
  build-essential cmake ninja-build pkg-config clang-format ccache
  libboost-dev libcurl4-openssl-dev libssl-dev libzip-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev gsettings-desktop-schemas dconf-gsettings-backend
  xvfb xauth x11-utils xdotool imagemagick weston
  chromium
  iproute2 procps psmisc util-linux curl unzip zip ca-certificates time nftables libnftables-dev tcpdump
  microsocks tinyproxy wrk nginx-light hyperfine
  clang libclang-rt-14-dev pkexec
  strace python3 dbus-daemon python3-dbus python3-gi
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  wine wine64 nsis dpkg-dev librsvg2-bin desktop-file-utils appstream lintian libxml2-utils
)
missing=()
command -v npm >/dev/null || PKGS+=(nodejs npm)
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
