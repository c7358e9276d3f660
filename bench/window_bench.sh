#!/usr/bin/env bash
# The Linux desktop window against the bare engine (bench/bare), under Xvfb, in interleaved runs
# (the order alternates from run to run; each figure is the median of its runs):
#   bridge   Status() round trips through the program's bridge (the program exactly as main.cpp runs
#            it, serving bench/window/status_page.html), CALLS one at a time, then PIPELINED at once;
#            bare_bridge posts the same messages and answers them in the message handler.
#   paint    program start to the first paint that shows the sign-in form (its first contentful
#            paint when the parser had put the form into the document before it, else the frame after
#            the form came; bench/window/signin_form_probe.html), against bare_hello's first
#            contentful paint of a hello page from a custom scheme.
#   start    program start to the first page the user sees ready: with empty storage the sign-in
#            page (the program's built pages, served from a copy whose login.html tells its times,
#            bench/window/signin_probe.html), taken over by its script (the load event for pages
#            without a pre-rendered view); bare_hello's load event.
#   memory   the web process's peak resident size (VmHWM) one second after that.
# Before the figures, a line with the sign-in page's milestones after the program's start (its
# navigation, its DOM ready and load events, the first paint of the form, the take-over) and the bare
# page's, to tell where the time goes.
# Usage: bench/window_bench.sh [BUILD_DIR] [BARE_DIR]
#   BUILD_DIR  the program's optimised build (default build/linux-release): its page tree and
#              bench/window_bench_probe
#   BARE_DIR   where bare_bridge and bare_hello are (default BUILD_DIR/bench), so that an older build
#              can be measured against the same bare programs
# RUNS (default 7), CALLS (default 2000), PIPELINED (default 5000). The last five lines are the
# figures, one per measure.
set -uo pipefail

if [[ -z "${ORV_WINDOW_BENCH_INSIDE:-}" ]]; then
  export ORV_WINDOW_BENCH_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux-release}" && pwd)
