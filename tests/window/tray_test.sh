#!/usr/bin/env bash
# The tray icon of the real Linux window under Xvfb (openbox as window manager), on a private session
# bus where tray_desktop.py stands in for the desktop: a StatusNotifierWatcher with a host, and a
# notification service. A desktop's calls are made the way a panel makes them: the item's properties
# and its menu through com.canonical.dbusmenu.
#   1. orvantis-vnet with its embedded pages against the simulator (the agent a stand-in): the item
#      registers with the program's pictures; not connected on the sign-in page with Start and Stop
#      disabled, and "退出" ends the program as closing its window does; signed in (the records stored
#      by a page of the program's origin), on the console the menu's "启动" runs the console's Start,
#      the icon and title follow through working to connected with the device's name, "打开共享"
#      applies once checked, "停止" stops the agent and the icon goes back.
#   2. the same program on a test page (window_probe) that calls App's tray methods: notifications
#      only while the window is minimised or not in front, once a minute per text, unknown names
#      refused; minimising into the tray hides the window and the menu's "显示主窗口" brings it back.
#   3. as root with /dev/net/tun, the program with its real agent against the simulator's real
#      overlay, minimised into the tray: the overlay's UDP is cut in the NAS's namespace, the console
#      heals the connection by itself, and the icon and title go from connected to working and back,
#      while the desktop is told "连接已中断，正在自动恢复…" and then "连接已恢复". Skipped, with the reason,
#      elsewhere. Its overlay network is the tray test's own: 10.250-254.
# Usage: tray_test.sh PROGRAM PROBE CLOUD-ORIGIN TITLE SOURCE-DIR
set -uo pipefail

if [[ -z "${ORV_TRAY_TEST_INSIDE:-}" ]]; then
  export ORV_TRAY_TEST_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "$0" "$@"
fi

program=$1 probe=$2 origin=$3 title=$4 source=$5
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/orv-tray-test.XXXXXX)
failures=0 passes=0
started=()
# Debian's Python: its dbus and gi modules.
desktop=(/usr/bin/python3 "$here/tray_desktop.py")
log="$work/desktop.jsonl"

cleanup() {
  ((failures > 0)) && [[ -n "${sim_pid:-}" ]] && sim "/__sim/requests" >"$work/requests.txt" 2>&1
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  # The real agent of part 3 outlives a program that was killed.
  [[ -d "$work/real" ]] && for pid in $(pids_running "$work/real/nebula/nebula"); do kill -KILL "$pid" 2>/dev/null; done
  end_simulator
  if ((failures > 0)); then
    for file in "$work"/*.txt "$log"; do
      [[ -s $file ]] && { echo "--- ${file##*/}"; tail -n 30 "$file"; }
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# check, wait_until
source "$here/../support/checks.sh"
ended() {
  local state
  state=$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null)
  [[ -z "$state" || "$state" == Z ]]
}
collect() {  # collect PID: its exit status in $status ("timeout" when it did not end)
  status=timeout
  wait_until 20 ended "$1" || return
  wait "$1"
  status=$?
}
pids_running() {
  local file pid
  file=$(readlink -f "$1")
  for pid in /proc/[0-9]*; do
    [[ "$(readlink "$pid/exe" 2>/dev/null)" == "$file" || "$({ tr '\0' ' ' <"$pid/cmdline"; } 2>/dev/null)" == *"$file "* ]] &&
      echo "${pid#/proc/}"
  done
}
end_simulator() {  # ends the simulator that runs; a real overlay's namespace and devices go with it
  [[ -n "${sim_pid:-}" ]] || return 0
  kill -TERM "$sim_pid" 2>/dev/null
  wait_until 15 ended "$sim_pid" || kill -KILL "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
  # The simulator removes them itself; this is for one that had to be killed.
  if [[ -n "${nas_namespace:-}" ]] && ip netns list 2>/dev/null | grep -qw "$nas_namespace"; then
    for pid in $(ip netns pids "$nas_namespace" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$nas_namespace" 2>/dev/null
  fi
  [[ -n "${nas_veth:-}" ]] && ip link del dev "$nas_veth" 2>/dev/null
  [[ -n "${tun:-}" ]] && ip link del dev "$tun" 2>/dev/null
  return 0
}
visible_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }
# Whether the window manager lists a window of that title (a minimised one stays listed; one hidden
# into the tray does not).
listed() { wmctrl -l | grep -q " $1\$"; }

