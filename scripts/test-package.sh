#!/usr/bin/env bash
# The Debian package as a Linux user meets it, on this machine, as root:
#   1. builds it (`--target package` of the linux-release preset), checks it with lintian (no error, no
#      warning that the package's overrides do not explain) and its menu entry with
#      desktop-file-validate;
#   2. installs it with apt-get: its files, cap_net_admin on the bundled agent and on nothing else, no
#      new setuid or setgid file, Debian's own /usr/bin/nebula untouched;
#   3. runs the installed program as a fresh unprivileged account under Xvfb: its window opens on the
#      sign-in page, the program and its web process run as that account without any capability, and
#      nothing is written outside that account's home; with the simulator's real overlay, "启动" in
#      that account's window starts the agent, which brings up its tun device, and the NAS answers
#      over it;
#   4. removes the package: nothing of it is left but the account's own folders.
# Everything it changes is put back on every path, also when a check fails: the program, the account,
# the X server, the simulator and its namespace, the package. Other stages, run from the build tree,
# see nothing of it: the package's files are all its own, and its agent is a copy of Debian's.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=build/linux-release
lib=/usr/lib/orvantis-vnet
agent=$lib/nebula/nebula
work=$(mktemp -d /tmp/orv-package-test.XXXXXX)
chmod 0711 "$work"
failures=0 passes=0
account="" installed=0 xvfb_pid="" sim_pid="" run_pid="" tun_acl_saved=0

# check, wait_until
source tests/support/checks.sh
fail() { failures=$((failures + 1)); echo "FAILED: $*"; }

# The processes of the test account, by id.
account_pids() { [[ -n $account ]] && pgrep -u "$account" 2>/dev/null; }

end_account_processes() {
  local pid
  for pid in $(account_pids); do kill -TERM "$pid" 2>/dev/null; done
  wait_until 10 bash -c "! pgrep -u '$account' >/dev/null" || for pid in $(account_pids); do kill -KILL "$pid" 2>/dev/null; done
  wait_until 5 bash -c "! pgrep -u '$account' >/dev/null"
}

stop_simulator() {
  [[ -n $sim_pid ]] || return 0
  kill -TERM "$sim_pid" 2>/dev/null
  wait_until 15 bash -c "! kill -0 $sim_pid 2>/dev/null" || kill -KILL "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
  # The simulator removes its namespace itself; this is for one that had to be killed.
  local ns pid
  ns=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["nas"]["namespace"])' "$work/sim-info.json" 2>/dev/null)
  if [[ -n $ns ]] && ip netns list | grep -qw "$ns"; then
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  fi
  if [[ -n ${tun:-} ]] && ip link show dev "$tun" >/dev/null 2>&1; then ip link del dev "$tun" 2>/dev/null; fi
}

# The screen as it is, into build/package-test-screen.png: what the window showed when a check failed.
save_screen() {
  DISPLAY=$display /usr/bin/python3 - "$root/build/package-test-screen.png" <<'PY' 2>/dev/null && echo "the screen: build/package-test-screen.png"
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], "png", [], [])
PY
}

cleanup() {
  trap - EXIT INT TERM
  ((failures > 0)) && [[ -n ${display:-} ]] && save_screen
  if [[ -n $account ]]; then
    end_account_processes
    [[ -n $run_pid ]] && wait "$run_pid" 2>/dev/null
  fi
  stop_simulator
  if ((tun_acl_saved)); then setfacl --restore="$work/tun-acl.txt" || echo "cleanup: could not restore the ACL of /dev/net/tun"; fi
  if [[ -n $xvfb_pid ]]; then kill -TERM "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  if ((installed)); then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=300 orvantis-vnet >/dev/null 2>&1 || echo "cleanup: could not remove the package"
  fi
  if [[ -n $account ]]; then userdel --remove "$account" 2>/dev/null || echo "cleanup: could not remove the account $account"; fi
  if ((failures > 0)); then  # what the programs said, to find the cause
    local file
    for file in "$work"/*.txt; do
      [[ -s $file ]] && { echo "--- ${file##*/}"; tail -n 40 "$file"; }
    done
  fi
  rm -rf "$work"
  echo "package: $passes passed, $failures failed"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if dpkg-query -W -f='${Status}' orvantis-vnet 2>/dev/null | grep -q "install ok installed"; then
  echo "FAILED: orvantis-vnet is installed on this machine already; this test installs and removes it itself"
  exit 1
