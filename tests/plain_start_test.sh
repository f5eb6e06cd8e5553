#!/usr/bin/env bash
# What a plain run of the released programs loads, judged in terms no compiler update moves
# (the times are in bench/, never here):
#   - each program needs the C library and nothing else (DT_NEEDED: libc.so.6, and the C
#     library's dynamic linker, which holds a few of its functions such as the unwinder's
#     _dl_find_object): the C++ runtime, libgcc and Nettle are linked in;
#   - a plain run (a split, a combination, -version) opens no other library: utf8proc,
#     librnp, libcrypto and token modules are opened (dlopen) only by the runs that use them.
#     The dynamic linker says what it opens (LD_DEBUG=files).
#
# usage: plain_start_test.sh <release build dir>
set -uo pipefail
tree=${1:?usage: plain_start_test.sh build-dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

for name in keysplit keysplit-combine; do
    needed=$(readelf -dW "$tree/$name" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    others=$(tr ' ' '\n' <<<"$needed" | grep -Ev '^(libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|)$' | tr '\n' ' ')
    if [[ $needed == *"libc.so.6 "* && -z $others ]]; then
        echo "$name needs the C library only: $needed"
    else
        fail "$name needs: $needed(expected the C library only: libc.so.6 and its dynamic linker)"
    fi
done

key=00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F
# The components of the EFTlab tutorial "Key exchange session preparation" (key KCV DDA8BA).
printf '%s\n' 3B577FB3FD756DDFE62F6B52751580E0 D9CDE338A104A789859E76150B543251 \
    1032D0581A31D64FADD08991945E0D3E >"$work/components"
printf '%s\n' "${key:0:32}" >"$work/key"
# program|arguments|standard input|a line the output must have
cases=(
    "keysplit|-version|/dev/null|^keysplit [0-9]"
    "keysplit|-input $key -key-type AES -parts 3 -block-mode CBC -output-range 4|/dev/null|^Key MAC : "
    "keysplit|-input ${key:0:48} -key-type DES -parts 3 -output-range 4 -kcv -parity odd|/dev/null|^Key KCV : "
    "keysplit|-input - -key-type AES -parts 2 -kcv|$work/key|^Key KCV : "
    "keysplit-combine|-version|/dev/null|^keysplit-combine [0-9]"
    "keysplit-combine|-key-type DES -parts 3|$work/components|^Key KCV : DDA8BA$"
    "keysplit-combine|-key-type DES -parts 3 -kcv-method CMAC|$work/components|^Key KCV : "
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name arguments input expected <<<"$entry"
    read -ra words <<<"$arguments"
    code=0
    LD_DEBUG=files LD_DEBUG_OUTPUT="$work/debug" "$tree/$name" "${words[@]}" <"$input" >"$work/out" 2>"$work/err" ||
        code=$?
    if [[ $code -ne 0 ]] || ! grep -Eq "$expected" "$work/out"; then
        fail "$name $arguments: status $code, output: $(cat "$work/out" "$work/err")"
    fi
    # One file per process (debug.<pid>); "file=<name> [0];  needed by" or "dynamically loaded by".
    opened=$(cat "$work"/debug.* 2>/dev/null | sed -n 's/.*file=\([^ ]*\) .*/\1/p' | sort -u | grep -vx 'libc\.so\.6')
    rm -f "$work"/debug.*
    if [[ -n $opened ]]; then
        fail "$name $arguments opened: $(tr '\n' ' ' <<<"$opened")"
    else
        echo "$name $arguments: opened the C library only"
    fi
done

# The gate can fail: a run that does open an optional library is seen (a key type outside
# ASCII is upper-cased by utf8proc before it is refused).
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/debug" "$tree/keysplit" -input "$key" -key-type "Àes" -parts 3 \
    -block-mode CBC -output-range 4 </dev/null >/dev/null 2>&1
if ! cat "$work"/debug.* 2>/dev/null | grep -q 'file=libutf8proc'; then
    fail "the dynamic linker's account shows no library a run opens (LD_DEBUG=files): the gate sees nothing"
fi
rm -f "$work"/debug.*

((status == 0)) && echo "plain runs load the C library only"
exit $status
