#!/usr/bin/env bash
# The real Linux window under Xvfb, with openbox as window manager (it enforces the size hints as a
# desktop's would):
#   1. orvantis-vnet with its embedded pages: ends a stale agent of its own and nothing else, shows its
#      window (only after the first page has loaded) with the right title, size and icon, refuses to
#      shrink below 1024 × 768, closes from the window manager with exit status 0.
#   2. the same program serving a test page (window_probe): bridge calls answer as the page expects,
#      cross-origin requests from the page's origin reach a loopback server, the page starts the
#      agent and closing the window ends it; a file dropped on the window is refused and opens
#      nothing; local storage survives a restart; SIGTERM closes the window and the program exits
#      with status 0.
# Usage: window_test.sh PROGRAM PROBE AGENT TITLE DROP-SOURCE ICON
set -uo pipefail

if [[ -z "${ORV_WINDOW_TEST_INSIDE:-}" ]]; then
  export ORV_WINDOW_TEST_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "$0" "$@"
fi

program=$1 probe=$2 agent=$3 title=$4 drop_source=$5 icon=$6
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/orv-window-test.XXXXXX)
failures=0 passes=0
started=()

cleanup() {
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  if ((failures > 0)); then  # what the programs said, to find the cause
    for file in "$work"/out*.txt "$work"/err*.txt; do
      [[ -s $file ]] && { echo "--- ${file##*/}"; tail -n 30 "$file"; }
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# check, wait_until
source "$here/../support/checks.sh"

# Processes whose executable is FILE.
pids_running() {
  local file pid
  file=$(readlink -f "$1")
  for pid in /proc/[0-9]*; do
    [[ "$(readlink "$pid/exe" 2>/dev/null)" == "$file" ]] && echo "${pid#/proc/}"
  done
}
none_running() { [[ -z "$(pids_running "$1")" ]]; }
some_running() { [[ -n "$(pids_running "$1")" ]]; }
alive() { kill -0 "$1" 2>/dev/null; }
dead() { ! alive "$1"; }
# Ended, or ended and waiting to be collected (a zombie still answers kill -0).
ended() {
  local state
  state=$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null)
  [[ -z "$state" || "$state" == Z ]]
}

visible_window() { xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1; }
has_window() { [[ -n "$(visible_window)" ]]; }

# collect PID: waits (bounded) for a started program; its exit status goes to $status ("timeout" when
# it did not end). Not in a subshell: only this shell can wait for its children.
collect() {
  status=timeout
  wait_until 20 ended "$1" || return
  wait "$1"
  status=$?
}

# icon_matches WINDOW: the window's _NET_WM_ICON holds the artwork of ICON (one 32-bit image in the
# .ico), pixel for pixel at the icon's own size.
icon_matches() {
  xprop -id "$1" -notype 32c _NET_WM_ICON >"$work/icon.txt" 2>&1
  python3 - "$work/icon.txt" "$icon" <<'PY'
import re, struct, sys
numbers = [int(n) for n in re.findall(r"\d+", open(sys.argv[1]).read().split("=", 1)[-1])]
images = {}  # (width, height) -> ARGB pixels, top row first
while len(numbers) >= 2:
    w, h = numbers[0], numbers[1]
    images[(w, h)] = numbers[2:2 + w * h]
    numbers = numbers[2 + w * h:]
ico = open(sys.argv[2], "rb").read()
w, h, _, _, _, bits, _, offset = struct.unpack("<BBBBHHII", ico[6:22])
w, h = w or 256, h or 256
header = struct.unpack("<I", ico[offset:offset + 4])[0]
rows = ico[offset + header:offset + header + w * h * 4]
expected = []
for y in range(h - 1, -1, -1):  # stored bottom row first, as BGRA
    for x in range(w):
        b, g, r, a = rows[(y * w + x) * 4:(y * w + x) * 4 + 4]
        expected.append((a << 24) | (r << 16) | (g << 8) | b)
if bits != 32 or images.get((w, h)) != expected:
    print("  icon sizes on the window:", sorted(images), "expected", (w, h), "of", bits, "bits")
    sys.exit(1)
PY
}

# An install of the program: the executable and its bundled agent beside it.
install_app() {  # install_app DIR EXECUTABLE
  mkdir -p "$1/nebula"
  cp "$2" "$1/orvantis-vnet"
  cp "$agent" "$1/nebula/nebula"
}

