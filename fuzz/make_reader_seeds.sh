#!/usr/bin/env bash
# Makes the read_archive seeds that hold archives of many members, written
# by jov a from small files, so that the fuzzer starts from inputs whose
# members go to the reader's workers on several threads (a few members are
# decoded by the run's thread before a worker is awake to take them). Each
# seed is a selector byte (see read_archive_fuzz.cpp) and the archive text.
#
#   bash fuzz/make_reader_seeds.sh [JOV]
#
# JOV is the jov binary to write the archives with (default
# build/release/jov, built when missing). The files' contents are fixed, so
# the seeds come out the same on every run; they are written to
# fuzz/corpus/read_archive/seed-many-*.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jov="${1:-$root/build/release/jov}"
if [ ! -x "$jov" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target jov)
fi
jov="$(cd "$(dirname "$jov")" && pwd)/$(basename "$jov")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
corpus="$root/fuzz/corpus/read_archive"

# make_files DIR KIND COUNT FIRST_SIZE STEP: COUNT files m00, m01, ... of
# FIRST_SIZE, FIRST_SIZE + STEP, ... bytes: text lines ("text"), bytes
# that packing cannot make smaller ("noise", stored), or both in turn
# ("mixed").
make_files() {
  python3 - "$@" <<'EOF'
import os, sys
directory, kind, count, first, step = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
os.makedirs(directory, exist_ok=True)
words = "the archive member window reader worker thread text line packed stored header".split()
state = 12345
def next_random():
    global state
    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
    return state >> 8
for i in range(count):
    size = first + i * step
    noise = kind == "noise" or (kind == "mixed" and i % 2 == 1)
    if noise:
        data = bytes(next_random() & 0xFF for _ in range(size))
    else:
        text = ""
        while len(text) < size:
            text += " ".join(words[next_random() % len(words)] for _ in range(1 + next_random() % 9)) + "\n"
        data = text[:size].encode()
    with open(os.path.join(directory, "m%02d" % i), "wb") as f:
        f.write(data)
EOF
}

# seed NAME SELECTOR KIND COUNT FIRST_SIZE STEP
seed() {
  local name="$1" selector="$2"
  shift 2
  local dir="$work/$name"
  make_files "$dir" "$@"
  (cd "$dir" && JOV_THREADS=1 "$jov" a archive.txt m* >/dev/null 2>&1)
  { printf "\\$(printf '%03o' "$selector")"; cat "$dir/archive.txt"; } >"$corpus/seed-many-$name"
  echo "seed-many-$name: selector $selector, $(wc -c <"$corpus/seed-many-$name") bytes"
}

# The selector: % 8 chooses the command (0, 1 the library and t; 2 l and
# x; 3 x; 4, 5 p; 6, 7 t), 2 + selector / 8 % 7 the threads compared with
# one; from 224 on the command selects the members whose names hold a 1.
seed text-x-3 11 text 16 60 12           # x on 3 threads
seed text-p-8 53 text 12 150 20          # p on 8 threads
seed small-t-5 30 text 32 10 2           # t on 5 threads, members of a few bytes
seed mixed-p-4 20 mixed 12 50 20         # p on 4 threads, stored and packed in turn
seed noise-x-6 35 noise 8 60 15          # x on 6 threads, every member stored
seed text-library 1 text 12 80 20        # the library's reader and t
seed select-p-3 236 text 16 40 10        # p on 3 threads of m01 and m10 .. m15
seed select-x-5 251 mixed 12 60 15       # x on 5 threads of m01, m10 and m11