bare=$(cd "${2:-$build/bench}" && pwd)
runs=${RUNS:-7}
calls=${CALLS:-2000}
pipelined=${PIPELINED:-5000}
work=$(mktemp -d /tmp/orv-window-bench.XXXXXX)
started=()
cleanup() {
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "window_bench: stopped by signal $?" >&2; exit 1' HUP INT TERM

for file in "$build/bench/window_bench_probe" "$build/backend/webhost/pages/login.html" "$bare/bare_bridge" \
  "$bare/bare_hello"; do
  [[ -e "$file" ]] || { echo "missing: $file" >&2; exit 1; }
done

wait_until() {  # wait_until SECONDS COMMAND...
  local limit=$(($1 * 100)); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.01; done
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }
now_ms() { date +%s%3N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
web_peak_kb() {  # the largest VmHWM among PID's web processes
  local peak=0 child kb
  for child in $(pgrep -P "$1"); do
    [[ "$(cat "/proc/$child/comm" 2>/dev/null)" == WebKitWebProces* ]] || continue
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$child/status" 2>/dev/null)
    ((${kb:-0} > peak)) && peak=$kb
  done
  echo "$peak"
}
stop() {  # stop PID: SIGTERM, then wait for it (killed after 20 s)
  kill -TERM "$1" 2>/dev/null
  wait_until 20 gone "$1" || kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

export HOME="$work/home" XDG_DATA_HOME="$work/home/share"
mkdir -p "$HOME" "$work/probe/nebula"
cp "$build/bench/window_bench_probe" "$work/probe/orvantis-vnet"

openbox --sm-disable >/dev/null 2>&1 &
started+=($!)
wait_until 10 wmctrl -m >/dev/null 2>&1

python3 "$root/tests/window/report_server.py" "$work/reports.jsonl" "$work/port" &
started+=($!)
wait_until 10 test -f "$work/port" || { echo "the report server did not start" >&2; exit 1; }
port=$(cat "$work/port")
touch "$work/reports.jsonl"

# The benchmark page for the program's bridge.
mkdir -p "$work/bridge-pages"
sed -e "s/@PORT@/$port/" -e "s/@CALLS@/$calls/" -e "s/@PIPELINED@/$pipelined/" \
  "$root/bench/window/status_page.html" >"$work/bridge-pages/index.html"
# The program's own pages; the sign-in page also reports its first paint and when it is ready: one
# probe at the start of its head, which sees the form come, one at the end of its body.
cp -r "$build/backend/webhost/pages" "$work/signin-pages"
python3 - "$work/signin-pages/login.html" "$root/bench/window" "$port" <<'EOF_PY' || exit 1
import sys
page, probes, port = sys.argv[1], sys.argv[2], sys.argv[3]
form_probe = open(probes + '/signin_form_probe.html').read()
probe = open(probes + '/signin_probe.html').read().replace('@PORT@', port)
html = open(page).read()
if html.count('<head>') != 1 or html.count('</body>') != 1:
    sys.exit('login.html has no single <head> and </body>')
html = html.replace('<head>', '<head>' + form_probe).replace('</body>', probe + '</body>')
open(page, 'w').write(html)
EOF_PY

# The report of STEP that arrived after line LINES of the report file, as JSON.
report_after() {
  tail -n "+$(($1 + 1))" "$work/reports.jsonl" | grep "\"step\": \"$2\"" | head -1
}
has_report() { [[ -n "$(report_after "$1" "$2")" ]]; }

project_bridge() {
  local lines pid line
  lines=$(wc -l <"$work/reports.jsonl")
  rm -rf "$XDG_DATA_HOME"
  ORV_PROBE_PAGES="$work/bridge-pages" "$work/probe/orvantis-vnet" >/dev/null 2>&1 &
  pid=$!
  started+=($pid)
  wait_until 300 has_report "$lines" bench || { echo "no bridge figures from the program" >&2; exit 1; }
  line=$(report_after "$lines" bench)
  stop "$pid"
  python3 -c 'import json, sys; r = json.loads(sys.argv[1])["report"]
print(r["calls"] / r["sequentialMs"] * 1000, r["pipelined"] / r["pipelinedMs"] * 1000)' "$line"
}

bare_bridge() {
  local pid
  "$bare/bare_bridge" "$calls" "$pipelined" >"$work/bare.out" 2>/dev/null &
  pid=$!
  started+=($pid)
  wait_until 300 grep -qs report "$work/bare.out" || { echo "no bridge figures from bare_bridge" >&2; exit 1; }
  stop "$pid"
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))["report"]
print(r["calls"] / r["sequentialMs"] * 1000, r["pipelined"] / r["pipelinedMs"] * 1000)' "$work/bare.out"
}

report_at() {  # report_at LINES STEP: the time that report tells
  report_after "$1" "$2" | python3 -c 'import json, sys; print(json.load(sys.stdin)["report"]["at"])'
}

project_start() {
  local lines pid t0 at painted peak navigated ready loaded
  lines=$(wc -l <"$work/reports.jsonl")
  rm -rf "$XDG_DATA_HOME"  # a first start: no stored records, so the sign-in page
  t0=$(now_ms)
  ORV_PROBE_PAGES="$work/signin-pages" "$work/probe/orvantis-vnet" >/dev/null 2>&1 &
  pid=$!
  started+=($pid)
  wait_until 60 has_report "$lines" signin || { echo "the sign-in page did not start" >&2; exit 1; }
  wait_until 10 has_report "$lines" paint || { echo "no first paint of the sign-in form" >&2; exit 1; }
  wait_until 10 has_report "$lines" load || { echo "no load event of the sign-in page" >&2; exit 1; }
  at=$(report_at "$lines" signin)
  painted=$(report_at "$lines" paint)
  navigated=$(report_at "$lines" navigation)
  ready=$(report_at "$lines" domready)
  loaded=$(report_at "$lines" load)
  sleep 1
  peak=$(web_peak_kb "$pid")
  stop "$pid"
  echo "$((at - t0)) $peak $((painted - t0)) $((navigated - t0)) $((ready - t0)) $((loaded - t0))"
}

bare_start() {
  local pid t0 at painted peak
  t0=$(now_ms)
  "$bare/bare_hello" 3000 >"$work/hello.out" 2>/dev/null &
  pid=$!
  started+=($pid)
  wait_until 60 grep -qs loaded "$work/hello.out" || { echo "bare_hello's page did not load" >&2; exit 1; }
  wait_until 10 grep -qs painted "$work/hello.out" || { echo "no first paint from bare_hello" >&2; exit 1; }
  at=$(awk '/^loaded/ {print $2}' "$work/hello.out")
  painted=$(awk '/^painted/ {print $2; exit}' "$work/hello.out")
  sleep 1
  peak=$(web_peak_kb "$pid")
  stop "$pid"
  echo "$((at - t0)) $peak $((painted - t0)) - - $((at - t0))"
}

: >"$work/figures"
for ((run = 1; run <= runs; run++)); do
  if ((run % 2)); then order="project bare"; else order="bare project"; fi
  for who in $order; do
    "${who}_bridge" >"$work/one" || exit 1
    read -r sequential pipe <"$work/one"
    echo "$who bridge $sequential $pipe" >>"$work/figures"
  done
  for who in $order; do
    "${who}_start" >"$work/one" || exit 1
    read -r ms kb paint navigated ready loaded <"$work/one"
    echo "$who start $ms $kb $paint $navigated $ready $loaded" >>"$work/figures"
  done
  echo "run $run of $runs:"
  tail -n 4 "$work/figures" | sed 's/^/  /'
done

figure() {  # figure WHO KIND FIELD: the median of that field
  awk -v who="$1" -v kind="$2" -v field="$3" '$1 == who && $2 == kind {print $field}' "$work/figures" | median
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
fixed() { awk -v v="$1" -v d="$2" 'BEGIN {printf "%.*f", d, v}'; }
div() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN {printf "%.*f", d, a / b}'; }

ps=$(figure project bridge 3) bs=$(figure bare bridge 3)
pp=$(figure project bridge 4) bp=$(figure bare bridge 4)
pt=$(figure project start 3) bt=$(figure bare start 3)
pm=$(figure project start 4) bm=$(figure bare start 4)
pf=$(figure project start 5) bf=$(figure bare start 5)
pn=$(figure project start 6) pr=$(figure project start 7) pl=$(figure project start 8) bl=$(figure bare start 8)
echo "sign-in page after start: navigation $(div "$pn" 1000 3) s, DOM ready $(div "$pr" 1000 3) s," \
  "first paint $(div "$pf" 1000 3) s, load event $(div "$pl" 1000 3) s, taken over $(div "$pt" 1000 3) s;" \
  "bare: first paint $(div "$bf" 1000 3) s, load event $(div "$bl" 1000 3) s"
echo "load while measuring (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg); $runs interleaved runs, medians"
echo "window bridge sequential: $(fixed "$ps" 0) calls/s, bare $(fixed "$bs" 0) calls/s, ratio $(ratio "$ps" "$bs")"
echo "window bridge pipelined: $(fixed "$pp" 0) calls/s, bare $(fixed "$bp" 0) calls/s, ratio $(ratio "$pp" "$bp")"
echo "start to first paint: $(div "$pf" 1000 3) s, bare $(div "$bf" 1000 3) s, ratio $(ratio "$pf" "$bf")"
echo "start to first page: $(div "$pt" 1000 3) s, bare $(div "$bt" 1000 3) s, ratio $(ratio "$pt" "$bt")"
echo "web process peak: $(div "$pm" 1024 1) MiB, bare $(div "$bm" 1024 1) MiB, ratio $(ratio "$pm" "$bm")"