openbox --sm-disable >"$work/openbox.log" 2>&1 &
started+=($!)
wait_until 30 wmctrl -m >/dev/null 2>&1 || { echo "FAILED: window manager did not start"; cat "$work/openbox.log"; exit 1; }

export HOME="$work/home" XDG_DATA_HOME="$work/home/share"
# Under the sanitizer build: GTK, fontconfig and WebKit keep caches for the process's life, which the
# leak checker would report at exit and turn into a failed exit status. Leaks of our own code are the
# unit tests' concern.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
mkdir -p "$HOME"

# ---- 1. the program with its embedded pages -------------------------------------------------------
app="$work/app"
install_app "$app" "$program"
"$app/nebula/nebula" -config /dev/null >/dev/null &
stale=$!
started+=($stale)
sleep 300 &
bystander=$!
started+=($bystander)
wait_until 5 some_running "$app/nebula/nebula"

"$app/orvantis-vnet" >"$work/out1.txt" 2>"$work/err1.txt" &
main=$!
started+=($main)
check "window shown once the first page has loaded" wait_until 60 has_window
wid=$(visible_window)
check "stale agent of this install ended" wait_until 5 ended "$stale"
check "unrelated process left alone" alive "$bystander"
check "no 'kill nebula error' when an agent was ended" bash -c "! grep -q 'kill nebula error' '$work/out1.txt'"

if [[ -n "$wid" ]]; then
  geometry=$(xwininfo -id "$wid")
  width=$(awk '/Width:/ {print $2}' <<<"$geometry")
  height=$(awk '/Height:/ {print $2}' <<<"$geometry")
  check "initial size 1024x768 (got ${width}x${height})" test "$width" -eq 1024 -a "$height" -eq 768
  check "minimum size hint 1024x768" bash -c "xprop -id $wid WM_NORMAL_HINTS | grep -q 'minimum size: 1024 by 768'"
  xdotool windowsize "$wid" 600 400
  sleep 0.5
  geometry=$(xwininfo -id "$wid")
  width=$(awk '/Width:/ {print $2}' <<<"$geometry")
  height=$(awk '/Height:/ {print $2}' <<<"$geometry")
  check "shrinking below 1024x768 refused (got ${width}x${height})" test "$width" -ge 1024 -a "$height" -ge 768
  xdotool windowsize "$wid" 1300 900
  sleep 0.5
  width=$(xwininfo -id "$wid" | awk '/Width:/ {print $2}')
  check "growing allowed (got width $width)" test "$width" -eq 1300
  check "the window's icon is the program's artwork" icon_matches "$wid"
  wmctrl -i -c "$wid"
fi
collect "$main"
check "closing the window exits with status 0 (got $status)" test "$status" = 0
kill "$bystander" 2>/dev/null

# ---- 2. the bridge, the agent and local storage through a test page --------------------------------
python3 "$here/report_server.py" "$work/reports.jsonl" "$work/port" "$here" &
started+=($!)
wait_until 10 test -f "$work/port" || { echo "FAILED: report server did not start"; exit 1; }
port=$(cat "$work/port")

pages="$work/pages"
mkdir -p "$pages"
probe_app="$work/probe"
install_app "$probe_app" "$probe"

run_probe() {  # run_probe RUN-NAME START-AGENT [GO-FOREIGN]: starts the probe on a page that reports as RUN-NAME
  sed -e "s/@PORT@/$port/" -e "s/@RUN@/$1/" -e "s/@START_AGENT@/$2/" -e "s/@FOREIGN@/${3:-false}/" \
    "$here/probe_page.html" >"$pages/index.html"
  : >"$work/reports.jsonl"
  ORV_PROBE_PAGES="$pages" "$probe_app/orvantis-vnet" >"$work/out-$1.txt" 2>"$work/err-$1.txt" &
  probe_pid=$!
  started+=($probe_pid)
}
report_has() { grep -q "\"step\": \"$1\"" "$work/reports.jsonl" 2>/dev/null; }
# query PYTHON-EXPRESSION: evaluates over `r` (the first report of the step loaded) and `o` (its Origin).
report_check() {
  python3 - "$work/reports.jsonl" "$1" <<'PY'
import json, sys
entries = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
loaded = next(e for e in entries if e["report"].get("step") == "loaded")
agent = next((e["report"] for e in entries if e["report"].get("step") == "agent"), None)
r, o = loaded["report"], loaded["origin"]
ok = eval(sys.argv[2])
if not ok:
    print("  reports:", json.dumps(entries))
sys.exit(0 if ok else 1)
PY
}

