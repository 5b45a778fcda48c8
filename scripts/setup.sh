#!/usr/bin/env bash
# Installs what Tarnwick needs on Debian 12 (as root), for one of:
#   build  the program and its package (`make deb`): compiler, CMake, the -dev
#          libraries, the dashboard's pinned Node.js
#   demo   the build, and the system under test that `make demo` runs it in
#   test   the demo's, and the whole test toolchain (`make test`, `make bench`)
# Safe to run again: it installs only what is missing, and says what that is.
set -euo pipefail
cd "$(dirname "$0")/.."

profile=${1:-test}
case $profile in
  build | demo | test) ;;
  *)
    echo "usage: scripts/setup.sh [build|demo|test]" >&2
    exit 2
    ;;
esac

# The dashboard builds with the Node.js and npm pinned in tools/node, which
# scripts/setup-node.sh installs from the npm registry with any npm: Debian's
# (on Debian 12's own nodejs, 18, too old for the dashboard's tools) when there
# is none. A nodejs or npm that is already installed stays as it is.
npm_if_none=npm
command -v npm >/dev/null && npm_if_none=""

# Each group: the profile that first needs it, what it is for, its Debian packages.
groups=(
  "build|build tools (file: for the package's library dependencies)|build-essential cmake pkg-config ca-certificates file"
  "build|libraries|libboost1.81-dev libboost-url1.81-dev libtomlplusplus-dev libsystemd-dev"
  "build|the dashboard's build, stored compressed as well (cmake/embed.cmake), and an npm to install the pinned Node.js with|brotli $npm_if_none"
  "demo|the system under test (a booted systemd in a container, with PackageKit)|systemd systemd-container dbus polkitd packagekit dpkg-dev iproute2 util-linux python3-dbus python3-gi"
  "test|the test programs, the benchmarks' library and the style check|libgtest-dev libbenchmark-dev clang-format"
  "test|the sanitized build and the fuzz targets (clang, its runtimes, a symbolizer for reports)|clang libclang-rt-14-dev llvm"
  "test|the metrics tests (promtool, and the Prometheus server of the fleet and dashboard tests)|prometheus"
  "test|the benchmarks (bench/run.py: load generator and reference server)|wrk nginx-light"
  "test|the install test (the package's tools and its lint, a client inside the system under test, and the README's TLS reverse proxy)|curl man-db lintian nginx-light openssl"
  "test|the browser tests|chromium"
)
wanted() { # profile of a group
  case $profile:$1 in
    build:build | demo:build | demo:demo | test:*) return 0 ;;
  esac
  return 1
}

missing=()
for g in "${groups[@]}"; do
  for_profile=${g%%|*}
  rest=${g#*|}
  what=${rest%%|*}
  wanted "$for_profile" || continue
  listed=()
  for p in ${rest#*|}; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      listed+=("$p")
    else
      listed+=("$p (missing)")
      missing+=("$p")
    fi
  done
  echo "setup: for $what: ${listed[*]}"
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: every package for '$profile' is installed"
else
  echo "setup: installing ${#missing[@]} packages for '$profile' with apt-get: ${missing[*]}"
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
fi
exec scripts/setup-node.sh
