#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with nothing but its loopback (up), so that what
# another suite does to the machine's network meanwhile (a tun device, a veth pair, an address that
# moves) is not seen by this one. Chromium, for one, fails every request in flight with
# ERR_NETWORK_CHANGED when an address appears anywhere on the machine, and the program's own network
# watch re-checks the connection. The namespaces and devices a suite makes itself are made inside it.
#   scripts/own-netns.sh COMMAND [ARGUMENT...]
# Without root (no real overlay then either) the command runs as it is.
set -euo pipefail
(($#)) || { echo "usage: scripts/own-netns.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
if ((EUID != 0)); then exec "$@"; fi
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own-netns "$@"
