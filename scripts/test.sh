#!/usr/bin/env bash
# Sets everything up, builds twice (gcc with warnings as errors; clang with
# AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz targets), and runs
# every test once in each build, each run inside its own system under test (a
# real systemd, journal and PackageKit in a throw-away container). The
# sanitized run also runs each fuzz target for a fixed number of inputs, and
# fails on any sanitizer report, from a test program or from a server one
# started. A third, small tree runs the unit tests of the parts that share
# state between threads under ThreadSanitizer. ctest's summaries come last,
# then one line per run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
jobs=${JOBS:-$(nproc)}
# Both trees are built before any test runs: a build may reinstall the
# dashboard's npm packages, which the browser tests use.
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
cmake --preset tsan-threads >/dev/null
cmake --build --preset tsan-threads -j "$jobs"

box=""
cleanup() { [ -z "$box" ] || tests/system/box stop "$box" >/dev/null 2>&1 || true; }
trap cleanup EXIT

run_suite() { # build-dir [ctest arguments...]
  local dir=$1 rc=0
  shift
  box="tarnwick-test-$$-${dir#build-}"
  tests/system/box start "$box" >/dev/null
  tests/system/box run "$box" env TARNWICK_BOX="$box" TARNWICK_ARTIFACTS="$PWD/test-artifacts" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@" || rc=$?
  tests/system/box stop "$box" >/dev/null 2>&1 || true
  box=""
  return $rc
}

mkdir -p test-artifacts
ci=passed
run_suite build-ci || ci=failed

# Every report goes to a file of its own, so that one in a server that a test
# started (and whose output nobody reads) fails the run too. The style check and
# the dashboard's unit tests do not depend on the build and ran above.
reports=$PWD/test-artifacts/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
asan=passed
run_suite build-asan -E '^(format\.cpp|dashboard\.unit)$' || asan=failed
# Prints every report in the directory; fails when there is one.
show_reports() { # dir
  [ -z "$(ls -A "$1")" ] && return 0
  for f in "$1"/*; do
    echo "--- $f"
    cat "$f"
  done
  return 1
}
show_reports "$reports" ||
  asan="failed ($(ls "$reports" | wc -l) sanitizer reports, above and in test-artifacts/sanitizer-reports/)"

# The threaded parts' unit tests need no box. A report ends the test that hit it.
treports=$PWD/test-artifacts/tsan-reports
rm -rf "$treports"
mkdir -p "$treports"
tsan=passed
TSAN_OPTIONS="log_path=$treports/tsan:halt_on_error=1" \
  ctest --test-dir build-tsan-threads --output-on-failure -j "$jobs" --timeout 600 || tsan=failed
show_reports "$treports" ||
  tsan="failed ($(ls "$treports" | wc -l) ThreadSanitizer reports, above and in test-artifacts/tsan-reports/)"

echo "test: gcc build, warnings as errors: $ci"
echo "test: clang build with AddressSanitizer and UndefinedBehaviorSanitizer: $asan"
echo "test: clang build with ThreadSanitizer, the threaded parts' unit tests: $tsan"
[ "$ci" = passed ] && [ "$asan" = passed ] && [ "$tsan" = passed ]
