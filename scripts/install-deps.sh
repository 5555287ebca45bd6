#!/usr/bin/env bash
# Installs every Debian package the project builds, runs or tests with. Run as root on Debian 12.
# Idempotent: when everything is present it does nothing and prints nothing.
set -euo pipefail

packages=(
  # toolchain
  cmake g++ ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libpulse-dev libmp3lame-dev libsoxr-dev libwebrtc-audio-processing-dev
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsodium-dev libgtk-3-dev libwebkit2gtk-4.1-dev libegl-dev libgles-dev libdbusmenu-glib-dev libsecret-1-dev
  libbrotli-dev libcpp-httplib-dev uuid-dev libasio-dev
  # run time: MP3 playback in the web view, fonts for the page (colour emoji: flags, icons)
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good fonts-dejavu-core
  fonts-noto-color-emoji
  # test-time tools
  pulseaudio pulseaudio-utils xvfb dbus dbus-x11 mpg123 ffmpeg sox lame sqlite3 curl minisign
  gnome-keyring libsecret-tools
  # the system's link openers, which the desktop entry's test runs (xdg-open; gio is in libglib2.0-bin)
  xdg-utils
  # the front end's browser tests (Node 20 itself comes with the machine image)
  chromium
  webkit2gtk-driver libglib2.0-bin
)

# One dpkg query for the whole list; a package dpkg has never heard of is simply missing.
declare -A present=()
while read -r name status; do
  [[ $status == "install ok installed" ]] && present[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)

missing=()
for p in "${packages[@]}"; do
  [[ -n ${present[$p]:-} ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (run as root): ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end packages, once the front end exists.
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$root/ui/package-lock.json" && ! -d "$root/ui/node_modules" ]]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
fi
