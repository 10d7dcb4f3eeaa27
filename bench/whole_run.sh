#!/usr/bin/env bash
# Whole-process timings of the jov binary: adding, listing and extracting a
# large text, a random file and many small files. Uses hyperfine when it is
# installed (apt-get install hyperfine), else the shell's time.
# Usage: bench/whole_run.sh [path/to/jov]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jov="${1:-$root/build/release/jov}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
for i in $(seq 20); do cat "$root/tests/data/interop/plain/long.txt"; done > text.txt
head -c 20000000 /dev/urandom > random.bin
mkdir small && for i in $(seq 1000); do head -c $((i * 7)) "$root/tests/data/interop/plain/gpl-2" > "small/f$i"; done

"$jov" a text.arc text.txt 2>/dev/null
"$jov" a random.arc random.bin 2>/dev/null
(cd small && "$jov" a ../small.arc f* 2>/dev/null)
mkdir -p out

run() {
  local name="$1"; shift
  if command -v hyperfine >/dev/null; then
    hyperfine --warmup 1 --runs 5 -N --export-markdown /dev/stdout --command-name "$name" "$*" 2>/dev/null | tail -n 1
  else
    printf '%s: ' "$name"
    { /usr/bin/time -f '%e s, %M KB peak' "$@" 2>&1 >/dev/null; } 2>&1 | tail -n 1
  fi
}

run "a text (25 MB)" "$jov" a "$work/t2.arc" text.txt
rm -f t2.arc
run "a random (20 MB)" "$jov" a "$work/r2.arc" random.bin
rm -f r2.arc
run "l small (1000 members)" "$jov" l small.arc
run "p text (25 MB)" "$jov" p text.arc
run "p random (20 MB)" "$jov" p random.arc
