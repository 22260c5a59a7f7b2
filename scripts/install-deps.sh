#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Kelvaro need, and nothing when
# they are all present. Safe to run any number of times. Runs apt-get as root or through sudo.
set -euo pipefail

packages=(
  # build
  cmake g++ make ninja-build pkg-config
  # libraries
  qt6-base-dev duktape-dev libcurl4-openssl-dev libsdl2-mixer-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev openssl
  python3 xvfb xdotool x11-utils imagemagick sox libsox-fmt-all
  libxcb1-dev  # the exit tests close the window as a window manager does; the urgency hint
  dbus-daemon  # the notification tests start a session bus of their own
  dunst dbus-bin      # a real notification daemon for them, and dunstctl's bus calls
  desktop-file-utils  # the desktop entry's validation
  zlib1g-dev   # gzip bodies for the transfer-coding tests
  fonts-noto-cjk locales tzdata
  # fuzzing
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
fi

# The 12-hour clock tests need a locale whose time format uses one.
if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  echo "install-deps: generating the en_US.UTF-8 locale"
  as_root localedef -i en_US -f UTF-8 en_US.UTF-8
fi
