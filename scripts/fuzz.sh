#!/usr/bin/env bash
# Runs every fuzz target (fuzz/) for FUZZ_MINUTES minutes each, one after the
# other, in the sanitized build, and ends with one line per target: runs,
# coverage (code edges and features), corpus size, and whether it found a
# crash. What a target finds is kept in build-asan/fuzz/found/NAME (inputs
# that reached new code; the next run starts from them too) and
# build-asan/fuzz/crash-NAME-* (inputs that broke a property or crashed).
#   FUZZ_MINUTES=N   minutes per target (default 1)
#   FUZZ_TARGETS=".."  only these targets (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${FUZZ_MINUTES:-1}
[[ $minutes =~ ^[0-9]+$ ]] && [ "$minutes" -gt 0 ] || { echo "fuzz: FUZZ_MINUTES must be a whole number of minutes" >&2; exit 2; }
scripts/setup.sh test
cmake --preset asan >/dev/null
cmake --build --preset asan -j "${JOBS:-$(nproc)}" --target fuzz_targets

out=build-asan/fuzz
targets=${FUZZ_TARGETS:-$(cd fuzz && ls -- *_fuzz.cpp | sed 's/_fuzz\.cpp$//')}
summary=()
status=0
for t in $targets; do
  [ -x "$out/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  mkdir -p "$out/found/$t"
  echo "fuzz: $t for $minutes min"
  log="$out/$t.log"
  rc=0
  "$out/fuzz_$t" -max_total_time=$((minutes * 60)) -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$out/crash-$t-" "$out/found/$t" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  verdict="no crash"
  if [ "$rc" != 0 ]; then
    verdict="CRASH (see $log and $out/crash-$t-*)"
    status=1
  fi
  summary+=("$(printf '%-12s %10s runs  cov %6s  ft %6s  corpus %5s  %s' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$verdict")")
done
printf '%s\n' "${summary[@]}"
exit $status
