#!/usr/bin/env bash
# Checks a built Debian package: what it holds, its control fields, lintian,
# the man page as shipped, and the program unpacked from it, which must
# print the package's version and carry files through an a/x round trip.
set -euo pipefail
deb="${1:?usage: check_package.sh jov_VERSION_ARCH.deb}"
fail() {
  echo "package check: $*" >&2
  exit 1
}

version="$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg --print-architecture)"
[ "$(basename "$deb")" = "jov_${version}_${arch}.deb" ] || fail "file name $(basename "$deb") is not jov_${version}_${arch}.deb"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "section is not utils"
dpkg-deb -f "$deb" Depends | grep -q 'libstdc++6' || fail "no dependency on the C++ runtime"

# Exactly these files: no tests, benchmarks, fuzz targets or libraries.
expected="./usr/bin/jov
./usr/share/bash-completion/completions/jov
./usr/share/doc/jov/README.md
./usr/share/doc/jov/changelog.gz
./usr/share/doc/jov/copyright
./usr/share/jov/web/index.html
./usr/share/man/man1/jov.1.gz"
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)"
[ "$files" = "$expected" ] || fail "files differ from the expected ones:
$(diff <(echo "$expected") <(echo "$files") || true)"

lintian --fail-on error,warning "$deb"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
jov="$work/root/usr/bin/jov"

lint="$(bash "$(dirname "$0")/../doc/lint_man_page.sh" "$work/root/usr/share/man/man1/jov.1.gz")" || fail "mandoc: $lint"
[ -z "$lint" ] || fail "mandoc: $lint"

[ "$("$jov" --version)" = "jov $version" ] || fail "--version does not print \"jov $version\""

# The web page the man page promises: one file that loads nothing else
# (no src or href to another file), with the archive code inside it.
web="$work/root/usr/share/jov/web/index.html"
grep -q '<title>' "$web" || fail "the web page has no title"
! grep -Eq '(src|href)="[^"#]' "$web" || fail "the web page refers to other files: $(grep -Eo '(src|href)="[^"#][^"]*"' "$web" | head -3)"
grep -q 'createJovModule' "$web" || fail "the web page holds no archive code"

mkdir "$work/in" "$work/out"
head -c 30000 /dev/urandom > "$work/in/random.bin"
seq 1 5000 > "$work/in/numbers.txt"
: > "$work/in/empty"
printf 'a name with blanks\n' > "$work/in/a name with blanks.txt"
names=(random.bin numbers.txt empty "a name with blanks.txt")
(cd "$work/in" && "$jov" a "$work/round.jov" "${names[@]}") 2>"$work/a.log" || fail "a failed: $(cat "$work/a.log")"
(cd "$work/out" && "$jov" x "$work/round.jov" </dev/null) 2>"$work/x.log" || fail "x failed: $(cat "$work/x.log")"
for name in "${names[@]}"; do
  cmp "$work/in/$name" "$work/out/$name" || fail "$name did not come back byte for byte"
done

# The completion offers the archive's member names after the archive.
completed="$(bash -c 'source "$1"; COMP_WORDS=(jov x "$3" ""); COMP_CWORD=3; _jov "$2"; printf "%s\n" "${COMPREPLY[@]}"' \
  _ "$work/root/usr/share/bash-completion/completions/jov" "$jov" "$work/round.jov" | sort)"
[ "$completed" = "$(printf '%s\n' "${names[@]}" | sort)" ] || fail "completion of member names gave: $completed"

echo "package check: $(basename "$deb") holds what it should and its jov round-trips"
