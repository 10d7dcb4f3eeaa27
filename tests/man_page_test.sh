#!/usr/bin/env bash
# The man page against the program's messages:
# - mandoc's lint at the style level says nothing;
# - every message of man_page_messages.txt appears whole, in quotes, in
#   the rendered DIAGNOSTICS section (a word that mdoc takes for a macro
#   would vanish from it), and the section has no entry that the list
#   lacks;
# - every message in the source of lib/ and cli/ is documented: the text
#   of each string literal that reads as words, cut at its printf
#   conversions and line ends, appears in the rendered section, and one
#   that begins a message (a capital letter) begins an entry of the list.
#   man_page_messages.txt names the literals that are not messages.
#   man_page_test.sh SOURCE_DIR
set -euo pipefail
source="$1"
page="$source/doc/jov.1"
list="$source/tests/man_page_messages.txt"
status=0
fail() {
  echo "man page: $*" >&2
  status=1
}
squeeze() { tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//'; }

lint="$(bash "$source/doc/lint_man_page.sh" "$page")"
[ -z "$lint" ] || fail "mandoc -T lint -W style: $lint"

entries=()
ignored=()
while IFS= read -r line; do
  case "$line" in
    '' | '#'*) ;;
    'not a message: '*) ignored+=("$(printf '%s' "${line#not a message: }" | squeeze)") ;;
    *) entries+=("$(printf '%s' "$line" | squeeze)") ;;
  esac
done < "$list"

# The rendered section, one line with single blanks; "Reports" and the
# other subsection heads are indented, the next section's head is not.
section="$(mandoc -T ascii "$page" | col -b |
  awk '/^DIAGNOSTICS$/ { on = 1; next } on && /^[A-Z][A-Z ]*$/ { exit } on' | squeeze)"
[ -n "$section" ] || fail "no DIAGNOSTICS section"
for entry in "${entries[@]}"; do
  [[ "$section" == *"\"$entry\""* ]] || fail "DIAGNOSTICS does not show \"$entry\" whole"
done
page_entries="$(awk '/^\.Sh / { on = ($2 == "DIAGNOSTICS") } on && /^\.It Dq / { n++ } END { print n + 0 }' "$page")"
[ "$page_entries" -eq "${#entries[@]}" ] ||
  fail "DIAGNOSTICS has $page_entries entries, man_page_messages.txt ${#entries[@]}"

# String literals of the source, one a line, without comments, #include
# lines, static_assert's reasons (the compiler's, never printed) and the
# usage text (which --help prints and SYNOPSIS describes).
literals="$(find "$source/lib" "$source/cli" -name '*.cpp' -o -name '*.h' | sort | while read -r file; do
  awk '/USAGE_TEXT =/ { usage = 1 } usage { if (/;[ \t]*$/) usage = 0; next } /^[ \t]*#[ \t]*include/ || /static_assert\(/ { next } { print }' "$file" |
    sed 's@//.*$@@' | grep -o '"\([^"\\]\|\\.\)*"' || true
done | sed 's/^"//; s/"$//' | sort -u)"
[ -n "$literals" ] || fail "no string literals found under $source/lib and $source/cli"

while IFS= read -r literal; do
  # Only text that reads as words: two of them in a row.
  [[ "$literal" =~ [A-Za-z\']+\ [A-Za-z\'\(]+ ]] || continue
  skip=false
  plain="$(printf '%s' "$literal" | sed 's/\\n/ /g' | squeeze)"
  for other in "${ignored[@]}"; do
    [ "$plain" = "$other" ] && skip=true
  done
  $skip && continue
  # The fixed pieces between conversions and line ends.
  pieces="$(printf '%s' "$literal" | sed 's/%%/%/g; s/%[-+ #0-9.]*[a-zA-Z]/\n/g; s/\\n/\n/g; s/\\"/"/g')"
  first=true
  while IFS= read -r piece; do
    piece="$(printf '%s' "$piece" | squeeze)"
    [[ "$piece" =~ [A-Za-z] ]] || { first=false; continue; }
    [[ "$section" == *"$piece"* ]] || fail "message text \"$piece\" (of \"$literal\") is not in DIAGNOSTICS"
    if $first && [[ "$piece" =~ ^[A-Z] ]]; then
      begins=false
      for entry in "${entries[@]}"; do
        [[ "$entry" == "$piece"* ]] && begins=true
      done
      $begins || fail "no entry of man_page_messages.txt begins with \"$piece\" (of \"$literal\")"
    fi
    first=false
  done <<< "$pieces"
done <<< "$literals"

[ "$status" -eq 0 ] && echo "man page: lint clean, ${#entries[@]} messages documented whole"
exit "$status"
