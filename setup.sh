#!/usr/bin/env bash
# Sets up everything Mirlet needs on Debian 12, builds it, and optionally runs it.
#   ./setup.sh            install packages (only those missing) and build
#   ./setup.sh --demo     ... then boot the bundled demo firmware
#   ./setup.sh --test     ... then run the whole test suite
#   ./setup.sh --test --sanitize   the same with AddressSanitizer and UBSan
set -euo pipefail
cd "$(dirname "$0")"

mode=build
sanitize=0
for arg in "$@"; do
  case "$arg" in
    --demo) mode=demo ;;
    --test) mode=test ;;
    --sanitize) sanitize=1 ;;
    *) echo "usage: ./setup.sh [--demo | --test [--sanitize]]" >&2; exit 2 ;;
  esac
done

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev googletest
  gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi
  libunicorn-dev
  libasound2-dev libspeechd-dev speech-dispatcher libsdl2-dev libx11-dev libwxgtk3.2-dev zlib1g-dev
  qemu-system-arm qemu-utils
  help2man desktop-file-utils dpkg-dev
  xvfb xdotool x11-apps dbus-daemon at-spi2-core python3-pyatspi
  clang libclang-rt-14-dev
  dosfstools mtools
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ((sanitize)); then
  build=build/sanitize
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRLET_SANITIZE=ON >/dev/null
else
  build=build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if [ "$mode" = demo ]; then
  cmake --build "$build" --target mirlet guest_images
else
  cmake --build "$build"
fi

case "$mode" in
  demo) exec "$build/app/mirlet" "$build/guest/demo.bin" ;;
  test) cd "$build" && exec ctest --output-on-failure -j2 ;;
esac
