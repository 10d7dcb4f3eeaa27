#!/usr/bin/env bash
# jov against the pipelines one would use instead, on sample files made from
# the repository and the system (no downloads): adding against
# gzip -6|base64 and gzip -9|base64, extracting and printing against
# base64 -d|gzip -d, and a stored member against plain base64. One hyperfine
# run per file and direction, with warm-up, pinned to two cores; prints each
# ratio (peer time / jov time, above 1 means jov is faster) as the ratio of
# the medians with the range from the quartiles, then peak resident sizes.
# Installs hyperfine and GNU time when missing, and what the build needs,
# through scripts/setup.sh.
# Usage: bench/versus.sh [runs] (default 15); JOV=path/to/jov skips the
# build; CORES=2,3 chooses the cores.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-15}"
cores="${CORES:-2,3}"

. "$root/bench/common.sh"
want hyperfine hyperfine
want /usr/bin/time time
want gzip gzip
want python3 python3
prepare_jov
enter_scratch
pin=(taskset -c "$cores")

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
    --prepare "rm -f out.jov" \
    -n jov "$jov a out.jov $f 2>/dev/null" \
    -n gzip6 "gzip -6 < $f | base64 > out.b64" \
    -n gzip9 "gzip -9 < $f | base64 > out.b64" \
    -n base64 "base64 < $f > out.b64"
  hyperfine_run "extract_$f.json" "$n" \
    --prepare "rm -f x_$f/$f" \
    -n jov_x "cd x_$f && $jov x ../$f.jov 2>/dev/null" \
    -n jov_p "$jov p $f.jov 2>/dev/null > out.plain" \
    -n gunzip "base64 -d < $f.b64 | gzip -d > out.plain"
done

bench_python - "${files[@]}" <<'EOF'
import statistics, sys, os
from stats import times, ratio

print("ratio = peer time / jov time (medians; range from the quartiles)")
print(f"{'file':8} {'MB':>5} {'a MB/s':>7} {'a vs gzip-6|b64':>17} {'a vs gzip-9|b64':>17}"
      f" {'a vs base64':>17} {'x MB/s':>7} {'x vs b64-d|gunzip':>17} {'p vs b64-d|gunzip':>17}")
for f in sys.argv[1:]:
    mb = os.path.getsize(f) / 1e6
    a = times(f"add_{f}.json")
    x = times(f"extract_{f}.json")
    print(f"{f:8} {mb:5.1f} {mb / statistics.median(a['jov']):7.1f} {ratio(a['gzip6'], a['jov']):>17}"
          f" {ratio(a['gzip9'], a['jov']):>17} {ratio(a['base64'], a['jov']):>17}"
          f" {mb / statistics.median(x['jov_x']):7.1f} {ratio(x['gunzip'], x['jov_x']):>17}"
          f" {ratio(x['gunzip'], x['jov_p']):>17}")
EOF

echo "peak resident size (KB):"
for f in "${files[@]}"; do
  rm -f out.jov
  kb_a="$(peak_kb "$jov" a out.jov "$f")"
  kb_p="$(peak_kb "$jov" p "$f.jov")"
  printf '  %-8s a %6s   p %6s\n' "$f" "$kb_a" "$kb_p"
done
