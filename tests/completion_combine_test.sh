#!/usr/bin/env bash
# Drives the keysplit-combine bash completion as bash itself would: COMP_WORDS holds the
# words of the command line, COMP_CWORD the index of the word under the cursor (here always
# the last one), and the function leaves its offers in COMPREPLY.
#
# usage: completion_combine_test.sh path/to/keysplit-combine.bash path/to/keysplit-combine
set -u
script=${1:?usage: completion_combine_test.sh path/to/keysplit-combine.bash program}
program=${2:?usage: completion_combine_test.sh path/to/keysplit-combine.bash program}
# shellcheck source=/dev/null
source "$script" || exit 1

completion_function=_keysplit_combine
# shellcheck source=support/completion_driver.sh
source "$(dirname "$0")/support/completion_driver.sh"

# The options offered are exactly those of the program's usage text.
all=$("$program" -h 2>&1 | sed -n 's/^  \(-[a-z0-9-]*\).*/\1/p' | paste -sd' ')
if [[ -z $all ]]; then
    echo "FAIL: no options in the usage text of $program"
    exit 1
fi

expect "$all" keysplit-combine ''
expect "$all" keysplit-combine -
expect '-kbpk-file -key-type -kcv-method' keysplit-combine -k
expect '-parity -parts -pkcs11-by-value -pkcs11-id -pkcs11-label -pkcs11-list -pkcs11-module -pkcs11-pin-file -pkcs11-token -pkcs11-usage -print-key' keysplit-combine -p
expect '-print-key' keysplit-combine -pr
expect '' keysplit-combine -input
expect '--zero-secret' keysplit-combine --z
expect "$all" keysplit-combine -print-key ''
expect '-pkcs11-module' keysplit-combine -pkcs11-list -pkcs11-m  # a switch: the next word is an option
# -version and -h are answered but not in the usage text: not offered either.
expect '' keysplit-combine -v
expect '' keysplit-combine --v
expect '' keysplit-combine -h

# Values with a fixed set of choices, in the case the user started with.
expect 'AES DES' keysplit-combine -key-type ''
expect 'des' keysplit-combine -key-type d
expect 'ECB CMAC' keysplit-combine -kcv-method ''
expect 'cmac' keysplit-combine -kcv-method c
expect 'odd' keysplit-combine -parity ''
expect 'ODD' keysplit-combine -parity O
expect 'CBC ECB' keysplit-combine --block-mode ''
expect '2 3 4 5 6 7 8 9' keysplit-combine -parts ''
expect '9' keysplit-combine -parts 9
expect 'KC KP TS' keysplit-combine -tr31 D0000P0TE00E0000 -tr31-block ''
expect 'KP' keysplit-combine -tr31-block KP
expect '' keysplit-combine -tr31-block k
expect 'CMAC' keysplit-combine -kcv-method = C
expect '-parity=odd' keysplit-combine -parity=

# The KBPK's file: file names, as bash offers them.
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/kbpk.hex" "$scratch/kbpk-aes.hex" "$scratch/other"
expect "$scratch/kbpk-aes.hex $scratch/kbpk.hex" keysplit-combine -kbpk-file "$scratch/kb"
expect "$scratch/kbpk.hex" keysplit-combine -tr31 D0000K0AB00E0000 --kbpk-file "$scratch/kbpk."
expect "-kbpk-file=$scratch/other" keysplit-combine "-kbpk-file=$scratch/o"
expect "$scratch/kbpk-aes.hex $scratch/kbpk.hex" keysplit-combine -pkcs11-module "$scratch/kb"
expect "$scratch/other" keysplit-combine -pkcs11-pin-file "$scratch/o"

# The usages, after the last comma of a list: only those the program takes beside the ones
# given (it refuses a usage twice, and wrap or unwrap with encrypt or decrypt).
expect 'decrypt derive' keysplit-combine -pkcs11-usage d
expect '' keysplit-combine -pkcs11-usage encrypt,u
expect 'encrypt,decrypt encrypt,derive' keysplit-combine -pkcs11-usage encrypt,d
expect 'encrypt,decrypt,sign encrypt,decrypt,verify encrypt,decrypt,derive' keysplit-combine -pkcs11-usage encrypt,decrypt,
expect 'sign,unwrap' keysplit-combine -pkcs11-usage sign,u
expect 'wrap,unwrap wrap,sign wrap,verify wrap,derive' keysplit-combine -pkcs11-usage wrap,
expect 'ENCRYPT,SIGN' keysplit-combine -pkcs11-usage ENCRYPT,S
expect '' keysplit-combine -pkcs11-usage DECRYPT,W
expect '-pkcs11-usage=wrap,verify' keysplit-combine -pkcs11-usage=wrap,v
expect '' keysplit-combine -pkcs11-label ''
# The ceremony record's file, to append to or to check.
expect "$scratch/other" keysplit-combine -record "$scratch/o"
expect "$scratch/other" keysplit-combine -check-record "$scratch/o"

# The user's own text: nothing is offered.
expect '' keysplit-combine -tr31 ''
expect '' keysplit-combine -tr31 D
expect '' keysplit-combine -iv ''
expect '' keysplit-combine -check-record r.jsonl -record-head ''
expect '' keysplit-combine -record r.jsonl -record-plan ''
expect '' keysplit-combine -output-range -
expect '' keysplit-combine -print-key=

# Earlier words are read as keysplit-combine reads them.
expect 'ECB CMAC' keysplit-combine -key-type DES -parts 3 -kcv-method ''

# Operands are files, offered from the working directory: after the options end, and for a
# word that does not begin with a dash.
forms=$(mktemp -d) || exit 1
trap 'rm -rf "$forms"' EXIT
cd "$forms" || exit 1
touch -- A.txt B.txt -dash.txt
mkdir forms
expect '-block-mode' keysplit-combine -output-range -3 -b
expect '-dash.txt A.txt B.txt forms' keysplit-combine -print-key false ''
expect 'A.txt' keysplit-combine -key-type DES A.txt B.txt A
expect '-dash.txt' keysplit-combine -- -
expect '-dash.txt' keysplit-combine -key-type DES - -d
expect '-dash.txt A.txt B.txt forms' keysplit-combine -key-type DES -parts 3 '' A.txt ''
expect 'forms' keysplit-combine -key-type DES f
expect '' keysplit-combine -key-type DES x

if [[ $(complete -p keysplit-combine 2>/dev/null) == *'-F _keysplit_combine'* ]]; then
    ((passed += 1))
else
    ((failed += 1))
    echo 'FAIL: no "complete -F _keysplit_combine keysplit-combine"'
fi

echo "completion: $passed passed, $failed failed"
((failed == 0))
