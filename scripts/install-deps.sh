#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local test gateway need.
# Idempotent: run it as often as you like.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git mold
  clang-16 libclang-rt-16-dev lld-16
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libre2-dev libssl-dev
  libcurl4-openssl-dev libarchive-dev libpcap-dev libcli11-dev liburiparser-dev
  libmurmurhash-dev libbson-dev uuid-dev libqrencode-dev libfmt-dev libsystemd-dev
  libnftables-dev
  libp11-kit-dev
  libsecret-1-dev
  libnetfilter-conntrack-dev
  libpng-dev
  # public root certificates embedded in corvane-diag
  ca-certificates
  libgmp-dev
  libhowardhinnant-date-dev
  tzdata
  # independent peers and tools used by tests
  python3 python3-msgpack python3-cryptography python3-jwt
  openssl curl socat netcat-openbsd iproute2 procps unzip
  nftables
  golang-go golang-github-hashicorp-yamux-dev
  tinyproxy
  squid
  chromium
  tcpdump
  tshark
  dnsmasq-base
  bind9-dnsutils
  iperf3
  softhsm2
  libnss3-tools
  gnome-keyring
  dbus
  python3-yaml
  knot-dnsutils
  python3-dnspython
  dbus-daemon
  dbus-bin
  python3-dbus
  python3-gi
  libglib2.0-bin
  # GNOME proxy settings under a real session bus (tests of the system PAC)
  gsettings-desktop-schemas
  dconf-service
  dconf-cli
  zenity
  xvfb
  xdotool
  # A StatusNotifierItem host and watcher for the tray's screenshot test, and xwd to take it.
  haskell-gtk-sni-tray-utils
  haskell-status-notifier-item-utils
  x11-apps
  # The client elevates through pkexec to install the gateway's CA.
  pkexec
  # a booted Debian machine for the packaged agent's test (tests/e2e/agent)
  debootstrap
  systemd-container
)
# Node.js (for the PAC evaluator test) may already come from elsewhere with its own npm.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm packages of test peers (a PAC evaluator, format readers, the Sigstore libraries ...): every
# package-lock.json in a testdata folder, each installed from its own lock file.
cd "$(dirname "$0")/.."
for lock in $(find . -path ./build -prune -o -path '*/node_modules' -prune -o \
                -path '*/testdata/*/package-lock.json' -print | sort); do
  dir=$(dirname "$lock")
  if [ -f "$lock" ] && [ ! -d "$dir/node_modules" ]; then
    npm ci --prefix "$dir" --no-audit --no-fund
  fi
done
