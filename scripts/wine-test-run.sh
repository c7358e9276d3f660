#!/usr/bin/env bash
# Runs one Windows program under wine for ctest (the windows preset's emulator, also used to list a test
# executable's cases at build time), as scripts/test-windows.sh runs them:
#   wine-test-run.sh WINEPREFIX PROGRAM [ARGS...]
# - headless: the prefix is created on first use with wine's null graphics driver, so the window tests
#   create their (invisible) windows without a display;
# - a fixed address-space layout (setarch -R, see scripts/windows-checks.sh);
# - the program's output goes through a file of its own, not through ctest's pipe: a wine process that
#   outlives the program (a console host, a child it started) would otherwise hold that pipe open and
#   keep a case that has passed waiting for its time-out. Whatever still holds the file once the
#   program has ended is a leftover of this run and is ended; other runs in the prefix, and the prefix's
#   wine server, are not touched.
set -uo pipefail
(($# >= 2)) || { echo "usage: wine-test-run.sh WINEPREFIX PROGRAM [ARGS...]" >&2; exit 2; }
prefix=$1
shift
if [[ -z ${ORV_WINE_FIXED_LAYOUT:-} ]]; then
  export ORV_WINE_FIXED_LAYOUT=1
  exec setarch "$(uname -m)" -R "$0" "$prefix" "$@"
fi
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko install dialogs when the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="

# The prefix, once, also when ctest starts several cases at the same time.
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock -w 600 9 || { echo "wine-test-run: $WINEPREFIX is locked" >&2; exit 1; }
  if [[ ! -f $WINEPREFIX/.orv-headless ]]; then
    [[ -f $WINEPREFIX/system.reg ]] || timeout 300 wineboot --init >/dev/null 2>&1
    timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 &&
      touch "$WINEPREFIX/.orv-headless"
  fi
) 9>"$WINEPREFIX.lock" || exit 1
[[ -f $WINEPREFIX/.orv-headless ]] || { echo "wine-test-run: could not prepare $WINEPREFIX" >&2; exit 1; }

# The prefix's wine server, started here (when none runs) with nothing of this run open: started by
# the program's wine, it would hold the program's output for as long as it runs.
wineserver --persistent=5 </dev/null >/dev/null 2>&1

output=$(mktemp "${TMPDIR:-/tmp}/orv-wine-run.XXXXXX")
trap 'rm -f "$output"' EXIT
wine "$@" >"$output" 2>&1 </dev/null &
program=$!
# Shown while it runs; tail ends once the program has ended and the file is read to its end.
tail -n +1 -s 0.2 -f --pid="$program" "$output"
wait "$program"
status=$?

while read -r fd; do
  pid=${fd#/proc/}
  pid=${pid%%/*}
  [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == */wineserver* ]] || kill -KILL "$pid" 2>/dev/null
done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "$output" 2>/dev/null)
exit "$status"
