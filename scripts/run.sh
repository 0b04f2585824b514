#!/usr/bin/env bash
# Sets up the machine, builds the programs and starts a lab to try the agent in (as root):
# a test UTM with a WireGuard peer in one network namespace, agent-service in a second one
# with a ready administrator configuration, and KavroClient when a display is present.
# The host's routes, resolver file and settings are never touched; Ctrl-C removes everything.
#
#   sudo bash scripts/run.sh [--no-setup] [--build-dir DIR]
#   sudo bash scripts/run.sh --host [SERVICE OPTIONS...]   the bare service on this host, for real UTMs
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

setup=yes
host=no
build_dir=build
while (($#)); do
  case "$1" in
    --no-setup) setup=no; shift ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --host) host=yes; shift; break ;;
    -h | --help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 64 ;;
  esac
done

if [[ $setup == yes ]]; then
  bash scripts/setup.sh
fi

if [[ $host == yes ]]; then
  bash scripts/build.sh agent-service KavroClient kavro_tools
  exec build/bin/agent-service --debug "$@"
fi

if ((EUID != 0)); then
  echo "The lab makes network namespaces: run it as root (sudo bash scripts/run.sh)." >&2
  exit 1
fi
if [[ $build_dir == build ]]; then
  bash scripts/build.sh agent-service KavroClient kavro_tools kavro-lab-utm
fi
bin=$(realpath "$build_dir")/bin
lab_utm=$(realpath "$build_dir")/tests/kavro-lab-utm

# Names carry this script's pid, so labs and tests may run side by side.
id=$$
agent_ns=kavro-lab-agent-$id
utm_ns=kavro-lab-utm-$id
agent_if=kla$id
utm_if=klu$id
wg_if=klw$id
agent_address=192.0.2.2
utm_address=192.0.2.1
peer_tunnel_address=10.99.0.1

if [[ -S /tmp/Kavro ]] && socat -u OPEN:/dev/null UNIX-CONNECT:/tmp/Kavro 2>/dev/null; then
  echo "An agent service already listens on /tmp/Kavro; stop it before starting the lab." >&2
  exit 1
fi

lab=$(mktemp -d /tmp/kavro-lab.XXXXXX)
started=()

# Stops what the lab started (by pid, then whatever is left in its namespaces) and removes the
# namespaces, the resolver folder and the lab folder. Runs once, however the script ends.
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${started[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  local ns signal
  for ns in "$agent_ns" "$utm_ns"; do
    for signal in TERM KILL; do
      for pid in $(ip netns pids "$ns" 2>/dev/null); do
        kill -"$signal" "$pid" 2>/dev/null || true
      done
      sleep 0.2
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "/etc/netns/$agent_ns" "$lab"
  echo "Lab removed."
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Two namespaces joined by a veth pair; the agent's default route leads to the UTM.
ip netns add "$agent_ns"
ip netns add "$utm_ns"
ip -n "$agent_ns" link set lo up
ip -n "$utm_ns" link set lo up
ip link add "$agent_if" netns "$agent_ns" type veth peer name "$utm_if" netns "$utm_ns"
ip -n "$agent_ns" addr add "$agent_address/24" dev "$agent_if"
ip -n "$utm_ns" addr add "$utm_address/24" dev "$utm_if"
ip -n "$agent_ns" link set "$agent_if" up
ip -n "$utm_ns" link set "$utm_if" up
ip -n "$agent_ns" route add default via "$utm_address"
# "ip netns exec" puts this file over /etc/resolv.conf: the agent's DNS change lands here.
mkdir -p "/etc/netns/$agent_ns"
echo "nameserver $utm_address" > "/etc/netns/$agent_ns/resolv.conf"

"$lab_utm" "$utm_ns" "$wg_if" "$lab/utm-ready" &
started+=($!)
for _ in $(seq 100); do
  [[ -s $lab/utm-ready ]] && break
  kill -0 "${started[0]}" 2>/dev/null || { echo "The lab's UTM did not start." >&2; exit 1; }
  sleep 0.2
done
ca_folder=$(sed -n 's/^ca=//p' "$lab/utm-ready")
[[ -n $ca_folder ]] || { echo "The lab's UTM did not start." >&2; exit 1; }

# The agent: in its own namespace, where the lab's CA is the only trusted one and the stand-ins'
# state folder is empty; settings in the lab folder. /tmp stays shared, so clients on this host
# reach it through "/tmp/Kavro".
mkdir -p /var/lib/kavro "$lab/service/config" "$lab/service/cache" "$lab/service/system"
ip netns exec "$agent_ns" sh -c '
  mount -t tmpfs -o mode=0755 tmpfs /var/lib/kavro && mount --bind "$1" /etc/ssl/certs || exit 1
  shift
  exec "$@"' lab-agent "$ca_folder" \
  env XDG_CONFIG_HOME="$lab/service/config" XDG_CACHE_HOME="$lab/service/cache" \
      XDG_CONFIG_DIRS="$lab/service/system" LANG=C.UTF-8 \
  "$bin/agent-service" --debug 2> >(tee "$lab/agent-service.log" >&2) &
started+=($!)
for _ in $(seq 50); do
  socat -u OPEN:/dev/null UNIX-CONNECT:/tmp/Kavro 2>/dev/null && break
  sleep 0.2
done

# The administrator configuration with a ready profile, set through the client's administrator option.
cat > "$lab/config.json" <<EOF
{
  "gui_client_options": {"deny_save_profile_password": false, "deny_create_profiles": false},
  "profiles": [
    {"id": "{4c61622d-0000-4000-8000-000000000001}", "name": "Lab UTM", "source": "json",
     "profile_options": {"autoselect": true, "autoconnect": false, "read_only": true},
     "data": {"type": "password", "server": "$utm_address", "login": "alice"}}
  ]
}
EOF
mkdir -p "$lab/admin"
if ! XDG_CONFIG_HOME="$lab/admin" QT_QPA_PLATFORM=offscreen timeout 30 \
    "$bin/KavroClient" --set-json-config "$lab/config.json" >"$lab/admin.log" 2>&1; then
  cat "$lab/admin.log" >&2
  echo "The lab's configuration was not accepted." >&2
  exit 1
fi

if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  if [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
    runuser -u "$SUDO_USER" -- "$bin/KavroClient" --show &
  else
    "$bin/KavroClient" --show &
  fi
  started+=($!)
fi

cat <<EOF

Lab ready.
  agent namespace: $agent_ns
  UTM namespace:   $utm_ns
  profile "Lab UTM" at $utm_address, login alice, any password; the UTM assigns a WireGuard tunnel
  ping through the tunnel:  sudo ip netns exec $agent_ns ping $peer_tunnel_address
  the agent's resolver:     cat /etc/netns/$agent_ns/resolv.conf
  service log:              $lab/agent-service.log
Press Ctrl-C to remove the lab.
EOF
wait "${started[1]}" || true
echo "agent-service ended." >&2
