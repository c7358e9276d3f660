#!/usr/bin/env bash
# Cross-builds the Windows program (the `windows` preset, mingw-w64) and runs its test executables
# under wine, headless. Also checks the executable itself: no mingw DLL needed, resources present, the
# nebula folder beside it. Exits non-zero when anything fails.
#
# With --each-case, every test case runs alone in a wine process of its own, bounded in time, which
# shows cases that depend on another case having run first, or that hang.
set -uo pipefail
each_case=0
[[ ${1:-} == --each-case ]] && each_case=1
cd "$(dirname "$0")/.."
root=$PWD
build=${ORVANTIS_WINDOWS_BUILD:-$root/build/windows}

export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix} WINEDEBUG=-all
# No Mono or Gecko install dialogs when the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="

source scripts/windows-checks.sh
wine_with_fixed_layout "$@"

bash scripts/setup-mingw-libs.sh || exit 1
cmake --preset windows -B "$build" >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target all install-probe || exit 1

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "test-windows: creating the wine prefix"
  timeout 300 wineboot --init >/dev/null 2>&1
fi
wineserver --persistent=60  # one server for all the test runs below
trap end_wine_prefix EXIT
# Windows without a display: wine's null graphics driver, so that the window tests can create their
# (invisible) windows headless.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1

check_program_folder "build folder" "$build" "$build/windows/installer/install-probe.exe" \
  "$(cache_value "$build" ORVANTIS_VERSION)"

mapfile -t tests < <(find "$build/tests" -name '*_test.exe' | sort)

if ((each_case)); then
  logs=$(mktemp -d)
  passed=0
  for test in "${tests[@]}"; do
    name=$(basename "$test" .exe)
    # "Suite." lines, then "  Case" lines (a parameter comment may follow after a blank).
    mapfile -t cases < <(cd "$(dirname "$test")" && timeout 60 wine "$test" --gtest_list_tests 2>/dev/null |
      tr -d '\r' | awk '/^[^ ]/ {suite = $1} /^  [^ ]/ {print suite $1}')
    for case in "${cases[@]}"; do
      log=$logs/$name.$case.log
      (cd "$(dirname "$test")" && timeout -k 10 180 wine "$test" --gtest_filter="$case" >"$log" 2>&1)
      status=$?
      if ((status == 0)); then
        passed=$((passed + 1))
      else
        echo "FAIL $name $case (status $status)"
        tail -n 30 "$log" | sed 's/^/    /'
        failed=$((failed + 1))
      fi
    done
  done
  rm -rf "$logs"
  echo "windows, one case at a time: $passed passed, $failed failed"
  ((failed == 0))
  exit
fi

# Each test executable runs once (all of its cases in one wine process), bounded in time.
for test in "${tests[@]}"; do
  name=$(basename "$test" .exe)
  echo "::: $name"
  (cd "$(dirname "$test")" && timeout 600 wine "$test" --gtest_brief=1)
  status=$?
  if ((status == 0)); then echo "ok   $name"; else echo "FAIL $name (status $status)"; failed=$((failed + 1)); fi
done

((failed == 0)) && echo "windows: all passed" || echo "windows: $failed failed"
((failed == 0))
