#!/usr/bin/env bash
# Installs the Debian package (built by the build_deb_package test from the build tree) into a
# scratch root and checks what it puts where: the programs and their modes, the stand-ins beside
# them in ../libexec/kavro, the unit and its paths, the desktop entries and manual pages; that the
# scripts enable the unit; that removal undoes the agent's DNS change and purging removes its
# state; that lintian finds nothing. Then `cmake --install --prefix /usr` of the same tree.
#   test_package.sh BUILD_DIR DEB_FILE RESOLV_CONF_FIXTURE
set -euo pipefail
build_dir=$1 deb=$2 resolv_fixture=$3

if ((EUID != 0)); then
  echo "prerequisite missing: root, for a private mount and network namespace"
  [[ ${CI:-} == true ]] && exit 1
  exit 77
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }

[[ -f $deb ]] || { echo "FAIL: no package at $deb"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# No chroot: the maintainer scripts run here with DPKG_ROOT naming the scratch root.
dpkg_root=(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)

check "package installs" "${dpkg_root[@]}" --install "$deb" >"$work/dpkg.log" 2>&1 || cat "$work/dpkg.log"

mode_of() { stat -c '%a %U:%G' "$root$1" 2>/dev/null || echo missing; }
while read -r path mode; do
  [[ $(mode_of "$path") == "$mode root:root" ]] || fail "$path is $(mode_of "$path"), expected $mode root:root"
done <<'LIST'
/usr/sbin/agent-service 755
/usr/bin/KavroClient 755
/usr/libexec/kavro/route 755
/usr/libexec/kavro/networksetup 755
/usr/libexec/kavro/ifconfig 755
/usr/libexec/kavro/pkgutil 755
/usr/libexec/kavro/installer 755
/usr/libexec/kavro/open 755
/lib/systemd/system/kavro-agent.service 644
/usr/share/applications/kavro-client.desktop 644
/etc/xdg/autostart/kavro-client.desktop 644
/etc/kavro/update-keyring.gpg 644
/usr/share/icons/hicolor/scalable/apps/kavro-client.svg 644
/usr/share/doc/kavro-agent/copyright 644
/usr/share/doc/kavro-agent/changelog.gz 644
/usr/share/man/man8/agent-service.8.gz 644
/usr/share/man/man1/KavroClient.1.gz 644
/usr/share/lintian/overrides/kavro-agent 644
LIST

# A package built with a signing key carries an origin signature by the key it installs as the
# update keyring; one built without carries none and trusts nothing.
keyring=$root/etc/kavro/update-keyring.gpg
check "the update keyring is a conffile" grep -qx /etc/kavro/update-keyring.gpg "$root/var/lib/dpkg/info/kavro-agent.conffiles"
if ar t "$deb" | grep -qx _gpgorigin; then
  mkdir -m 0700 "$work/gpgv"
  members=($(ar t "$deb"))
  check "the package's origin signature verifies with its own keyring" bash -c \
    "{ ar p '$deb' debian-binary; ar p '$deb' ${members[1]}; ar p '$deb' ${members[2]}; } |
       gpgv --homedir '$work/gpgv' --keyring '$keyring' <(ar p '$deb' _gpgorigin) - 2>/dev/null"
else
  check "an unsigned package installs an empty update keyring" test ! -s "$keyring"
fi

# The programs find their stand-ins beside their own folder, never in a build tree (a folder
# would be a UTF-16 string constant).
for program in usr/sbin/agent-service usr/bin/KavroClient; do
  texts=$work/program.texts
  { strings -a "$root/$program"; strings -a -el "$root/$program"; } >"$texts"
  check "$program names no stand-in folder of the build tree" \
    bash -c "! grep -qF -- '$(realpath "$build_dir")/libexec' '$texts'"
  # AddressSanitizer records where each instrumented global was compiled (the build tree's own
  # generated sources among them) unless a compiler cache made those paths relative; such names
  # are never opened, so the whole-tree check holds for uninstrumented programs only.
  if ! grep -qx __asan_init "$texts"; then
    check "$program names no build tree" bash -c "! grep -qF -- '$(realpath "$build_dir")' '$texts'"
  fi
done
check "manual page of agent-service reads" bash -c "zcat '$root/usr/share/man/man8/agent-service.8.gz' | grep -q '^agent-service \\\\- '"
check "binaries are stripped" bash -c "file -L '$root/usr/sbin/agent-service' | grep -q ', stripped'"

unit=$root/lib/systemd/system/kavro-agent.service
check "unit starts /usr/sbin/agent-service" grep -qx 'ExecStart=/usr/sbin/agent-service' "$unit"
check "menu entry starts the client" grep -qx 'Exec=KavroClient --show' "$root/usr/share/applications/kavro-client.desktop"
check "autostart entry starts the client" grep -qx 'Exec=KavroClient' "$root/etc/xdg/autostart/kavro-client.desktop"
if command -v desktop-file-validate >/dev/null; then
  check "menu entry valid" desktop-file-validate "$root/usr/share/applications/kavro-client.desktop"
fi
# The installed client reads its command line without a display server: help, and an
# administrator option (a refused value ends the run before it would connect to the service).
client_without_display() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/KavroClient" "$@" 2>&1; }
client_help() { local out; out=$(client_without_display --help) && [[ $out == *--print-json-config* ]]; }
client_refusal() {
  local out status=0
  out=$(client_without_display --set-enable-devicevpn maybe) || status=$?
  ((status == 1)) && [[ $out == *"use true/false"* ]]
}
check "client help needs no display" client_help
check "client administrator option needs no display" client_refusal
check "postinst enabled the unit" test -L "$root/etc/systemd/system/multi-user.target.wants/kavro-agent.service"

depends=$(dpkg-deb --field "$deb" Depends)
for needed in iproute2 xdg-utils libqt6svg6 qt6-qpa-plugins libqt6core6 libssl3; do
  [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

# Removal undoes the DNS change. The prerm acts on the running system only, so it runs here by
# itself, in a private mount and network namespace where the stand-ins from the scratch root sit
# at /usr/libexec/kavro, /etc/resolv.conf is a copy of the fixture and the state folder is empty.
mkdir -p "$work/control" /var/lib/kavro
dpkg-deb --control "$deb" "$work/control"
cp "$resolv_fixture" "$work/resolv.conf"
if ! unshare --mount --net --propagation private bash -euo pipefail -c '
    root=$1 work=$2 fixture=$3
    mount -t tmpfs tmpfs /var/lib/kavro
    # the prerm would stop a real unit where systemd runs
    if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
    mount --bind "$work/resolv.conf" /etc/resolv.conf
    mount -t tmpfs tmpfs /usr/libexec && mkdir /usr/libexec/kavro
    mount --bind "$root/usr/libexec/kavro" /usr/libexec/kavro
    ip link add kpkg0 type veth peer name kpkg1
    /usr/libexec/kavro/networksetup -setdnsservers kpkg0 10.99.0.53
    grep -q "^nameserver 10.99.0.53$" /etc/resolv.conf || { echo "the DNS change was not made"; exit 1; }
    env -u DPKG_ROOT sh "$work/control/prerm" remove
    cmp -s "$fixture" /etc/resolv.conf || { echo "removal left:"; cat /etc/resolv.conf; exit 1; }
  ' dns-check "$root" "$work" "$resolv_fixture"; then
  fail "removal undoes the DNS change"
fi

mkdir -p "$root/var/lib/kavro/networksetup" "$root/root/.config/Kavro" "$root/root/.cache/Kavro"
echo state > "$root/var/lib/kavro/networksetup/dns-servers"
echo '[General]' > "$root/root/.config/Kavro/Agent.conf"
echo cache > "$root/root/.cache/Kavro/cache"
check "package removes" "${dpkg_root[@]}" --remove kavro-agent >/dev/null 2>&1
check "removal keeps the state" test -f "$root/var/lib/kavro/networksetup/dns-servers"
check "removal keeps the service's settings" test -f "$root/root/.config/Kavro/Agent.conf"
check "removal takes the programs" test ! -e "$root/usr/sbin/agent-service"
check "package purges" "${dpkg_root[@]}" --purge kavro-agent >/dev/null 2>&1
check "purge removes /var/lib/kavro" test ! -e "$root/var/lib/kavro"
check "purge removes the service's settings and cache" test ! -e "$root/root/.config/Kavro" -a ! -e "$root/root/.cache/Kavro"
check "purge leaves the rest of root's home" test -d "$root/root/.config" -a -d "$root/root/.cache"
check "purge forgets the unit" test ! -e "$root/etc/systemd/system/multi-user.target.wants/kavro-agent.service"

if command -v lintian >/dev/null; then
  # The package as built, and the same signed as a package that can update is (by a throw-away
  # key, unless it is signed already): lintian finds neither errors nor warnings in either.
  packaging=$(dirname "$(realpath "$0")")/../../packaging
  signed=$work/signed.deb
  cp "$deb" "$signed"
  if ! ar t "$signed" | grep -qx _gpgorigin; then
    key=$(bash "$packaging/make-throwaway-key.sh" "$work/gnupg")
    check "the package can be signed" bash "$packaging/sign-package.sh" "$work/gnupg" "$key" "$signed"
    gpgconf --homedir "$work/gnupg" --kill gpg-agent 2>/dev/null || true
  fi
  for package in "$deb" "$signed"; do
    lintian_out=$(lintian --tag-display-limit 0 "$package" 2>/dev/null || true)
    if grep -q '^[EW]:' <<<"$lintian_out"; then
      fail "lintian errors or warnings for ${package##*/}:"
      grep '^[EW]:' <<<"$lintian_out"
    fi
  done
elif [[ ${CI:-} == true ]]; then
  fail "lintian missing (scripts/setup.sh installs it)"
fi

# The same install rules without the package: under /usr the autostart entry goes to /etc and the
# unit to /lib/systemd/system, naming the program where it is installed.
installed=$work/installed
if DESTDIR=$installed cmake --install "$build_dir" --prefix /usr >"$work/install.log" 2>&1; then
  for path in usr/sbin/agent-service usr/bin/KavroClient usr/libexec/kavro/route etc/xdg/autostart/kavro-client.desktop \
      usr/share/man/man1/KavroClient.1.gz; do
    check "cmake --install puts /$path" test -e "$installed/$path"
  done
  check "cmake --install's unit starts /usr/sbin/agent-service" \
    grep -qx 'ExecStart=/usr/sbin/agent-service' "$installed/lib/systemd/system/kavro-agent.service"
  check "cmake --install stays out of /usr/etc" test ! -e "$installed/usr/etc"
else
  fail "cmake --install --prefix /usr:"
  cat "$work/install.log"
fi

((failures == 0)) && echo "package checks passed"
exit $((failures > 0))
