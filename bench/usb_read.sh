#!/bin/bash
# Bulk reads from the USB drive through the whole path (the guest's OHCI driver, the schedule
# engine, the mass-storage device, the drive image): the usbdisk guest program reads 16 MiB in
# READ(10)s of 8 KiB and prints the guest time it took. This prints the guest-visible rate and
# the host processor time per MiB read, the latter as the difference between a run with the
# drive and a run of the same program without one (which stops before any transfer).
# Run by hand: nothing here is part of the test run.
#   bench/usb_read.sh [build dir, default build/release] [rounds, default 3]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-3}
mirlet=$build/app/mirlet
guest=$build/guest/usbdisk.bin
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpu_seconds() {  # user + system seconds of one run of mirlet with the given arguments
  local TIMEFORMAT='%3U %3S'
  { time "$mirlet" "$guest" --free-run --no-status --mute "$@" >"$scratch/out" 2>/dev/null; } 2>"$scratch/time"
  awk '{ printf "%.3f", $1 + $2 }' "$scratch/time"
}

for round in $(seq "$rounds"); do
  rm -f "$scratch/drive.vhd"
  with=$(cpu_seconds --usb-disk "$scratch/drive.vhd" --usb-folder "$scratch/folder")
  line=$(grep -E 'usbdisk: read [0-9]+ KB in [0-9]+ us' "$scratch/out")
  without=$(cpu_seconds)
  kb=$(sed -E 's/.*read ([0-9]+) KB in ([0-9]+) us.*/\1/' <<<"$line")
  us=$(sed -E 's/.*read ([0-9]+) KB in ([0-9]+) us.*/\2/' <<<"$line")
  awk -v kb="$kb" -v us="$us" -v with="$with" -v without="$without" -v round="$round" 'BEGIN {
    mb = kb / 1024
    printf "round %d: %d KB in %.1f guest ms = %.0f MB/s guest-visible; host CPU %.3f s with the drive, %.3f s without, %.2f ms per MB\n",
      round, kb, us / 1000, mb / (us / 1e6), with, without, 1000 * (with - without) / mb
  }'
done
