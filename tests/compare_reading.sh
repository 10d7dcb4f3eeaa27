#!/bin/bash
# Compares what two jov binaries make of the same texts: `p` and `t` of
# every interop text and of damaged copies of each (cut at several
# places, bytes flipped), their standard output, standard error and exit
# status. Usage: tests/compare_reading.sh OLD_JOV NEW_JOV [variants per text]
set -u
old=$1 new=$2 variants=${3:-6}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
differ=0 compared=0
compare() {  # text file, what it is
    local text=$1 what=$2 cmd
    for cmd in p t; do
        (cd "$work" && timeout 20 "$old" $cmd "$text" >o.out 2>o.err; echo $? >o.st)
        (cd "$work" && timeout 20 "$new" $cmd "$text" >n.out 2>n.err; echo $? >n.st)
        compared=$((compared + 1))
        if ! cmp -s "$work/o.out" "$work/n.out" || ! cmp -s "$work/o.err" "$work/n.err" ||
            ! cmp -s "$work/o.st" "$work/n.st"; then
            echo "differs: $cmd $what"
            differ=$((differ + 1))
        fi
    done
}
for text in "$here"/data/interop/text/*.txt; do
    compare "$text" "$text"
    size=$(stat -c %s "$text")
    for ((i = 1; i <= variants; i++)); do
        v="$work/v.txt"
        if ((i % 2)); then
            head -c $((size * i / (variants + 1))) "$text" >"$v"
        else
            python3 -c 'import sys
d=bytearray(open(sys.argv[1],"rb").read()); n=int(sys.argv[2])
for k in range(n): p=(k*7919+n*104729)%len(d); d[p]^=1<<(k%7)
open(sys.argv[3],"wb").write(d)' "$text" "$i" "$v"
        fi
        compare "$v" "$text variant $i"
    done
done
echo "$compared runs compared, $differ differ"
((differ == 0))
