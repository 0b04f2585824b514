#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the agent service in the foreground (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/bin/agent-service --debug "$@"
