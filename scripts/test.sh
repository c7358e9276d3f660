#!/usr/bin/env bash
# Runs every test of orvantis-vnet on Debian 12, as root: installs what is missing, builds from the
# sources and runs each suite. Exits non-zero when any suite fails. Ends with a table of each stage's
# time and the total.
#   scripts/test.sh                      every stage
#   scripts/test.sh --stage NAME[,NAME]  only those stages, with the builds they need (--list: the names)
#
# The builds (three presets, and the fuzz preset's targets) run one after the other with both cores,
# at a lower priority; each suite starts as soon as its build is there, beside the builds and the other
# suites, in one of four queues:
#   healing queue   the end-to-end tests of the self-healing connection (mostly waiting out timers:
#                   a 40 s cut, one-minute certificates)
#   browser queue   the other end-to-end tests, then, once both end-to-end parts have ended, the Linux
#                   tests (the suites that time the host's answers)
#   overlay queue   the simulator's tests, then the Linux package's test
#   other queue     lint, the page unit tests, then Windows under wine (its own wine prefixes)
# No two suites side by side share a port, a folder, a wine prefix, a tun device, an overlay or a
# network: the suites that make or watch network devices (both end-to-end parts, Linux tests, simulator,
# package) each run in a network namespace of their own (scripts/own-netns.sh), since Chromium fails
# requests in flight, and the program re-checks its connection, whenever an address changes anywhere on
# the machine; each has its own loopback, so their simulators' fixed cloud ports never meet. The real
# overlays (end-to-end, simulator, package, the Linux tests' tray test) each take an overlay network of
# their own (10.100-199, 10.225-249, 10.200-224, 10.250-254), and with it the NAS's LAN
# (172.31.<n>.0/29), a tun name of their own and namespaces of fresh names; the Linux tests' other real
# agent runs in a network namespace of its own. The two end-to-end parts keep their output apart
# (e2e/test-results/<part>).
# One optimised build (linux-release) serves the run command, the package and the end-to-end tests'
# browser host; the Linux tests run once, on the sanitizer build (linux-asan, with the real pages). The
# linux preset's debug build is for developers; no stage needs it.
set -uo pipefail
cd "$(dirname "$0")/.."

declare -A title=(
  [lint]="lint (eslint, prettier, clang-format)"
  [build-release]="build: linux-release (host, package)"
  [build-asan]="build: linux-asan (sanitizers)"
  [build-windows]="build: windows (mingw)"
  [fuzz]="fuzzing (smoke run, every target)"
  [simulator]="simulator tests"
  [e2e]="end-to-end tests (all but healing)"
  [e2e-heal]="end-to-end tests (self-healing)"
  [linux]="Linux tests (sanitizers)"
  [pages]="page unit tests"
  [windows]="Windows tests (wine)"
  [installer]="Windows installer (wine)"
  [package]="Linux package (install, run as a user, remove)"
)
suites=(lint pages simulator e2e e2e-heal linux fuzz windows installer package)
declare -A needs=([e2e]=build-release [e2e-heal]=build-release [linux]=build-asan [windows]=build-windows
  [installer]=build-windows [package]=build-release)
# The table's order: builds first, then the suites.
order=(build-release build-windows build-asan "${suites[@]}")

usage() {
  echo "usage: scripts/test.sh [--stage NAME[,NAME...]] [--list]" >&2
  echo "stages: ${suites[*]} (asan: the same as linux; e2e: both end-to-end parts)" >&2
  exit 2
}
chosen=()
while (($#)); do
  case $1 in
    --stage) (($# >= 2)) || usage; IFS=, read -ra names <<<"$2"; chosen+=("${names[@]}"); shift 2 ;;
    --stage=*) IFS=, read -ra names <<<"${1#--stage=}"; chosen+=("${names[@]}"); shift ;;
    --list) printf '%s\n' "${suites[@]}"; exit 0 ;;
    *) usage ;;
  esac
