# bash completion for vandrel-cli                                 -*- shell-script -*-
# Completes the commands, the options of each, image files, and the places (--path) and
# serial numbers (--serial) of the attached devices, as `vandrel-cli list --json` shows them.

_vandrel_cli_devices()
{
    # $1: the JSON key whose values to offer ("path" or "serial")
    vandrel-cli list --json 2>/dev/null | sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"
}

_vandrel_cli_files()
{
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
    fi
}

_vandrel_cli()
{
    # Plain COMP_WORDS, so that it works without the bash-completion package as well.
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local -a words=("${COMP_WORDS[@]}")
    local cword=$COMP_CWORD

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            list | update | wait-and-update) command=${words[i]}; break ;;
        esac
    done

    case $prev in
        --path) COMPREPLY=($(compgen -W "$(_vandrel_cli_devices path)" -- "$cur")); return ;;
        --serial) COMPREPLY=($(compgen -W "$(_vandrel_cli_devices serial)" -- "$cur")); return ;;
        --wait | --count) return ;;
    esac

    case $command in
        "")
            COMPREPLY=($(compgen -W "list update wait-and-update --help --version" -- "$cur")) ;;
        list)
            COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
        update)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--path --serial --all --wait --json --help" -- "$cur"))
            else
                _vandrel_cli_files
            fi ;;
        wait-and-update)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--count --wait --json --help" -- "$cur"))
            else
                _vandrel_cli_files
            fi ;;
    esac
} && complete -F _vandrel_cli vandrel-cli
