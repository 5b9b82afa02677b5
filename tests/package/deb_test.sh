#!/usr/bin/env bash
# The Debian package of this build: cpack makes it, lintian finds no error, and unpacked it
# holds what it should; its command answers from the installed data, its Python module
# imports, and the README's pkg-config line builds against it. With ORBISTO_TEST_DPKG=1 (as
# root, on a machine with no orbisto package and none of its files) it is also installed with
# dpkg and purged, leaving nothing behind. Exit 77: skipped.
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
command -v dpkg-deb >/dev/null || { echo "no dpkg-deb: skipped"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb="$(echo "$work"/cpack/orbisto_*.deb)"
[ -f "$deb" ] || { echo "cpack made no orbisto_*.deb" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = orbisto ] || { echo "the package is not named orbisto" >&2; exit 1; }

if command -v lintian >/dev/null; then
  if ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    echo "lintian reports errors" >&2
    exit 1
  fi
  grep -v 'running with root privileges' "$work/lintian.log" || true
else
  echo "lintian not installed: not checked"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
expected=(usr/bin/orbisto usr/include/orbisto/orbisto.h usr/lib/cmake/orbisto/orbistoConfig.cmake
  usr/lib/pkgconfig/orbisto.pc usr/share/man/man1/orbisto.1.gz usr/share/man/man1/orbisto-lookup.1.gz
  usr/share/bash-completion/completions/orbisto usr/share/zsh/vendor-completions/_orbisto
  usr/share/fish/vendor_completions.d/orbisto.fish usr/share/doc/orbisto/copyright
  usr/share/doc/orbisto/LICENSE usr/share/doc/orbisto/NOTICE usr/share/doc/orbisto/cli.md)
if [ -d "$build/python/orbisto" ]; then
  expected+=(usr/lib/python3/dist-packages/orbisto/__init__.py)
fi
for file in "${expected[@]}"; do
  [ -e "$root/$file" ] || { echo "the package has no /$file" >&2; exit 1; }
done
MANPAGER=cat man -l "$root/usr/share/man/man1/orbisto.1.gz" | grep -q '^NAME' ||
  { echo "man -l cannot show the packaged orbisto(1)" >&2; exit 1; }

# A library the command opens at run time is invisible to dpkg-shlibdeps: the package must
# name whatever package holds it.
depends="$(dpkg-deb -f "$deb" Depends)"
for library in $(strings "$root/usr/bin/orbisto" | grep -E '^lib[a-z0-9_+-]+\.so(\.[0-9]+)+$' | sort -u); do
  owner="$(dpkg-query -S "*/$(gcc -dumpmachine)/$library" 2>/dev/null | head -n1 | sed 's/[:,].*//')"
  case "$owner" in
    "" | libc6) ;;
    *) [[ ", $depends," == *", $owner"[\ ,]* ]] ||
         { echo "the package does not depend on $owner, which holds $library" >&2; exit 1; } ;;
  esac
done
"$root/usr/bin/orbisto" --version
if ! "$root/usr/bin/orbisto" db info >/dev/null 2>&1; then
  echo "no offline data installed: the unpacked command is not run"
  exit 77
fi
out="$("$root/usr/bin/orbisto" -f csv --no-header --fields ip,country_code 8.8.8.8)"
case "$out" in
  '"8.8.8.8","US",'*) ;;
  *) echo "the unpacked command answered: $out" >&2; exit 1 ;;
esac
if [ -d "$root/usr/lib/python3/dist-packages/orbisto" ]; then
  PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import sys, orbisto
assert orbisto.__file__.startswith(sys.argv[1]), orbisto.__file__
assert orbisto.lookup("8.8.8.8")["country_code"] == "US"' "$root"
fi

# The README's form for a prefix pkg-config does not search: the variable set inside $(...).
c++ -std=c++20 -o "$work/app" "$source/tests/package/consumer/main.cpp" \
  $(PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" pkg-config --cflags --libs orbisto)

if [ "${ORBISTO_TEST_DPKG:-0}" != 1 ]; then
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "dpkg -i needs root: skipped"; exit 77; }
if dpkg-query -W orbisto >/dev/null 2>&1; then
  echo "an orbisto package is installed already: dpkg -i skipped"
  exit 77
fi
mapfile -t files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
for file in "${files[@]}"; do
  if [ -e "$file" ] || [ -L "$file" ]; then
    echo "$file exists and would be replaced: dpkg -i skipped"
    exit 77
  fi
done
dpkg -i "$deb" >/dev/null || { dpkg --purge orbisto >/dev/null 2>&1 || true; exit 1; }
installed=ok
/usr/bin/orbisto --version >/dev/null || installed=broken
MANPAGER=cat man orbisto-lookup 2>/dev/null | grep -q '^NAME' || installed=broken
dpkg --purge orbisto >/dev/null
[ "$installed" = ok ] || { echo "the installed package does not work" >&2; exit 1; }
for file in "${files[@]}"; do
  if [ -e "$file" ] || [ -L "$file" ]; then
    echo "$file is left after dpkg --purge" >&2
    exit 1
  fi
done
echo "installed and purged: nothing left"