done
declare -A wanted=()
if ((${#chosen[@]} == 0)); then
  for name in "${suites[@]}"; do wanted[$name]=1; done
else
  for name in "${chosen[@]}"; do
    [[ $name == asan ]] && name=linux
    [[ -n ${title[$name]:-} && $name != build-* ]] || { echo "unknown stage: $name" >&2; usage; }
    wanted[$name]=1
    [[ $name == e2e ]] && wanted[e2e-heal]=1
  done
fi
for name in "${!wanted[@]}"; do
  [[ -n ${needs[$name]:-} ]] && wanted[${needs[$name]}]=1
done

bash scripts/setup.sh || { echo "setup failed"; exit 1; }

jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
logs=build/test-logs
rm -rf "$logs" && mkdir -p "$logs"
started=$SECONDS

# stage NAME COMMAND...: runs one stage (when chosen) bounded in time, its output into its log; its
# result ("status seconds") into NAME.result, which the stages that need it wait for.
stage() {
  local name=$1; shift
  [[ -n ${wanted[$name]:-} ]] || return 0
  local log=$logs/$name.log start=$SECONDS status
  echo "::: ${title[$name]} started (output: $log)"
  # timeout runs the stage in a process group of its own; Ctrl+C reaches it through the trap below.
  timeout -k 30 3600 "$@" </dev/null >"$log" 2>&1 &
  echo $! >"$logs/$name.pid"
  wait $!
  status=$?
  rm -f "$logs/$name.pid"
  echo "$status $((SECONDS - start))" >"$logs/$name.result"
  if ((status == 0)); then
    echo "::: ${title[$name]} passed ($((SECONDS - start)) s)"
  else
    ((status == 124)) && echo "stage ended after an hour" >>"$log"
    echo "::: ${title[$name]} FAILED ($((SECONDS - start)) s); its last lines:"
    tail -n 30 "$log" | sed 's/^/    /'
  fi
}

# after BUILD NAME COMMAND...: the stage once its build has ended, if it passed.
after() {
  local build=$1 name=$2; shift 2
  [[ -n ${wanted[$name]:-} ]] || return 0
  await "$build" "$builds_pid"
  local result
  read -r result _ <"$logs/$build.result" 2>/dev/null || result=1
  if ((result != 0)); then
    echo "not run: ${title[$build]} failed" >"$logs/$name.log"
    echo "1 0" >"$logs/$name.result"
    echo "::: ${title[$name]} FAILED (not run: ${title[$build]} failed)"
    return 0
  fi
  stage "$name" "$@"
}

# await NAME PID: until stage NAME has a result (it has ended) or the queue PID that runs it has ended.
await() {
  while [[ -n ${wanted[$1]:-} && ! -f $logs/$1.result ]] && kill -0 "$2" 2>/dev/null; do sleep 1; done
}

# build PRESET [TARGET...]: configure and build (every target of the preset without a TARGET).
build() {
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null || return 1
  if (($#)); then
    cmake --build --preset "$preset" -j "$jobs" --target "$@"
  else
    cmake --build --preset "$preset" -j "$jobs"
  fi
}
export -f build
export jobs

# The builds take both cores; the suites beside them go first (the builds and the fuzzing yield the
# cores to them entirely: suites that time the host's answers must not time our compiles).
builds() {
  stage build-release nice -n 19 bash -c 'build linux-release package'
  stage build-windows nice -n 19 bash -c 'bash scripts/setup-mingw-libs.sh && build windows all install-probe installer-test'
  stage build-asan nice -n 19 bash -c 'build linux-asan'
  stage fuzz nice -n 19 scripts/fuzz.sh 5
}
# The end-to-end test files but the self-healing ones, as Playwright's file filters.
e2e_others=()
for file in e2e/tests/*.test.ts; do
  [[ $file == */healing.test.ts ]] || e2e_others+=("tests/${file##*/}")
done
healing_queue() {
  after build-release e2e-heal scripts/own-netns.sh bash -c \
    'cd e2e && exec npx playwright test --output test-results/heal tests/healing.test.ts'
}
browser_queue() {
  after build-release e2e scripts/own-netns.sh bash -c \
    'cd e2e && npx tsc --noEmit -p . && exec npx playwright test --output test-results/others "$@"' _ "${e2e_others[@]}"
  await e2e-heal "$healing_pid"
  after build-asan linux scripts/own-netns.sh ctest --preset linux-asan -j "$jobs"
}
overlay_queue() {
  stage simulator scripts/own-netns.sh npm --prefix tools/simulator test --silent
  after build-release package scripts/own-netns.sh scripts/test-package.sh
}
other_queue() {
  stage lint scripts/lint.sh
  stage pages npm --prefix frontend test --silent
  after build-windows windows scripts/test-windows.sh
  after build-windows installer scripts/test-installer.sh
}

stop() {
  local file
  for file in "$logs"/*.pid; do
    [[ -f $file ]] && kill -TERM "$(cat "$file")" 2>/dev/null
  done
  echo "stopped"
  exit 130
}
trap stop INT TERM

builds &
builds_pid=$!
healing_queue &
healing_pid=$!
browser_queue &
browser_pid=$!
overlay_queue &
overlay_pid=$!
other_queue &
other_pid=$!
wait "$builds_pid" "$healing_pid" "$browser_pid" "$overlay_pid" "$other_pid"

echo
passed=0 failed=0 failures=()
printf '%-40s %-8s %8s\n' "stage" "result" "time"
for name in "${order[@]}"; do
  [[ -n ${wanted[$name]:-} ]] || continue
  status=1 seconds=0
  read -r status seconds <"$logs/$name.result" 2>/dev/null || echo "missing result" >>"$logs/$name.log"
  if ((status == 0)); then
    passed=$((passed + 1)) verdict=passed
  else
    failed=$((failed + 1)) verdict=FAILED failures+=("$name")
  fi
  printf '%-40s %-8s %6d s\n' "${title[$name]}" "$verdict" "$seconds"
done
printf '%-40s %-8s %6d s\n' "total (wall clock, stages side by side)" "" "$((SECONDS - started))"

echo
# A failing suite's own verdict lines again at the end, where a long log is read first.
for name in "${failures[@]}"; do
  log=$logs/$name.log
  echo "failed: ${title[$name]} (whole output in $log)"
  grep -aE '\*\*\*Failed|\*\*\*Timeout|\(Failed\)|\(Timeout\)|FAILED|FAIL |✘|[0-9]+\) .*›|Error:|error:|not run:' "$log" | tail -n 40 | sed 's/^/    /'
done
echo "suites: $passed passed, $failed failed"
((failed == 0))
