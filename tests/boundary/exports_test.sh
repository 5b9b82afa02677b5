#!/usr/bin/env bash
# Builds the library shared, with the command (and the window when asked) linked against it,
# then fails when liborbisto defines a global name outside the project's (symbols_test.sh) or
# exports a symbol outside the public API: anything of namespace
# orbisto that is not a class or function the public headers mark ORBISTO_API (a pimpl
# included), and anything of no namespace or another one but the standard library's, whose
# template instantiations over public types must be there. A front end that needs a hidden
# symbol fails at its link step.
#   exports_test.sh SOURCE_DIR WORK_DIR [cmake arguments...]
set -euo pipefail
source="$1"
work="$2"
shift 2

# A function the public headers declare without ORBISTO_API would be hidden: name it before
# the link step fails on it.
unmarked="$(grep -nE '^[A-Za-z_][^;{}/#]*[A-Za-z0-9_]\(' "$source"/include/orbisto/*.h |
  grep -vE ':[0-9]+:(ORBISTO_API|inline|constexpr|static_assert|template|using|namespace)[ (<]' || true)"
if [ -n "$unmarked" ]; then
  printf 'exports: declared without ORBISTO_API:\n%s\n' "$unmarked" >&2
  exit 1
fi

cmake -S "$source" -B "$work" -G Ninja -DBUILD_SHARED_LIBS=ON -DORBISTO_BUILD_TESTS=OFF \
  -DORBISTO_BUILD_BENCH=OFF -DORBISTO_BUILD_FUZZ=OFF -DORBISTO_BUILD_CLI=ON "$@" >/dev/null
cmake --build "$work"

library="$(find "$work/lookup" -maxdepth 1 -name 'liborbisto.so.*.*' | head -n1)"
if [ -z "$library" ]; then
  echo "exports: no shared liborbisto in $work/lookup" >&2
  exit 1
fi

bash "$source/tests/boundary/symbols_test.sh" "$library"

# The names the public headers export: classes and structs marked ORBISTO_API, and the
# functions declared with it.
public="$(cat "$source"/include/orbisto/*.h | tr '\n' ' ' |
  grep -oE '(class|struct) ORBISTO_API [A-Za-z_][A-Za-z0-9_]*|ORBISTO_API [^;{}()]*[A-Za-z_][A-Za-z0-9_]*\(' |
  sed -E 's/^(class|struct) ORBISTO_API //; s/\($//; s/.*[^A-Za-z0-9_]//' | sort -u)"
if [ -z "$public" ]; then
  echo "exports: no ORBISTO_API names found in $source/include/orbisto" >&2
  exit 1
fi

# Each symbol's entity (tests/boundary/symbol_entity.awk) must be a public name.
nm -D --defined-only -C "$library" | cut -d' ' -f3- |
  awk -v public="$public" "$(cat "$source/tests/boundary/symbol_entity.awk")"'
  BEGIN {
    n = split(public, names, "\n")
    for (i = 1; i <= n; i++) allowed[names[i]] = 1
  }
  {
    symbol = $0
    head = SymbolEntity(symbol)
    if (head ~ /^(std|__gnu_cxx)::/) next
    if (head ~ /^orbisto::/) {
      rest = substr(head, 10)
      first = rest
      sub(/[<:[].*/, "", first)
      if ((first in allowed) && rest !~ /(^|::)TImpl(::|$|<)/) next
    }
    print "exports: not public: " symbol
    bad++
  }
  END {
    if (bad > 0) { print "exports: " bad " symbols outside the public API" > "/dev/stderr"; exit 1 }
    print "exports: " NR " symbols, all public"
  }'
