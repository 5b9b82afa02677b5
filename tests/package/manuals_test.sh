#!/usr/bin/env bash
# The manual pages the build wrote: one for the command and one for each subcommand its help
# lists, each read by groff without a warning and shown by man -l; and the option tables of
# docs/cli.md as the command's definitions make them.
#   manuals_test.sh ORBISTO GENERATED_DIR SOURCE_DIR
set -euo pipefail
orbisto="$1"
pages="$2/man1"
source="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

expected=(orbisto)
while read -r name _; do
  expected+=("orbisto-$name")
done < <("$orbisto" --help | sed -n '/^Subcommands:/,/^$/p' | sed '1d' | grep '^  [a-z]')
[ "${#expected[@]}" -gt 5 ] || { echo "no subcommands read from orbisto --help" >&2; exit 1; }

for page in "${expected[@]}"; do
  file="$pages/$page.1"
  if [ ! -f "$file" ] || [ ! -f "$file.gz" ]; then
    echo "$page: no page (or no compressed page) in $pages" >&2
    failed=1
    continue
  fi
  warnings="$(groff -man -Tutf8 -ww -z "$file" 2>&1)"
  if [ -n "$warnings" ]; then
    echo "$page: groff warns: $warnings" >&2
    failed=1
  fi
  shown="$(MANWIDTH=80 MANPAGER=cat man -l "$file.gz" 2>&1)" || { echo "$page: man -l failed: $shown" >&2; failed=1; }
  for section in NAME SYNOPSIS DESCRIPTION; do
    grep -q "^$section" <<<"$shown" || { echo "$page: no $section section" >&2; failed=1; }
  done
done

# Every option the command takes is in its page.
lookup="$(MANPAGER=cat man -l "$pages/orbisto-lookup.1" 2>/dev/null)"
for option in $("$orbisto" lookup --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -q -- "$option" <<<"$lookup" || { echo "orbisto-lookup: $option missing" >&2; failed=1; }
done

cp "$source/docs/cli.md" "$work/cli.md"
"$orbisto" completion --refresh-options "$work/cli.md"
if ! diff -u "$source/docs/cli.md" "$work/cli.md" >&2; then
  echo "docs/cli.md's option tables are not the command's: run scripts/update-docs" >&2
  failed=1
fi
exit "$failed"
