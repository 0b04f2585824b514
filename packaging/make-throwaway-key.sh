#!/usr/bin/env bash
# Makes a throw-away signing key for test packages: a new GnuPG home at HOME_DIR (which must not
# exist yet) with one passphrase-less signing key; prints the key's fingerprint. Stop the agent it
# leaves running with: gpgconf --homedir HOME_DIR --kill gpg-agent
#   make-throwaway-key.sh HOME_DIR [NAME]
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 HOME_DIR [NAME]" >&2
  exit 64
fi
home=$1
name=${2:-Kavro throw-away update key}
mkdir -m 0700 -- "$home"
gpg=(gpg --batch --no-tty --no-auto-check-trustdb --homedir "$home")
"${gpg[@]}" --quiet --passphrase '' --quick-gen-key "$name <updates@kavro.invalid>" ed25519 sign never 2>"$home/gen.log" ||
  { cat "$home/gen.log" >&2; exit 1; }
"${gpg[@]}" --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
