#!/usr/bin/env bash
# The C++ examples of the README stay true: every ```cpp block is compiled as a program of its
# own against the library, linked and run, and must end with status 0.
#   readme_snippets_test.sh README WORK_DIR COMPILER [COMPILER ARGUMENT...] --libs [LIBRARY...]
# The compiler arguments come before each example's source file, the libraries after it.
set -euo pipefail
readme=$1
work=$2
shift 2
compile=()
while (($#)) && [[ $1 != --libs ]]; do
  compile+=("$1")
  shift
done
(($#)) && shift
libs=("$@")
rm -rf "$work"
mkdir -p "$work"

# Block n goes to snippet_n.cpp, numbered from 1 in the order of the README.
awk -v dir="$work" '
  /^```cpp$/ { n++; file = dir "/snippet_" n ".cpp"; inside = 1; next }
  /^```$/ && inside { inside = 0; close(file); next }
  inside { print > file }
' "$readme"
shopt -s nullglob
snippets=("$work"/snippet_*.cpp)
if ((${#snippets[@]} == 0)); then
  echo "FAIL: $readme has no \`\`\`cpp block"
  exit 1
fi
status=0
for source in "${snippets[@]}"; do
  program=${source%.cpp}
  echo "== ${source##*/} (README.md's C++ example ${program##*_})"
  if ! "${compile[@]}" -o "$program" "$source" "${libs[@]}"; then
    echo "FAIL: it does not compile or link"
    status=1
  elif ! "$program"; then
    echo "FAIL: it ended with status $?"
    status=1
  fi
done
exit $status
