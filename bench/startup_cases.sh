#!/usr/bin/env bash
# Kinds of keysplit run against one another and against the floor (bench/floor.c), in one
# interleaved run (bench/interleaved.c: round after round, each command once, so that a
# shared machine's drifting load falls on all alike). Prints each case's median wall time
# and its ratio to the floor, then the ratio of each case to the plain run.
#
# A case is one line of `cases` below: a name, a bar, and the arguments after the program.
# "$work" is a scratch directory of this run (removed at the end), for cases that write
# files or need some set up first; set-up steps go above the table. Every case is run once
# before the timing and must end with status 0, so that a request the program refuses is
# never timed as a fast run. At most 7 cases (interleaved times 8 commands).
#   [ROUNDS=500] bench/startup_cases.sh [keysplit]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-build/release/keysplit}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

key=00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F
cases=(
  "plain|-input $key -key-type AES -parts 3 -block-mode CBC -output-range 4"
  "kcv|-input $key -key-type AES -parts 3 -block-mode CBC -output-range 4 -kcv"
  "des-kcv-odd|-input ${key:0:48} -key-type DES -parts 3 -output-range 4 -kcv -parity odd"
)

cc -O2 -o "$work/floor" "$here/floor.c"
cc -O2 -o "$work/interleaved" "$here/interleaved.c"
commands=("$work/floor")
names=(floor)
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  command="$program ${entry#*|}"
  # shellcheck disable=SC2086 # the command line is a word list, as interleaved splits it
  if ! $command >/dev/null; then
    echo "case $name fails: $command" >&2
    exit 1
  fi
  names+=("$name")
  commands+=("$command")
done

echo "interleaved, ${ROUNDS:-500} rounds:"
"$work/interleaved" "${ROUNDS:-500}" "${commands[@]}" >"$work/times"
# interleaved prints one line per command, in order: "<file name> median <ms> ms  ratio <r>".
paste -d' ' <(printf '%s\n' "${names[@]}") "$work/times" | awk '
  { name[NR] = $1; ms[NR] = $4; printf "%-14s median %s ms  ratio to the floor %.2f\n", $1, $4, $4 / ms[1] }
  END { for (i = 3; i <= NR; ++i) printf "%-14s against plain %.2f\n", name[i], ms[i] / ms[2] }'
