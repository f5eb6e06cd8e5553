# bash completion for keysplit-combine                         -*- shell-script -*-
#
# Offers the options in their single-dash form, AES/DES after -key-type, ECB/CBC after
# -block-mode, ECB/CMAC after -kcv-method, odd after -parity, 2 to 9 after -parts, the
# usages after -pkcs11-usage (after the last comma of a list: those not given yet that go
# with those given), the computed optional blocks
# KC/KP/TS after -tr31-block, the services after -wrap-for and their schemes after
# -wrap-scheme, and file names after -kbpk-file, -pkcs11-module, -pkcs11-pin-file, -record,
# -check-record, -wrap-key, -wrap-out and -wrap-ca. The IV, the output range, the key block header
# (-tr31), the token's and key's labels and ID, the record's head (-record-head) and the plan's
# SHA-256 (-record-plan) are the user's own text: nothing is offered for them. Files are
# offered for the operands (the forms or files of components to read): after the options,
# and for a word that does not begin with a dash. Needs nothing from the bash-completion package.

# Prints the values worth offering for option $1 (with or without its dashes), or nothing.
_keysplit_combine_values()
{
    case ${1#-} in
        -key-type | key-type) echo 'AES DES' ;;
        -block-mode | block-mode) echo 'ECB CBC' ;;
        -kcv-method | kcv-method) echo 'ECB CMAC' ;;
        -parity | parity) echo 'odd' ;;
        -parts | parts) echo '2 3 4 5 6 7 8 9' ;;
        -pkcs11-usage | pkcs11-usage) echo 'encrypt decrypt wrap unwrap sign verify derive' ;;
        -tr31-block | tr31-block) echo 'KC KP TS' ;;
        -wrap-for | wrap-for) echo 'aws-kms gcp-kms azure-mhsm aws-payment-cryptography' ;;
        -wrap-scheme | wrap-scheme)
            echo 'RSAES_OAEP_SHA_256 RSAES_OAEP_SHA_1 RSA_OAEP_3072_SHA256_AES_256 RSA_OAEP_4096_SHA256_AES_256'
            echo 'RSA_OAEP_3072_SHA1_AES_256 RSA_OAEP_4096_SHA1_AES_256 RSA_OAEP_3072_SHA256 RSA_OAEP_4096_SHA256'
            echo 'CKM_RSA_AES_KEY_WRAP RSA_OAEP_SHA_256 RSA_OAEP_SHA_512'
            ;;
    esac
}

# Succeeds when option $1 takes a value (every option but the switches).
_keysplit_combine_takes_value()
{
    case ${1#-} in
        -pkcs11-list | pkcs11-list) return 1 ;;
        -parts | parts | -key-type | key-type | -block-mode | block-mode | -kcv-method | kcv-method | \
            -parity | parity | -iv | iv | -output-range | output-range | -tr31 | tr31 | -kbpk-file | kbpk-file | \
            -pkcs11-* | pkcs11-*) return 0 ;;
            -record | record | -check-record | check-record | -record-head | record-head) return 0 ;;
            -record-plan | record-plan) return 0 ;;
            -tr31-block | tr31-block | -threshold | threshold) return 0 ;;
            -wrap-* | wrap-*) return 0 ;;
    esac
    return 1
}

_keysplit_combine()
{
    local cur=${COMP_WORDS[COMP_CWORD]} option='' values
    COMPREPLY=()

    # Walk the words before the cursor as keysplit-combine reads them. It stops reading
    # options at "--", a lone "-", an empty word or any word that is not an option: every
    # word from there on is an operand, a file. A value option takes the next word whatever
    # it holds; with the usual COMP_WORDBREAKS bash splits "-parts=3" into "-parts", "=" and
    # "3".
    local i=1 word
    while ((i < COMP_CWORD)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -- || $word == - || $word != -* ]]; then
            _keysplit_combine_files "$cur"
            return 0
        fi
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then
            if ((i + 1 == COMP_CWORD)); then # "-opt=" with the cursor on the "="
                option=$word
                cur=''
                break
            elif ((i + 2 == COMP_CWORD)); then # "-opt=VAL"
                option=$word
                break
            fi
            ((i += 3))
        elif [[ $word != *=* ]] && _keysplit_combine_takes_value "$word"; then
            if ((i + 1 == COMP_CWORD)); then # "-opt VAL"
                option=$word
                break
            fi
            ((i += 2))
        else
            ((i += 1))
        fi
    done

    local prefix=''
    if [[ -z $option && $cur == -*=* ]]; then
        # "=" is not a word break here, so the reply has to carry the option along.
        option=${cur%%=*}
        prefix=$option=
        cur=${cur#*=}
    fi

    if [[ -n $option && ${option#-} == @(-kbpk-file|kbpk-file|-pkcs11-module|pkcs11-module|-pkcs11-pin-file|pkcs11-pin-file|-record|record|-check-record|check-record|-wrap-key|wrap-key|-wrap-out|wrap-out|-wrap-ca|wrap-ca) ]]; then
        # Outside a real completion (a test driving the function) compopt has nothing to set.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -P "$prefix" -f -- "$cur")
        return 0
    fi
    local given=''
    if [[ -n $option && ${option#-} == @(-pkcs11-usage|pkcs11-usage) && $cur == *,* ]]; then
        # A list: the usages offered for its last item, after what was typed before it.
        given=${cur%,*}
        prefix=$prefix$given,
        cur=${cur##*,}
    fi
    if [[ -n $option ]]; then
        values=$(_keysplit_combine_values "$option")
        # In a list of usages, none already given and none the program refuses beside them:
        # wrap and unwrap do not go with encrypt and decrypt.
        if [[ -n $given ]]; then
            local usage kept=''
            local -l typed=",$given,"
            for usage in $values; do
                [[ $typed == *",$usage,"* ]] && continue
                [[ $usage == @(wrap|unwrap) && $typed == *,@(encrypt|decrypt),* ]] && continue
                [[ $usage == @(encrypt|decrypt) && $typed == *,@(wrap|unwrap),* ]] && continue
                kept+="$usage "
            done
            values=$kept
        fi
        # The tool takes any case; follow the case the user started with. Block IDs have one case.
        if [[ ${option#-} != @(-tr31-block|tr31-block|-wrap-for|wrap-for|-wrap-scheme|wrap-scheme) ]]; then
            [[ $cur == [a-z]* ]] && values=${values,,}
            [[ $cur == [A-Z]* ]] && values=${values^^}
        fi
        [[ -n $values ]] && mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$values" -- "$cur")
        return 0
    fi

    # The usage shows the single-dash forms; the double-dash ones are offered only to a
    # user who has started typing one.
    local options='-block-mode -check-record -iv -kbpk-file -kcv-method -key-type -output-range -parity -parts -pkcs11-by-value
        -pkcs11-id -pkcs11-label -pkcs11-list -pkcs11-module -pkcs11-pin-file -pkcs11-token -pkcs11-usage -print-key -receipt -record
        -record-head -record-plan -threshold -tr31 -tr31-block -wrap-ca -wrap-for -wrap-key -wrap-key-id -wrap-out -wrap-scheme -zero-secret'
    if [[ $cur == --* ]]; then
        mapfile -t COMPREPLY < <(compgen -P - -W "$options" -- "${cur#-}")
    elif [[ -z $cur || $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    else
        _keysplit_combine_files "$cur"
    fi
    return 0
}

# Offers the files and directories whose names begin with $1, as operands.
_keysplit_combine_files()
{
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
    # Names with spaces, and directories to go on into, are completed as such.
    compopt -o filenames 2>/dev/null
}

complete -F _keysplit_combine keysplit-combine
