#!/usr/bin/env bash
# The installed library through pkg-config, as a Makefile or a shell
# sees it: installs the development component of the build tree under a
# scratch prefix, moves the prefix elsewhere (the .pc file's paths lead
# from its own place), compiles the example with
# `pkg-config --cflags --libs jov` alone, and runs it on an archive that
# the jov binary wrote.
#   pkg_config_test.sh BUILD_DIR SOURCE_DIR CXX
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$2"
cxx="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/installed" --component development >/dev/null
pc="$(find "$work/installed" -name jov.pc)"
[ -n "$pc" ] || { echo "no jov.pc installed" >&2; exit 1; }
mv "$work/installed" "$work/moved"
pc="$work/moved/${pc#"$work/installed/"}"

# Only the scratch prefix is searched, never the system's .pc files.
export PKG_CONFIG_LIBDIR="$(dirname "$pc")"
[ "$(pkg-config --modversion jov)" = "$("$build/jov" --version | cut -d' ' -f2)" ]
[ "$(realpath "$(pkg-config --variable=includedir jov)")" = "$work/moved/include" ]
flags="$(pkg-config --cflags --libs jov)"
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++20 -o "$work/check_archive" "$source/examples/check_archive.cpp" $flags

cd "$work"
printf 'hello, world\n' > hello.txt
"$build/jov" a notes.jov hello.txt 2>/dev/null
crc="$("$build/jov" l notes.jov 2>&1 | awk '$1 == "hello.txt" { print $3 }')"
expected="$(printf 'archive notes.jov\n%-30s %10u %s -lh0- ok' hello.txt 13 "$crc")"
listing="$("$work/check_archive" notes.jov)"
if [ "$listing" != "$expected" ]; then
  printf 'listing:\n%s\nexpected:\n%s\n' "$listing" "$expected" >&2
  exit 1
fi
test "$("$work/check_archive" -x notes.jov | tail -n 1)" = "hello, world"
echo "pkg-config --cflags --libs jov builds the example, and it works"
