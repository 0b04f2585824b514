#!/usr/bin/env bash
# Sets up the machine, builds the programs and starts a lab to try the agent in (as root):
# a test UTM with a WireGuard peer in one network namespace, agent-service in a second one
# with a ready administrator configuration, and KavroClient when a display is present (the
# program tests/lab_run, which sweeps what killed labs left and removes everything on Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
sudo bash scripts/run.sh [--no-setup] [--build-dir DIR]
sudo bash scripts/run.sh --host [--no-setup] [--build-dir DIR] [SERVICE OPTIONS...]

Without --host: the lab. With --host: the bare agent-service on this host with --debug, for
real UTMs; options the script does not know go to the service.
  --no-setup       do not run scripts/setup.sh (which installs the Debian packages needed)
  --build-dir DIR  run the programs already built in DIR and build nothing
                   (default: build them in build/)
EOF
}

setup=yes
host=no
build_dir=build
build=yes
service_options=()
while (($#)); do
  case "$1" in
    --no-setup) setup=no; shift ;;
    --build-dir)
      if (($# < 2)) || [[ -z $2 || $2 == -* ]]; then
        echo "--build-dir needs a folder (see --help)" >&2
        exit 64
      fi
      build_dir=$2 build=no
      shift 2 ;;
    --host) host=yes; shift ;;
    -h | --help) usage; exit 0 ;;
    *)
      if [[ $host == yes ]]; then
        service_options+=("$1")
        shift
      else
        echo "unknown option: $1 (see --help)" >&2
        exit 64
      fi ;;
  esac
done

if ((EUID != 0)); then
  if [[ $host == yes ]]; then
    echo "The service runs as root: sudo bash scripts/run.sh --host" >&2
  else
    echo "The lab makes network namespaces: run it as root (sudo bash scripts/run.sh)." >&2
  fi
  exit 1
fi
if [[ $build == no && ! -x $build_dir/bin/agent-service ]]; then
  echo "No agent-service in $build_dir/bin: build it first or leave out --build-dir." >&2
  exit 1
fi

if [[ $setup == yes ]]; then
  bash scripts/setup.sh
fi

if [[ $host == yes ]]; then
  if [[ $build == yes ]]; then
    bash scripts/build.sh agent-service KavroClient kavro_tools
  fi
  exec "$build_dir/bin/agent-service" --debug "${service_options[@]}"
fi

if [[ $build == yes ]]; then
  bash scripts/build.sh agent-service KavroClient kavro_tools kavro-lab
fi
lab=$build_dir/tests/kavro-lab
if [[ ! -x $lab ]]; then
  echo "No lab in $build_dir/tests: build it first or leave out --build-dir." >&2
  exit 1
fi
# The lab (tests/lab_run) keeps this script's pid, which its names carry.
exec "$lab" "$(realpath "$build_dir")/bin"
