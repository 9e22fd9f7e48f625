#!/bin/bash
# The sound path's cost: host processor time (user + system, every thread of the process) per
# guest second of continuous 22 050 Hz playback. The stream guest program keeps one DMA
# channel feeding the codec from a ring of descriptors while the processor idles, so nearly
# all the work is the sound path: the DMA engine and the codec's pacing in every device tick,
# the run loop taking the words after each tick, resampling them into the host queue, the
# consumer thread, and with --wav and --utterances the capture. The host device is ALSA's
# null plugin (a configuration of this script's own), which the consumer holds to real time.
# An idle guest making no sound (the keys program waiting for a key) runs the same guest time
# as the baseline. Run by hand: nothing here is part of the test run.
#   bench/sound.sh [build dir, default build/release] [rounds, default 3] [guest seconds, default 60]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-3}
seconds=${3:-60}
mirlet=$build/app/mirlet
cycles=$((seconds * 63000000))
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo 'pcm.!default { type null }' >"$scratch/alsa.conf"

cpu_seconds() {  # user + system seconds of one free-running run: guest image, then options
  local guest=$1
  shift
  ALSA_CONFIG_PATH="$scratch/alsa.conf" /usr/bin/time -f '%U %S' -o "$scratch/time" \
    "$mirlet" "$build/guest/$guest.bin" --free-run --no-status --cycles "$cycles" "$@" >"$scratch/out" 2>&1
  grep -q "stopped: cycle budget exhausted" "$scratch/out" || { echo "sound.sh: the $guest run did not run out its budget" >&2; exit 1; }
  awk '{ printf "%.3f", $1 + $2 }' "$scratch/time"
}

per_second() { awk -v s="$1" -v n="$seconds" 'BEGIN { printf "%.2f", 1000 * s / n }'; }

echo "host processor ms per guest second, $seconds guest seconds a run:"
for round in $(seq "$rounds"); do
  idle=$(cpu_seconds keys --mute)
  muted=$(cpu_seconds stream --mute)
  played=$(cpu_seconds stream)
  captured=$(cpu_seconds stream --wav "$scratch/all.wav" --utterances "$scratch/said")
  printf 'round %d: idle guest, no sound %s; playing, muted %s; playing to the host %s; and --wav --utterances %s\n' \
    "$round" "$(per_second "$idle")" "$(per_second "$muted")" "$(per_second "$played")" "$(per_second "$captured")"
done
