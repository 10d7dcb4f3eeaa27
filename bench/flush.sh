#!/usr/bin/env bash
# What the flushes of an update cost: jov a of one small file and of a
# directory of 10,000 small files (10 to 400 bytes each), with the flushes
# (the default: the new archive before the rename, its directory after it)
# and with JOV_NO_SYNC=1, in a scratch directory on each file system named.
# Each hyperfine run updates the archive its warm-up made (every member is
# replaced), on every core (not pinned). Prints, for each file system and
# case, the mean and standard deviation, the median with its quartiles and
# the range, and the cost of the flushes as the difference and the ratio of
# the medians (with the range from the quartiles, as versus.sh gives it).
# Installs hyperfine when missing, and what the build needs, through
# scripts/setup.sh.
# Usage: bench/flush.sh [runs] [dir ...] (default 20 runs, in the system's
# temporary directory and in /dev/shm, a tmpfs); JOV=path/to/jov skips the
# build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-20}"
shift || true
places=("$@")
[ ${#places[@]} -gt 0 ] || places=("${TMPDIR:-/tmp}" /dev/shm)
unset JOV_THREADS JOV_NO_SYNC

. "$root/bench/common.sh"
want hyperfine hyperfine
want python3 python3
prepare_jov
enter_scratch

for place in "${places[@]}"; do
  here="$(mktemp -d "$place/jov-flush.XXXXXX")"
  # enter_scratch's trap removes the scratch directory; this one goes too.
  trap 'rm -rf "$work" "$here"' EXIT
  head -c 200 "$root/tests/data/interop/plain/long.txt" > "$here/one.txt"
  mkdir "$here/many"
  for i in $(seq 0 9999); do
    head -c $((10 + i * 7919 % 391)) "$root/tests/data/interop/plain/long.txt" > "$here/many/f$i"
  done
  echo "== $(df -T "$here" | awk 'NR == 2 { print $2 " (" $1 ") at " $7 }'), $place"
  for case in one many; do
    what=one.txt
    [ "$case" = one ] || what=many
    (cd "$here" && hyperfine_run "$work/$case.json" "$runs" -N \
      --command-name "flushed" "env $jov a $case.arc $what" \
      --command-name "JOV_NO_SYNC=1" "env JOV_NO_SYNC=1 $jov a $case.arc $what")
    echo "-- jov a of $([ "$case" = one ] && echo "one file of 200 bytes" || echo "10,000 small files")"
    bench_python - "$work/$case.json" <<'PY'
import statistics, sys
import stats
t = stats.times(sys.argv[1])
for name in ("flushed", "JOV_NO_SYNC=1"):
    s = [x * 1000 for x in t[name]]
    q1, q2, q3 = stats.quartiles(s)
    print(f"  {name:14} mean {statistics.mean(s):8.2f} ms ± {statistics.stdev(s):6.2f}"
          f"  median {q2:8.2f} ({q1:.2f}-{q3:.2f})  range {s[0]:.2f}-{s[-1]:.2f}")
d = statistics.median(t["flushed"]) - statistics.median(t["JOV_NO_SYNC=1"])
print(f"  flushes cost   {d * 1000:8.2f} ms a run; flushed / unflushed {stats.ratio(t['flushed'], t['JOV_NO_SYNC=1'])}")
PY
  done
  rm -rf "$here"
done
