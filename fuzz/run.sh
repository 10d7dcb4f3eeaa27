#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan and runs each for
# a bounded time (seconds, default 60) from its seed corpus. Any crash,
# leak, hang or sanitizer report fails the run.
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for target in read_archive decode_packed round_trip update_archive parallel_pack; do
  work="$(mktemp -d)"
  cp -r "fuzz/corpus/$target/." "$work/" 2>/dev/null || true
  echo "fuzzing $target for ${seconds}s"
  set +e
  "build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/" "$work" >"$work.log" 2>&1
  status=$?
  set -e
  tail -n 25 "$work.log"
  if [ "$status" -ne 0 ]; then
    mkdir -p build/fuzz-artifacts
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* build/fuzz-artifacts/ 2>/dev/null || true
  fi
  rm -f "$work.log"
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $target failed" >&2
    exit 1
  fi
done
