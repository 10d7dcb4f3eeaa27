#!/usr/bin/env bash
# jov a on whole directory trees, with JOV_THREADS=1, 2, 4, 8 and unset,
# against tar c DIR | zstd -3 -T1 | base64 and tar c DIR | gzip -6 | base64;
# then jov t and jov x of the archive, against base64 -d | zstd -d | tar x.
# Four trees made from the repository and the system (no downloads): 64 files
# of 1 MB (text, C source, binary and random bytes, 16 of each), 200 small
# files of 4 bytes to 20 KB, 64 files of 256 KB of random bytes (each stored
# after the packed-size cap stops its packing early) and 64 files of 256 KB,
# text and random bytes in turn. Two hyperfine runs per tree (adding, then
# reading), with warm-up, on every core (not pinned); prints each ratio
# (peer time / jov time, above 1 means jov is faster) as in versus.sh, the
# speed-up of each thread count over JOV_THREADS=1, and the peak resident
# size of each. Every thread count must write the same archive byte for
# byte, and t must say the same of it: the script stops with an error when
# one differs. Installs hyperfine, GNU time and zstd when missing, and
# what the build needs, through scripts/setup.sh.
# Usage: bench/tree.sh [runs] (default 10); JOV=path/to/jov skips the build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-10}"
unset JOV_THREADS

. "$root/bench/common.sh"
want hyperfine hyperfine
want /usr/bin/time time
want gzip gzip
want zstd zstd
want python3 python3
prepare_jov
enter_scratch

