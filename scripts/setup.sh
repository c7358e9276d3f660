#!/usr/bin/env bash
# Installs everything that building, running and testing orvantis-vnet needs on Debian 12, as root.
# Idempotent: packages already present are not fetched again, and npm ci runs only where the lock file
# changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # host build
  cmake ninja-build g++ pkg-config ccache
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libwebkit2gtk-4.1-dev
  # tests, benchmarks, fuzzing
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev clang-19 libclang-rt-19-dev
  # the browser host's HTTP server
  libmicrohttpd-dev
  # the tray icon (StatusNotifierItem) and the desktop's notifications; the tray test's private
  # session bus and its stand-ins for the desktop's services
  libayatana-appindicator3-dev libnotify-dev dbus dbus-daemon python3-gi python3-dbus
  # the C++ formatter (.clang-format)
  clang-format
  # the overlay agent and its certificate tool, bundled on Linux
  nebula
  # window tests, browser tests, the desktop opener
  xvfb xauth chromium xdg-utils libglib2.0-bin
  # a face for Simplified Chinese, without which every text of the pages is a row of boxes (the
  # smallest of Debian's: about 5 MB installed)
  fonts-wqy-microhei
  # the window test: a window manager that enforces size hints, X tools to drive it, its report server
  openbox wmctrl xdotool x11-utils python3
  # network namespaces for overlay tests; nftables drops the overlay's UDP there (self-healing tests);
  # the system bus's daemon, started privately as a stand-in logind's bus
  iproute2 procps nftables dbus-daemon
  # the NAS node of the real overlay: its agent's SSH debug console, its SMB server, a client for it
  openssh-client samba smbclient
  # the Windows program: cross build and its tests
  mingw-w64 wine wine64 dpkg-dev libz-mingw-w64-dev
  # the Windows installer (makensis) and its tests under wine
  nsis
  # the Debian package: its checks, setcap and getcap for the agent's capability, an ACL on the tun
  # device for the test's account where it is root's alone, a client that asks
  # the NAS over the tunnel device
  lintian desktop-file-utils libcap2-bin acl curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A fresh machine may be updating itself: wait for another apt or dpkg (at most five minutes).
  for ((attempt = 1; ; attempt++)); do
    apt-get update -qq && break
    ((attempt < 60)) || exit 1
    echo "setup: apt is busy; waiting"
    sleep 5
  done
  apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends "${missing[@]}"
  # Samba is here only for the simulated NAS, which runs its own smbd in a namespace of its own. The
  # package also enables the machine's SMB services: switch off what this install switched on.
  if [[ " ${missing[*]} " == *" samba "* ]] && command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
    systemctl disable --now smbd nmbd samba-ad-dc >/dev/null 2>&1 || true
  fi
fi

# Libraries for the Windows cross build that Debian ships only for Linux (built once, then reused).
bash scripts/setup-mingw-libs.sh

# npm projects: install exactly what each lock file says. An install is kept on this machine, outside
# the checkout, by its lock file and node's version, and a fresh clone gets it as hard links (seconds,
# where npm ci takes most of a minute); otherwise npm ci installs it from npm's own cache where that
# holds the packages (a fresh clone on a machine that installed the same lock files before fetches
# nothing). The shared files are never written in place: the tools write only new files under
# node_modules (their caches), and npm replaces a file rather than rewriting it.
# ORVANTIS_CACHE_ROOT as for the build caches (cmake/machine_caches.cmake); empty: none kept.
if [[ -n ${ORVANTIS_CACHE_ROOT+set} ]]; then
  cache_root=$ORVANTIS_CACHE_ROOT
elif [[ $HOME == /root ]]; then
  cache_root=/var/cache
else
  cache_root=$HOME/.cache
fi
installs=${cache_root:+$cache_root/orvantis-node-modules}
# copy_tree FOLDER INTO: FOLDER into the folder INTO, as hard links where both are on one file system,
# a copy otherwise.
copy_tree() {
  cp -al "$1" "$2/" 2>/dev/null || { rm -rf "${2:?}/${1##*/}" && cp -a "$1" "$2/"; }
}
node_version=$(node --version)
for dir in . frontend tools/simulator e2e; do
  [[ -f "$dir/package-lock.json" ]] || continue
  stamp="$dir/node_modules/.orv-lock-stamp"
  if [[ -f "$stamp" ]] && cmp -s "$stamp" "$dir/package-lock.json"; then continue; fi
  key=$( (cat "$dir/package-lock.json"; echo "$node_version") | sha256sum | cut -c1-24)
  kept=${installs:+$installs/$key}
  if [[ -n $kept && -f $kept/node_modules/.orv-lock-stamp ]]; then
    touch "$kept"
    rm -rf "$dir/node_modules"
    if copy_tree "$kept/node_modules" "$dir"; then
      echo "setup: node_modules in $dir from $kept"
      continue
    fi
    rm -rf "$dir/node_modules"
  fi
  echo "setup: npm ci in $dir"
  (cd "$dir" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
  [[ -n $kept ]] || continue
  # Kept under a temporary name first, so that a setup beside this one never takes half an install;
  # the eight installs last used are kept.
  mkdir -p "$installs"
  partial=$(mktemp -d "$installs/.partial.XXXXXX")
  if copy_tree "$dir/node_modules" "$partial"; then
    mv -T "$partial" "$kept" 2>/dev/null || rm -rf "$partial"
  else
    rm -rf "$partial"
  fi
  ls -1dt "$installs"/*/ 2>/dev/null | tail -n +9 | xargs -r rm -rf
done
