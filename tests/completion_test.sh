#!/usr/bin/env bash
# Drives the keysplit bash completion as bash itself would: COMP_WORDS holds the words of
# the command line, COMP_CWORD the index of the word under the cursor (here always the
# last one), and the function leaves its offers in COMPREPLY.
#
# usage: completion_test.sh path/to/keysplit.bash
set -u
script=${1:?usage: completion_test.sh path/to/keysplit.bash}
# shellcheck source=/dev/null
source "$script" || exit 1

completion_function=_keysplit
# shellcheck source=support/completion_driver.sh
source "$(dirname "$0")/support/completion_driver.sh"

all='-block-mode -forms -generate -input -input-tr31 -iv -kbpk-file -kcv -kcv-method -key-type -label -output-range'
all+=' -parity -parts -recipient -record -record-plan -scheme -threshold -zero-secret'

# Options, single-dash as the usage shows them.
expect "$all" keysplit ''
expect "$all" keysplit -
expect '-kbpk-file -kcv -kcv-method -key-type' keysplit -k
expect '-forms' keysplit -f
expect '-generate' keysplit -g
expect '-label' keysplit -l
expect '-kcv -kcv-method' keysplit -kc
expect '-parity -parts' keysplit -pa
expect '-input -input-tr31 -iv' keysplit -i
expect '-output-range' keysplit -o
expect '-zero-secret' keysplit -z
expect '' keysplit -x
expect '--block-mode' keysplit --b
expect "$all" keysplit -zero-secret ''
# -version and -h are answered but not in the usage text: not offered either.
expect '' keysplit -v
expect '' keysplit --v
expect '' keysplit -h

# Values with a fixed set of choices, in the case the user started with.
expect 'AES DES' keysplit -key-type ''
expect 'AES' keysplit -key-type A
expect 'des' keysplit -key-type d
expect 'AES DES' keysplit --key-type ''
expect 'CBC ECB' keysplit -block-mode ''
expect 'cbc' keysplit -block-mode c
expect '2 3' keysplit -parts ''
expect '3' keysplit -parts 3
expect 'CMAC ECB' keysplit -kcv-method ''
expect 'cmac' keysplit -kcv-method c
expect 'CMAC' keysplit --kcv-method C
expect 'none odd' keysplit -parity ''
expect 'none' keysplit -parity n
expect 'ODD' keysplit -parity O
expect '-parity=odd' keysplit -parity=o

# Attached values: bash splits "-key-type=A" into "-key-type", "=", "A" unless "=" was
# taken out of COMP_WORDBREAKS, in which case the word arrives whole.
expect 'AES DES' keysplit -key-type =
expect 'AES' keysplit -key-type = A
expect 'CBC ECB' keysplit -block-mode = ''
expect '-key-type=AES' keysplit -key-type=A
expect '-block-mode=CBC -block-mode=ECB' keysplit -block-mode=

# The user's own text: nothing is offered, not even options for a value that starts with
# a dash (keysplit takes the next word as the value whatever it holds).
expect '' keysplit -iv ''
expect '' keysplit -output-range ''
expect '' keysplit -output-range -
expect '' keysplit -input=0

# After -input, "-": the key from standard input, the safe way to give it.
expect '-' keysplit -input ''
expect '-' keysplit -input -
expect '-input=-' keysplit -input=
expect '' keysplit -input 0
expect '' keysplit -zero-secret=
expect '' keysplit -kcv=

# A key length to draw; the tool checks it against the key type.
expect '8 16 24 32' keysplit -generate ''
expect '16' keysplit -generate 1
expect '-generate=32' keysplit -generate=3
expect '24' keysplit -key-type DES -generate = 2

# After -forms, directories only, and nothing after -label.
completion_dir=$(mktemp -d)
mkdir "$completion_dir/ceremony" "$completion_dir/cellar"
: >"$completion_dir/certificate"
expect "$completion_dir/ceremony $completion_dir/cellar" keysplit -forms "$completion_dir/ce"
expect "-forms=$completion_dir/ceremony" keysplit -forms="$completion_dir/cer"
expect "$completion_dir/cellar" keysplit -generate 16 -forms = "$completion_dir/cel"
# After -record, files: the ceremony record.
expect "$completion_dir/certificate" keysplit -record "$completion_dir/cert"
expect "-record=$completion_dir/certificate" keysplit -record="$completion_dir/cert"
# The plan's SHA-256 is the user's own text; what follows it is an option again.
expect '' keysplit -record r.jsonl -record-plan ''
expect '-recipient -record -record-plan' keysplit -record-plan 0123 -rec
rm -r "$completion_dir"
expect '' keysplit -label ''
expect "$all" keysplit -label -forms ''

# Earlier words are read as keysplit reads them.
expect "$all" keysplit -input -iv ''
expect 'CBC ECB' keysplit -key-type AES -parts 3 -block-mode ''
expect '-block-mode' keysplit -parts = 3 -b
expect '-block-mode' keysplit -input=00 -b
expect 'AES DES' keysplit -zero-secret -output-range 4 -key-type ''
expect 'AES DES' keysplit -kcv -kcv-method ecb -parity odd -key-type ''
expect "$all" keysplit -kcv-method -parity ''

# After the end of options keysplit ignores everything: nothing is offered.
expect '' keysplit -zero-secret false ''
expect '' keysplit -- -
expect '' keysplit - -
expect '' keysplit '' -
expect '' keysplit word -key-type ''

# After -recipient, a part letter, then after "X=" a key file: files in a scratch directory,
# a directory with its slash. bash splits "A=alice.asc" into "A", "=", "alice.asc" unless
# "=" is no word break.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/keys"
touch "$scratch/alice.asc" "$scratch/bob.asc"
cd "$scratch" || exit 1
expect 'A= B= C=' keysplit -recipient ''
expect 'shamir xor' keysplit -threshold 3 -scheme ''
expect '2 3 4 5 6 7 8 9' keysplit -parts 5 -threshold ''
expect 'B=' keysplit -recipient B
expect 'alice.asc bob.asc keys/' keysplit -recipient A = ''
expect 'alice.asc bob.asc keys/' keysplit -recipient A =
expect 'bob.asc' keysplit -recipient B = b
expect 'C=alice.asc' keysplit -recipient C=a
expect 'C=keys/' keysplit -recipient C=k
expect '-recipient=A=bob.asc' keysplit -recipient=A=b
expect '-parity -parts' keysplit -recipient A = alice.asc -pa
expect 'B= C=' keysplit -recipient A = alice.asc -parts 3 -recipient ''
expect 'A=' keysplit -recipient B=bob.asc -recipient C = x -recipient ''
# A key block's file, or "-" for standard input; the KBPK's file.
expect 'alice.asc bob.asc keys/ -' keysplit -input-tr31 ''
expect '-' keysplit -input-tr31 -
expect 'bob.asc' keysplit -input-tr31 b
expect 'alice.asc bob.asc keys/' keysplit -input-tr31 o.tr31 -kbpk-file ''
expect '-kbpk-file=alice.asc' keysplit -kbpk-file=a
cd - >/dev/null || exit 1

# The function is registered for the command.
if [[ $(complete -p keysplit 2>/dev/null) == *'-F _keysplit'* ]]; then
    ((passed += 1))
else
    ((failed += 1))
    echo 'FAIL: no "complete -F _keysplit keysplit"'
fi

echo "completion: $passed passed, $failed failed"
((failed == 0))