# The 1 MB files: four kinds, each file of a kind from its own place in the
# endless stream of its sources, so that no two files are alike.
text="$root/tests/data/interop/plain/long.txt"
binaries=("$(command -v cmake)" "$(command -v ctest)" "$(command -v hyperfine)")
mkdir large
for i in $(seq 0 15); do
  fill_from $((i * 300007)) 1000000 "large/text$i.txt" "$text"
  fill_from $((i * 1000003)) 1000000 "large/source$i.h" /usr/include/*.h
  fill_from $((i * 1000033)) 1000000 "large/binary$i.bin" "${binaries[@]}"
  head -c 1000000 /dev/urandom > "large/random$i.bin"
done

# The small files: sizes spread evenly on a log scale from 4 bytes to
# 20,000, the four kinds in turn.
mkdir small
head -c 200000 /dev/urandom > random_source
kinds=("$text" /usr/include/stdio.h "${binaries[0]}" random_source)
i=0
for size in $(awk 'BEGIN { for (i = 0; i < 200; i++) printf "%d\n", 4 * exp(log(5000) * i / 199) + 0.5 }'); do
  fill_from $((i * 7919)) "$size" "small/f$i" "${kinds[i % 4]}"
  i=$((i + 1))
done
# The stored members: 256 KB of random bytes each; and text and random
# files in turn, each text file from its own place in the text.
mkdir random alternating
for i in $(seq 10 73); do head -c 262144 /dev/urandom > "random/r$i.bin"; done
for i in $(seq 10 41); do
  fill_from $((i * 300007)) 262144 "alternating/m${i}a.txt" "$text"
  head -c 262144 /dev/urandom > "alternating/m${i}b.bin"
done
trees=(large small random alternating)
threads=(1 2 4 8 default)

# The environment setting of a thread count: none for the default.
setting_of() { [ "$1" = default ] || echo "JOV_THREADS=$1"; }

echo "nproc: $(nproc)"
for tree in "${trees[@]}"; do
  # One archive per thread setting, each under the same name (the title line
  # holds it), with its peak resident size; all must equal the first.
  for t in "${threads[@]}"; do
    rm -f out.jov
    peak_kb env $(setting_of "$t") "$jov" a out.jov "$tree" > "peak_${tree}_$t"
    mv out.jov "${tree}_$t.jov"
    if ! cmp "${tree}_1.jov" "${tree}_$t.jov"; then
      echo "tree.sh: the archive of $tree with JOV_THREADS=$t differs from the one with JOV_THREADS=1" >&2
      exit 1
    fi
  done

  commands=()
  for t in "${threads[@]}"; do
    commands+=(-n "jov_$t" "$(setting_of "$t") $jov a out.jov $tree 2>/dev/null")
  done
  hyperfine_run "tree_$tree.json" "$runs" \
    --prepare "rm -f out.jov" \
    "${commands[@]}" \
    -n zstd3 "tar c $tree | zstd -q -3 -T1 | base64 > out.b64" \
    -n gzip6 "tar c $tree | gzip -6 | base64 > out.b64"

  # Reading it back: t (decoding and checking) and x (into an empty
  # directory) on each thread count, against base64 -d | zstd -d | tar x.
  # Every thread count must report the same.
  tar c "$tree" | zstd -q -3 -T1 | base64 > "${tree}.b64"
  for t in "${threads[@]}"; do
    env $(setting_of "$t") "$jov" t "${tree}_1.jov" > /dev/null 2> "test_${tree}_$t"
    if ! cmp -s "test_${tree}_1" "test_${tree}_$t"; then
      echo "tree.sh: t on $tree with JOV_THREADS=$t says other than with JOV_THREADS=1" >&2
      exit 1
    fi
    rm -rf out && mkdir out
    (cd out && peak_kb env $(setting_of "$t") "$jov" x "../${tree}_1.jov") > "xpeak_${tree}_$t"
  done
  commands=()
  for t in "${threads[@]}"; do
    commands+=(-n "t_$t" "$(setting_of "$t") $jov t ${tree}_1.jov 2>/dev/null")
    commands+=(-n "x_$t" "cd out && $(setting_of "$t") $jov x ../${tree}_1.jov 2>/dev/null")
  done
  hyperfine_run "read_$tree.json" "$runs" \
    --prepare "rm -rf out && mkdir out" \
    "${commands[@]}" \
    -n unzstd "cd out && base64 -d < ../${tree}.b64 | zstd -q -d | tar x"
done

bench_python - "${threads[*]}" "${trees[@]}" <<'EOF'
import os, statistics, sys
from stats import times, ratio

threads = sys.argv[1].split()
print("ratio = peer time / jov time, speed-up = time with JOV_THREADS=1 / time"
      " (medians; range from the quartiles)")
for tree in sys.argv[2:]:
    names = os.listdir(tree)
    mb = sum(os.path.getsize(os.path.join(tree, n)) for n in names) / 1e6
    runs = times(f"tree_{tree}.json")
    print(f"{tree}: {len(names)} files, {mb:.1f} MB")
    print(f"  {'JOV_THREADS':11} {'a MB/s':>7} {'vs tar|zstd-3|b64':>17} {'vs tar|gzip-6|b64':>17}"
          f" {'speed-up':>17} {'peak KB':>8}")
    for t in threads:
        mine = runs[f"jov_{t}"]
        peak = open(f"peak_{tree}_{t}").read().strip()
        print(f"  {t:11} {mb / statistics.median(mine):7.1f} {ratio(runs['zstd3'], mine):>17}"
              f" {ratio(runs['gzip6'], mine):>17} {ratio(runs['jov_1'], mine):>17} {peak:>8}")
    reads = times(f"read_{tree}.json")
    print(f"  {'JOV_THREADS':11} {'t MB/s':>7} {'t speed-up':>17} {'x MB/s':>7} {'vs b64|unzstd|tar x':>19}"
          f" {'x speed-up':>17} {'x peak KB':>9}")
    for t in threads:
        test, extract = reads[f"t_{t}"], reads[f"x_{t}"]
        peak = open(f"xpeak_{tree}_{t}").read().strip()
        print(f"  {t:11} {mb / statistics.median(test):7.1f} {ratio(reads['t_1'], test):>17}"
              f" {mb / statistics.median(extract):7.1f} {ratio(reads['unzstd'], extract):>19}"
              f" {ratio(reads['x_1'], extract):>17} {peak:>9}")
EOF
