#!/usr/bin/env bash
# The installed library as another project sees it: installs the
# development component of the build tree under a scratch prefix, builds the
# example against it with find_package(jov), and runs the example on an
# archive that the jov binary wrote.
#   package_config_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" --component development >/dev/null
test -f "$work/prefix/include/jov/jov.h"
test ! -e "$work/prefix/include/jov/lz.h"  # only the public header is installed
cmake -S "$source/examples" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/example" >/dev/null

cd "$work"
printf 'hello, world\n' > hello.txt
"$build/jov" a notes.jov hello.txt 2>/dev/null
listing="$("$work/example/check_archive" notes.jov)"
crc="$("$build/jov" l notes.jov 2>&1 | awk '$1 == "hello.txt" { print $3 }')"
expected="$(printf 'archive notes.jov\n%-30s %10u %s -lh0- ok' hello.txt 13 "$crc")"
if [ "$listing" != "$expected" ]; then
  printf 'listing:\n%s\nexpected:\n%s\n' "$listing" "$expected" >&2
  exit 1
fi
test "$("$work/example/check_archive" -x notes.jov | tail -n 1)" = "hello, world"
echo "find_package(jov) and the example work"
