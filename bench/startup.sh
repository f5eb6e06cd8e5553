#!/usr/bin/env bash
# One whole run of the program against the floor: a C program linked only to the C library
# that draws the random parts and prints a report of the same shape (bench/floor.c).
#
# Prints the ratio of median wall times twice: from hyperfine (all runs of one command,
# then all of the other) and from bench/interleaved.c (the two alternate run by run, which
# keeps a shared machine's drifting load off the ratio). Then the peak resident memory of
# each, the largest of 20 runs. Options after the program are added to its command line,
# e.g. -kcv for a report with key check values.
#   bench/startup.sh [program [option...]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-build/release/keysplit}
extra=("${@:2}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/floor" "$here/floor.c"
cc -O2 -o "$work/interleaved" "$here/interleaved.c"
split="$program -input 00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F -key-type AES -parts 3 -block-mode CBC -output-range 4${extra[*]:+ ${extra[*]}}"

echo "hyperfine -N --warmup 20 --runs 300:"
hyperfine -N --warmup 20 --runs 300 --export-json "$work/times.json" "$work/floor" "$split" \
  >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; exit 1; }
python3 - "$work/times.json" <<'PY'
import json, sys
floor, split = json.load(open(sys.argv[1]))['results']
print(f"floor        median {floor['median'] * 1e3:.3f} ms  ratio 1.00")
print(f"keysplit     median {split['median'] * 1e3:.3f} ms  ratio {split['median'] / floor['median']:.2f}")
PY
echo "interleaved, 500 rounds:"
"$work/interleaved" 500 "$work/floor" "$split"

peak() {
  local most=0 kib
  for _ in $(seq 20); do
    kib=$( { /usr/bin/time -f %M "$@" >/dev/null; } 2>&1 )
    ((kib > most)) && most=$kib
  done
  echo "$most"
}
floor_kib=$(peak "$work/floor")
# shellcheck disable=SC2086 # the command line is a word list
split_kib=$(peak $split)
echo "peak resident memory: floor $floor_kib KiB, keysplit $split_kib KiB, difference $((split_kib - floor_kib)) KiB"