run_probe first true
check "first run: page reported through a cross-origin request" wait_until 60 report_has loaded
check "request carried the page origin" report_check 'o == "orvantis://app"'
check "Status() is the number 0" report_check 'r["status"] == 0 and type(r["status"]) is int'
check "SetToken(123) rejected with a plain string" report_check \
  'r["setTokenNumber"]["plainString"] and r["setTokenNumber"]["rejected"].startswith("error parsing arguments: ")'
check "DownloadConfig with one argument rejected with the count text" report_check \
  'r["downloadOneArgument"]["rejected"] == "error parsing arguments: received 1 arguments to method '"'"'service.Nebula.DownloadConfig'"'"', expected 2"'
check "GetInterfaces resolves with a list" report_check 'isinstance(r["interfaces"]["resolved"], list)'
check "an event from the host reaches the page with its data" report_check 'r["event"] == "hello 你好"'
check "nothing stored yet on the first run" report_check 'r["previous"] is None'
check "GoRun started the agent" wait_until 20 report_has agent
check "Status() is 1 while the agent runs" report_check 'agent["status"] == 1'
check "a call made while GoRun waits is answered before it" report_check 'agent["quickFirst"] is True'
check "the agent process runs" some_running "$probe_app/nebula/nebula"
wid=$(visible_window)
[[ -n "$wid" ]] && wmctrl -i -c "$wid"
collect "$probe_pid"
check "closing the window exits with status 0 (got $status)" test "$status" = 0
check "closing the window stopped the agent" none_running "$probe_app/nebula/nebula"
check "shut-down left the agent's lines on standard output" grep -q "start nebula" "$work/out-first.txt"

run_probe second false true
check "second run: page reported" wait_until 60 report_has loaded
check "local storage survived the restart" report_check 'r["previous"] == "first"'
check "window shown" wait_until 10 has_window
check "a page of another origin loads in the window" wait_until 30 report_has foreign-done
check "... finds the bridge's message handler" grep -q '"handlerPresent": true' "$work/reports.jsonl"
check "... and gets no answer from the host" bash -c "! grep -q foreign-answer '$work/reports.jsonl'"
kill -TERM "$probe_pid"
collect "$probe_pid"
check "SIGTERM closes the window, exit status 0 (got $status)" test "$status" = 0

# An agent that leaves processes holding its output: one in its process group, one that left it (a new
# session). SIGTERM still ends the program with status 0 within the watch's grace, and everything the
# agent started goes with it: the agent's keeper is the subreaper of both.
tree_app="$work/probe-tree"
install_app "$tree_app" "$probe"
cat >"$tree_app/nebula/nebula" <<'AGENT'
#!/bin/sh
sleep 300 &
echo "child $!"
setsid sleep 301 &
echo "escaped $!"
exec sleep 302
AGENT
chmod +x "$tree_app/nebula/nebula"
saved_probe_app=$probe_app
probe_app=$tree_app
run_probe tree true
probe_app=$saved_probe_app
check "tree run: agent started" wait_until 60 report_has agent
pid_after() { sed -n "s/^$1 \([0-9]*\)$/\1/p" "$work/out-tree.txt" | head -n1; }
check "tree run: the agent named its two children" wait_until 10 bash -c "grep -q '^escaped ' '$work/out-tree.txt'"
tree_child=$(pid_after child)
escaped_child=$(pid_after escaped)
[[ -n "$escaped_child" ]] && started+=($escaped_child)
kill -TERM "$probe_pid"
collect "$probe_pid"
check "SIGTERM with the agent's output held open: exit status 0 (got $status)" test "$status" = 0
check "... and the agent's own child ended with it" wait_until 5 ended "${tree_child:-0}"
check "... and so did the one that left its process group" wait_until 5 ended "${escaped_child:-0}"
[[ -n "$escaped_child" ]] && kill -KILL "$escaped_child" 2>/dev/null

