# bash completion for keysplit-ceremony                        -*- shell-script -*-
#
# Offers the options in their single-dash form, split/load after -part, and file names after
# the options that take a plan (-check, -script, -run, -minutes) or an output file (-out);
# a plan's name is offered among the TOML files and folders. The first step (-from) is the
# user's own number: nothing is offered for it. Needs nothing from the bash-completion package.

# Succeeds when option $1 (with or without its dashes) takes a value.
_keysplit_ceremony_takes_value()
{
    case ${1#-} in
        -check | check | -script | script | -run | run | -minutes | minutes | -out | out) return 0 ;;
        -part | part | -from | from) return 0 ;;
    esac
    return 1
}

_keysplit_ceremony()
{
    local cur=${COMP_WORDS[COMP_CWORD]} option=''
    COMPREPLY=()

    # Walk the words before the cursor as keysplit-ceremony reads them: a value option takes
    # the next word whatever it holds; with the usual COMP_WORDBREAKS bash splits
    # "-part=load" into "-part", "=" and "load".
    local i=1 word
    while ((i < COMP_CWORD)); do
        word=${COMP_WORDS[i]}
        [[ $word == -- || $word != -* ]] && return 0 # the program takes no operand
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then
            if ((i + 1 == COMP_CWORD)); then
                option=$word
                cur=''
                break
            elif ((i + 2 == COMP_CWORD)); then
                option=$word
                break
            fi
            ((i += 3))
        elif [[ $word != *=* ]] && _keysplit_ceremony_takes_value "$word"; then
            if ((i + 1 == COMP_CWORD)); then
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
        option=${cur%%=*}
        prefix=$option=
        cur=${cur#*=}
    fi

    case ${option#-} in
        -part | part)
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -W 'split load' -- "$cur")
            return 0
            ;;
        -out | out)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -f -- "$cur")
            return 0
            ;;
        -check | check | -script | script | -run | run | -minutes | minutes)
            # Plans, and the folders they may lie in.
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(
                compgen -P "$prefix" -d -- "$cur"
                compgen -P "$prefix" -f -X '!*.toml' -- "$cur"
            )
            return 0
            ;;
        ?*) return 0 ;;
    esac

    local options='-check -from -minutes -out -part -run -script'
    if [[ $cur == --* ]]; then
        mapfile -t COMPREPLY < <(compgen -P - -W "$options" -- "${cur#-}")
    elif [[ -z $cur || $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    fi
    return 0
}

complete -F _keysplit_ceremony keysplit-ceremony
