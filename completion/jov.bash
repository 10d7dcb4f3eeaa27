# Bash completion for jov: the command letter, then the archive, then
# member names of that archive (read from `jov l`) for the commands that
# select members, or files and directories for a.

# Prints the member names of an archive, one a line, from the listing that
# `jov l` writes on standard error. A name of up to 14 characters shares its
# line with the size, CRC and method; a longer one has a line of its own,
# and its numbers follow on the next line, indented by 14 blanks.
_jov_member_names() {
    local jov=$1 archive=$2
    # Only regular files: a FIFO or a device could hold the shell here.
    [[ -f $archive && -r $archive ]] || return
    "$jov" l "$archive" 2>&1 >/dev/null </dev/null | LC_ALL=C awk '
        # The numbers that follow a name: size, CRC, method.
        function numbers(s) { return s ~ /^ +[0-9]+ [0-9A-F][0-9A-F][0-9A-F][0-9A-F] ./ }
        function flush() { if (held != "") { sub(/ +$/, "", held); print held; held = "" } }
        !listing { if ($0 == "----------- ------------- ---- ------") listing = 1; next }
        /^  [0-9]+ file\(s\) processed\.$/ { flush(); exit }
        substr($0, 1, 15) == "               " && numbers(substr($0, 15)) {
            # The numbers of the long name on the line before.
            held = ""
            print previous
            next
        }
        {
            flush()
            previous = $0
            if (length($0) == 36 && numbers(substr($0, 15))) held = substr($0, 1, 14)
        }
        END { flush() }'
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
