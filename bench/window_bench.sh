#!/usr/bin/env bash
# Times the Linux desktop window under Xvfb: start to first page shown, memory at idle with the window
# open, and the bridge round trip of Status() in the window.
# Usage: bench/window_bench.sh [BUILD_DIR] (default build/linux-release; needs orvantis-vnet and
# bench/window_bench_probe built there).
set -uo pipefail

if [[ -z "${ORV_WINDOW_BENCH_INSIDE:-}" ]]; then
  export ORV_WINDOW_BENCH_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux-release}" && pwd)
runs=${RUNS:-5}
calls=${CALLS:-2000}
work=$(mktemp -d /tmp/orv-window-bench.XXXXXX)
started=()
cleanup() {
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_until() {  # wait_until SECONDS COMMAND...
  local limit=$(($1 * 100)); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.01; done
  return 1
}
shown() { [[ -n "$(xdotool search --onlyvisible --name '^Orvantis Velmora v' 2>/dev/null)" ]]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
now_ms() { date +%s%3N; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
children_rss_kb() {  # the web view's helper processes, children of PID
  local total=0 child
  for child in $(pgrep -P "$1"); do total=$((total + $(rss_kb "$child"))); done
  echo "$total"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

export HOME="$work/home" XDG_DATA_HOME="$work/home/share"
mkdir -p "$HOME" "$work/app/nebula"
cp "$build/orvantis-vnet" "$work/app/"

openbox --sm-disable >/dev/null 2>&1 &
started+=($!)
wait_until 10 wmctrl -m >/dev/null 2>&1

startup=() host=() helpers=()
for ((run = 1; run <= runs; run++)); do
  t0=$(now_ms)
  "$work/app/orvantis-vnet" >/dev/null 2>&1 &
  pid=$!
  started+=($pid)
  wait_until 60 shown || { echo "window did not show"; exit 1; }
  startup+=($(($(now_ms) - t0)))
  sleep 3  # idle
  host+=($(rss_kb "$pid"))
  helpers+=($(children_rss_kb "$pid"))
  kill -TERM "$pid"
  wait_until 20 gone "$pid"
  wait "$pid" 2>/dev/null
done
echo "start to first page shown (ms), median of $runs: $(printf '%s\n' "${startup[@]}" | median)  [${startup[*]}]"
echo "idle memory, host process RSS (KiB), median: $(printf '%s\n' "${host[@]}" | median)"
echo "idle memory, web view helper processes RSS (KiB), median: $(printf '%s\n' "${helpers[@]}" | median)"

# Bridge round trip, through the probe serving the benchmark page.
python3 "$root/tests/window/report_server.py" "$work/reports.jsonl" "$work/port" &
started+=($!)
wait_until 10 test -f "$work/port"
mkdir -p "$work/pages" "$work/probe/nebula"
cp "$build/bench/window_bench_probe" "$work/probe/orvantis-vnet"
sed -e "s/@PORT@/$(cat "$work/port")/" -e "s/@CALLS@/$calls/" -e "s/@CONCURRENT@/100/g" \
  "$root/bench/window/status_page.html" >"$work/pages/index.html"
ORV_PROBE_PAGES="$work/pages" "$work/probe/orvantis-vnet" >/dev/null 2>&1 &
pid=$!
started+=($pid)
wait_until 120 grep -qs bench "$work/reports.jsonl" || { echo "no bridge figures"; exit 1; }
kill -TERM "$pid"
python3 - "$work/reports.jsonl" <<'PY'
import json, sys
r = next(json.loads(l)["report"] for l in open(sys.argv[1]) if "bench" in l)
print(f"Status() round trip in the window, one at a time: {r['calls'] / r['sequentialMs'] * 1000:.0f} calls/s "
      f"({r['sequentialMs'] * 1000 / r['calls']:.0f} us each)")
print(f"Status() in the window, 100 in flight: {r['calls'] / r['concurrentMs'] * 1000:.0f} calls/s")
PY
