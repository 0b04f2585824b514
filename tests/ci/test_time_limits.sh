#!/usr/bin/env bash
# ctest scales every registered time limit by KAVRO_TEST_TIME_SCALE as it stands when ctest runs,
# and refuses a value that is no positive decimal number. test_ci_phases (60 s unscaled) serves
# as the example. A build whose tests run slower (KAVRO_TEST_TIME_FACTOR, 3 for the sanitizers)
# multiplies the limits and the tests' own KAVRO_TEST_TIME_SCALE by its factor.
#   test_time_limits.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
cd "$1"
source_dir=$2
fails=0

limit() {
  KAVRO_TEST_TIME_SCALE=$1 ctest --show-only=json-v1 -R '^test_ci_phases$' |
    awk '/"name" : "TIMEOUT"/ { getline; sub(/.*: /, ""); printf "%d\n", $0; found = 1 } END { exit !found }'
}

# This tree's own factor (the sanitizer tree's is 3): the table's limits are for factor 1.
tree_factor=$(sed -n 's/^KAVRO_TEST_TIME_FACTOR:[A-Z]*=//p' CMakeCache.txt)
tree_factor=${tree_factor:-1}

while read -r scale expected; do
  [[ $scale == - ]] && scale=
  if [[ $expected != refused ]]; then
    expected=$(awk -v s="${scale:-1}" -v f="$tree_factor" 'BEGIN { e = 60 * s * f; printf "%d\n", (e < 1 ? 1 : e) }')
  fi
  got=$(limit "$scale" 2>/dev/null) || got=refused
  [[ $got == "$expected" ]] || { echo "FAIL: scale '$scale': time limit $got, expected $expected"; fails=1; }
done <<'EOF'
- 60
1 60
2 120
1.5 90
0.25 15
010 600
0.001 1
0 refused
0.000 refused
-1 refused
1. refused
.5 refused
1e3 refused
fast refused
EOF

# The test file the time-limit folder writes for a build with factor 3, holding one test that
# passes only when it sees the scale it should.
factor_tree=$(mktemp -d)
trap 'rm -rf "$factor_tree"' EXIT
while read -r scale expected_limit expected_scale; do
  [[ $scale == - ]] && scale=
  cat >"$factor_tree/CTestTestfile.cmake" <<EOF
add_test(probe "/bin/sh" "-c" "echo \"scale \$KAVRO_TEST_TIME_SCALE\"; test \"\$KAVRO_TEST_TIME_SCALE\" = $expected_scale")
set(kavro_test_time_limits "probe=60")
set(kavro_test_time_factor "3")
include("$source_dir/cmake/test-time-limits/ScaleTimeLimits.cmake")
EOF
  got=$(cd "$factor_tree" && KAVRO_TEST_TIME_SCALE=$scale ctest --show-only=json-v1 |
    awk '/"name" : "TIMEOUT"/ { getline; sub(/.*: /, ""); printf "%d\n", $0 }')
  [[ $got == "$expected_limit" ]] ||
    { echo "FAIL: factor 3, scale '$scale': time limit $got, expected $expected_limit"; fails=1; }
  (cd "$factor_tree" && KAVRO_TEST_TIME_SCALE=$scale ctest --output-on-failure >"$factor_tree/out" 2>&1) ||
    { echo "FAIL: factor 3, scale '$scale': the test did not see KAVRO_TEST_TIME_SCALE=$expected_scale"
      grep '^scale' "$factor_tree/out"; fails=1; }
done <<'EOF'
- 180 3.000
1 180 3.000
1.5 270 4.500
0.25 45 0.750
EOF
exit "$fails"
