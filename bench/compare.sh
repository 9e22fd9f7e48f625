#!/usr/bin/env bash
# Processor benchmark: mirlet against qemu-system-arm on the same guest program.
#
#   bench/compare.sh [--rounds N] [--long]
#
# Builds build/release (CMake Release), then runs the guest benchmark N times (default 3) on
# mirlet (run_bench: `mirlet --free-run --no-status` with the default tick batch) and on
# `qemu-system-arm -M mainstone`, interleaved, and prints instructions per second for each and
# the ratio mirlet time / qemu time. Both run the same object code, so qemu's instruction
# count is the one mirlet measures (less mirlet's final branch-to-self, which is how mirlet
# sees the end; qemu ends by a semihosting exit instead). qemu's time is taken without its
# start-up and exit, measured by an image that exits at once.
#
# --long also runs the processor's differential test against unicorn in its long mode
# (MIRLET_DIFF_SCALE=100, or the value already set in the environment).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
rounds=3
long=0
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
    --long) long=1; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case $rounds in ''|*[!0-9]*|0) echo "compare.sh: --rounds needs a positive number" >&2; exit 2 ;; esac

command -v qemu-system-arm >/dev/null || { echo "compare.sh: qemu-system-arm not found (Debian package qemu-system-arm)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(run_bench bench_guest)
[ $long = 1 ] && targets+=(test_arm)
ninja -C "$build" -j2 "${targets[@]}" >/dev/null

image=$build/bench/bench.bin
qemu_elf=$build/bench/bench_qemu.elf
qemu_idle=$build/bench/bench_qemu_idle.elf
[ -f "$image" ] && [ -f "$qemu_elf" ] || { echo "compare.sh: the guest benchmark was not built (arm-none-eabi-gcc missing?)" >&2; exit 1; }

now() { date +%s.%N; }
field() { sed -n "s/^$1: \([0-9.]*\).*/\1/p" <<<"$2"; }
checksum() { grep -o 'checksum 0x[0-9a-f]*' <<<"$1" || true; }
run_qemu() { qemu-system-arm -M mainstone -nographic -monitor none -serial stdio -semihosting -kernel "$1"; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
best_mirlet= ; best_qemu= ; work= ; total=
for ((round = 1; round <= rounds; ++round)); do
  mirlet_out=$("$build/bench/run_bench" "$image")
  work=$(field 'work instructions' "$mirlet_out")
  total=$(sed -n 's/^instructions: \([0-9]*\).*/\1/p' <<<"$mirlet_out")
  mirlet_seconds=$(field 'host seconds' "$mirlet_out")

  start=$(now); run_qemu "$qemu_idle" >/dev/null; idle_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  start=$(now); qemu_out=$(run_qemu "$qemu_elf"); end=$(now)
  qemu_seconds=$(awk -v a="$start" -v b="$end" -v i="$idle_seconds" 'BEGIN { s = b - a - i; print (s > 0.001 ? s : 0.001) }')

  if [ -z "$(checksum "$mirlet_out")" ] || [ "$(checksum "$mirlet_out")" != "$(checksum "$qemu_out")" ]; then
    echo "compare.sh: the checksums differ: mirlet '$(checksum "$mirlet_out")', qemu '$(checksum "$qemu_out")'" >&2
    exit 1
  fi
  # mirlet's time for the work alone: its loop time less the share of the final spin.
  mirlet_work_seconds=$(awk -v s="$mirlet_seconds" -v w="$work" -v t="$total" 'BEGIN { print s * w / t }')
  awk -v r="$round" -v w="$work" -v m="$mirlet_work_seconds" -v q="$qemu_seconds" -v c="$(checksum "$mirlet_out")" 'BEGIN {
    printf "round %d: %s, %d instructions; mirlet %.3f s = %.1f MIPS; qemu %.3f s = %.1f MIPS; ratio %.1f\n",
           r, c, w, m, w / m / 1e6, q, w / q / 1e6, m / q }'
  best_mirlet=$(awk -v a="${best_mirlet:-1e99}" -v b="$mirlet_work_seconds" 'BEGIN { print (b < a ? b : a) }')
  best_qemu=$(awk -v a="${best_qemu:-1e99}" -v b="$qemu_seconds" 'BEGIN { print (b < a ? b : a) }')
done
awk -v w="$work" -v m="$best_mirlet" -v q="$best_qemu" 'BEGIN {
  printf "best of the rounds: mirlet %.1f MIPS, qemu %.1f MIPS, mirlet time / qemu time = %.1f\n",
         w / m / 1e6, w / q / 1e6, m / q }'

if [ $long = 1 ]; then
  scale=${MIRLET_DIFF_SCALE:-100}
  echo "differential test, long mode (MIRLET_DIFF_SCALE=$scale):"
  MIRLET_DIFF_SCALE=$scale "$build/tests/test_arm" --gtest_filter='*Differential*' --gtest_brief=1
fi
