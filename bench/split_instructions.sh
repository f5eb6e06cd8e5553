#!/usr/bin/env bash
# The library's splits against their floors in instructions, which the machine's load does not
# change: runs keysplit_bench under callgrind, each case on its own with a fixed number of
# iterations, and prints the instructions of one BM_splitKey/<case> iteration (the split as the
# programs make it), of one BM_floor/<case> iteration, their ratio, and the ratio of one
# BM_generatePartCode/<case> iteration (an array per part and per MAC) to the floor.
#   bench/split_instructions.sh [keysplit_bench [iterations]]     (built by the bench preset)
set -euo pipefail
bench=${1:-build/bench/bench/keysplit_bench}
iterations=${2:-500}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cases=$("$bench" --benchmark_list_tests | sed -n 's|^BM_floor/||p')
printf '%-20s %12s %12s %9s %10s\n' case split floor ratio 'part codes'
for case in $cases; do
  KEYSPLIT_BENCH_ITERATIONS=$iterations valgrind --tool=callgrind --callgrind-out-file="$out/$case" \
    "$bench" --benchmark_filter="/$case/" >/dev/null 2>&1
  callgrind_annotate --inclusive=yes "$out/$case" 2>/dev/null | python3 -c '
import re, sys
iterations, case = int(sys.argv[1]), sys.argv[2]
cost = {}
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+)\s.*\b(librarySplit|libraryPartCodes|floorSplit)\(", line)
    if m and m.group(2) not in cost:
        cost[m.group(2)] = int(m.group(1).replace(",", "")) / iterations
split, codes, floor = cost["librarySplit"], cost["libraryPartCodes"], cost["floorSplit"]
print(f"{case:<20} {split:>12.0f} {floor:>12.0f} {split / floor:>9.2f} {codes / floor:>10.2f}")
' "$iterations" "$case"
done
