#!/usr/bin/env bash
# A second configure of a fresh build tree must leave every build command as the first one made
# it: otherwise the next build after the test command (the README's first command, for one)
# recompiles whatever changed, which on a busy machine costs minutes.
set -euo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cmake -S "$source_dir" -B "$tree" -G Ninja >/dev/null
ninja -C "$tree" -t commands | sort >"$tree/first.txt"
cmake -S "$source_dir" -B "$tree" -G Ninja >/dev/null
ninja -C "$tree" -t commands | sort >"$tree/second.txt"
if ! diff -u "$tree/first.txt" "$tree/second.txt" >"$tree/changed.txt"; then
  echo "a second configure changed these build commands:"
  grep '^[-+][^-+]' "$tree/changed.txt" | cut -c1-400 | head -20
  exit 1
fi
echo "both configures give the same $(wc -l <"$tree/first.txt") commands"
