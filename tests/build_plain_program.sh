#!/usr/bin/env bash
# Builds the programs as they are released (optimised, no sanitizers, the release link) into a
# scratch build tree, for the tests that judge the process from outside: its memory dump,
# its behaviour under resource limits, what other processes can see of it. A sanitized
# program maps terabytes of shadow memory and keeps freed blocks in quarantine, so neither
# its dump nor its behaviour under ulimit says anything.
#   build_plain_program.sh <source dir> <scratch build dir>
set -euo pipefail
cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEYSPLIT_FAST_START=ON >/dev/null
cmake --build "$2" --target keysplit_program keysplit_combine_program >/dev/null
