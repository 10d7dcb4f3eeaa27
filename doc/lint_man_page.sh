#!/usr/bin/env bash
# Lints a man page (plain or gzipped) with mandoc at the style level and
# prints what mandoc says; the page is clean when nothing is printed.
#   lint_man_page.sh PAGE
# mandoc checks that each page named by .Xr is installed. Without an
# up-to-date mandoc.db it finds the page on disk but says so with a note
# of its own, so the pages named are copied from /usr/share/man into a
# scratch tree whose database is built here: a page that is not installed
# is not copied, and mandoc reports it as not found.
set -euo pipefail
page="${1:?usage: lint_man_page.sh PAGE}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Under its own name, less .gz: mandoc checks the name's section.
copy="$scratch/$(basename -- "${page%.gz}")"
case "$page" in
  *.gz) zcat -- "$page" > "$copy" ;;
  *) cat -- "$page" > "$copy" ;;
esac
while read -r name section; do
  for installed in /usr/share/man/man"$section"/"$name"."$section" /usr/share/man/man"$section"/"$name"."$section".gz; do
    if [ -f "$installed" ]; then
      mkdir -p "$scratch/man/man$section"
      cp -- "$installed" "$scratch/man/man$section/"
    fi
  done
done < <(awk '$1 == ".Xr" { print $2, $3 }' "$copy")
mkdir -p "$scratch/man"
makewhatis "$scratch/man"
MANPATH="$scratch/man" mandoc -T lint -W style "$copy" 2>&1 | sed "s|$copy|$page|" || true
