#!/usr/bin/env bash
# Signs Debian packages in place the way the agent's update check expects, with Debian's debsigs:
# an ar member "_gpgorigin" after debian-binary, control.tar.* and data.tar.*, holding a detached
# OpenPGP signature over the contents of those three members, concatenated in that order. A
# signature already there is replaced.
#   sign-package.sh GNUPG_HOME KEY PACKAGE...
# An empty GNUPG_HOME means GnuPG's default home. The key must sign without a prompt (no
# passphrase, or one that the gpg-agent already holds).
set -euo pipefail

if (($# < 3)); then
  echo "usage: $0 GNUPG_HOME KEY PACKAGE..." >&2
  exit 64
fi
home=$1
key=$2
shift 2
command -v debsigs >/dev/null || { echo "$0: debsigs is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
[[ -n $home ]] && export GNUPGHOME=$home
# gpg ignores a --default-key it does not hold and signs with the home's first key instead.
if ! gpg --batch --no-tty --list-secret-keys -- "$key" >/dev/null 2>&1; then
  echo "$0: no secret key \"$key\" to sign with" >&2
  exit 1
fi

for package in "$@"; do
  package=$(readlink -f -- "$package")
  mapfile -t members < <(ar t "$package")
  # The compressions debsigs signs: with another it would sign the wrong members.
  if ((${#members[@]} < 3)) || [[ ${members[0]} != debian-binary ]] ||
    ! [[ ${members[1]} =~ ^control\.tar(\.gz|\.xz)?$ && ${members[2]} =~ ^data\.tar(\.gz|\.xz|\.bz2|\.lzma)?$ ]] ||
    { ((${#members[@]} > 3)) && [[ ${members[*]:3} != _gpgorigin ]]; }; then
    echo "$0: $package is not a Debian package this script can sign (members: ${members[*]})" >&2
    exit 1
  fi
  debsigs --sign=origin --default-key="$key" "$package" </dev/null
done
