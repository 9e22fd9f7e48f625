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
# sees the end; qemu ends by a semihosting exit instead). Each one's time is taken without its
# way out, measured by an image that only exits: qemu's start-up and semihosting exit, and
# mirlet's final spin (about three times as slow per step as the benchmark's own steps).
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
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case $rounds in ''|*[!0-9]*|0) echo "compare.sh: --rounds needs a positive number" >&2; exit 2 ;; esac

command -v qemu-system-arm >/dev/null || { echo "compare.sh: qemu-system-arm not found (Debian package qemu-system-arm)" >&2; exit 1; }

# Quiet when all goes well; the whole log when the build fails.
quietly() {
  local log
  if ! log=$("$@" 2>&1); then
    printf '%s\n' "$log" >&2
    echo "compare.sh: the build failed" >&2
    exit 1
  fi
}
targets=(run_bench bench_guest)
if [ $long = 1 ]; then targets+=(test_arm); fi
quietly cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
quietly ninja -C "$build" -j2 "${targets[@]}"

image=$build/bench/bench.bin
qemu_elf=$build/bench/bench_qemu.elf
qemu_idle=$build/bench/bench_qemu_idle.elf
mirlet_idle=$build/bench/bench_idle.bin
[ -f "$image" ] && [ -f "$mirlet_idle" ] && [ -f "$qemu_elf" ] && [ -f "$qemu_idle" ] || { echo "compare.sh: the guest benchmark was not built (arm-none-eabi-gcc missing?)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

field() { sed -n "s/^$1: \([0-9.]*\).*/\1/p" <<<"$2"; }
spin_steps() { sed -n 's/^instructions: [0-9]* (\([0-9]*\) of them the final spin)/\1/p' <<<"$1"; }
checksum() { grep -o 'checksum 0x[0-9a-f]*' <<<"$1" || true; }
calc() { awk "BEGIN { print $1 }"; }
min() { calc "($1 < $2) ? $1 : $2"; }

# time_qemu ELF: runs it; leaves its console in $tmp/qemu.out and "elapsed processor" seconds
# (processor = user + system) in $qemu_time.
time_qemu() {
  local TIMEFORMAT='%R %U %S'
  { time qemu-system-arm -M mainstone -nographic -monitor none -serial stdio -semihosting \
      -kernel "$1" >"$tmp/qemu.out" 2>"$tmp/qemu.err"; } 2>"$tmp/qemu.time" ||
    { cat "$tmp/qemu.err" >&2; echo "compare.sh: qemu-system-arm failed" >&2; exit 1; }
  qemu_time=$(awk '{ print $1, $2 + $3 }' "$tmp/qemu.time")
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
best_mirlet_full=1e99 best_mirlet_full_cpu=1e99 best_full=1e99 best_full_cpu=1e99 work=0
idles=() idles_cpu=() spins=() spins_cpu=()
for ((round = 1; round <= rounds; ++round)); do
  mirlet_out=$("$build/bench/run_bench" "$image")
  work=$(field 'work instructions' "$mirlet_out")
  mirlet_full=$(field 'host seconds' "$mirlet_out")
  mirlet_full_cpu=$(field 'host processor seconds' "$mirlet_out")
  # mirlet's time for the work alone: its loop's time less that of the final spin alone.
  spin_out=$("$build/bench/run_bench" "$mirlet_idle")
  if [ "$(spin_steps "$spin_out")" != "$(spin_steps "$mirlet_out")" ]; then
    echo "compare.sh: the spin-only run did not end like the benchmark" >&2
    exit 1
  fi
  spin=$(field 'host seconds' "$spin_out")
  spin_cpu=$(field 'host processor seconds' "$spin_out")
  mirlet=$(calc "($mirlet_full - $spin > 0.001) ? $mirlet_full - $spin : 0.001")
  mirlet_cpu=$(calc "($mirlet_full_cpu - $spin_cpu > 0.001) ? $mirlet_full_cpu - $spin_cpu : 0.001")

  time_qemu "$qemu_idle"
  read -r idle idle_cpu <<<"$qemu_time"
  time_qemu "$qemu_elf"
  read -r full full_cpu <<<"$qemu_time"
  qemu=$(calc "($full - $idle > 0.001) ? $full - $idle : 0.001")
  qemu_cpu=$(calc "($full_cpu - $idle_cpu > 0.001) ? $full_cpu - $idle_cpu : 0.001")

  sum=$(checksum "$mirlet_out")
  if [ -z "$sum" ] || [ "$sum" != "$(checksum "$(cat "$tmp/qemu.out")")" ]; then
    echo "compare.sh: the checksums differ: mirlet '$sum', qemu '$(checksum "$(cat "$tmp/qemu.out")")'" >&2
    exit 1
  fi
  awk -v r="$round" -v c="$sum" -v w="$work" -v m="$mirlet" -v mc="$mirlet_cpu" -v q="$qemu" -v qc="$qemu_cpu" 'BEGIN {
    printf "round %d: %s, %d instructions\n", r, c, w
    printf "  mirlet %.3f s = %.1f MIPS (processor time %.3f s = %.1f MIPS)\n", m, w / m / 1e6, mc, w / mc / 1e6
    printf "  qemu   %.3f s = %.1f MIPS (processor time %.3f s = %.1f MIPS)\n", q, w / q / 1e6, qc, w / qc / 1e6
    printf "  mirlet time / qemu time = %.1f (by processor time %.1f)\n", m / q, mc / qc }'
  best_mirlet_full=$(min "$best_mirlet_full" "$mirlet_full")
  best_mirlet_full_cpu=$(min "$best_mirlet_full_cpu" "$mirlet_full_cpu")
  spins+=("$spin") spins_cpu+=("$spin_cpu")
  best_full=$(min "$best_full" "$full")
  best_full_cpu=$(min "$best_full_cpu" "$full_cpu")
  idles+=("$idle") idles_cpu+=("$idle_cpu")
done
# qemu's start-up and exit vary by tens of milliseconds from run to run, as much as the
# benchmark itself takes on it; its best time is therefore the fastest whole run less the
# median start-up, which one slow start-up cannot distort. mirlet's the same way, with its spin.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
best_mirlet=$(calc "$best_mirlet_full - $(median "${spins[@]}")")
best_mirlet_cpu=$(calc "$best_mirlet_full_cpu - $(median "${spins_cpu[@]}")")
best_qemu=$(calc "$best_full - $(median "${idles[@]}")")
best_qemu_cpu=$(calc "$best_full_cpu - $(median "${idles_cpu[@]}")")
best_qemu=$(calc "($best_qemu > 0.001) ? $best_qemu : 0.001")
best_qemu_cpu=$(calc "($best_qemu_cpu > 0.001) ? $best_qemu_cpu : 0.001")
awk -v w="$work" -v m="$best_mirlet" -v mc="$best_mirlet_cpu" -v q="$best_qemu" -v qc="$best_qemu_cpu" 'BEGIN {
  printf "best of %d rounds (fastest run less the median way out): mirlet %.1f MIPS, qemu %.1f MIPS, mirlet time / qemu time = %.1f\n", '"$rounds"', w / m / 1e6, w / q / 1e6, m / q
  printf "by processor time: mirlet %.1f MIPS, qemu %.1f MIPS, mirlet time / qemu time = %.1f\n", w / mc / 1e6, w / qc / 1e6, mc / qc }'

if [ $long = 1 ]; then
  scale=${MIRLET_DIFF_SCALE:-100}
  echo "differential test, long mode (MIRLET_DIFF_SCALE=$scale):"
  MIRLET_DIFF_SCALE=$scale "$build/tests/test_arm" --gtest_filter='*Differential*' --gtest_brief=1
fi
