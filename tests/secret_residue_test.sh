#!/usr/bin/env bash
# Runs tools/secret_residue_check.sh on runs of every kind: the key as an argument and from
# standard input, AES and DES, with and without -zero-secret. Every run gets keys of its own,
# drawn at random: fixed test keys such as 0123456789ABCDEF... or runs of F0 can be found
# in memory that never held them.
#   secret_residue_test.sh <source dir> <plain program>
# A key taken from a key block (-input-tr31) is searched for too, with its KBPK: the block is
# made by keysplit-combine beside the program, under a KBPK drawn for the run.
set -euo pipefail
# --list-secrets KEY KBPK: the key, the KBPK and the parts of the report the run printed,
# one a line as the check's --secrets wants them.
if [[ ${1:-} == --list-secrets ]]; then
  printf '%s key\n%s KBPK\n' "$2" "$3"
  sed -n 's/^  \([A-C]\) Part: \([0-9A-F]*\)$/\2 part \1/p' "$RESIDUE_OUTPUT"
  exit 0
fi
source_dir=$1
program=$2

# random_hex N: N random bytes as upper-case hexadecimal text.
random_hex() {
  od -A n -v -N "$1" -t x1 /dev/urandom | tr -d ' \n' | tr a-f A-F
}
# with_keys ROW: the row with each @aes32@, @aes16@, @des24@, @des16@ and @des8@ replaced by
# a key of that many bytes, new for the row.
with_keys() {
  local row=$1 size
  for size in aes32 aes16 des24 des16 des8; do
    row=${row//@$size@/$(random_hex "${size#???}")}
  done
  printf '%s' "$row"
}

status=0
while read -r row; do
  args=$(with_keys "$row")
  echo "keysplit $args"
  # shellcheck disable=SC2086 # the rows are word lists
  "$source_dir/tools/secret_residue_check.sh" "$program" $args || status=1
done <<'ROWS'
-input @aes32@ -key-type AES -parts 3 -block-mode CBC -output-range 4
-input @aes16@ -key-type aes -zero-secret -output-range 0,15
-input @aes32@ -key-type AES -zero-secret -block-mode CBC -iv 000102030405060708090A0B0C0D0E0F -output-range -3
-input @des24@ -key-type DES -parts 3 -block-mode CBC -iv 0102030405060708 -output-range 3
-input @des8@ -key-type DES -zero-secret -output-range 4
-input @des16@ -key-type DES -parts 2 -output-range 2,7
-input @aes32@ -key-type AES -parts 3 -output-range 3 -kcv
-input @des24@ -key-type DES -parts 3 -output-range 3 -kcv -kcv-method CMAC -parity odd
-input @aes16@ -key-type AES -output-range 3 -kcv -kcv-method ECB
--input=@aes16@ -key-type AES -output-range 4
ROWS
while read -r row; do
  read -r key args <<<"$(with_keys "$row")"
  echo "keysplit $args, key $key on standard input"
  # shellcheck disable=SC2086 # the rows are word lists
  "$source_dir/tools/secret_residue_check.sh" --stdin "$key" "$program" $args || status=1
done <<'ROWS'
@aes32@ -input - -key-type AES -parts 3 -block-mode CBC -output-range 4
@des24@ -input - -key-type DES -parts 3 -output-range 3
ROWS
# The key of a key block, and its KBPK.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for type in DES AES; do
  if [[ $type == DES ]]; then key=$(random_hex 16) header=D0000P0TE00E0000; else key=$(random_hex 32) header=D0000K0AB00E0000; fi
  kbpk=$(random_hex 32)
  mask=$(random_hex $((${#key} / 2)))
  other=$(python3 -c 'import sys; print("%0*X" % (len(sys.argv[1]), int(sys.argv[1], 16) ^ int(sys.argv[2], 16)))' "$key" "$mask")
  (umask 077 && echo "$kbpk" >"$work/kbpk")
  block=$(printf '%s\n%s\n' "$mask" "$other" |
    "$(dirname "$program")/keysplit-combine" -key-type "$type" -tr31 "$header" -tr31-block KC -kbpk-file "$work/kbpk" |
    sed -n 's/^Key TR31: //p')
  echo "$block" >"$work/block"
  echo "keysplit -input-tr31 ($type key in the block) -kbpk-file -kcv -parts 3"
  "$source_dir/tools/secret_residue_check.sh" \
    --secrets "$(printf '%q ' bash "$0" --list-secrets "$key" "$kbpk")" \
    "$program" -input-tr31 "$work/block" -kbpk-file "$work/kbpk" -kcv -parts 3 || status=1
done
# The C library's start-up reads argv[0] in 32-byte blocks that run on into the arguments after
# it, and its dynamic linker saves those registers in the stack below main. Which arguments a
# block reaches depends on where the strings lie, which the size of the environment sets (gdb
# runs the program without address randomisation, so a size gives the same layout every run).
# The short DES key's whole text falls in such a block, and in a run with -zero-secret stays
# in a slot the program's frames never write, for 6 of every 32 sizes on a machine
# with AVX-512, so every fourth size is tried.
for pad in 0 4 8 12 16 20 24 28; do
  des8=$(random_hex 8)
  echo "keysplit -input $des8 -key-type DES -zero-secret -output-range 4, environment $pad bytes longer"
  RESIDUE_PAD=$(printf "%${pad}s" "") \
    "$source_dir/tools/secret_residue_check.sh" "$program" -input "$des8" -key-type DES -zero-secret -output-range 4 || status=1
done
exit $status
