#!/usr/bin/env bash
# The build lists its sources by name, so a new file must be added to its CMakeLists.txt: this
# fails when a tracked C++ source is named in no CMakeLists.txt of its folder or one above,
# which would leave it (a whole test file, say) silently out of the build.
#   sources_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"

status=0
count=0
while IFS= read -r -d '' file; do
  count=$((count + 1))
  dir="$(dirname "$file")"
  rel="$(basename "$file")"
  while :; do
    if [ -f "$dir/CMakeLists.txt" ] && grep -qE "(^|[[:space:]/(])${rel//./\\.}([[:space:])]|$)" "$dir/CMakeLists.txt"; then
      continue 2
    fi
    [ "$dir" = . ] && break
    rel="$(basename "$dir")/$rel"
    dir="$(dirname "$dir")"
  done
  echo "sources: $file is named in no CMakeLists.txt"
  status=1
done < <(git ls-files -z -- '*.cpp')

[ "$status" -eq 0 ] && echo "sources: all $count C++ sources are listed"
exit "$status"
