#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite three ways:
#   1. the plain build (build/), the whole suite;
#   2. the same tree with AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/), the
#      whole suite again with leak reports on; any report, from a test or from a program it
#      started, fails the run;
#   3. the fuzz targets, built by clang (build-fuzz/), each for a fixed number of inputs.
# Every phase runs even when an earlier one failed; the end lists each phase's result and wall
# time, and the script fails if any phase did.
# Arguments go to every ctest call, e.g. -R pattern. KAVRO_TEST_PHASES picks phases ("plain
# sanitize fuzz" by default). KAVRO_TEST_TIME_SCALE (default 1) multiplies every wait bound and
# time limit of the tests; the sanitizer phase multiplies it by a further SanitizerTimeScale.
set -euo pipefail
cd "$(dirname "$0")/.."
# Cache keys relative to the checkout, so every build tree of it (the package build's too) shares hits.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
root=$PWD
phases=${KAVRO_TEST_PHASES:-plain sanitize fuzz}
# The instrumented build runs two to three times slower than the plain one.
readonly SanitizerTimeScale=3
time_scale=${KAVRO_TEST_TIME_SCALE:-1}
if [[ ! $time_scale =~ ^[0-9]+(\.[0-9]+)?$ ]] || ! awk -v s="$time_scale" 'BEGIN { exit !(s > 0) }'; then
  echo "KAVRO_TEST_TIME_SCALE must be a positive decimal number, not \"$time_scale\"" >&2
  exit 2
fi
for name in $phases; do
  [[ $name =~ ^(plain|sanitize|fuzz)$ ]] || { echo "unknown phase \"$name\" in KAVRO_TEST_PHASES" >&2; exit 2; }
done
# Instrumented builds: optimised enough to run the suite at a fair pace, with line tables for
# readable reports.
instrumented_flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1 -DNDEBUG"
                    "-DCMAKE_C_FLAGS_RELEASE=-O1 -g1 -DNDEBUG")

# Parallel tests for the cores the machine's other work leaves free (the one-minute load average
# taken from the core count), at least two: tests that wait on each other's CPU time only make
# every wait longer.
test_jobs() {
  local cores load
  cores=$(nproc)
  read -r load _ </proc/loadavg
  awk -v cores="$cores" -v load="$load" 'BEGIN { free = int(cores - load); print (free < 2 ? 2 : free) }'
}

# ctest in build folder $1 with the remaining arguments, at time scale $2, as many tests at once
# as the machine has room for now.
run_ctest() {
  local dir=$1 scale=$2 jobs
  shift 2
  jobs=$(test_jobs)
  echo "ctest in $dir: $jobs at once, time scale $scale"
  (cd "$dir" && KAVRO_TEST_TIME_SCALE=$scale ctest --output-on-failure --no-tests=error -j "$jobs" "$@")
}

plain_phase() {
  bash scripts/build.sh || return
  run_ctest build "$time_scale" "$@"
}

sanitize_phase() {
  cmake -S . -B build-sanitize -G Ninja -DKAVRO_SANITIZE=ON "${instrumented_flags[@]}" >/dev/null || return
  cmake --build build-sanitize || return
  local reports=$root/build-sanitize/sanitizer-reports status=0 scale
  # Open to all: some tests run programs as another user, whose reports must land here too.
  rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports" || return
  scale=$(awk -v a="$time_scale" -v b="$SanitizerTimeScale" 'BEGIN { print a * b }')
  # Reports go to files as well as ending the process, so a fault in a service or helper that a
  # test started is seen even when that test does not look at its exit status.
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  LSAN_OPTIONS="suppressions=$root/scripts/sanitizer-leaks.supp:print_suppressions=0" \
    run_ctest build-sanitize "$scale" -LE fuzz "$@" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "Sanitizer reports:"
    for report in "$reports"/*; do echo "--- $report"; cat "$report"; done
    status=1
  fi
  return "$status"
}

fuzz_phase() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKAVRO_FUZZ=ON "${instrumented_flags[@]}" >/dev/null || return
  cmake --build build-fuzz --target fuzz_targets || return
  run_ctest build-fuzz "$time_scale" -L fuzz "$@"
}

bash scripts/setup.sh

declare -A titles=([plain]="plain build and suite" [sanitize]="sanitizer build and suite" [fuzz]="fuzz targets")
summary=()
failed=0
for name in plain sanitize fuzz; do
  [[ " $phases " == *" $name "* ]] || continue
  echo "== ${titles[$name]} ($(date -u +%H:%M:%S))"
  start=$SECONDS
  status=0
  "${name}_phase" "$@" || status=$?
  took=$((SECONDS - start))
  result=passed
  if ((status != 0)); then
    result="FAILED (status $status)"
    failed=1
  fi
  line=$(printf '%-9s %-20s %dm%02ds' "$name" "$result" $((took / 60)) $((took % 60)))
  echo "== $line"
  summary+=("$line")
done

echo "== phases"
printf '%s\n' "${summary[@]}"
exit "$failed"
