#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs each for a while from its seed corpus.
#   fuzz/run.sh                 20 seconds per target (what CI runs)
#   fuzz/run.sh 3600            an hour per target
#   fuzz/run.sh 3600 nkp_patch  an hour of one target
# What each run finds is kept in build/fuzz/corpus/TARGET, never in the checked-in seeds; a
# crash leaves its input in build/fuzz/artifacts and ends the script with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(ce_image nkp_patch flash_image usb_drive installer command_line debug_script key_script)

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRLET_SANITIZE=ON \
  -DMIRLET_FUZZ=ON -DMIRLET_GUEST=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target fuzzers

mkdir -p "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus" "$build/work/$target"
  echo "fuzz: $target for ${seconds}s"
  # The command-line target looks at the files it is given names of: it runs in a folder of
  # its own. Inputs over 64 KiB say nothing new about these parsers and only slow them down.
  log="$build/work/$target.log"
  status=0
  (cd "$build/work/$target" &&
    "$OLDPWD/$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$OLDPWD/$build/artifacts/$target-" -print_final_stats=1 \
      "$OLDPWD/$corpus" "$OLDPWD/fuzz/corpus/$target") >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
  if ((status)); then
    grep -E -A40 '^==[0-9]+==|^SUMMARY' "$log" | head -n 60 >&2 || true
    echo "fuzz: $target failed (status $status); the input is in $build/artifacts, the log in $log" >&2
    exit 1
  fi
done
echo "fuzz: all targets ran clean"
