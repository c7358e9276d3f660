#!/usr/bin/env bash
# Cross-builds the Windows program (the `windows` preset, mingw-w64) and runs its test executables
# under wine, headless. Also checks the executable itself: no mingw DLL needed, resources present, the
# nebula folder beside it. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ORVANTIS_WINDOWS_BUILD:-$root/build/windows}

export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix} WINEDEBUG=-all
# No Mono or Gecko install dialogs when the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="

source scripts/windows-checks.sh

bash scripts/setup-mingw-libs.sh || exit 1
cmake --preset windows -B "$build" >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target all install-probe || exit 1

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "test-windows: creating the wine prefix"
  timeout 300 wineboot --init >/dev/null 2>&1
fi
wineserver --persistent=60  # one server for all the test runs below
trap 'wineserver --kill >/dev/null 2>&1' EXIT

check_program_folder "build folder" "$build" "$build/windows/installer/install-probe.exe" \
  "$(cache_value "$build" ORVANTIS_VERSION)"

# Each test executable runs once (all of its cases in one wine process), bounded in time.
mapfile -t tests < <(find "$build/tests" -name '*_test.exe' | sort)
for test in "${tests[@]}"; do
  name=$(basename "$test" .exe)
  echo "::: $name"
  (cd "$(dirname "$test")" && timeout 600 wine "$test" --gtest_brief=1)
  status=$?
  if ((status == 0)); then echo "ok   $name"; else echo "FAIL $name (status $status)"; failed=$((failed + 1)); fi
done

((failed == 0)) && echo "windows: all passed" || echo "windows: $failed failed"
((failed == 0))
