#!/usr/bin/env bash
# Runs every test of orvantis-vnet on Debian 12, as root: installs what is missing, builds from the
# sources and runs each suite. Exits non-zero when any suite fails.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || { echo "setup failed"; exit 1; }

jobs=$(nproc)
passed=0 failed=0 failures=()
logs=build/test-logs
rm -rf "$logs" && mkdir -p "$logs"
stage() {  # stage NAME COMMAND...: runs one suite, keeps its output and records its result
  local name=$1; shift
  local log="$logs/$((passed + failed + 1)).log"
  echo "::: $name"
  local start=$SECONDS
  if "$@" 2>&1 | tee "$log"; then
    passed=$((passed + 1)); echo "::: $name passed ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1)); failures+=("$name|$log"); echo "::: $name FAILED ($((SECONDS - start)) s)"
  fi
}

host_build() {  # host_build PRESET: configure and build one preset
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
}

stage "lint" scripts/lint.sh
stage "host build (linux)" host_build linux
stage "host tests (linux)" ctest --preset linux -j "$jobs"

stage "page unit tests" npm --prefix frontend test --silent
stage "simulator tests" npm --prefix tools/simulator test --silent
stage "end-to-end tests" npm --prefix e2e test --silent

stage "host build (linux-asan)" host_build linux-asan
stage "host tests (linux-asan)" ctest --preset linux-asan -j "$jobs"

stage "fuzzing" scripts/fuzz.sh 60
stage "windows build and tests (wine)" scripts/test-windows.sh
stage "windows installer (wine)" scripts/test-installer.sh
stage "linux package" scripts/test-package.sh

echo
# A failing suite's own verdict lines again at the end, where a long log is read first.
for failure in "${failures[@]}"; do
  name=${failure%%|*} log=${failure#*|}
  echo "failed: $name (whole output in $log)"
  grep -aE '\*\*\*Failed|\*\*\*Timeout|\(Failed\)|\(Timeout\)|FAILED|FAIL |✘|[0-9]+\) .*›|Error:|error:' "$log" | tail -n 40 | sed 's/^/    /'
done
echo "suites: $passed passed, $failed failed"
((failed == 0))
