#!/usr/bin/env bash
# Configures and builds the project into build/ (Ninja, the "plain" preset of CMakePresets.json,
# which also keys the compiler cache to the checkout so every tree of it shares hits):
# everything, or the targets named.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset plain >/dev/null
if (($#)); then
  cmake --build --preset plain --target "$@"
else
  cmake --build --preset plain
fi
