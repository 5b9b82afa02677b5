#!/usr/bin/env bash
# Fails when a front end includes a private header, or the event loop the HTTP layer. The
# command (cli/), the window (window/), the Python module (python/) and the benchmarks of the
# public API (bench/) may include
# <orbisto/...>, system and library headers, and their own folder's headers ("cli/output.h"
# from cli/, or "output.h" beside it); nothing else of the repository.
#   includes_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"

# Benchmarks that time the library's insides or borrow the tests' fakes, and so link
# orbisto_lookup_internal: the offline reader next to bare libmaxminddb, and three that use
# tests/support (the map page's drives the tests' headless Chromium).
internal_benchmarks=(bench/lookup_bench.cpp bench/offline_bench.cpp bench/window_bench.cpp
  bench/map_bench.cpp)
# What lives in the repository beside the front ends: reaching any of it is private.
private_roots='lookup|include|tests|fuzz|python|scripts|cli|window|bench'

status=0
checked=0
while IFS= read -r -d '' file; do
  for internal in "${internal_benchmarks[@]}"; do
    [ "$file" = "$internal" ] && continue 2
  done
  checked=$((checked + 1))
  own="${file%%/*}"
  while IFS=: read -r line text; do
    quoted="$(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/p' <<<"$text")"
    angled="$(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]*)>.*/\1/p' <<<"$text")"
    if [ -n "$quoted" ]; then
      case "$quoted" in
        "$own"/*) [[ "$quoted" != *..* ]] && continue ;;
        */* | ..*) ;;
        *) [ -f "$(dirname "$file")/$quoted" ] && continue ;;
      esac
    elif [ -n "$angled" ]; then
      [[ "$angled" == orbisto/* && "$angled" != *..* ]] && continue
      [[ ! "$angled" =~ ^($private_roots)/ ]] && continue
    else
      continue  # an include through a macro: none today
    fi
    echo "includes: $file:$line: ${text#"${text%%[![:space:]]*}"} is not a public header"
    status=1
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(git ls-files -z -- 'cli/*.cpp' 'cli/*.h' 'window/*.cpp' 'window/*.h' 'bench/*.cpp' 'bench/*.h' \
  'python/*.cpp' 'python/*.h' 2>/dev/null ||
  find cli window bench python \( -name '*.cpp' -o -name '*.h' \) -print0)

# The event loop drives libcurl's multi interface for whoever runs transfers: the HTTP layer
# uses it, never the other way round.
if loop_includes="$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"lookup/platform/http' \
  lookup/platform/event_loop.h lookup/platform/event_loop.cpp)"; then
  printf 'includes: the event loop includes the HTTP layer:\n%s\n' "$loop_includes"
  status=1
fi

if [ "$checked" -eq 0 ]; then
  echo "includes: no front-end sources found" >&2
  exit 1
fi
[ "$status" -eq 0 ] && echo "includes: $checked front-end sources include public headers only"
exit "$status"
