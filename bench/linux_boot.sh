#!/usr/bin/env bash
# Operating-system benchmark: a stock Linux 6.1 for the PXA27x booted from the start to its init
# script's question ("LT: ask") on mirlet, with hot code compiled and with the interpreter
# alone, and on qemu-system-arm -M mainstone, from the same kernel and device tree.
#
#   bench/linux_boot.sh [--rounds N] [--linux DIR]
#
# Builds build/release (CMake Release) and takes the kernel from DIR (default: shared/
# linux-pxa27x beside the source tree). Each round runs the three one after another and prints
# the wall seconds until "LT: ask" appeared and the user and system processor seconds used by
# then; the program is then ended. mirlet runs as `mirlet linux.bin --free-run --no-status
# --mute`, qemu as `qemu-system-arm -M mainstone -m 64M -kernel zImage -dtb board.dtb
# -nographic`. Afterwards run_bench boots the kernel once more to the same point in guest time
# and prints what compiling cost (blocks compiled per guest second).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
linux=$root/../shared/linux-pxa27x
rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
    --linux) linux=${2:?--linux needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "linux_boot.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case $rounds in ''|*[!0-9]*|0) echo "linux_boot.sh: --rounds needs a positive number" >&2; exit 2 ;; esac
for f in linux.bin zImage board.dtb; do
  [ -f "$linux/$f" ] || { echo "linux_boot.sh: no $f in $linux" >&2; exit 1; }
done
command -v qemu-system-arm >/dev/null || { echo "linux_boot.sh: qemu-system-arm not found (Debian package qemu-system-arm)" >&2; exit 1; }

if ! log=$(cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release 2>&1 &&
           cmake --build "$build" --target mirlet run_bench 2>&1); then
  printf '%s\n' "$log" >&2
  echo "linux_boot.sh: the build failed" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ticks=$(getconf CLK_TCK)

# time_to_ask NAME COMMAND...: runs COMMAND until "LT: ask" appears in its output (at most five
# minutes), then prints NAME, the wall seconds, and the user and system seconds used by then.
time_to_ask() {
  local name=$1; shift
  local out=$scratch/out.txt
  : > "$out"
  local start end pid stat
  start=$(date +%s.%N)
  "$@" > "$out" 2>&1 < /dev/null &
  pid=$!
  local limit=$(( $(date +%s) + 300 ))
  until grep -q "LT: ask" "$out"; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$(date +%s)" -gt "$limit" ]; then
      echo "linux_boot.sh: $name did not reach LT: ask; its output ends:" >&2
      tail -5 "$out" >&2
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return 1
    fi
    sleep 0.01
  done
  end=$(date +%s.%N)
  stat=$(cat "/proc/$pid/stat")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # utime and stime are fields 14 and 15, counted after the command name's closing parenthesis.
  local fields=${stat##*) }
  read -r -a f <<< "$fields"
  awk -v n="$name" -v s="$start" -v e="$end" -v u="${f[11]}" -v y="${f[12]}" -v t="$ticks" \
    'BEGIN { printf "%-22s wall %6.2f s   user %6.2f s   system %5.2f s\n", n, e - s, u / t, y / t }'
}

mirlet=$build/app/mirlet
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  time_to_ask "mirlet (compiled)" "$mirlet" "$linux/linux.bin" --free-run --no-status --mute
  time_to_ask "mirlet (interpreted)" "$mirlet" "$linux/linux.bin" --free-run --no-status --mute --no-compile
  (cd "$linux" && time_to_ask "qemu-system-arm" qemu-system-arm -M mainstone -m 64M -kernel zImage \
     -dtb board.dtb -nographic -monitor none)
done

# What compiling cost up to about the same point of the boot (LT: ask comes before 1.2e9 guest
# cycles at 63 MHz).
echo "compiling, run_bench to 1200000000 cycles:"
"$build/bench/run_bench" "$linux/linux.bin" --mute --cycles 1200000000 | grep -E '^(blocks|guest cycles|host|MIPS)'
