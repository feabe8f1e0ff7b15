# bash completion for vandrel-cli                                 -*- shell-script -*-
# Completes the commands, the options of each, image files, and the places (--path), serial
# numbers (--serial, kept whole and quoted when they hold spaces) and vendor:product ids
# (--device) of the attached devices, as `vandrel-cli list --json` shows them.

_vandrel_cli_devices()
{
    # $1: the JSON key whose values to offer ("path" or "serial")
    vandrel-cli list --json 2>/dev/null | sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"
}

# Offers the values of one key, each a whole word however many spaces it holds.
_vandrel_cli_offer()
{
    local IFS=$'\n' value
    COMPREPLY=()
    for value in $(_vandrel_cli_devices "$1" | sort -u); do
        [[ $value == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$value")")
    done
}

_vandrel_cli_ids()
{
    vandrel-cli list --json 2>/dev/null |
        sed -n 's/.*"vendor":"\([0-9a-f]*\)","product":"\([0-9a-f]*\)".*/\1:\2/p' | sort -u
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
            list | -l | --list) command=list; break ;;
            update | wait-and-update) command=${words[i]}; break ;;
        esac
    done

    case $prev in
        --path | -p) _vandrel_cli_offer path; return ;;
        --serial | -S) _vandrel_cli_offer serial; return ;;
        --device | -d) COMPREPLY=($(compgen -W "$(_vandrel_cli_ids)" -- "$cur")); return ;;
        --log) _vandrel_cli_files; return ;;
        --wait | --count | --timeout) return ;;
    esac

    case $command in
        "")
            COMPREPLY=($(compgen -W "list update wait-and-update -l --help --version" -- "$cur")) ;;
        list)
            COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
        update)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--path --serial --all --device --force --verify --wait --timeout --no-reset
                    --dry-run --json --events --log --help" -- "$cur"))
            else
                _vandrel_cli_files
            fi ;;
        wait-and-update)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--count --device --force --verify --wait --timeout --no-reset --json
                    --events --log --help" -- "$cur"))
            else
                _vandrel_cli_files
            fi ;;
    esac
} && complete -F _vandrel_cli vandrel-cli