# ---- the desktop: window manager, session bus, watcher and notification service -------------------
openbox --sm-disable >"$work/openbox.txt" 2>&1 &
started+=($!)
wait_until 30 wmctrl -m >/dev/null 2>&1 || { echo "FAILED: window manager did not start"; exit 1; }
# A bus of the test's own that starts no services: what is not here answers at once that it is not.
cat >"$work/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --fork --print-address=3 --print-pid=4 3>"$work/bus-address" 4>"$work/bus-pid"
started+=($(cat "$work/bus-pid"))
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(cat "$work/bus-address")
"${desktop[@]}" serve "$log" >"$work/desktop.txt" 2>&1 &
started+=($!)
wait_until 10 grep -q '"ready"' "$log" 2>/dev/null || { echo "FAILED: the desktop's stand-ins did not start"; exit 1; }

registered() { grep -q '"registered"' "$log"; }
# item_is PYTHON-EXPRESSION: over `p`, the registered item's properties as a panel reads them.
item_is() {
  "${desktop[@]}" item "$log" >"$work/item.json" 2>"$work/item-error.txt" || return 1
  /usr/bin/python3 -c 'import json, sys; p = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' \
    "$work/item.json" "$1"
}
shows() { item_is "p['IconName'] == 'orvantis-vnet-tray-$1' and p['Title'] == '$2'"; }
# menu_is LABEL=ENABLED...: the menu's items in order, each enabled (1) or not (0), all visible.
menu_is() {
  local expected=()
  for item in "$@"; do expected+=("${item%=*}=${item##*=}"); done
  "${desktop[@]}" menu "$log" >"$work/menu.json" 2>"$work/menu-error.txt" || return 1
  [[ "$(/usr/bin/python3 -c 'import json, sys
print(" ".join("%s=%d" % (i["label"], i["enabled"]) for i in json.load(open(sys.argv[1])) if i["visible"]))' \
    "$work/menu.json")" == "${expected[*]}" ]]
}
click() { "${desktop[@]}" click "$log" "$1" 2>>"$work/click-error.txt"; }
# The pictures shown, in order, without repeats (in FILE, by default the whole log).
shown_sequence() {
  /usr/bin/python3 -c 'import json, sys
seen = []
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "shown" and "IconName" in e:
        step = e["IconName"].replace("orvantis-vnet-tray-", "")
        if not seen or seen[-1] != step:
            seen.append(step)
print(" ".join(seen))' "${1:-$log}"
}
notifications() {
  /usr/bin/python3 -c 'import json, sys
print("|".join(e["summary"] + ": " + e["body"] for e in map(json.loads, open(sys.argv[1])) if e["event"] == "notification"))' "$log"
}

export HOME="$work/home" XDG_DATA_HOME="$work/home/share" XDG_CONFIG_HOME="$work/home/config"
# No accessibility bus and no input method service on this bus: keys go straight to the window.
export NO_AT_BRIDGE=1 GTK_IM_MODULE=gtk-im-context-simple
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
mkdir -p "$HOME"
# The desktop's opener: a stub that says what it was asked to open.
mkdir -p "$work/stubs"
for opener in xdg-open gio; do
  printf '#!/bin/sh\necho "$*" >>"%s/opened.txt"\n' "$work" >"$work/stubs/$opener"
  chmod +x "$work/stubs/$opener"
done
export PATH="$work/stubs:$PATH"

install_app() {  # install_app DIR EXECUTABLE [AGENT]: the executable, its tray pictures, the agent
  mkdir -p "$1/nebula"
  cp "$2" "$1/orvantis-vnet"
  cp -r "$(dirname "$2")/icons" "$1/icons"
  if [[ -n "${3:-}" ]]; then
    # A copy, not a link: the program ends stale agents by their executable, which must be its own.
    cp "$3" "$1/nebula/nebula"
    return
  fi
  # A stand-in that runs until it is ended, under its own name (the simulator's NAS answers on
  # loopback meanwhile).
  printf '#!/bin/sh\necho "stand-in agent: $*"\nwhile :; do sleep 1; done\n' >"$1/nebula/nebula"
  chmod +x "$1/nebula/nebula"
}

# ---- 1. the program with its pages, against the simulator -------------------------------------------
cloud_port=${origin##*:}
(cd "$source/tools/simulator" && exec node --import tsx src/main.ts --json --cloud-port "$cloud_port" \
  --relay-port 0 --overlay-port 0) >"$work/simulator.txt" 2>&1 &
sim_pid=$!
wait_until 60 grep -q '^{' "$work/simulator.txt" || { echo "FAILED: the simulator did not start"; exit 1; }
sim() {  # sim PATH: GET on the simulator's control API
  /usr/bin/python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
    "http://127.0.0.1:$cloud_port$1"
}
sim /__sim/info >"$work/sim-info.json" || { echo "FAILED: the simulator does not answer"; exit 1; }
info() { /usr/bin/python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$work/sim-info.json" "$1"; }
requested() { sim "/__sim/requests?path=$1" 2>/dev/null | grep -q '"method"'; }

app="$work/app"
install_app "$app" "$program"
# start_main DIR NAME: the program installed in DIR, as $main, its output in $work/NAME.txt and
# $work/NAME-stderr.txt.
start_main() {
  "$1/orvantis-vnet" >"$work/$2.txt" 2>"$work/$2-stderr.txt" &
  main=$!
  started+=($main)
}
start_main "$app" program
has_window() { [[ -n "$(visible_window "$title")" ]]; }
check "the window opens" wait_until 60 has_window
wid=$(visible_window "$title")
check "the tray item registers with the desktop's watcher" wait_until 20 registered
check "... naming the folder of the program's tray pictures" item_is "p['IconThemePath'] == '$app/icons'"
pictures_there() {
  local state
  for state in connected working disconnected; do
    [[ "$(head -c 8 "$app/icons/orvantis-vnet-tray-$state.png" | od -An -tx1 | tr -d ' \n')" == 89504e470d0a1a0a ]] || return 1
  done
}
check "... which holds its three pictures" pictures_there
check "sign-in page: not connected" wait_until 10 shows disconnected "orvantis-vnet：未连接"
check "sign-in page: Start and open-share disabled, never hidden" \
  menu_is 显示主窗口=1 启动=0 打开共享=0 退出=1

# 退出 here, on the sign-in page: the program ends as closing its window does.
check "sign-in page: the menu's 退出 is clicked" click 退出
collect "$main"
check "退出 ends the program with status 0 (got $status)" test "$status" = 0

# Signed in and a NAS chosen ("客厅 NAS", Kilnpod K2), as the sign-in and picker pages leave it: a
# page of the program's own origin stores the records (the probe serves it), so the next start opens
# the console.
mkdir -p "$work/commands" "$work/pages"
python3 "$here/report_server.py" "$work/reports.jsonl" "$work/port" "$work/commands" &
started+=($!)
wait_until 10 test -f "$work/port" || { echo "FAILED: report server did not start"; exit 1; }
port=$(cat "$work/port")
seeder="$work/seeder"
install_app "$seeder" "$probe"
seed_console() {  # seed_console PREFERENCE-JSON: the records of the simulator now running, and local settings
  local member device seed_pid swid
  member=$(info 'json.dumps({"avatar": "", "id": 1, "mobile": d["demo"]["mobile"], "nickname": "", "token": d["demo"]["memberToken"]})')
  device=$(info 'json.dumps({"id": 1, "deviceUid": d["devices"][0]["deviceUid"], "mac": d["devices"][0]["mac"], "name": d["devices"][0]["name"], "token": d["devices"][0]["deviceToken"], "product": d["devices"][0]["product"], "frpUrl": d["devices"][0]["frpUrl"], "lanUrl": "http://192.168.50.11", "host": "", "isOwner": True, "isOnline": True})')
  /usr/bin/python3 - "$here/seed_page.html" "$work/pages/index.html" "$port" "$member" "$device" "$1" <<'PY'
import sys
page = open(sys.argv[1]).read()
for mark, value in zip(("@PORT@", "@MEMBER@", "@DEVICE@", "@PREFERENCE@"), sys.argv[3:]):
    page = page.replace(mark, value)
open(sys.argv[2], "w").write(page)
PY
  : >"$work/reports.jsonl"
  ORV_PROBE_PAGES="$work/pages" "$seeder/orvantis-vnet" >"$work/seeder.txt" 2>&1 &
  seed_pid=$!
  started+=($seed_pid)
  check "the records are stored" wait_until 60 grep -q '"seeded"' "$work/reports.jsonl"
  wait_until 10 has_window
  swid=$(visible_window "$title")
  [[ -n "$swid" ]] && wmctrl -i -c "$swid"
  collect "$seed_pid"
}
seed_console '{}'

: >"$log"
start_main "$app" program
check "the window opens again" wait_until 60 has_window
check "the item registers again" wait_until 20 registered
check "the console asks for the overlay IP" wait_until 30 requested /api/vnet/info
check "console: 启动 enabled once the overlay IP is known" wait_until 20 menu_is 显示主窗口=1 启动=1 打开共享=0 退出=1
check "console: still not connected" shows disconnected "orvantis-vnet：未连接"

: >"$work/click-error.txt"
check "the menu's 启动 is clicked" click 启动
check "... which runs the console's Start: the configuration is downloaded" \
  wait_until 20 requested /hdc/api/vnet/config/client
agent_runs() { [[ -n "$(pids_running "$app/nebula/nebula")" ]]; }
check "... and the agent runs" wait_until 20 agent_runs
check "connected once the check succeeded, with the device's name" \
  wait_until 30 shows connected "orvantis-vnet：已连接 客厅 NAS"
check "working came between (got: $(shown_sequence))" bash -c '[[ "$0" == *"disconnected working connected"* ]]' \
  "$(shown_sequence)"
check "connected: 停止 and 打开共享 apply" menu_is 显示主窗口=1 停止=1 打开共享=1 退出=1
check "the menu's 停止 is clicked" click 停止
agent_gone() { [[ -z "$(pids_running "$app/nebula/nebula")" ]]; }
check "... which stops the agent" wait_until 20 agent_gone
check "... and the icon shows not connected" wait_until 10 shows disconnected "orvantis-vnet：未连接"
check "... with 启动 offered again" wait_until 10 menu_is 显示主窗口=1 启动=1 打开共享=0 退出=1
check "no notification while the window is in front" test -z "$(notifications)"

check "the menu's 退出 is clicked" click 退出
collect "$main"
check "退出 ends the program with status 0 (got $status)" test "$status" = 0
check "... through the shut-down hook (its agent lines)" grep -q "start nebula" "$work/program.txt"

# ---- 2. the tray's methods from a test page ---------------------------------------------------------
sed -e "s/@PORT@/$port/" "$here/tray_page.html" >"$work/pages/index.html"
probe_app="$work/probe"
install_app "$probe_app" "$probe"
: >"$work/reports.jsonl"
: >"$log"
ORV_PROBE_PAGES="$work/pages" "$probe_app/orvantis-vnet" >"$work/probe.txt" 2>"$work/probe-stderr.txt" &
probe_pid=$!
started+=($probe_pid)
probe_title=$title
check "probe: page loaded" wait_until 60 grep -q '"loaded"' "$work/reports.jsonl"
check "probe: window shown" wait_until 10 has_window
check "probe: the item registers again" wait_until 20 registered
pwid=$(visible_window "$probe_title")
seq=0
# call METHOD JSON-ARGS: the page calls App.METHOD; its report in $outcome.
call() {
  seq=$((seq + 1))
  printf '{"seq": %d, "call": "%s", "args": %s}' "$seq" "$1" "$2" >"$work/commands/command.json.tmp"
  mv "$work/commands/command.json.tmp" "$work/commands/command.json"
  wait_until 20 grep -q "\"seq\": $seq[,}]" "$work/reports.jsonl" || return 1
  outcome=$(grep "\"seq\": $seq[,}]" "$work/reports.jsonl")
}
resolved() { call "$@" && [[ "$outcome" == *'"result": null'* ]]; }
rejected_with() { local text=$1; shift; call "$@" && [[ "$outcome" == *"\"rejected\": \"$text\""* ]]; }
notified() { [[ "$(notifications)" == "$1" ]]; }

xdotool windowactivate --sync "$pwid" 2>/dev/null
check "an unknown notification is refused" rejected_with "Notify: no notification of that name" Notify '["hello"]'
check "an unknown tray state is refused" \
  rejected_with "SetTray: the state is none of connected, working, disconnected" SetTray '["up", "", true, true, true]'
check "a device name with a line break is refused" \
  rejected_with "SetTray: the device name is not UTF-8 text on one line" SetTray '["connected", "a\nb", true, true, true]'
check "in front: Notify resolves" resolved Notify '["connectionRestored"]'
xdotool windowminimize --sync "$pwid"
check "minimised: a notification" resolved Notify '["certificateExpired"]'
check "... reaches the desktop's service with the program's name and its text (only it)" \
  wait_until 10 notified "orvantis-vnet: 证书已过期，连接已停止。"
check "the same text again within the minute" resolved Notify '["certificateExpired"]'
check "another text" resolved Notify '["connectionLost"]'
check "... only the other text is shown" \
  wait_until 10 notified "orvantis-vnet: 证书已过期，连接已停止。|orvantis-vnet: 连接已中断，正在自动恢复…"

check "the menu's 显示主窗口 restores a minimised window" click 显示主窗口
check "... shown again" wait_until 10 has_window
check "minimise to tray switched on" resolved SetMinimiseToTray '[true]'
pwid=$(visible_window "$probe_title")
xdotool windowminimize "$pwid"
not_listed() { ! listed "$probe_title"; }
check "minimising now hides the window from the window manager's list" wait_until 10 not_listed
check "the menu's 显示主窗口 brings it back" click 显示主窗口
check "... shown and listed" wait_until 10 listed "$probe_title"
check "... in front" wait_until 10 has_window
check "minimise to tray switched off" resolved SetMinimiseToTray '[false]'
pwid=$(visible_window "$probe_title")
xdotool windowminimize --sync "$pwid"
sleep 0.5  # the window manager's list changes, if at all, at once
check "minimising keeps it in the window manager's list" listed "$probe_title"
wmctrl -i -c "$pwid"
collect "$probe_pid"
check "closing the probe's window exits with status 0 (got $status)" test "$status" = 0

# ---- 3. a real recovery, on the real overlay ---------------------------------------------------------
real_overlay_unavailable() {  # prints why the real overlay cannot run here; fails when it can
  local tool
  ((EUID == 0)) || { echo "it needs root (network namespaces, tun devices)"; return 0; }
  [[ -r /dev/net/tun && -w /dev/net/tun ]] || { echo "it needs /dev/net/tun"; return 0; }
  for tool in ip nft nebula nebula-cert ssh ssh-keygen smbd; do
    command -v "$tool" >/dev/null || { echo "it needs $tool"; return 0; }
  done
  [[ -x "$(dirname "$program")/nebula/nebula" ]] || { echo "the build's nebula/nebula is missing"; return 0; }
  return 1
}
sim_post() {  # sim_post PATH JSON: POST on the simulator's control API
  /usr/bin/python3 -c 'import sys, urllib.request
request = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), headers={"Content-Type": "application/json"})
urllib.request.urlopen(request, timeout=10).read()' "http://127.0.0.1:$cloud_port$1" "$2"
}
# The pictures shown after the log's first LINES lines, in order, without repeats.
shown_after() {
  tail -n +"$(($1 + 1))" "$log" >"$work/shown-after.jsonl"
  shown_sequence "$work/shown-after.jsonl"
}

if reason=$(real_overlay_unavailable); then
  echo "skipped: a real recovery on the real overlay: $reason"
else
  end_simulator
  # The simulator with the real overlay, on the same cloud port: the NAS a real Nebula node in a
  # namespace of its own. A tun name and an overlay network of the tray test's own (10.250-254; the
  # end-to-end tests take 100-199, the package test 200-224, the simulator's tests 225-249), and with
  # it the NAS's LAN 172.31.<n>.0/29.
  tun=orvy$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
  overlay_net=$((250 + RANDOM % 5))
  (cd "$source/tools/simulator" && exec node --import tsx src/main.ts --json --real-overlay --cloud-port "$cloud_port" \
    --relay-port 0 --tun-dev "$tun" --overlay-net "$overlay_net") >"$work/simulator-real.txt" 2>&1 &
  sim_pid=$!
  wait_until 60 grep -q '^{' "$work/simulator-real.txt" || { echo "FAILED: the simulator with the real overlay did not start"; exit 1; }
  sim /__sim/info >"$work/sim-info.json" || { echo "FAILED: the simulator does not answer"; exit 1; }
  nas_namespace=$(info 'd["nas"]["namespace"]')
  nas_veth=$(info 'd["nas"]["hostDevice"]')
  # The agent finds a dead tunnel within seconds rather than Nebula's half a minute.
  check "real overlay: the agent's tunnel checks every 2 s" sim_post /__sim/scenario '{"settings": {"tunnelCheckSeconds": 2}}'
  seed_console '{"minimiseToTray": true}'

  install_app "$work/real" "$program" "$(dirname "$program")/nebula/nebula"
  : >"$log"
  start_main "$work/real" real-program
  check "real overlay: the window opens" wait_until 60 has_window
  check "real overlay: the item registers" wait_until 20 registered
  check "real overlay: 启动 enabled once the overlay IP is known" \
    wait_until 30 menu_is 显示主窗口=1 启动=1 打开共享=0 退出=1
  check "real overlay: the menu's 启动 is clicked" click 启动
  real_agent_runs() { [[ -n "$(pids_running "$work/real/nebula/nebula")" ]]; }
  check "real overlay: the agent runs" wait_until 20 real_agent_runs
  tun_exists() { ip link show dev "$tun" >/dev/null 2>&1; }
  check "real overlay: its tun device $tun is up" wait_until 30 tun_exists
  check "real overlay: connected once the NAS answered through the tunnel" \
    wait_until 60 shows connected "orvantis-vnet：已连接 客厅 NAS"

  # Out of sight: minimised into the tray (the switch is on), so the tray notifies.
  rwid=$(visible_window "$title")
  xdotool windowminimize "$rwid"
  real_not_listed() { ! listed "$title"; }
  check "real overlay: minimising hides the window into the tray" wait_until 10 real_not_listed
  before_drop=$(wc -l <"$log")
  # Nothing of the overlay's UDP gets into or out of the NAS, as when the path between them breaks.
  nft_table=orvtray
  ip netns exec "$nas_namespace" nft -f - <<NFT
table inet $nft_table {
  chain input { type filter hook input priority 0; udp dport 4242 drop; }
  chain output { type filter hook output priority 0; udp sport 4242 drop; }
}
NFT
  dropped_at=$SECONDS
  check "real overlay: the tunnel is cut: the desktop is told 连接已中断，正在自动恢复…" \
    wait_until 90 notified "orvantis-vnet: 连接已中断，正在自动恢复…"
  echo "    (the recovery began $((SECONDS - dropped_at)) s after the cut)"
  check "... while the icon and title say working" shows working "orvantis-vnet：正在连接…"
  ip netns exec "$nas_namespace" nft delete table inet "$nft_table"
  restored_at=$SECONDS
  check "the path is back: the desktop is told 连接已恢复" \
    wait_until 120 notified "orvantis-vnet: 连接已中断，正在自动恢复…|orvantis-vnet: 连接已恢复"
  echo "    (recovered $((SECONDS - restored_at)) s after the path came back)"
  check "... and the icon and title say connected again" wait_until 20 shows connected "orvantis-vnet：已连接 客厅 NAS"
  check "... having gone from connected through working only (got: $(shown_after "$before_drop"))" \
    test "$(shown_after "$before_drop")" = "working connected"
  restarts() { (($(grep -c '^start nebula$' "$work/real-program.txt") >= 2)); }
  check "... by a new agent: the recovery restarted it" restarts
  check "... all while the window stayed hidden" real_not_listed
  check "real overlay: the menu's 显示主窗口 brings the window back" click 显示主窗口
  check "... shown and listed" wait_until 10 listed "$title"
  check "real overlay: the menu's 退出 is clicked" click 退出
  collect "$main"
  check "退出 ends the program with status 0 (got $status)" test "$status" = 0
  real_agent_gone() { [[ -z "$(pids_running "$work/real/nebula/nebula")" ]]; }
  check "... and its agent" wait_until 20 real_agent_gone
  end_simulator
fi

echo "$passes passed, $failures failed"
((failures == 0))
