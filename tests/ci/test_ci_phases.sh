#!/usr/bin/env bash
# scripts/test.sh with the tools it drives replaced by stand-ins that record their calls: every
# phase runs even after one failed (a failed build too, the background ones included), the end
# lists each phase's result, the run fails if any phase did, a sanitizer report fails its phase
# even when its tests passed, skips name their missing prerequisite, the sanitizer suite does not
# wait for the fuzz tree's build, and every suite runs its preset with at least two parallel jobs
# and the caller's arguments and time scale.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=1; }

mkdir -p "$work/scripts" "$work/bin"
cp "$source_dir/scripts/test.sh" "$work/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/setup.sh"
# Configuring or building the preset named in FAILING_BUILD fails; ctest fails for the one in
# FAILING_TESTS, leaves a sanitizer report for the one in REPORTING and a skip for the one in
# SKIPPING.
# The fuzz tree's build, when OVERLAP is set, records whether the sanitizer suite started
# while it still built (it gives that suite a few seconds to start).
cat >"$work/bin/cmake" <<'STANDIN'
#!/bin/sh
case " $* " in *" --preset $FAILING_BUILD "*) exit 1 ;; esac
if [ -n "$OVERLAP" ] && [ "$1" = --build ] && [ "$3" = fuzz ]; then
  i=0
  while [ $i -lt 50 ] && ! grep -q '^sanitize ' "$CALLS"; do sleep 0.1; i=$((i + 1)); done
  if grep -q '^sanitize ' "$CALLS"; then echo "fuzz build beside the sanitizer suite" >>"$CALLS"; fi
fi
exit 0
STANDIN
cat >"$work/bin/ctest" <<'STANDIN'
#!/bin/sh
preset=$2
echo "$preset scale=$KAVRO_TEST_TIME_SCALE $*" >>"$CALLS"
dir=build-$preset
[ "$preset" = plain ] && dir=build
mkdir -p "$dir/Testing/Temporary"
: >"$dir/Testing/Temporary/LastTest.log"
if [ "$preset" = "$SKIPPING" ]; then
  printf '3/9 Testing: test_routes\nSKIP   : TestRoutes::add() prerequisite missing: needs root\n' \
    >"$dir/Testing/Temporary/LastTest.log"
fi
[ "$preset" != "$REPORTING" ] || echo "ERROR: AddressSanitizer" >"$dir/sanitizer-reports/asan.123"
[ "$preset" != "$FAILING_TESTS" ]
STANDIN
# The background builds at low priority would only wait longer for a busy machine here.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/renice"
chmod +x "$work/bin/cmake" "$work/bin/ctest" "$work/bin/renice"

# run NAME EXPECTED_STATUS [VAR=value...]: runs the copy, keeping its output and ctest's calls.
run() {
  local name=$1 expected=$2 status=0
  shift 2
  : >"$work/calls"
  rm -rf "$work/build" "$work/build-sanitize" "$work/build-fuzz"
  # The suite that runs this test sets both for itself.
  env -u KAVRO_TEST_TIME_SCALE -u KAVRO_TEST_PHASES PATH="$work/bin:$PATH" CALLS="$work/calls" \
    FAILING_BUILD=none FAILING_TESTS=none REPORTING=none SKIPPING=none OVERLAP= "$@" \
    bash "$work/scripts/test.sh" -R some_test >"$work/output" 2>&1 || status=$?
  if ((status != expected)); then
    fail "$name: exit status $status, expected $expected"
    cat "$work/output"
  fi
}
expect_output() { grep -Eq -- "$2" "$work/output" || fail "$1: no line matching '$2' in the output"; }
expect_call() { grep -Eq -- "$2" "$work/calls" || fail "$1: ctest never called as '$2'"; }
expect_no_call() { if grep -Eq -- "$2" "$work/calls"; then fail "$1: ctest called as '$2'"; fi; }

run "all pass" 0
expect_output "all pass" '^plain +passed'
expect_output "all pass" '^sanitize +passed'
expect_output "all pass" '^fuzz +passed'
expect_call "all pass" '^plain scale= --preset plain -j ([2-9]|[1-9][0-9]+) -R some_test$'
expect_call "all pass" '^sanitize scale= --preset sanitize -j [0-9]+ -R some_test$'
expect_call "all pass" '^fuzz scale= --preset fuzz -j [0-9]+ -R some_test$'

# The sanitizer suite waits for its own tree only; the fuzz tree builds beside it.
run "fuzz tree beside the sanitizer suite" 0 OVERLAP=1
expect_call "fuzz tree beside the sanitizer suite" '^fuzz build beside the sanitizer suite$'

run "sanitizer tests fail" 1 FAILING_TESTS=sanitize KAVRO_TEST_TIME_SCALE=1.5
expect_output "sanitizer tests fail" '^sanitize +FAILED \(tests'
expect_output "sanitizer tests fail" '^fuzz +passed'
expect_output "sanitizer tests fail" '^plain +passed'
expect_call "sanitizer tests fail" '^fuzz scale=1.5 '
expect_call "sanitizer tests fail" '^sanitize scale=1.5 '

run "sanitizer report" 1 REPORTING=sanitize
expect_output "sanitizer report" '^sanitize +FAILED'
expect_output "sanitizer report" 'ERROR: AddressSanitizer'

run "skipped test" 0 SKIPPING=plain
expect_output "skipped test" '^ +test_routes: needs root$'

run "plain build fails" 1 FAILING_BUILD=plain
expect_output "plain build fails" '^plain +FAILED \(build'
expect_call "plain build fails" '^sanitize '
expect_call "plain build fails" '^fuzz '
expect_no_call "plain build fails" '^plain '

run "background build fails" 1 FAILING_BUILD=sanitize
expect_output "background build fails" '^sanitize +FAILED \(build'
expect_output "background build fails" '^plain +passed'
expect_output "background build fails" '^fuzz +passed'
expect_no_call "background build fails" '^sanitize '

run "one phase" 0 KAVRO_TEST_PHASES=fuzz
expect_no_call "one phase" '^(plain|sanitize) '
expect_call "one phase" '^fuzz '

run "unknown phase" 2 KAVRO_TEST_PHASES="plain sanitizer"
[[ ! -s $work/calls ]] || fail "unknown phase: tests ran"
run "bad time scale" 2 KAVRO_TEST_TIME_SCALE=fast
[[ ! -s $work/calls ]] || fail "bad time scale: tests ran"
run "zero time scale" 2 KAVRO_TEST_TIME_SCALE=0.0
[[ ! -s $work/calls ]] || fail "zero time scale: tests ran"

exit "$fails"
