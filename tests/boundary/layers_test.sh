#!/usr/bin/env bash
# The library's three layers use only what lies below them: platform < core < helpers.
# Fails when a source includes a header of a higher layer, when the folders of lookup/ include
# each other round in a cycle, or when an object of one layer needs a symbol that only a
# higher layer's objects define.
#   layers_test.sh SOURCE_DIR [LAYERS_FILE]
# LAYERS_FILE (written by the build) names each layer's objects: "platform a.o b.o ...".
set -euo pipefail
cd "$1"
layers_file="${2:-}"

rank() {
  case "$1" in
    lookup/platform/*) echo 0 ;;
    lookup/core/*) echo 1 ;;
    lookup/helpers/*) echo 2 ;;
    *) echo "" ;;
  esac
}

status=0
edges="$(mktemp)"
trap 'rm -f "$edges"' EXIT
checked=0
while IFS= read -r -d '' file; do
  own="$(rank "$file")"
  if [ -z "$own" ]; then
    if [ "$file" != lookup/CMakeLists.txt ]; then
      echo "layers: $file lies in no layer (lookup/platform, lookup/core, lookup/helpers)"
      status=1
    fi
    continue
  fi
  checked=$((checked + 1))
  while IFS=: read -r line text; do
    included="$(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/p' <<<"$text")"
    theirs="$(rank "$included")"
    if [ -z "$theirs" ] || [ "$theirs" -gt "$own" ]; then
      echo "layers: $file:$line includes \"$included\", which is above its layer"
      status=1
    fi
    from="$(dirname "$file")"
    to="$(dirname "$included")"
    if [ "$from" != "$to" ]; then echo "$from $to" >>"$edges"; fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"lookup/' "$file" || true)
done < <(git ls-files -z -- 'lookup/*' 2>/dev/null || find lookup -type f -print0)

if [ "$checked" -eq 0 ]; then
  echo "layers: no sources found under lookup/" >&2
  exit 1
fi

# tsort reports a loop among the folders on standard error.
if ! cycle="$(sort -u "$edges" | tsort 2>&1 >/dev/null)" || [ -n "$cycle" ]; then
  printf 'layers: the folders of lookup/ include each other in a cycle:\n%s\n' "$cycle"
  status=1
fi

if [ -n "$layers_file" ]; then
  declare -A objects
  while read -r layer list; do
    objects[$layer]="$list"
  done <"$layers_file"
  defined_below=""
  for layer in platform core helpers; do
    # shellcheck disable=SC2086
    defined_here="$(nm --defined-only ${objects[$layer]} 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u)"
    defined_below="$(printf '%s\n%s\n' "$defined_below" "$defined_here" | sort -u)"
    above=""
    case "$layer" in
      platform) above="${objects[core]} ${objects[helpers]}" ;;
      core) above="${objects[helpers]}" ;;
    esac
    [ -z "$above" ] && continue
    # shellcheck disable=SC2086
    defined_above="$(nm --defined-only $above 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u)"
    # shellcheck disable=SC2086
    needed="$(nm --undefined-only ${objects[$layer]} 2>/dev/null | awk 'NF == 2 {print $2}' | sort -u)"
    upward="$(comm -23 <(comm -12 <(printf '%s\n' "$needed") <(printf '%s\n' "$defined_above")) \
      <(printf '%s\n' "$defined_below"))"
    if [ -n "$upward" ]; then
      echo "layers: the $layer layer calls what only a higher layer defines:"
      printf '%s\n' "$upward" | c++filt | sed 's/^/  /' | head -20
      status=1
    fi
  done
fi

[ "$status" -eq 0 ] && echo "layers: $checked sources of lookup/ use only their own layer and those below"
exit "$status"
