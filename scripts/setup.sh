#!/usr/bin/env bash
# Installs everything Tarnwick needs to build, run and test on Debian 12 (as root).
# Safe to run again: it installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake pkg-config git ca-certificates clang-format
  libboost1.81-dev libboost-url1.81-dev libtomlplusplus-dev libsystemd-dev libgtest-dev libbenchmark-dev
  nodejs
  # the system under test: a booted systemd in a container, with PackageKit
  systemd systemd-container dbus polkitd packagekit dpkg-dev iproute2 util-linux
  python3-dbus python3-gi
)
if [ "${TARNWICK_SETUP_BROWSER:-0}" = 1 ]; then
  packages+=(chromium)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