fi

# ---- 1. the package -----------------------------------------------------------------------------
echo "building the package"
cmake --preset linux-release >/dev/null || exit 1
cmake --build --preset linux-release -j 2 --target package >"$work/build.txt" 2>&1 || { cat "$work/build.txt"; exit 1; }
version=$(sed -n 's/^ORVANTIS_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
deb=$root/$build/orvantis-vnet_${version}_amd64.deb
check "the package is $build/orvantis-vnet_${version}_amd64.deb" test -f "$deb"
[[ -f $deb ]] || exit 1

field() { dpkg-deb -f "$deb" "$1"; }
check "its version is the build's ($version)" test "$(field Version)" == "$version"
check "its dependencies come from the binaries (libwebkit2gtk-4.1-0, libc6) and name setcap's package" \
  bash -c '[[ $0 == *libwebkit2gtk-4.1-0* && $0 == *libc6* && $0 == *libcap2-bin* ]]' "$(field Depends)"

# lintian as root says so and carries on; its verdict is what counts. The package's own overrides
# explain each warning it keeps.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1
check "lintian finds no error and no unexplained warning" test $? -eq 0
grep -E '^[EW]: ' "$work/lintian.txt" | sed 's/^/    /'

mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
check "desktop-file-validate accepts the menu entry" \
  desktop-file-validate "$work/unpacked/usr/share/applications/orvantis-vnet.desktop"
entry=$work/unpacked/usr/share/applications/orvantis-vnet.desktop
check "the menu entry has an English and a Chinese name, the icon and the category Network" \
  bash -c 'grep -qx "Name=Orvantis VNet" "$0" && grep -q "^Name\[zh_CN\]=" "$0" &&
    grep -qx "Icon=orvantis-vnet" "$0" && grep -qx "Categories=Network;" "$0"' "$entry"

# ---- 2. installed --------------------------------------------------------------------------------
# What installing may change and what it must not: files with capabilities or set-id bits, Debian's
# own nebula, the installed packages.
privileged_files() {
  getcap -r /usr /etc /opt 2>/dev/null | sort
  find /usr /etc /opt -xdev -type f -perm /6000 2>/dev/null | sort
}
privileged_files >"$work/privileged-before.txt"
sha256sum /usr/bin/nebula >"$work/nebula-before.txt"
dpkg-query -W -f='${Package} ${Version}\n' | sort >"$work/packages-before.txt"

echo "installing the package"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt-install.txt" 2>&1
check "apt-get installs it" test $? -eq 0

expected_files=(
  "$lib/orvantis-vnet" "$agent" /usr/bin/orvantis-vnet /usr/share/applications/orvantis-vnet.desktop
  /usr/share/doc/orvantis-vnet/copyright /usr/share/doc/orvantis-vnet/changelog.gz
  /usr/share/man/man1/orvantis-vnet.1.gz /usr/share/lintian/overrides/orvantis-vnet
)
for size in 16 22 24 32 48 64 128; do expected_files+=("/usr/share/icons/hicolor/${size}x${size}/apps/orvantis-vnet.png"); done
missing=()
for file in "${expected_files[@]}"; do [[ -e $file ]] || missing+=("$file"); done
check "its files are in place${missing:+ (missing: ${missing[*]})}" test ${#missing[@]} -eq 0
check "the launcher /usr/bin/orvantis-vnet leads to the program" test "$(readlink -f /usr/bin/orvantis-vnet)" == "$lib/orvantis-vnet"
check "the bundled agent is Debian's nebula, byte for byte" cmp -s "$agent" /usr/bin/nebula
# Each icon is a PNG of its folder's size.
icon_sizes_ok() {
  python3 - "$@" <<'PY'
import struct, sys
ok = True
for size in (16, 22, 24, 32, 48, 64, 128):
    path = f"/usr/share/icons/hicolor/{size}x{size}/apps/orvantis-vnet.png"
    head = open(path, "rb").read(24)
    w, h = struct.unpack(">II", head[16:24])
    if head[:8] != b"\x89PNG\r\n\x1a\n" or (w, h) != (size, size):
        print(f"  {path}: {w}x{h}"); ok = False
sys.exit(0 if ok else 1)
PY
}
check "each icon is a PNG of its folder's size" icon_sizes_ok
check "the agent has exactly cap_net_admin=ep" test "$(getcap "$agent" | awk '{print $NF}')" == "cap_net_admin=ep"
privileged_files >"$work/privileged-after.txt"
diff "$work/privileged-before.txt" "$work/privileged-after.txt" | grep '^[<>]' >"$work/privileged-diff.txt"
check "nothing else got a capability or a setuid/setgid bit" \
  test "$(cat "$work/privileged-diff.txt")" == "> $agent cap_net_admin=ep"
check "Debian's /usr/bin/nebula is as it was, without a capability" \
  bash -c 'sha256sum -c --quiet "$0" && [[ -z $(getcap /usr/bin/nebula) ]]' "$work/nebula-before.txt"

# ---- 3. the installed program, run by a fresh unprivileged account -------------------------------
account=orvpkg$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
useradd --create-home --user-group --shell /bin/sh "$account" || { account=""; fail "cannot create a test account"; exit 1; }
home=$(getent passwd "$account" | cut -d: -f6)
uid=$(id -u "$account")

# An X server that any local account may use (no cookie): only this test's account runs clients.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.txt" 2>&1 &
xvfb_pid=$!
exec 3>&-
wait_until 20 test -s "$work/display" || { fail "Xvfb did not start"; exit 1; }
display=:$(head -n1 "$work/display")

# The simulator with the real overlay, on the cloud port the release build talks to; a tun name and
# an overlay network of its own (200-224; the end-to-end tests pick 100-199, the simulator's tests
# 225-249, the tray test 250-254), so that the suites beside it are not disturbed.
origin=$(sed -n 's/^ORVANTIS_CLOUD_ORIGIN:[A-Z]*=//p' "$build/CMakeCache.txt")
cloud_port=${origin##*:}
tun=orvp$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
overlay_net=$((200 + RANDOM % 25))
(cd tools/simulator && exec node --import tsx src/main.ts --json --real-overlay --cloud-port "$cloud_port" \
  --relay-port 0 --tun-dev "$tun" --overlay-net "$overlay_net") >"$work/simulator.txt" 2>&1 &
sim_pid=$!
wait_until 60 grep -q '^{' "$work/simulator.txt" || { fail "the simulator with the real overlay did not start"; exit 1; }
sim() {  # sim METHOD PATH: the simulator's control API
  python3 - "$1" "http://127.0.0.1:$cloud_port$2" <<'PY'
import sys, urllib.request
req = urllib.request.Request(sys.argv[2], method=sys.argv[1], data=b"{}" if sys.argv[1] == "POST" else None,
                             headers={"Content-Type": "application/json"})
print(urllib.request.urlopen(req, timeout=10).read().decode())
PY
}
sim GET /__sim/info >"$work/sim-info.json" || { fail "the simulator does not answer"; exit 1; }
info() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$work/sim-info.json" "$1"; }
nas_overlay_ip=$(info 'd["nas"]["overlayIp"]')
demo_mobile=$(info 'd["demo"]["mobile"]')
demo_code=$(info 'd["demo"]["smsCode"]')
# Whether the simulator has seen a request on PATH (the program's pages made it).
requested() { sim GET "/__sim/requests?path=$1" 2>/dev/null | grep -q '"method"'; }

# The desktop's opener, which the diagnostics export calls on its folder: a stub, so that no file
# manager or browser opens.
mkdir -m 0755 "$work/stubs"
for opener in xdg-open gio; do printf '#!/bin/sh\nexit 0\n' >"$work/stubs/$opener" && chmod 0755 "$work/stubs/$opener"; done

# The account's desktop session: a message bus of its own, on which tests/window/tray_desktop.py stands
# in for the panel (a StatusNotifierWatcher with a host) and the notification service. Its socket is
# abstract (this network namespace's), so it leaves no file; its configuration, the stand-in and the
# stand-in's record are root's files that the account may read (and append to, the record).
cp tests/window/tray_desktop.py "$work/tray_desktop.py" && chmod 0644 "$work/tray_desktop.py"
desktop_log=$work/desktop-log.jsonl
install -m 0666 /dev/null "$desktop_log"
cat >"$work/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:abstract=orv-package-test-${account}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
chmod 0644 "$work/bus.conf"
as_account() {
  runuser -u "$account" -- env -i HOME="$home" USER="$account" LOGNAME="$account" SHELL=/bin/sh \
    PATH="$work/stubs:/usr/local/bin:/usr/bin:/bin" DISPLAY="$display" LANG=C.UTF-8 \
    ${bus_address:+DBUS_SESSION_BUS_ADDRESS="$bus_address"} "$@"
}
bus_address=$(as_account dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 2>"$work/bus.txt" | head -n1)
[[ -n $bus_address ]] || { fail "the account's session bus did not start"; exit 1; }
desktop() { as_account /usr/bin/python3 "$work/tray_desktop.py" "$@"; }
desktop serve "$desktop_log" >"$work/desktop.txt" 2>&1 &
check "the desktop's stand-ins start" wait_until 10 grep -q '"ready"' "$desktop_log"

echo "starting the installed program as $account"
as_account orvantis-vnet >"$work/program.txt" 2>"$work/program-stderr.txt" &
run_pid=$!

# The processes of the account whose executable is FILE.
account_running() {
  local pid
  for pid in $(account_pids); do [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$1" ]] && echo "$pid"; done
}
title="Orvantis Velmora v$version"
window() { DISPLAY=$display xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1; }
# The window is shown once its first page has loaded; with nothing stored that is the sign-in page.
has_window() { [[ -n $(window) ]]; }
check "the window opens" wait_until 90 has_window
wid=$(window)
[[ -n $wid ]] || exit 1

program_pid=$(account_running "$lib/orvantis-vnet" | head -n1)
# status_field PID NAME: the values of a line of /proc/PID/status, separated by single blanks.
status_field() { awk -v f="$2:" '$1 == f {$1 = ""; sub(/^ /, ""); print}' "/proc/$1/status" 2>/dev/null; }
runs_as_account() { [[ "$(status_field "$1" Uid)" == "$uid $uid $uid $uid" ]]; }
no_capability() {
  [[ "$(status_field "$1" CapEff)" == 0000000000000000 && "$(status_field "$1" CapPrm)" == 0000000000000000 ]]
}
check "the program runs as $account" runs_as_account "$program_pid"
check "the program holds no capability" no_capability "$program_pid"
web_process() {
  local pid
  for pid in $(account_pids); do
    [[ "$(readlink "/proc/$pid/exe")" == */WebKitWebProcess ]] && echo "$pid"
  done | head -n1
}
check "its web process runs as $account" bash -c '[[ -n $0 ]]' "$(web_process)"
web_pid=$(web_process)
[[ -n $web_pid ]] && check "its web process holds no capability" no_capability "$web_pid"
check "the web view keeps its data under the account's home" test -d "$home/.local/share/orvantis-vnet"

# Drives the window as its user would, with the keyboard (XTEST): keys reach the page in order, a
# mouse click may overtake keys typed before it. Each step waits for what proves it happened: the
# simulator's record of the pages' request, the program's output, a file, the agent, its tun device.
key() { DISPLAY=$display xdotool key --delay 50 "$@"; }
type_text() { DISPLAY=$display xdotool type --delay 50 "$1"; }
program_said() { grep -qF "$1" "$work/program.txt"; }
DISPLAY=$display xdotool windowfocus --sync "$wid"
# The pointer goes to the page's empty corner now, long before the click there below. The web view
# sends a mouse event on only once the page has taken the one before it, while keys go on at once:
# a click right after a move could reach the page after keys typed later. The requests that the keys
# below make prove that the page has taken this move, which was sent before them.
DISPLAY=$display xdotool mousemove --window "$wid" 20 20
# Sign-in page: the country, the mobile number, the code, its "获取验证码", then "登录". The code is
# typed before it is asked for: a second after the press the countdown replaces the button, and the
# keys after the press must not depend on whether that has happened yet. Tab goes on from where the
# button stood either way: to "账号密码登录", then "登录".
key Tab Tab
type_text "$demo_mobile"
key Tab
type_text "$demo_code"
key Tab Return
check "the sign-in page asks for an SMS code" wait_until 20 requested /hdc/api/sms/send
key Tab Tab Return
check "the sign-in page signs in" wait_until 20 requested /hdc/api/site/login/mobile
check "the device list is shown" wait_until 20 requested /hdc/api/member/device/self
# The device picker: the first card's "连接设备" (Kilnpod K2, online, owned); the console then asks
# the NAS, through the relay, for its overlay address.
key Tab Return
check "connecting the device opens the console" wait_until 30 requested /api/vnet/info
# The request does not prove that the page has taken in the answer: "启动" stays disabled, and the
# keyboard passes over it, until the console knows the NAS's overlay address. The tray's menu, which
# follows the console, offers "启动" from the same moment (read as a panel reads it).
start_offered() {
  desktop menu "$desktop_log" >"$work/menu.json" 2>"$work/menu-error.txt" &&
    python3 -c 'import json, sys; sys.exit(0 if any(i["label"] == "启动" and i["enabled"] and i["visible"]
      for i in json.load(open(sys.argv[1]))) else 1)' "$work/menu.json"
}
check "the tray icon's menu offers 启动 once the console knows the NAS's address" wait_until 30 start_offered

# Without the right to create a tun device (the capability taken away for this step), "启动" ends
# in the agent's own reason, on the program's output and in the exported diagnostics.
setcap -r "$agent"
# A click on the page's empty corner (where the pointer already is, so that nothing holds the click
# back behind the keys) puts the keyboard before its first control; the fourth is "启动". The card's
# check is disabled while no agent runs, so the switches "自动恢复连接" and "最小化到系统托盘" come next,
# then "导出诊断信息".
DISPLAY=$display xdotool click 1
key Tab Tab Tab Tab Return
reason='msg="Failed to get a tun/tap device"'
check "without the right, the console shows the agent's own reason" wait_until 30 program_said "$reason"
check "and that the agent ended" wait_until 10 program_said "nebula exited exit status 1"
key Tab Tab Tab Return
diagnostics() { grep -lF "$reason" "$home"/.orvantis-vnet/diagnostics-*.txt 2>/dev/null | head -n1; }
diagnostics_written() { [[ -n $(diagnostics) ]]; }
check "the exported diagnostics name the reason" wait_until 20 diagnostics_written

# With it, as installed: "启动" downloads the configuration into the account's folder, and the bundled
# agent runs as the account with cap_net_admin alone and brings up the tunnel to the NAS.
setcap cap_net_admin=ep "$agent"
# Debian's udev opens /dev/net/tun to every account; where this machine keeps it to root (a container),
# the test's account alone gets it for the test, through an ACL that the clean-up takes back.
if ! runuser -u "$account" -- test -r /dev/net/tun -a -w /dev/net/tun; then
  getfacl -p /dev/net/tun >"$work/tun-acl.txt" 2>/dev/null && tun_acl_saved=1
  setfacl -m "u:$account:rw" /dev/net/tun || fail "cannot let $account open /dev/net/tun"
fi
check "启动 is offered again once the agent has ended" wait_until 30 start_offered
key shift+Tab shift+Tab shift+Tab Return
check "启动 downloads the agent's configuration" wait_until 30 requested /hdc/api/vnet/config/client
check "the configuration is in the account's own folder, owner-only" \
  bash -c '[[ $(stat -c "%U %a" "$0") == "$1 600" ]]' "$home/.orvantis-vnet/nebula.yml" "$account"
agent_runs() { [[ -n $(account_running "$agent") ]]; }
check "the agent runs" wait_until 30 agent_runs
agent_pid=$(account_running "$agent" | head -n1)
if [[ -n $agent_pid ]]; then
  check "the agent runs as $account" runs_as_account "$agent_pid"
  # cap_net_admin is capability 12; nothing on the way to it set no_new_privs.
  check "the agent holds cap_net_admin and nothing else" \
    test "$(status_field "$agent_pid" CapEff) $(status_field "$agent_pid" CapPrm)" == "0000000000001000 0000000000001000"
  check "the agent runs without no_new_privs" test "$(status_field "$agent_pid" NoNewPrivs)" == 0
fi
tun_exists() { ip link show dev "$tun" >/dev/null 2>&1; }
check "the agent's tun device $tun exists" wait_until 30 tun_exists
# The program's own check of the NAS: its device service answers on the overlay address, which only
# the tunnel reaches.
nas_answered() { sim GET "/__sim/requests?service=overlay&path=/ping" 2>/dev/null | grep -q '"status":200'; }
check "the NAS answers the program over the tunnel ($nas_overlay_ip)" wait_until 60 nas_answered
# And from outside the program: an HTTP answer from the NAS through the tun device alone.
nas_answers() {
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 --interface "$tun" "http://$nas_overlay_ip/ping") != 000 ]]
}
check "the NAS answers through $tun" wait_until 30 nas_answers
# A GLib critical is a library refusing a call; the tray icon's item was lost that way once.
check "the program's standard error has no GLib critical" bash -c '! grep -q "CRITICAL" "$0"' "$work/program-stderr.txt"

