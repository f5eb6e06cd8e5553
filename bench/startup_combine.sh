#!/usr/bin/env bash
# One whole run of keysplit-combine against the floor (bench/floor.c, a C program linked only
# to the C library that draws random parts and prints a report of keysplit's shape): three
# double-length DES components piped in, their KCVs and the key's printed.
#
# Prints the ratio of median wall times from bench/interleaved.c (the two commands alternate
# run by run, each reading the components file as standard input, which keeps a shared
# machine's drifting load off the ratio), then the peak resident memory of each, the largest
# of 20 runs. hyperfine is not used: the version here cannot give a command standard input
# without a shell, whose start-up would swamp both.
#   bench/startup_combine.sh [program]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-build/release/keysplit-combine}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/floor" "$here/floor.c"
cc -O2 -o "$work/interleaved" "$here/interleaved.c"
# The components of the EFTlab tutorial "Key exchange session preparation".
printf '%s\n' 3B577FB3FD756DDFE62F6B52751580E0 D9CDE338A104A789859E76150B543251 \
  1032D0581A31D64FADD08991945E0D3E >"$work/components"
combine="$program -key-type DES -parts 3"
# shellcheck disable=SC2086 # the command line is a word list
if ! $combine <"$work/components" | grep -q '^Key KCV : DDA8BA$'; then
  echo "$combine does not form the tutorial key" >&2
  exit 1
fi

echo "interleaved, 500 rounds:"
"$work/interleaved" -i "$work/components" 500 "$work/floor" "$combine"

peak() {
  local most=0 kib
  for _ in $(seq 20); do
    kib=$( { /usr/bin/time -f %M "$@" <"$work/components" >/dev/null; } 2>&1 )
    ((kib > most)) && most=$kib
  done
  echo "$most"
}
floor_kib=$(peak "$work/floor")
# shellcheck disable=SC2086 # the command line is a word list
combine_kib=$(peak $combine)
echo "peak resident memory: floor $floor_kib KiB, keysplit-combine $combine_kib KiB, difference $((combine_kib - floor_kib)) KiB"
