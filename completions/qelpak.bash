# bash completion for qelpak                               -*- shell-script -*-
#
# Completes the command, each command's options, and file names: folders
# only where a folder is wanted (create's FOLDER, extract -C).

_qelpak()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local commands="create attach list verify extract info"

    # The command is the first word after qelpak that is not an option.
    local i command="" command_at=0
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            command=${words[i]}
            command_at=$i
            break
        fi
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    # create's --compression=LEVEL: one word where '=' breaks no words,
    # else "--compression" "=" "LEVEL" (bash's COMP_WORDBREAKS has '=').
    local levels="none fast default best"
    if [[ $cur == --compression=* ]]; then
        COMPREPLY=($(compgen -P --compression= -W "$levels" -- "${cur#--compression=}"))
        return
    fi
    if [[ $prev == = && $cword -ge 2 && ${words[cword - 2]} == --compression ]] ||
        [[ $prev == --compression ]]; then
        COMPREPLY=($(compgen -W "$levels" -- "$cur"))
        return
    fi

    # Options that take a value.
    case $prev in
        --name | --exclude | --mtime)
            return
            ;;
        --stub | --run)
            _qelpak_files
            return
            ;;
        --target)
            COMPREPLY=($(compgen -W "linux dos windows linux-arm64 linux-i386 linux-armhf" -- "$cur"))
            return
            ;;
        -C | --directory)
            _qelpak_files -d
            return
            ;;
    esac

    local options
    case $command in
        create) options="--name --force -f --quiet -q --run --stub --target --compression --dereference --exclude --exclude-vcs --check-first --mtime --help" ;;
        attach) options="--force -f --stub --target --help" ;;
        list) options="--json --long -l --help" ;;
        verify | info) options="--json --help" ;;
        extract) options="--directory -C --quiet -q --update --help" ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    # Which positional argument this is: words after the command that are
    # neither options nor the values of options that take one.
    local position=0
    for ((i = command_at + 1; i < cword; i++)); do
        case ${words[i]} in
            --name | --run | --stub | --target | --exclude | --mtime | -C | --directory) ((i++)) ;;
            --compression)
                # Its value, behind a '=' word where bash broke one there.
                [[ ${words[i + 1]-} == = ]] && ((i++))
                ((i++))
                ;;
            -*) ;;
            *) ((position++)) ;;
        esac
    done

    if [[ $command == create && $position == 1 ]]; then
        _qelpak_files -d
    elif [[ ($command == create || $command == attach) && $position -le 1 ]] ||
        [[ $command != create && $command != attach && $position == 0 ]]; then
        _qelpak_files
    fi
}

# File names, or folder names only with -d.
_qelpak_files()
{
    if declare -F _filedir >/dev/null; then
        _filedir "$@"
    else
        local IFS=$'\n'
        if [[ ${1-} == -d ]]; then
            COMPREPLY=($(compgen -d -- "$cur"))
        else
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
    fi
}

complete -F _qelpak qelpak
