#!/usr/bin/env bash
# jov against the pipelines one would use instead, on sample files made from
# the repository and the system (no downloads): adding against
# gzip -6|base64 and gzip -9|base64 (and pigz -6 -p N|base64 on N threads),
# extracting and printing against base64 -d|gzip -d, and a stored member
# against plain base64. One hyperfine run per file and direction, with
# warm-up; the peers and the extraction pinned to two cores, jov's adding
# once for each thread count (JOV_THREADS) pinned to as many cores (at
# least two); prints each ratio (peer time / jov time, above 1 means jov
# is faster) as the ratio of the medians with the range from the quartiles,
# each thread count's speed-up over the first, then peak resident sizes.
# Installs hyperfine, GNU time and pigz when missing, and what the build
# needs, through scripts/setup.sh.
# Usage: bench/versus.sh [runs] (default 15); JOV=path/to/jov skips the
# build; CORES=2,3 chooses the two cores; THREADS="1 8" the thread counts
# (the first is the base of the speed-ups), pinned to cores 0..N-1 (or to
# CORES for two or fewer).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-15}"
cores="${CORES:-2,3}"
read -r -a thread_counts <<< "${THREADS:-1 8}"

. "$root/bench/common.sh"
want hyperfine hyperfine
want /usr/bin/time time
want gzip gzip
want python3 python3
want pigz pigz
prepare_jov
enter_scratch
pin=(taskset -c "$cores")
# The cores for a run on n threads.
cores_for() { if [ "$1" -le 2 ]; then echo "$cores"; else echo "0-$(( $1 - 1 ))"; fi; }

# Sample files. The prose repeats the repository's long text; its repeats lie
# far beyond the 8192-byte window, so they do not make it easier to pack.
fill 3600000 prose "$root/tests/data/interop/plain/long.txt"
fill 3600000 csource /usr/include/*.h
fill 5000000 binary "$(command -v cmake)"
head -c 1000000 /dev/urandom > random
fill 67108864 mixed prose csource binary random
files=(prose csource binary random mixed)

for f in "${files[@]}"; do
  gzip -6 < "$f" | base64 > "$f.b64"
  mkdir -p "x_$f"
  (cd "x_$f" && cp "../$f" . && "$jov" a "../$f.jov" "$f" 2>/dev/null && rm "$f")
done

for f in "${files[@]}"; do
  n="$runs"
  [ "$f" = mixed ] && n=$(( runs > 6 ? (runs + 2) / 3 : 2 ))  # the quartiles need two
  hyperfine_run "add_$f.json" "$n" \
    -n gzip6 "gzip -6 < $f | base64 > out.b64" \
    -n gzip9 "gzip -9 < $f | base64 > out.b64" \
    -n base64 "base64 < $f > out.b64"
  for t in "${thread_counts[@]}"; do
    pin=(taskset -c "$(cores_for "$t")")
    hyperfine_run "add_${f}_t$t.json" "$n" \
      --prepare "rm -f out.jov" \
      -n jov "JOV_THREADS=$t $jov a out.jov $f 2>/dev/null" \
      -n pigz "pigz -6 -p $t < $f | base64 > out.b64"
    pin=(taskset -c "$cores")
  done
  hyperfine_run "extract_$f.json" "$n" \
    --prepare "rm -f x_$f/$f" \
    -n jov_x "cd x_$f && $jov x ../$f.jov 2>/dev/null" \
    -n jov_p "$jov p $f.jov 2>/dev/null > out.plain" \
    -n gunzip "base64 -d < $f.b64 | gzip -d > out.plain"
done

bench_python - "${thread_counts[*]}" "${files[@]}" <<'EOF'
import statistics, sys, os
from stats import times, ratio

counts = sys.argv[1].split()
print("ratio = peer time / jov time (medians; range from the quartiles)")
print(f"{'file':8} {'MB':>5} {'threads':>7} {'a MB/s':>7} {'a vs gzip-6|b64':>17} {'a vs gzip-9|b64':>17}"
      f" {'a vs base64':>17} {'a vs pigz-6|b64':>17} {'speed-up':>17}")
for f in sys.argv[2:]:
    mb = os.path.getsize(f) / 1e6
    peers = times(f"add_{f}.json")
    base = times(f"add_{f}_t{counts[0]}.json")["jov"]
    for t in counts:
        a = times(f"add_{f}_t{t}.json")
        print(f"{f:8} {mb:5.1f} {t:>7} {mb / statistics.median(a['jov']):7.1f} {ratio(peers['gzip6'], a['jov']):>17}"
              f" {ratio(peers['gzip9'], a['jov']):>17} {ratio(peers['base64'], a['jov']):>17}"
              f" {ratio(a['pigz'], a['jov']):>17} {ratio(base, a['jov']):>17}")
print(f"{'file':8} {'MB':>5} {'x MB/s':>7} {'x vs b64-d|gunzip':>17} {'p vs b64-d|gunzip':>17}")
for f in sys.argv[2:]:
    mb = os.path.getsize(f) / 1e6
    x = times(f"extract_{f}.json")
    print(f"{f:8} {mb:5.1f} {mb / statistics.median(x['jov_x']):7.1f} {ratio(x['gunzip'], x['jov_x']):>17}"
          f" {ratio(x['gunzip'], x['jov_p']):>17}")
EOF

echo "peak resident size (KB):"
for f in "${files[@]}"; do
  rm -f out.jov
  line="$(printf '  %-8s' "$f")"
  for t in "${thread_counts[@]}"; do
    rm -f out.jov
    line+="$(printf '   a on %s threads %6s' "$t" "$(JOV_THREADS=$t peak_kb "$jov" a out.jov "$f")")"
  done
  kb_p="$(peak_kb "$jov" p "$f.jov")"
  printf '%s   p %6s\n' "$line" "$kb_p"
done
