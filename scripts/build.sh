#!/usr/bin/env bash
# Configures and builds the project into build/ (Ninja): everything, or the targets named.
set -euo pipefail
cd "$(dirname "$0")/.."
# Cache keys relative to the checkout, so every build tree of it shares hits.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja >/dev/null
if (($#)); then
  cmake --build build --target "$@"
else
  cmake --build build
fi
