#!/usr/bin/env bash
# Installs everything Tarnwick needs to build, run and test on Debian 12 (as root).
# Safe to run again: it installs only what is missing, and says what that is.
set -euo pipefail

# The dashboard builds with the Node.js and npm pinned in tools/node, which
# scripts/setup-node.sh installs from the npm registry with any npm: Debian's
# (on Debian 12's own nodejs, 18, too old for the dashboard's tools) when there
# is none. A nodejs or npm that is already installed stays as it is.
npm_if_none=npm
command -v npm >/dev/null && npm_if_none=""

# What each group is for, then its Debian packages.
groups=(
  "build tools|build-essential cmake pkg-config git ca-certificates clang-format"
  "libraries|libboost1.81-dev libboost-url1.81-dev libtomlplusplus-dev libsystemd-dev libgtest-dev libbenchmark-dev"
  "the dashboard's build, stored compressed as well (cmake/embed.cmake), and an npm to install the pinned Node.js with|brotli $npm_if_none"
  "the sanitized build and the fuzz targets (clang, its runtimes, a symbolizer for reports)|clang libclang-rt-14-dev llvm"
  "the system under test (a booted systemd in a container, with PackageKit)|systemd systemd-container dbus polkitd packagekit dpkg-dev iproute2 util-linux python3-dbus python3-gi"
  "the metrics tests (promtool, and the Prometheus server of the fleet test)|prometheus"
  "the benchmarks (bench/run.py: load generator and reference server)|wrk nginx-light"
  "the install test (the package's tools, a client inside the system under test, and the README's TLS reverse proxy)|curl man-db nginx-light openssl"
)
if [ "${TARNWICK_SETUP_BROWSER:-0}" = 1 ]; then
  groups+=("the browser tests|chromium")
fi

missing=()
for g in "${groups[@]}"; do
  what=${g%%|*}
  want=()
  for p in ${g#*|}; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || want+=("$p")
  done
  if [ ${#want[@]} -gt 0 ]; then
    echo "setup: for $what: ${want[*]}"
    missing+=("${want[@]}")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: every package is installed"
  exec "$(dirname "$0")/setup-node.sh"
fi
echo "setup: installing ${#missing[@]} packages with apt-get"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
# The tests run Prometheus themselves: the service that the package has just
# enabled and started on a systemd host is not wanted.
if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
  systemctl disable --now prometheus.service >/dev/null 2>&1 || true
fi
# Likewise nginx: the proxy test runs one of its own.
if [[ " ${missing[*]} " == *" nginx-light "* ]] && [ -d /run/systemd/system ]; then
  systemctl disable --now nginx.service >/dev/null 2>&1 || true
fi
echo "setup: done"
exec "$(dirname "$0")/setup-node.sh"
