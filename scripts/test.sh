#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite three ways, each a preset
# of CMakePresets.json (`cmake --workflow --preset <phase>` runs one phase alone):
#   plain     the plain build (build/), the whole suite;
#   sanitize  AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/), the whole suite
#             again with leak reports on; any report, from a test or from a program it started,
#             fails the phase;
#   fuzz      the fuzz targets, built by clang (build-fuzz/), each for a fixed number of inputs.
# The sanitizer and fuzz trees build one after the other at low priority while the suites run
# (their tests mostly wait on timers and peers), each instrumented suite once its own tree is
# built. Every phase runs even when an earlier one failed; the end lists each phase's result and
# times, and the script fails if any phase did. Arguments go to every ctest call, e.g. -R
# pattern. KAVRO_TEST_PHASES picks phases ("plain sanitize fuzz" by default).
# KAVRO_TEST_TIME_SCALE (default 1) multiplies every wait bound and time limit of the tests; the
# sanitizer build multiplies it by a further 3 on its own (KAVRO_TEST_TIME_FACTOR).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
phases=${KAVRO_TEST_PHASES:-plain sanitize fuzz}
time_scale=${KAVRO_TEST_TIME_SCALE:-1}
if [[ ! $time_scale =~ ^[0-9]+(\.[0-9]+)?$ || $time_scale =~ ^[0.]+$ ]]; then
  echo "KAVRO_TEST_TIME_SCALE must be a positive decimal number, not \"$time_scale\"" >&2
  exit 2
fi
for name in $phases; do
  [[ $name =~ ^(plain|sanitize|fuzz)$ ]] || { echo "unknown phase \"$name\" in KAVRO_TEST_PHASES" >&2; exit 2; }
done
wanted() { [[ " $phases " == *" $1 "* ]]; }
# As many tests at once as the machine has cores: the tests mostly wait, and a busy machine is
# met by KAVRO_TEST_TIME_SCALE, not by fewer tests. (ctest's --test-load starts nothing at all
# while the load stays above its bound, and a preset cannot count cores.)
jobs=$(nproc)
((jobs >= 2)) || jobs=2
reports=$root/build-sanitize/sanitizer-reports

declare -A build_status build_took test_status test_took
# build PRESET: configures and builds the preset's tree.
build() {
  local start=$SECONDS status=0
  { cmake --preset "$1" >/dev/null && cmake --build --preset "$1"; } || status=$?
  build_status[$1]=$status build_took[$1]=$((SECONDS - start))
}
# run_tests PRESET ARGS...: the preset's suite, unless its build failed.
run_tests() {
  local preset=$1 start=$SECONDS status=0
  shift
  if ((build_status[$preset] != 0)); then
    test_status[$preset]=skipped
    return
  fi
  echo "== $preset suite ($(date -u +%H:%M:%S)), $jobs at once"
  if [[ $preset == sanitize ]]; then
    # Open to all: some tests run programs as another user, whose reports must land here too.
    rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports"
  fi
  ctest --preset "$preset" -j "$jobs" "$@" || status=$?
  if [[ $preset == sanitize ]] && compgen -G "$reports/*" >/dev/null; then
    echo "Sanitizer reports:"
    for report in "$reports"/*; do echo "--- $report"; cat "$report"; done
    ((status != 0)) || status=1
  fi
  # Skips are easy to miss among passes: say which tests lacked what.
  awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3 }
       /prerequisite missing: / { sub(/.*prerequisite missing: /, ""); if (!seen[test, $0]++) print "  " test ": " $0 }' \
    "$(preset_dir "$preset")/Testing/Temporary/LastTest.log" 2>/dev/null | sed '1i Skipped for a missing prerequisite:' || true
  test_status[$preset]=$status test_took[$preset]=$((SECONDS - start))
}
# Pid $1 and every process below it.
descendants() {
  ps -e -o pid=,ppid= | awk -v top="$1" '{ parent[$1] = $2 }
    END { for (p in parent) { q = p; while (q in parent && q != top && q > 1) q = parent[q]; if (q == top) print p } }'
}
preset_dir() { case $1 in plain) echo build ;; *) echo "build-$1" ;; esac; }

bash scripts/setup.sh
started=$SECONDS

# The instrumented trees build beside the plain suite, at the lowest priority so that they take
# only what the tests leave; their output goes to a log shown if they fail.
background_builds=()
for preset in sanitize fuzz; do wanted "$preset" && background_builds+=("$preset"); done
if ((${#background_builds[@]})); then
  echo "== building ${background_builds[*]} in the background ($(date -u +%H:%M:%S))"
  for preset in "${background_builds[@]}"; do rm -f "$(preset_dir "$preset")/build.status"; done
  (
    for preset in "${background_builds[@]}"; do
      # Lowest priority again for each tree: a later one builds beside the suite of an earlier.
      renice -n 19 -p "$BASHPID" >/dev/null
      dir=$(preset_dir "$preset")
      mkdir -p "$dir"
      build "$preset" >"$dir/build.log" 2>&1
      echo "${build_status[$preset]} ${build_took[$preset]}" >"$dir/build.status.new"
      mv "$dir/build.status.new" "$dir/build.status"
    done
  ) &
  background=$!
fi
# await_build PRESET: waits for a background tree at normal priority (root may raise it back;
# others wait as they are), then takes its result; shows the end of its log if it failed.
await_build() {
  local dir
  dir=$(preset_dir "$1")
  renice -n 0 -p $(descendants "$background") >/dev/null 2>&1 || true
  while [[ ! -e $dir/build.status ]] && kill -0 "$background" 2>/dev/null; do sleep 2; done
  read -r "build_status[$1]" "build_took[$1]" 2>/dev/null <"$dir/build.status" || build_status[$1]=1 build_took[$1]=0
  if ((build_status[$1] != 0)); then
    echo "== $1 build FAILED; the end of $dir/build.log:"
    tail -n 60 "$dir/build.log"
  fi
}

if wanted plain; then
  echo "== plain build ($(date -u +%H:%M:%S))"
  build plain
  run_tests plain "$@"
fi
# Each instrumented suite waits only for its own tree: the fuzz tree builds, at the lowest
# priority again, beside the sanitizer suite.
for preset in sanitize fuzz; do
  wanted "$preset" || continue
  await_build "$preset"
  run_tests "$preset" "$@"
done
[[ -z ${background:-} ]] || wait "$background" || true

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
echo "== phases (all in $(minutes $((SECONDS - started))))"
failed=0
for preset in plain sanitize fuzz; do
  wanted "$preset" || continue
  if ((build_status[$preset] != 0)); then
    result="FAILED (build, status ${build_status[$preset]})"
  elif [[ ${test_status[$preset]} != 0 ]]; then
    result="FAILED (tests, status ${test_status[$preset]})"
  else
    result=passed
  fi
  [[ $result == passed ]] || failed=1
  printf '%-9s %-28s build %s  tests %s\n' "$preset" "$result" \
    "$(minutes "${build_took[$preset]}")" "$(minutes "${test_took[$preset]:-0}")"
done
exit "$failed"
