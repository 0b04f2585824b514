#!/usr/bin/env bash
# Configures and builds the project into build/ (Ninja): everything, or the targets named.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
if (($#)); then
  cmake --build build --target "$@"
else
  cmake --build build
fi
