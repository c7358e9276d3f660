#!/usr/bin/env bash
# The console on the real overlay, through the browser host in headless Chromium: time from "启动" to
# "检查成功" (median of RUNS, default 10), the agent's memory with the tunnel up, and the host's CPU use
# while the status poll runs for POLL_SECONDS (default 60). Needs root and /dev/net/tun.
# Usage: bench/overlay_bench.sh [BUILD_DIR] (default build/linux; orvantis-vnet-browser built there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux}" && pwd)
export ORVANTIS_BROWSER_HOST=$build/orvantis-vnet-browser
cd "$root/e2e"
exec npx playwright test --config bench/playwright.config.ts --reporter=list
