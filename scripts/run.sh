#!/usr/bin/env bash
# Builds orvantis-vnet and runs it against the local simulator of the cloud service and the NAS.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)"
exec build/linux/orvantis-vnet "$@"
