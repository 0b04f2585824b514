#!/usr/bin/env bash
# Sets up the machine, builds the programs and starts a lab to try the agent in (as root):
# a test UTM with a WireGuard peer in one network namespace, agent-service in a second one
# with a ready administrator configuration, and KavroClient when a display is present.
# The host's routes, resolver file and settings are never touched; Ctrl-C removes everything.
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
tunnel_network=10.99.0.0/24

if [[ -S /tmp/Kavro ]] && socat -u OPEN:/dev/null UNIX-CONNECT:/tmp/Kavro 2>/dev/null; then
  echo "An agent service already listens on /tmp/Kavro; stop it before starting the lab." >&2
  exit 1
fi

# A lab or test killed outright (ctest's time-out sends SIGKILL) leaves its namespaces, resolver
# folder and lab folder behind. Their names carry the pid of the lab or test that made them: sweep
# those whose owner is gone (the lab's kavro-lab-*, the tests' kavro-agent-* and kavro-utm-*).
owner_gone() {
  [[ $1 =~ ^kavro-(lab-)?(agent|utm)-([0-9]+)$ || $1 =~ ^kavro-lab[.-]([0-9]+)[.-] ]] || return 1
  local pid=${BASH_REMATCH[-1]}
  [[ ! -e /proc/$pid ]]
}
sweep_leftovers() {
  local ns pid folder
  for ns in $(ip netns list 2>/dev/null | cut -d' ' -f1); do
    owner_gone "$ns" || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  for folder in /etc/netns/kavro-* /tmp/kavro-lab[.-]*; do
    [[ -d $folder ]] && owner_gone "${folder##*/}" && rm -rf "$folder"
  done
  return 0
}
sweep_leftovers

lab=$(mktemp -d "/tmp/kavro-lab.$$.XXXXXX")
started=()
client_socket=

# Processes whose environment names the lab folder: the client, its session bus and whatever
# that bus started for it.
lab_processes() {
  grep -lsF -- "$lab/" /proc/[0-9]*/environ | cut -d/ -f3
  return 0
}

# Stops what the lab started (by pid, then whatever is left in its namespaces or runs in its
# session) and removes the namespaces, the resolver folder and the lab folder. Runs once, however
# the script ends.
cleanup() {
  trap - EXIT INT TERM
  local pid ns signal
  for pid in "${started[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for signal in TERM KILL; do
    for pid in $(lab_processes); do
      kill -"$signal" "$pid" 2>/dev/null || true
    done
    sleep 0.2
  done
  for ns in "$agent_ns" "$utm_ns"; do
    for signal in TERM KILL; do
      for pid in $(ip netns pids "$ns" 2>/dev/null); do
        kill -"$signal" "$pid" 2>/dev/null || true
      done
      sleep 0.2
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [[ -S $client_socket ]] && ! socat -u OPEN:/dev/null "UNIX-CONNECT:$client_socket" 2>/dev/null; then
    rm -f "$client_socket"
  fi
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

# The UTM's and its WireGuard peer's output goes to a file of the lab, shown only if it fails.
utm_failed() {
  cat "$lab/utm.log" >&2
  echo "The lab's UTM did not start." >&2
  exit 1
}
"$lab_utm" "$utm_ns" "$wg_if" "$lab/utm-ready" >"$lab/utm.log" 2>&1 &
started+=($!)
for _ in $(seq 100); do
  [[ -s $lab/utm-ready ]] && break
  kill -0 "${started[0]}" 2>/dev/null || utm_failed
  sleep 0.2
done
ca_folder=$(sed -n 's/^ca=//p' "$lab/utm-ready")
[[ -n $ca_folder ]] || utm_failed
# The peer's tunnel address is a local address of the UTM namespace, which would answer the
# agent's packets to it in clear over the veth, tunnel or not. Only the tunnel may reach it:
# the lookup of local addresses moves behind a rule that refuses the veth's packets to the
# tunnel's network.
ip -n "$utm_ns" rule add pref 10 iif "$utm_if" to "$tunnel_network" prohibit
ip -n "$utm_ns" rule add pref 20 table local
ip -n "$utm_ns" rule del pref 0 table local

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
  "$bin/agent-service" --debug 2>"$lab/agent-service.log" &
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
# The administrator run needs neither a display nor a session bus: without them it cannot start
# a credential store or a bus of root's, nor write into root's home.
mkdir -p "$lab/admin/config" "$lab/admin/cache" "$lab/admin/data"
if ! env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY \
    HOME="$lab/admin" XDG_CONFIG_HOME="$lab/admin/config" XDG_CACHE_HOME="$lab/admin/cache" \
    XDG_DATA_HOME="$lab/admin/data" QT_QPA_PLATFORM=offscreen timeout 30 \
    "$bin/KavroClient" --set-json-config "$lab/config.json" >"$lab/admin.log" 2>&1; then
  cat "$lab/admin.log" >&2
  echo "The lab's configuration was not accepted." >&2
  exit 1
fi

# The client runs as the user who ran sudo, in a session bus of the lab's own (its socket in the
# lab folder) that starts no services: no key store, accessibility bus or prompt outlives the lab
# or touches the user's own. Without a key store the client keeps no passwords, as it would
# without a desktop's.
client=no
if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  user=${SUDO_USER:-root}
  id -u "$user" >/dev/null 2>&1 || user=root
  chmod 711 "$lab"
  mkdir -m 700 "$lab/session"
  chown "$user:" "$lab/session"
  bus_address=unix:path=$lab/session/bus
  cat > "$lab/session-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$bus_address</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  chmod 644 "$lab/session-bus.conf"
  # The client's settings stay in the lab folder, so the user's own are never touched (a client
  # that Ctrl-C ends would leave "client_running" set there). Its runtime folder is the user's
  # desktop session's when there is one, so that a KavroClient started from the desktop finds the
  # running one and brings its window up; otherwise one of the lab's, so that neither Qt nor the
  # client falls back to folders under /tmp that outlive the lab.
  uid=$(id -u "$user")
  runtime=/run/user/$uid
  if [[ ! -d $runtime || -L $runtime || $(stat -c %u:%a "$runtime") != "$uid:700" ]]; then
    runtime=$lab/session/runtime
  fi
  mkdir -m 700 "$lab/session/runtime" "$lab/session/config" "$lab/session/cache" "$lab/session/data"
  chown "$user:" "$lab/session/runtime" "$lab/session/config" "$lab/session/cache" "$lab/session/data"
  as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups
           env HOME="$(getent passwd "$user" | cut -d: -f6)" USER="$user" LOGNAME="$user"
               XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$lab/session/config"
               XDG_CACHE_HOME="$lab/session/cache" XDG_DATA_HOME="$lab/session/data")
  "${as_user[@]}" dbus-daemon --config-file="$lab/session-bus.conf" --nofork --nopidfile \
    2>"$lab/session-bus.log" &
  started+=($!)
  for _ in $(seq 50); do
    [[ -S $lab/session/bus ]] && break
    sleep 0.1
  done
  "${as_user[@]}" DBUS_SESSION_BUS_ADDRESS="$bus_address" \
    "$bin/KavroClient" --show --show-wg-stats >"$lab/client.log" 2>&1 &
  started+=($!)
  client=yes
  # Ended by a signal, the client leaves its hand-over socket behind.
  client_socket=$runtime/KavroPipeServer