# Nothing of the account's is written outside its home (the web view's caches included). Outside its
# home an account can write only into the folders that everyone may write to.
outside=$(find /tmp /var/tmp /dev/shm /dev/mqueue /run/lock -user "$account" 2>/dev/null)
check "the program wrote nothing outside $home${outside:+ (found: $outside)}" test -z "$outside"

# The program ends as a closed window would end it (SIGTERM), stopping its agent.
kill -TERM "$program_pid" 2>/dev/null
program_ended() { ! kill -0 "$program_pid" 2>/dev/null; }
check "the program ends" wait_until 15 program_ended
agent_ended() { ! agent_runs; }
check "its agent ends with it" wait_until 10 agent_ended
wait "$run_pid" 2>/dev/null
run_pid=""
end_account_processes

# ---- 4. removed ----------------------------------------------------------------------------------
echo "removing the package"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 orvantis-vnet >"$work/apt-remove.txt" 2>&1
check "apt-get removes it" test $? -eq 0
installed=0
left=()
for file in "${expected_files[@]}" "$lib"; do [[ -e $file || -L $file ]] && left+=("$file"); done
check "none of its files is left${left:+ (left: ${left[*]})}" test ${#left[@]} -eq 0
check "dpkg knows nothing of it" bash -c '! dpkg-query -W orvantis-vnet >/dev/null 2>&1'
privileged_files >"$work/privileged-removed.txt"
check "capabilities and set-id files are as before" cmp -s "$work/privileged-before.txt" "$work/privileged-removed.txt"
dpkg-query -W -f='${Package} ${Version}\n' | sort >"$work/packages-removed.txt"
check "the installed packages are as before" cmp -s "$work/packages-before.txt" "$work/packages-removed.txt"
check "the account's own folders stay" test -s "$home/.orvantis-vnet/nebula.yml" -a -d "$home/.local/share/orvantis-vnet"

((failures == 0))
