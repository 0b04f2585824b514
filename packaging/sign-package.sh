#!/usr/bin/env bash
# Signs Debian packages in place the way the agent's update check expects: an ar member
# "_gpgorigin" after debian-binary, control.tar.* and data.tar.*, holding a detached OpenPGP
# signature over the contents of those three members, concatenated in that order. A signature
# already there is replaced.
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
gpg=(gpg --batch --yes --no-tty)
[[ -n $home ]] && gpg+=(--homedir "$home")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for package in "$@"; do
  package=$(readlink -f -- "$package")
  mapfile -t members < <(ar t "$package")
  if ((${#members[@]} < 3)) || [[ ${members[0]} != debian-binary || ${members[1]} != control.tar* ||
    ${members[2]} != data.tar* ]] || { ((${#members[@]} > 3)) && [[ ${members[*]:3} != _gpgorigin ]]; }; then
    echo "$0: $package is not a Debian package this script can sign (members: ${members[*]})" >&2
    exit 1
  fi
  ((${#members[@]} == 3)) || ar d "$package" _gpgorigin
  rm -f "$work/_gpgorigin"
  { ar p "$package" debian-binary; ar p "$package" "${members[1]}"; ar p "$package" "${members[2]}"; } |
    "${gpg[@]}" --quiet --no-auto-check-trustdb --local-user "$key" --detach-sign --output "$work/_gpgorigin"
  (cd "$work" && ar qD "$package" _gpgorigin)
done
