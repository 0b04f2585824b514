#!/usr/bin/env bash
# scripts/test.sh with the tools it drives replaced by stand-ins that record their calls: every
# phase runs even after one failed, the end lists each phase's result, the run fails if any phase
# did, and each phase's tests get their time scale and at least two parallel jobs.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=1; }

mkdir -p "$work/scripts" "$work/bin" "$work/build" "$work/build-sanitize" "$work/build-fuzz"
cp "$source_dir/scripts/test.sh" "$work/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/setup.sh"
# The builds fail for the build folder named in FAILING_BUILD; ctest fails in the one in FAILING_TESTS.
printf '#!/bin/sh\n[ "$FAILING_BUILD" != build ]\n' >"$work/scripts/build.sh"
cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
case " $* " in *" $FAILING_BUILD "*) exit 1 ;; esac
exit 0
EOF
cat >"$work/bin/ctest" <<'EOF'
#!/bin/sh
dir=$(basename "$PWD")
echo "$dir scale=$KAVRO_TEST_TIME_SCALE $*" >>"$CALLS"
[ "$dir" != "$FAILING_TESTS" ]
EOF
chmod +x "$work/bin/cmake" "$work/bin/ctest"

# run NAME EXPECTED_STATUS [VAR=value...]: runs the copy, keeping its output and ctest's calls.
run() {
  local name=$1 expected=$2 status=0
  shift 2
  : >"$work/calls"
  # The suite that runs this test sets both for itself.
  env -u KAVRO_TEST_TIME_SCALE -u KAVRO_TEST_PHASES PATH="$work/bin:$PATH" CALLS="$work/calls" FAILING_BUILD=none FAILING_TESTS=none "$@" \
    bash "$work/scripts/test.sh" -R some_test >"$work/output" 2>&1 || status=$?
  if ((status != expected)); then
    fail "$name: exit status $status, expected $expected"
    cat "$work/output"
  fi
}
expect_output() { grep -Eq -- "$2" "$work/output" || fail "$1: no line matching '$2' in the output"; }
expect_call() { grep -Eq -- "$2" "$work/calls" || fail "$1: ctest never called as '$2'"; }

run "all pass" 0
expect_output "all pass" '^plain +passed'
expect_output "all pass" '^sanitize +passed'
expect_output "all pass" '^fuzz +passed'
expect_call "all pass" '^build scale=1 .*-j ([2-9]|[1-9][0-9]+) '
expect_call "all pass" '^build-sanitize scale=3 .*-LE fuzz -R some_test$'
expect_call "all pass" '^build-fuzz scale=1 .*-L fuzz -R some_test$'

run "sanitizer tests fail" 1 FAILING_TESTS=build-sanitize KAVRO_TEST_TIME_SCALE=1.5
expect_output "sanitizer tests fail" '^sanitize +FAILED'
expect_output "sanitizer tests fail" '^fuzz +passed'
expect_call "sanitizer tests fail" '^build-fuzz scale=1.5 '
expect_call "sanitizer tests fail" '^build-sanitize scale=4.5 '

run "plain build fails" 1 FAILING_BUILD=build
expect_output "plain build fails" '^plain +FAILED'
expect_call "plain build fails" '^build-sanitize '
expect_call "plain build fails" '^build-fuzz '
if grep -q '^build ' "$work/calls"; then fail "plain build fails: its tests ran anyway"; fi

run "one phase" 0 KAVRO_TEST_PHASES=fuzz
if grep -Eq '^build(-sanitize)? ' "$work/calls"; then fail "one phase: a phase not asked for ran"; fi
expect_call "one phase" '^build-fuzz '

run "unknown phase" 2 KAVRO_TEST_PHASES="plain sanitizer"
[[ ! -s $work/calls ]] || fail "unknown phase: tests ran"
run "bad time scale" 2 KAVRO_TEST_TIME_SCALE=fast
[[ ! -s $work/calls ]] || fail "bad time scale: tests ran"

exit "$fails"
