#!/usr/bin/env bash
# The library is a library: it writes to no terminal stream, handles no
# signal, reads no environment, sets no umask and registers no exit hook,
# and it holds no mutable state at namespace scope or in function-local
# statics. Checked on the built archive, so that a call reached through a
# macro or an inline function counts as well.
#   library_boundary_test.sh LIBRARY NM
set -euo pipefail
library="$1"
nm_tool="${2:-nm}"
status=0

# Calls and objects that belong to a program, not to a library.
forbidden='stderr|stdout|stdin|signal|sigaction|sigprocmask|pthread_sigmask|getenv|secure_getenv|environ|__environ|umask|atexit|at_quick_exit|isatty|ttyname|tcgetattr|printf|vprintf|puts|putchar|perror|_ZSt4cout|_ZSt4cerr|_ZSt4clog|_ZSt3cin'
used="$("$nm_tool" -A -u "$library" | awk -v pattern="^($forbidden)\$" '$NF ~ pattern { sub(/:.*/, "", $1); print $1 ": " $NF }' | sort -u)"
if [ -n "$used" ]; then
  printf 'the library refers to what only the program may use:\n%s\n' "$used" >&2
  status=1
fi

# Objects in writable sections (.data, .bss and their thread-local
# kinds); the relocated read-only tables (.data.rel.ro: type information,
# virtual tables) and the exception personality's reference are not state.
mutable="$("$nm_tool" -A -C -f sysv --defined-only "$library" | awk -F'|' '
  NF >= 7 {
    section = $7; gsub(/ /, "", section); kind = $4; gsub(/ /, "", kind)
    if (kind == "OBJECT" && section ~ /^\.(data|bss|tdata|tbss)/ && section !~ /^\.data\.rel\.ro/ && section !~ /DW\.ref/) print $1
  }' | sort -u)"
if [ -n "$mutable" ]; then
  printf 'the library holds state outside its objects:\n%s\n' "$mutable" >&2
  status=1
fi
exit "$status"
