#!/usr/bin/env bash
# Fuzzes the host's input readers for the given number of seconds each (default 60): builds the
# libFuzzer targets with the fuzz preset (clang-19), then runs each one from its committed seed corpus.
# Fails on any crash, hang, leak or sanitizer report; the input that caused it is kept under
# fuzz/corpus-run/ and named in the output.
#   scripts/fuzz.sh [SECONDS]        FUZZ_BUILD_DIR overrides the build folder (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2; }
build=${FUZZ_BUILD_DIR:-build/fuzz}
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))

# name -> seed corpus fuzz/corpus/<name>, dictionary fuzz/<name>.dict, executable <name>_fuzz
targets=(cert bridge yaml)
# The longest input for each: call messages must be long enough to nest past the bridge's depth limit
# many times over (the page may send up to 1 MB); certificates stay small.
declare -A max_len=([cert]=4096 [bridge]=65536 [yaml]=4096)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"

for name in "${targets[@]}"; do
  run=fuzz/corpus-run/$name
  mkdir -p "$run/artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$name]}" -print_final_stats=1
        -artifact_prefix="$run/artifacts/")
  [[ -f fuzz/$name.dict ]] && args+=(-dict="fuzz/$name.dict")
  echo "fuzz: $name for $seconds s"
  # New inputs go to the run folder; the committed seeds are only read.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzz/${name}_fuzz" "${args[@]}" "$run" "fuzz/corpus/$name"; then
    echo "fuzz: $name FAILED; reproduce with: $build/fuzz/${name}_fuzz $run/artifacts/<file>" >&2
    exit 1
  fi
done
