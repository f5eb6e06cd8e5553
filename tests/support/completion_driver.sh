# Drives a bash completion function as bash itself would: COMP_WORDS holds the words of the
# command line, COMP_CWORD the index of the word under the cursor (here always the last
# one), and the function leaves its offers in COMPREPLY. Sourced by the completion tests,
# which set completion_function first.
passed=0
failed=0

# expect "OFFERS" WORD... : completing the last WORD offers exactly OFFERS (any order).
expect() {
    local want=$1 got
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=(left-over)
    "$completion_function"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd' ')
    local -a offers
    read -ra offers <<<"$want"
    want=$(printf '%s\n' "${offers[@]}" | sed '/^$/d' | sort | paste -sd' ')
    if [[ $got == "$want" ]]; then
        ((passed += 1))
    else
        ((failed += 1))
        printf 'FAIL: completing [%s]\n  want: [%s]\n  got:  [%s]\n' "$*" "$want" "$got"
    fi
}
