#!/usr/bin/env bash
# `make bench`: installs what the benchmarks need, builds, boots a system under
# test of its own and runs bench/run.py inside its view of the bus and journal.
# Arguments go to bench/run.py (e.g. --rounds 5, --only serving).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
cmake --preset dev >/dev/null
cmake --build --preset dev -j "${JOBS:-$(nproc)}"

box="tarnwick-bench-$$"
cleanup() { tests/system/box stop "$box" >/dev/null 2>&1 || true; }
trap cleanup EXIT
tests/system/box start "$box" >/dev/null
tests/system/box run "$box" python3 bench/run.py --build build "$@"
