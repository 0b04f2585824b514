#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the agent needs.
# Idempotent: safe to run again on a machine that already has everything.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ccache
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  libqt6opengl6-dev libgl-dev
  libssl-dev openssl libwebsockets-dev libkrb5-dev qtkeychain-qt6-dev
  clang libclang-rt-14-dev
  # platform layer at run time
  iproute2 xdg-utils dpkg-dev
  # the Debian package: its checks, and the origin signature of update packages (debsigs signs
  # through gpg, which also makes the tests' throw-away keys; gpgv checks)
  lintian file gnupg gpgv debsigs
  # test lab: namespaces, peers and servers
  util-linux iputils-ping dnsmasq-base wireguard-go wireguard-tools
  krb5-kdc krb5-admin-server krb5-user
  gnome-keyring libsecret-tools dbus dbus-x11
  xvfb xauth trayer socat procps
  # a service run with a fast clock (LD_PRELOAD), for tunnel time-outs in seconds
  libfaketime
  # client resources at run and build time: SVG pictures and the bundled font
  libqt6svg6 fonts-roboto-unhinted
  # Qt's own texts (dialog buttons, context menus) in Russian beside the client's catalogue
  qt6-translations-l10n
)

need=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || need+=("$p")
done
if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
