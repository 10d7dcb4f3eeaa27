#!/usr/bin/env bash
# Source coverage of what a corpus reaches: builds the fuzz targets with
# clang's coverage instrumentation (preset fuzz-coverage), runs every input
# of the corpus directories once through the target, and prints llvm-cov's
# line, region and branch coverage of each function of the source files
# named (relative to the tree, default lib/parallel/member_reader.cpp) and the
# execution count of each of their lines in build/fuzz-coverage/TARGET.txt.
#
#   bash fuzz/coverage.sh TARGET [CORPUS_DIR ...] [-- FILE ...]
#
# With no directory the target's seed corpus is read. To see what fuzzing
# reaches, fuzz with the ordinary build into a directory first, e.g.
#   build/fuzz/fuzz/read_archive_fuzz -max_total_time=300 -close_fd_mask=2 "$PWD/out"
# (absolute paths: the targets work in a scratch directory of their own).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: coverage.sh TARGET [CORPUS_DIR ...] [-- FILE ...]}"
shift
dirs=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  dirs+=("$(cd "$1" && pwd)")
  shift
done
[ $# -gt 0 ] && shift
files=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=("$root/fuzz/corpus/$target")
[ ${#files[@]} -gt 0 ] || files=(lib/parallel/member_reader.cpp)
command -v llvm-profdata >/dev/null && command -v llvm-cov >/dev/null || bash "$root/scripts/setup.sh" coverage

cd "$root"
cmake --preset fuzz-coverage >/dev/null
cmake --build --preset fuzz-coverage --target "${target}_fuzz"
build="$root/build/fuzz-coverage"
binary="$build/fuzz/${target}_fuzz"
profiles="$(mktemp -d)"
trap 'rm -rf "$profiles"' EXIT
# -runs=0 runs each input once and stops; %p keeps the profiles of the
# processes apart.
LLVM_PROFILE_FILE="$profiles/%p.profraw" "$binary" -runs=0 -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
  "${dirs[@]}" >"$profiles/log" 2>&1 || { tail -n 20 "$profiles/log"; exit 1; }
grep -E '^#[0-9]+[[:space:]]+DONE' "$profiles/log" || true
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
paths=()
for file in "${files[@]}"; do paths+=("$root/$file"); done
llvm-cov report "$binary" -instr-profile="$profiles/merged.profdata" -show-functions "${paths[@]}" | c++filt
llvm-cov show "$binary" -instr-profile="$profiles/merged.profdata" -show-line-counts "${paths[@]}" \
  >"$build/$target.txt"
echo "line counts: $build/$target.txt"
