# bash completion for keysplit                                 -*- shell-script -*-
#
# Offers the options in their single-dash form, AES/DES after -key-type, ECB/CBC after
# -block-mode, 2/3 after -parts, ECB/CMAC after -kcv-method, odd after -parity, "-" (the
# key from standard input) after -input, the key lengths after -generate and directories
# after -forms. Otherwise the key, the IV, the output range and the label are the user's own
# text: nothing is offered for them. Needs nothing from the bash-completion
# package.

# Prints the values worth offering for option $1 (with or without its dashes), or nothing.
_keysplit_values()
{
    case ${1#-} in
        -key-type | key-type) echo 'AES DES' ;;
        -block-mode | block-mode) echo 'ECB CBC' ;;
        -parts | parts) echo '2 3' ;;
        -kcv-method | kcv-method) echo 'ECB CMAC' ;;
        -parity | parity) echo 'odd' ;;
        -input | input) echo '-' ;;
        -generate | generate) echo '8 16 24 32' ;;
    esac
}

# Succeeds when option $1 takes a value (every option but the switch).
_keysplit_takes_value()
{
    case ${1#-} in
        -parts | parts | -input | input | -key-type | key-type | -block-mode | block-mode | \
            -iv | iv | -output-range | output-range | -kcv-method | kcv-method | -parity | parity | \
            -generate | generate | -forms | forms | -label | label)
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
    local i=1 word
    while ((i < COMP_CWORD)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -- || $word == - || $word != -* ]]; then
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
        elif [[ $word != *=* ]] && _keysplit_takes_value "$word"; then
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

    if [[ -n $option ]]; then
        if [[ ${option#-} == forms || ${option#-} == -forms ]]; then
            mapfile -t COMPREPLY < <(compgen -d -P "$prefix" -- "$cur")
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
    local options='-block-mode -forms -generate -input -iv -kcv -kcv-method -key-type -label -output-range -parity'
    options+=' -parts -zero-secret'
    if [[ $cur == --* ]]; then
        mapfile -t COMPREPLY < <(compgen -P - -W "$options" -- "${cur#-}")
    elif [[ -z $cur || $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    fi
    return 0
}

complete -F _keysplit keysplit
