#!/usr/bin/env bash
# The example units in contrib/systemd pass systemd-analyze verify, with the command they run
# standing in as the built one (an installed orbisto is not needed).
#   systemd_test.sh SOURCE_DIR ORBISTO
set -euo pipefail
source_dir="$1"
orbisto="$2"
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$source_dir"/contrib/systemd/orbisto-db-update.{service,timer} "$work/"
sed -i "s|^ExecStart=orbisto |ExecStart=$orbisto |" "$work/orbisto-db-update.service"
grep -q "^ExecStart=$orbisto db update" "$work/orbisto-db-update.service"
# The manual pages come with the package; the units themselves are what is checked here.
(cd "$work" && systemd-analyze verify --man=no orbisto-db-update.service orbisto-db-update.timer)
# The command the service runs takes the options it is given.
"$orbisto" db update --help | grep -q -- "--quiet"
echo "units verified"
