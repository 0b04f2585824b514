#!/usr/bin/env bash
# Sets up the machine, builds the programs and runs the agent service in the foreground (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh agent-service KavroClient kavro_tools
exec build/bin/agent-service --debug "$@"
