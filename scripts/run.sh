#!/usr/bin/env bash
# Builds orvantis-vnet and runs it against the local simulator of the cloud service and the NAS: the
# desktop window where a display exists, otherwise the browser host, whose address it prints. Stops
# everything it started when the program ends or on Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# What users get: the optimised build, in a folder of its own (the tests use the debug build, whose
# simulator listens on another port, so a test run beside a running demo disturbs neither).
build=build/linux-release
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$(nproc)" --target orvantis-vnet orvantis-vnet-browser

pids=()
cleanup() {  # ends what this script started: politely, then after 10 s for good
  trap - EXIT INT TERM
  local pid i alive
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 100; i++)); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # The simulator removes its NAS namespace itself; this is for one that had to be killed.
  if [[ -n ${sim_out:-} ]]; then
    local ns
    ns=$(sed -n 's/.* in namespace \(orvnas-[0-9a-f]*\)$/\1/p' "$sim_out")
    if [[ -n $ns ]]; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
    rm -f "$sim_out"
  fi
  # An agent of this run that outlived the program (its tun device goes with it).
  local exe
  if [[ -n ${agent_path:-} ]]; then
    for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$agent_path" 2>/dev/null); do
      kill -KILL "${exe//[^0-9]/}" 2>/dev/null || true
    done
  fi
  if [[ -n ${standin_dir:-} ]]; then rm -rf "$standin_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  program_name=orvantis-vnet
else
  program_name=orvantis-vnet-browser
fi

# The real overlay (the NAS as a real nebula node in a network namespace, the program's own bundled
# agent) needs root and a tun device; otherwise the NAS's overlay address is the simulator's loopback
# stand-in and the agent a stand-in program, from a copy of the program's folder.
program_dir=$build
overlay_args=()
if [[ $EUID -ne 0 ]]; then
  overlay_why="not running as root"
elif [[ ! -c /dev/net/tun ]]; then
  overlay_why="/dev/net/tun is not available"
fi
if [[ -z ${overlay_why:-} ]]; then
  overlay_args=(--real-overlay)
else
  echo "run: $overlay_why, so the agent and the NAS are stand-ins on loopback (no real overlay)"
  standin_dir=$(mktemp -d)
  program_dir=$standin_dir
  mkdir "$standin_dir/nebula"
  cp "$build/$program_name" "$standin_dir/"
  cp tools/simulator/stand-in-agent.sh "$standin_dir/nebula/nebula"
fi
program=$program_dir/$program_name
agent_path=$(realpath -m "$program_dir/nebula/nebula")

# The simulator listens where the build's cloud origin points, which must be a loopback address.
origin=$(sed -n 's/^ORVANTIS_CLOUD_ORIGIN:[A-Z]*=//p' "$build/CMakeCache.txt")
if [[ $origin =~ ^http://(127\.[0-9]+\.[0-9]+\.[0-9]+|localhost):([0-9]+)$ ]]; then
  sim_out=$(mktemp)
  (cd tools/simulator && exec node --import tsx src/main.ts \
    --cloud-host "${BASH_REMATCH[1]}" --cloud-port "${BASH_REMATCH[2]}" "${overlay_args[@]}") >"$sim_out" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 300; i++)); do  # up to 30 s
    grep -qx ready "$sim_out" && break
    if ! kill -0 "${pids[0]}" 2>/dev/null; then
      cat "$sim_out"; echo "run: the simulator did not start" >&2; exit 1
    fi
    sleep 0.1
  done
  if ! grep -qx ready "$sim_out"; then
    cat "$sim_out"; echo "run: the simulator was not ready within 30 s" >&2; exit 1
  fi
  tail -n +1 -f "$sim_out" &  # its addresses, the demo sign-in, and whatever it says later
  pids+=($!)
else
  echo "run: this build talks to $origin, which is not a local simulator; starting the program alone"
fi

if [[ $program == *-browser ]]; then
  # The address carries a one-time secret: the first browser to open it gets a session cookie, and
  # nobody else (another account on this machine included) gets more than a page pointing here.
  echo "run: no display, so the browser host serves the pages; open the address on its \"listening on\" line below in one browser (it works once)"
fi
"$program" "$@" &
pids+=($!)
status=0
wait "${pids[-1]}" || status=$?
exit "$status"
