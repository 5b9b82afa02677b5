#!/usr/bin/env bash
# Fails when a build of the library defines a global symbol outside the project's names, so
# that a program linking it next to libraries of its own (a static libcurl, another SQLite,
# a function called OnSocket) gets no clash and no call taken over: C++ entities of namespace
# orbisto and C names starting "Orbisto" or "ORBISTO_". Weak definitions of the standard
# library's and nlohmann's templates (each the same in every program that makes them) are
# left alone. The lazily opened libcurl and SQLite must not be named as undefined either, or
# a host's own would answer for them.
#   symbols_test.sh LIBRARY...   (liborbisto.a, liborbisto.so.*)
set -euo pipefail
[ "$#" -gt 0 ] || { echo "symbols: no library named" >&2; exit 2; }

entity="$(cat "$(dirname "${BASH_SOURCE[0]}")/symbol_entity.awk")"
bad=0
for library in "$@"; do
  if [ ! -f "$library" ]; then
    echo "symbols: $library is missing" >&2
    exit 1
  fi
  # "TYPE NAME" of every defined global, NAME demangled.
  defined="$(nm -g --defined-only "$library" 2>/dev/null | awk 'NF == 3 { print $2, $3 }' |
    c++filt)"
  foreign="$(printf '%s\n' "$defined" | awk "$entity"'
    NF == 0 { next }
    {
      type = $1
      head = SymbolEntity(substr($0, length(type) + 2))
      if (head ~ /^orbisto::/ || head ~ /^(Orbisto|ORBISTO_)/) next
      # GCC'"'"'s hidden references to the personality routine and to typeinfo objects.
      if (head ~ /^DW\.ref\./) next
      if (type ~ /^[WVu]$/ && head ~ /^(std|__gnu_cxx|nlohmann)::/) next
      print $0
    }' | sort -u)"
  undefined="$(nm -u "$library" 2>/dev/null | awk '$1 == "U" { print $2 }' |
    grep -E '^(curl_|sqlite3_)' | sort -u || true)"
  name="$(basename "$library")"
  if [ -n "$foreign" ]; then
    printf 'symbols: %s defines names that are not the project'"'"'s:\n%s\n' "$name" "$foreign" >&2
    bad=1
  fi
  if [ -n "$undefined" ]; then
    printf 'symbols: %s calls libcurl or SQLite by their own names:\n%s\n' "$name" "$undefined" >&2
    bad=1
  fi
  [ "$bad" -ne 0 ] || echo "symbols: $name: $(printf '%s\n' "$defined" | grep -c .) defined globals, all the project's"
done
exit "$bad"
