#!/bin/sh
# systemd-analyze verify on the example unit, with ExecStart pointed at the built command.
# Usage: serve_unit_check.sh SYSTEMD_ANALYZE UNIT ORBISTO
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|/usr/bin/orbisto|$3|" "$2" >"$dir/orbisto-serve.service"
out=$("$1" verify "$dir/orbisto-serve.service" 2>&1) || { echo "$out"; exit 1; }
# verify warns on some faults without failing; the unit must raise none.
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