fi

cat <<EOF

Lab ready.
  agent namespace: $agent_ns
  UTM namespace:   $utm_ns
  profile "Lab UTM" at $utm_address, login alice, any password; the UTM assigns a WireGuard tunnel
  ping through the tunnel:  sudo ip netns exec $agent_ns ping $peer_tunnel_address
  the agent's resolver:     cat /etc/netns/$agent_ns/resolv.conf
  service log:              $lab/agent-service.log
EOF
if [[ $client == yes ]]; then
  echo "  client log:               $lab/client.log"
  echo "KavroClient shows its window: connect the profile there; its statistics count the ping."
else
  cat <<EOF
No display, so no client was started. To connect without one, keep this open in another terminal
and type the line below (the tunnel lasts while the connection does):
  sudo socat - UNIX-CONNECT:/tmp/Kavro
  {"type": "authorize", "utm_host": "$utm_address", "login": "alice", "password": "lab"}
EOF
fi
echo "Press Ctrl-C to remove the lab."

# A short live status: a line whenever the tunnel comes or goes, instead of the service's log.
tunnel_state() {
  local device
  device=$(ip -n "$agent_ns" -o link show type tun 2>/dev/null | awk -F': ' 'NR == 1 { print $2 }')
  if [[ -n $device ]]; then
    echo "tunnel up on $device"
  else
    echo "no tunnel"
  fi
}
# The service refuses stand-in tools that others could change and then can set neither routes
# nor DNS: say so here, not only in its log.
refusal_shown=no
shown=
while kill -0 "${started[1]}" 2>/dev/null; do
  if [[ $refusal_shown == no ]] && refusal=$(grep -o -m1 'The stand-in tools are not used: .*' "$lab/agent-service.log"); then
    echo "$refusal" >&2
    refusal_shown=yes
  fi
  state=$(tunnel_state)
  if [[ $state != "$shown" ]]; then
    echo "$(date +%T) $state"
    shown=$state
  fi
  sleep 1 &
  wait $! || true
done
echo "agent-service ended; its log: $lab/agent-service.log" >&2
tail -n 20 "$lab/agent-service.log" >&2
