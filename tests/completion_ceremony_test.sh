#!/usr/bin/env bash
# Drives the keysplit-ceremony bash completion as bash itself would (support/completion_driver.sh).
#
# usage: completion_ceremony_test.sh path/to/keysplit-ceremony.bash path/to/keysplit-ceremony
set -u
script=${1:?usage: completion_ceremony_test.sh path/to/keysplit-ceremony.bash program}
program=${2:?usage: completion_ceremony_test.sh path/to/keysplit-ceremony.bash program}
# shellcheck source=/dev/null
source "$script" || exit 1

completion_function=_keysplit_ceremony
# shellcheck source=support/completion_driver.sh
source "$(dirname "$0")/support/completion_driver.sh"

# The options offered are exactly those of the program's usage text.
all=$("$program" -h 2>&1 | sed -n 's/^  \(-[a-z0-9-]*\).*/\1/p' | paste -sd' ')
if [[ -z $all ]]; then
    echo "FAIL: no options in the usage text of $program"
    exit 1
fi
expect "$all" keysplit-ceremony ''
expect "$all" keysplit-ceremony -
expect '-check' keysplit-ceremony -c
expect '--script' keysplit-ceremony --s
expect '' keysplit-ceremony -version

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir plans
touch plan.toml notes.txt script.pdf
# A plan among the TOML files and the folders; an output file among all files.
expect 'plan.toml plans' keysplit-ceremony -check p
expect 'plan.toml plans' keysplit-ceremony -script ''
expect '--script=plan.toml --script=plans' keysplit-ceremony --script=p  # one word: the reply carries the option
expect 'script.pdf' keysplit-ceremony -script plan.toml -out s
expect '-out=notes.txt' keysplit-ceremony -script plan.toml -out=n
# After the plan's value, the options again.
expect '-out' keysplit-ceremony -script plan.toml -o

if grep -q '^  -part' < <("$program" -h 2>&1); then
    expect 'split load' keysplit-ceremony -run plan.toml -part ''
    expect 'load' keysplit-ceremony -run plan.toml -part l
    expect '' keysplit-ceremony -run plan.toml -from ''
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
