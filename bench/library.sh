#!/usr/bin/env bash
# The library's splits against their floors: runs keysplit_bench with repetitions and prints,
# for each case, the median CPU time of BM_splitKey/<case> (the split as the programs make
# it), of BM_floor/<case>, their ratio and the ratio of the median wall times, and the ratio
# of BM_generatePartCode/<case> (the same split, an array per part and per MAC) to the floor.
#   bench/library.sh [keysplit_bench]     (built by the bench preset)
set -euo pipefail
bench=${1:-build/bench/bench/keysplit_bench}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
# Repetitions of every benchmark run in a random order, each a short run: a change of the
# machine's load falls on the split and its floor alike.
"$bench" --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$json"
python3 - "$json" <<'PY'
import json, sys
medians = {}
for b in json.load(open(sys.argv[1]))['benchmarks']:
    if b.get('aggregate_name') == 'median':
        kind, case = b['run_name'].split('/', 1)
        medians[(kind, case)] = (b['cpu_time'], b['real_time'])
print(f"{'case':<20} {'split cpu ns':>12} {'floor cpu ns':>12} {'cpu ratio':>9} {'wall ratio':>10} {'part codes':>10}")
for (kind, case), (cpu, wall) in sorted(medians.items()):
    if kind == 'BM_splitKey':
        floor_cpu, floor_wall = medians[('BM_floor', case)]
        codes_cpu = medians[('BM_generatePartCode', case)][0]
        print(f"{case:<20} {cpu:>12.0f} {floor_cpu:>12.0f} {cpu / floor_cpu:>9.2f} {wall / floor_wall:>10.2f}"
              f" {codes_cpu / floor_cpu:>10.2f}")
PY
