# Bash completion for jov: the command letter, then the archive, then
# member names of that archive (read from `jov l --json`) for the commands that
# select members, or files and directories for a.

# Prints the member names of an archive, one a line, from the JSON form of
# its listing (`jov l --json`): each line's "name_hex" holds the name's
# exact bytes, two hex digits each. A name that holds a line end or a NUL
# cannot be one line of a completion, and is left out.
_jov_member_names() {
    local jov=$1 archive=$2 hex bytes i pair
    # Only regular files: a FIFO or a device could hold the shell here.
    [[ -f $archive && -r $archive ]] || return
    while IFS= read -r hex; do
        bytes=
        for ((i = 0; i < ${#hex}; i += 2)); do
            pair=${hex:i:2}
            [[ $pair == 0a || $pair == 00 ]] && continue 2
            bytes+="\\x$pair"
        done
        printf '%b\n' "$bytes"
    done < <("$jov" l --json "$archive" 2>/dev/null </dev/null |
        LC_ALL=C sed -n 's/.*"name_hex":"\([0-9a-f]*\)".*/\1/p')
}

# The archive word as the shell will pass it: surrounding quotes and
# backslashes removed, a leading ~/ expanded.
_jov_archive_path() {
    local word=$1
    if [[ $word == \'*\' || $word == \"*\" ]]; then
        word=${word:1:${#word}-2}
    else
        word=${word//\\/}
    fi
    [[ $word == "~/"* ]] && word=$HOME/${word:2}
    printf '%s\n' "$word"
}

_jov_files() {
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$1"))
    fi
}

_jov() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W 'a x t r d p l -h --help --version' -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1],,}
    case $command in
        a | x | t | r | d | p | l) ;;
        *) return ;;
    esac
    if ((COMP_CWORD == 2)); then
        _jov_files "$cur"
        return
    fi
    if [[ $command == a ]]; then
        _jov_files "$cur"
        return
    fi
    local archive name
    archive=$(_jov_archive_path "${COMP_WORDS[2]}")
    compopt -o filenames 2>/dev/null
    while IFS= read -r name; do
        [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
    done < <(_jov_member_names "$1" "$archive")
}

complete -F _jov jov