# A file dropped on the window: refused by the window, and nothing opened in place of the page.
run_probe drop false
check "drop run: page reported" wait_until 60 report_has loaded
check "window shown" wait_until 10 has_window
wid=$(visible_window)
printf '<!doctype html><script>fetch("http://127.0.0.1:%s/report", {method: "POST", body: "{\\"step\\": \\"dropped\\"}"})</script>\n' \
  "$port" >"$work/dropped.html"
"$drop_source" "file://$work/dropped.html" >"$work/drag.txt" 2>&1 &
drag_pid=$!
started+=($drag_pid)
said() { grep -qs "^$1" "$work/drag.txt"; }
check "the drop source is up" wait_until 20 said ready
dragger=$(xdotool search --onlyvisible --name '^drop source$' 2>/dev/null | head -n1)
# drag_to X Y: presses in the drop source's left half, moves until the drag has begun, then goes to
# X, Y on the screen and releases there; waits for the drag's end.
drag_to() {
  : >"$work/drag.txt"
  xdotool mousemove --sync 100 75 mousedown 1
  for step in 1 2 3 4 5 6 7 8 9 10; do xdotool mousemove --sync $((100 + step * 3)) 75; sleep 0.05; done
  wait_until 5 said drag-begin || { xdotool mouseup 1; return 1; }
  for step in 1 2 3 4 5; do xdotool mousemove --sync $((130 + ($1 - 130) * step / 5)) $((75 + ($2 - 75) * step / 5)); sleep 0.1; done
  sleep 0.3
  xdotool mouseup 1
  wait_until 10 said drag-end
}
if [[ -n "$dragger" && -n "$wid" ]]; then
  xdotool windowmove --sync "$dragger" 0 0
  xdotool windowraise "$dragger"
  # First onto its own target: the drag delivers the file where a drop is taken.
  check "a drag of a file delivers it to a target that takes drops" drag_to 300 75
  check "... which received the file" said "received file://$work/dropped.html"
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  check "a drop on the program's window ends" drag_to $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
  check "... refused by the window" said drag-failed
  check "... and nothing was opened in place of the page" bash -c "! grep -q dropped '$work/reports.jsonl'"
else
  check "the drop source's window and the program's window are shown" false
fi
kill "$drag_pid" 2>/dev/null
# Search for the window only once the drop source's has gone: xdotool's search gives up when a
# window vanishes while it looks.
wait_until 10 ended "$drag_pid"
wait_until 10 bash -c "! xdotool search --name '^drop source\$' >/dev/null 2>&1"
check "the program's window is still shown after the drop" wait_until 10 has_window
wid=$(visible_window)
[[ -n "$wid" ]] && wmctrl -i -c "$wid"
collect "$probe_pid"
check "closing the window exits with status 0 (got $status)" test "$status" = 0

# ---- 3. a crashed web process: error dialog, the process ends at once without the shut-down hook ----
run_probe crash true
check "crash run: agent started" wait_until 60 report_has agent
web=""
for child in $(pgrep -P "$probe_pid"); do
  [[ "$(cat "/proc/$child/comm" 2>/dev/null)" == WebKitWebProces* ]] && web=$child
done
check "the web process is a child of the program" test -n "$web"
[[ -n "$web" ]] && kill -KILL "$web"
error_dialog() { xdotool search --onlyvisible --name '^Error$' 2>/dev/null | head -n1; }
has_error_dialog() { [[ -n "$(error_dialog)" ]]; }
check "an error dialog is shown" wait_until 20 has_error_dialog
dialog=$(error_dialog)
[[ -n "$dialog" ]] && xdotool windowactivate --sync "$dialog" key Return
collect "$probe_pid"
check "the program ends after the dialog, status 0 (got $status)" test "$status" = 0
check "the agent stays up without the shut-down hook" some_running "$probe_app/nebula/nebula"
for pid in $(pids_running "$probe_app/nebula/nebula"); do kill -KILL "$pid"; done

# ---- 4. no display: the "Error: " line, exit status 0 ----------------------------------------------
env -u DISPLAY -u WAYLAND_DISPLAY "$app/orvantis-vnet" >"$work/out4.txt" 2>"$work/err4.txt" &
collect $!
check "without a display: exit status 0 (got $status)" test "$status" = 0
check "without a display: 'Error: ' line on standard error" grep -q '^Error: ' "$work/err4.txt"

echo "$passes passed, $failures failed"
((failures == 0))
