#!/usr/bin/env bash
# Builds jov and runs the main job in a scratch directory: an archive is
# made from a few files, listed, and extracted elsewhere, and the extracted
# files are compared with the originals.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake --preset release >/dev/null
cmake --build --preset release --target jov
jov="$root/build/release/jov"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/out"
cp "$root/README.md" "$work/in/README.md"
cp "$root/cli/commands.cpp" "$work/in/commands.cpp"
head -c 20000 /dev/urandom > "$work/in/random.bin"

cd "$work/in"
"$jov" a "$work/demo.txt" README.md commands.cpp random.bin
"$jov" l "$work/demo.txt"
cd "$work/out"
"$jov" x "$work/demo.txt"
for f in README.md commands.cpp random.bin; do
  cmp "$work/in/$f" "$work/out/$f"
done
echo "demo: all files extracted byte for byte"
