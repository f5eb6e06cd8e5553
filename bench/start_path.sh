#!/usr/bin/env bash
# What a plain run costs, for one or more builds side by side (e.g. a release before a change
# and after it), against the floor (bench/floor.c), as the table in docs/performance.md:
#   - median wall time against the floor, every command in one interleaved run
#     (bench/interleaved.c), for keysplit's plain split and keysplit-combine's plain combine;
#   - peak resident memory over the floor's (the largest of 20 runs of each);
#   - page faults of `-version` (the mean of 20 runs);
#   - instructions of a whole run (valgrind --tool=callgrind);
#   - imports (nm -D --undefined-only), bound by the dynamic linker at every start.
# The machine's load moves the times, never the ratios of one interleaved run much: compare
# builds in the same run only.
#   [ROUNDS=500] bench/start_path.sh BUILD_DIR...     (release builds: keysplit, keysplit-combine)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(($#)) || set -- build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/floor" "$here/floor.c"
cc -O2 -o "$work/interleaved" "$here/interleaved.c"
printf '%s\n' 3B577FB3FD756DDFE62F6B52751580E0 D9CDE338A104A789859E76150B543251 \
  1032D0581A31D64FADD08991945E0D3E >"$work/components"
split_args="-input 00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F -key-type AES -parts 3 -block-mode CBC -output-range 4"
combine_args="-key-type DES -parts 3"

# The ratio of each build's median to the floor's, one interleaved run per program.
ratios() {  # <program name> <arguments> [-i file]
  local name=$1 args=$2 commands=("$work/floor")
  shift 2
  for build in "${builds[@]}"; do commands+=("$build/$name $args"); done
  "$work/interleaved" "$@" "${ROUNDS:-500}" "${commands[@]}" | awk 'NR > 1 { printf " %s |", $NF }'
}
peak() {  # largest resident set of 20 runs, KiB
  local most=0 kib
  for _ in $(seq 20); do
    kib=$( { /usr/bin/time -f %M "$@" <"$work/components" >/dev/null; } 2>&1 | tail -1)
    ((kib > most)) && most=$kib
  done
  echo "$most"
}
faults() {  # mean minor page faults of 20 runs
  for _ in $(seq 20); do { /usr/bin/time -f %R "$@" >/dev/null; } 2>&1 | tail -1; done |
    awk '{ s += $1 } END { printf "%.1f", s / NR }'
}
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" <"$work/components" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
builds=()
for build in "$@"; do builds+=("$(cd "$build" && pwd)"); done

floor_kib=$(peak "$work/floor")
header="| figure |"
rule="|---|"
for build in "$@"; do header+=" $build |"; rule+="---|"; done
echo "$header"
echo "$rule"
echo "| keysplit plain run / floor |$(ratios keysplit "$split_args")"
echo "| keysplit-combine plain run / floor |$(ratios keysplit-combine "$combine_args" -i "$work/components")"
for name in keysplit keysplit-combine; do
  row="| $name peak resident memory over the floor ($floor_kib KiB) |"
  args=$split_args
  [[ $name == keysplit-combine ]] && args=$combine_args
  # shellcheck disable=SC2086 # the arguments are a word list
  for build in "${builds[@]}"; do row+=" +$(($(peak "$build/$name" $args) - floor_kib)) KiB |"; done
  echo "$row"
done
for name in keysplit keysplit-combine; do
  row="| $name -version page faults (floor $(faults "$work/floor")) |"
  for build in "${builds[@]}"; do row+=" $(faults "$build/$name" -version) |"; done
  echo "$row"
done
for name in keysplit keysplit-combine; do
  row="| $name instructions, whole plain run |"
  args=$split_args
  [[ $name == keysplit-combine ]] && args=$combine_args
  # shellcheck disable=SC2086 # the arguments are a word list
  for build in "${builds[@]}"; do row+=" $(instructions "$build/$name" $args) |"; done
  echo "$row"
done
for name in keysplit keysplit-combine; do
  row="| $name imports |"
  for build in "${builds[@]}"; do row+=" $(nm -D --undefined-only "$build/$name" | wc -l) |"; done
  echo "$row"
done
