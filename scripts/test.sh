#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite three ways:
#   1. the plain build (build/), the whole suite;
#   2. the same tree with AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/), the
#      whole suite again with leak reports on; any report, from a test or from a program it
#      started, fails the run;
#   3. the fuzz targets, built by clang (build-fuzz/), each for a fixed number of inputs.
# Arguments go to every ctest call, e.g. -R pattern. KAVRO_TEST_PHASES picks phases ("plain
# sanitize fuzz" by default).
set -euo pipefail
cd "$(dirname "$0")/.."
# Cache keys relative to the checkout, so every build tree of it (the package build's too) shares hits.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
root=$PWD
phases=${KAVRO_TEST_PHASES:-plain sanitize fuzz}
jobs=$(nproc)
# Instrumented builds: optimised enough to run the suite at a fair pace, with line tables for
# readable reports.
instrumented_flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1 -DNDEBUG"
                    "-DCMAKE_C_FLAGS_RELEASE=-O1 -g1 -DNDEBUG")

phase() { echo "== $1 ($(date -u +%H:%M:%S))"; }

bash scripts/setup.sh

if [[ " $phases " == *" plain "* ]]; then
  phase "plain build and suite"
  bash scripts/build.sh
  (cd build && ctest --output-on-failure --no-tests=error -j "$jobs" "$@")
fi

if [[ " $phases " == *" sanitize "* ]]; then
  phase "sanitizer build and suite"
  cmake -S . -B build-sanitize -G Ninja -DKAVRO_SANITIZE=ON "${instrumented_flags[@]}" >/dev/null
  cmake --build build-sanitize
  reports=$root/build-sanitize/sanitizer-reports
  # Open to all: some tests run programs as another user, whose reports must land here too.
  rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports"
  # Reports go to files as well as ending the process, so a fault in a service or helper that a
  # test started is seen even when that test does not look at its exit status.
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0:log_path=$reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitizer-leaks.supp:print_suppressions=0"
  status=0
  (cd build-sanitize && ctest --output-on-failure --no-tests=error -j "$jobs" -LE fuzz "$@") || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "Sanitizer reports:"
    for report in "$reports"/*; do echo "--- $report"; cat "$report"; done
    status=1
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
  ((status == 0)) || exit "$status"
fi

if [[ " $phases " == *" fuzz "* ]]; then
  phase "fuzz targets"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKAVRO_FUZZ=ON "${instrumented_flags[@]}" >/dev/null
  cmake --build build-fuzz --target fuzz_targets
  (cd build-fuzz && ctest --output-on-failure --no-tests=error -j "$jobs" -L fuzz "$@")
fi
