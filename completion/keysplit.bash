# bash completion for keysplit                                 -*- shell-script -*-
#
# Offers the options in their single-dash form, AES/DES after -key-type, ECB/CBC after
# -block-mode, 2/3 after -parts, ECB/CMAC after -kcv-method, odd/none after -parity, "-"
# (the key from standard input) after -input, the key lengths after -generate, directories
# after -forms, "-" and file names after -input-tr31, and file names after -kbpk-file and
# -record, shamir/xor after -scheme, 2 to 9 after -threshold. Otherwise the key, the IV,
# the output range, the label and the plan's SHA-256 (-record-plan) are the user's own
# text: nothing is offered for them. After -recipient, the part letters "A=", "B=", "C=",
# then after "X=" the names of files (the custodian's key file). Needs nothing from the
# bash-completion package.

# Prints the values worth offering for option $1 (with or without its dashes), or nothing.
_keysplit_values()
{
    case ${1#-} in
        -key-type | key-type) echo 'AES DES' ;;
        -block-mode | block-mode) echo 'ECB CBC' ;;
        -parts | parts) echo '2 3' ;;
        -kcv-method | kcv-method) echo 'ECB CMAC' ;;
        -parity | parity) echo 'odd none' ;;
        -input | input) echo '-' ;;
        -generate | generate) echo '8 16 24 32' ;;
        -recipient | recipient) echo 'A= B= C=' ;;
        -scheme | scheme) echo 'shamir xor' ;;
        -threshold | threshold) echo '2 3 4 5 6 7 8 9' ;;
    esac
}

# Offers the files whose names begin with $1 (a directory with a slash, so that completing
# goes on inside it), each after the prefix $2.
_keysplit_files()
{
    local file
    COMPREPLY=()
    while IFS= read -r file; do
        [[ -d $file ]] && file+=/
        COMPREPLY+=("$2$file")
    done < <(compgen -f -- "$1")
    compopt -o nospace 2>/dev/null
    return 0
}

# Succeeds when option $1 takes a value (every option but the switch).
_keysplit_takes_value()
{
    case ${1#-} in
        -parts | parts | -input | input | -key-type | key-type | -block-mode | block-mode | \
            -iv | iv | -output-range | output-range | -kcv-method | kcv-method | -parity | parity | \
            -generate | generate | -forms | forms | -label | label | -recipient | recipient | \
            -input-tr31 | input-tr31 | -kbpk-file | kbpk-file | -record | record | -record-plan | record-plan | \
            -scheme | scheme | -threshold | threshold)
            return 0
            ;;
    esac
    return 1
}

_keysplit()
{
    local cur=${COMP_WORDS[COMP_CWORD]} option='' values
    COMPREPLY=()

    # Walk the words before the cursor as keysplit reads them. It stops reading options at
    # "--", a lone "-", an empty word or any word that is not an option, and ignores the
    # rest: nothing is offered after that point. A value option takes the next word
    # whatever it holds; with the usual COMP_WORDBREAKS bash splits "-parts=3" into
    # "-parts", "=" and "3".
    local i=1 word used='' # used: the part letters -recipient has named so far
    while ((i < COMP_CWORD)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -- || $word == - || $word != -* ]]; then
            return 0
        fi
        if [[ $word == -recipient || $word == --recipient ]] && ((i + 2 <= COMP_CWORD)) &&
            [[ ${COMP_WORDS[i + 2]} == = ]]; then
            # "-recipient A=FILE", which bash splits into "A", "=" and "FILE".
            if ((i + 2 == COMP_CWORD)); then # the cursor on the "="
                _keysplit_files '' ''
                return 0
            elif ((i + 3 == COMP_CWORD)); then
                _keysplit_files "${COMP_WORDS[i + 3]}" ''
                return 0
            fi
            used+=${COMP_WORDS[i + 1]}
            ((i += 4))
        elif [[ ${COMP_WORDS[i + 1]-} == = ]]; then
            if ((i + 1 == COMP_CWORD)); then # "-opt=" with the cursor on the "="
                option=$word
                cur=''
                break
            elif ((i + 2 == COMP_CWORD)); then # "-opt=VAL"
                option=$word
                break
            fi
            ((i += 3))
        elif [[ $word != *=* ]] && _keysplit_takes_value "$word"; then
            if ((i + 1 == COMP_CWORD)); then # "-opt VAL"
                option=$word
                break
            fi
            [[ $word == -recipient || $word == --recipient ]] && used+=${COMP_WORDS[i + 1]:0:1}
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

    if [[ -n $option ]]; then
        if [[ $option == -recipient || $option == --recipient ]]; then
            if [[ $cur == [A-Z]=* ]]; then # "A=FILE" as one word: "=" is no word break here
                _keysplit_files "${cur:2}" "$prefix${cur:0:2}"
            else # a part letter not yet named, followed by its file rather than a space
                values=$(_keysplit_values "$option")
                [[ -n $used ]] && values=$(tr ' ' '\n' <<<"$values" | grep -v "^[$used]=")
                mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$values" -- "$cur")
                compopt -o nospace 2>/dev/null
            fi
            return 0
        fi
        if [[ ${option#-} == @(input-tr31|-input-tr31|kbpk-file|-kbpk-file) ]]; then
            _keysplit_files "$cur" "$prefix"
            [[ ${option#-} == @(input-tr31|-input-tr31) && - == "$cur"* ]] && COMPREPLY+=("$prefix-")
            return 0
        fi
        if [[ ${option#-} == forms || ${option#-} == -forms ]]; then
            mapfile -t COMPREPLY < <(compgen -d -P "$prefix" -- "$cur")
            return 0
        fi
        if [[ ${option#-} == record || ${option#-} == -record ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -f -- "$cur")
            return 0
        fi
        values=$(_keysplit_values "$option")
        # The tool takes any case; follow the case the user started with.
        [[ $cur == [a-z]* ]] && values=${values,,}
        [[ $cur == [A-Z]* ]] && values=${values^^}
        [[ -n $values ]] && mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$values" -- "$cur")
        return 0
    fi

    # The usage shows the single-dash forms; the double-dash ones are offered only to a
    # user who has started typing one.
    local options='-block-mode -forms -generate -input -input-tr31 -iv -kbpk-file -kcv -kcv-method -key-type -label'
    options+=' -output-range -parity -parts -recipient -record -record-plan -scheme -threshold -zero-secret'
    if [[ $cur == --* ]]; then
        mapfile -t COMPREPLY < <(compgen -P - -W "$options" -- "${cur#-}")
    elif [[ -z $cur || $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    fi
    return 0
}

complete -F _keysplit keysplit
