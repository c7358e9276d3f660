#!/usr/bin/env bash
# Fuzzes the host's input readers for the given number of seconds each (default 60): builds the
# libFuzzer targets with the fuzz preset (clang-19), then runs each one from its committed seed corpus.
# Every executable named <name>_fuzz that fuzz/CMakeLists.txt defines is a target; its seed corpus is
# fuzz/corpus/<name> (required), its dictionary fuzz/<name>.dict (optional).
# Fails on any crash, hang, leak or sanitizer report; the input that caused it is kept under
# fuzz/corpus-run/ and named in the output. The test command runs it for a few seconds per target (a
# smoke run: every seed once, then a little fuzzing); the default is the long run.
#   scripts/fuzz.sh [SECONDS]        FUZZ_BUILD_DIR overrides the build folder (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2; }
build=${FUZZ_BUILD_DIR:-build/fuzz}
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))

cmake --preset fuzz -B "$build" >/dev/null
# The targets as the build defines them (Ninja's list of targets: "<name>_fuzz: phony").
mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*\)_fuzz: .*/\1/p' | sort -u)
((${#targets[@]})) || { echo "fuzz: the fuzz preset defines no <name>_fuzz target" >&2; exit 1; }
for name in "${targets[@]}"; do
  [[ -d fuzz/corpus/$name ]] || { echo "fuzz: ${name}_fuzz has no seed corpus fuzz/corpus/$name" >&2; exit 1; }
done
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"

# The longest input, where libFuzzer's guess from the seeds is not the right one: call messages must be
# long enough to nest past the bridge's depth limit many times over (the page may send up to 1 MB);
# certificates stay small.
declare -A max_len=([cert]=4096 [bridge]=65536 [yaml]=4096)

for name in "${targets[@]}"; do
  run=fuzz/corpus-run/$name
  mkdir -p "$run/artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$run/artifacts/")
  [[ -n ${max_len[$name]:-} ]] && args+=(-max_len="${max_len[$name]}")
  [[ -f fuzz/$name.dict ]] && args+=(-dict="fuzz/$name.dict")
  echo "fuzz: $name for $seconds s"
  # New inputs go to the run folder; the committed seeds are only read.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzz/${name}_fuzz" "${args[@]}" "$run" "fuzz/corpus/$name"; then
    echo "fuzz: $name FAILED; reproduce with: $build/fuzz/${name}_fuzz $run/artifacts/<file>" >&2
    exit 1
  fi
done
echo "fuzz: ${targets[*]} passed"
