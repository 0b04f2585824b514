#!/usr/bin/env bash
# ctest scales every registered time limit by KAVRO_TEST_TIME_SCALE as it stands when ctest runs,
# and refuses a value that is no positive decimal number. test_ci_phases (60 s unscaled) serves
# as the example.
set -euo pipefail
cd "$1"
fails=0

limit() {
  KAVRO_TEST_TIME_SCALE=$1 ctest --show-only=json-v1 -R '^test_ci_phases$' |
    awk '/"name" : "TIMEOUT"/ { getline; sub(/.*: /, ""); printf "%d\n", $0; found = 1 } END { exit !found }'
}

while read -r scale expected; do
  [[ $scale == - ]] && scale=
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
exit "$fails"
