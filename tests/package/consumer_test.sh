#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a tiny consumer twice:
# through find_package(orbisto) and through pkg-config, against a loopback IPInfo fake.
#   consumer_test.sh BUILD_DIR SOURCE_DIR FAKE_PROGRAM
set -euo pipefail
build="$1"
source="$2"
fake="$3"

work="$(mktemp -d)"
fifo="$work/fake.in"
cleanup() {
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null

mkfifo "$fifo"
"$fake" <"$fifo" >"$work/fake.out" &
exec 3>"$fifo"
for _ in $(seq 100); do
  [ -s "$work/fake.out" ] && break
  sleep 0.05
done
export ORBISTO_IPINFO_URL="$(head -n1 "$work/fake.out")"
export ORBISTO_IPINFO_KEY=package-test

expect_record() {
  local out
  out="$("$1")"
  echo "$2: $out"
  case "$out" in
    *" Mountain View") ;;
    *) echo "$2: unexpected output" >&2; exit 1 ;;
  esac
}

cmake -S "$source/tests/package/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
expect_record "$work/cmake-build/consumer" find_package

export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name orbisto.pc | head -n1)")"
# shellcheck disable=SC2046
# The run path lets a shared build's consumer find the library in the temporary prefix.
c++ -o "$work/pc-consumer" "$source/tests/package/consumer/main.cpp" \
  $(pkg-config --cflags --libs orbisto) -Wl,-rpath,"$(pkg-config --variable=libdir orbisto)"
expect_record "$work/pc-consumer" pkg-config
