#!/usr/bin/env bash
# Sets everything up, builds with warnings as errors, boots the system under
# test (a real systemd, journal and PackageKit in a throw-away container) and
# runs every test inside its view of the journal and bus. ctest's summary is
# the last thing printed.
set -euo pipefail
cd "$(dirname "$0")/.."

TARNWICK_SETUP_BROWSER=1 scripts/setup.sh
cmake --preset ci >/dev/null
jobs=${JOBS:-$(nproc)}
cmake --build --preset ci -j "$jobs"

box="tarnwick-test-$$"
cleanup() { tests/system/box stop "$box" >/dev/null 2>&1 || true; }
trap cleanup EXIT
tests/system/box start "$box" >/dev/null

mkdir -p test-artifacts
tests/system/box run "$box" env TARNWICK_BOX="$box" TARNWICK_ARTIFACTS="$PWD/test-artifacts" \
  ctest --test-dir build-ci --output-on-failure -j "$jobs" --timeout 600
