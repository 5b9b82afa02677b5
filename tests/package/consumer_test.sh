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

# Programs with a libcurl of their own, built through find_package(orbisto): one with Debian's
# static libcurl.a, one with libcurl-gnutls (a libcurl of another name). Each checks its own
# exchanges and Orbisto's.
libdir="$(pkg-config --variable=libdir libcurl)"
run_curl_consumer() {
  local name="$1" tls="$2" link
  shift 2
  link="$(IFS=';'; echo "$*")"
  cmake -S "$source/tests/package/curl_consumer" -B "$work/$name" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCURL_CONSUMER_LINK="$link" >/dev/null
  cmake --build "$work/$name" >/dev/null
  echo "$name:"
  "$work/$name/curl_consumer" "$ORBISTO_IPINFO_URL" "$tls"
}

# libcurl.a's own dependencies as pkg-config names them; Debian ships some of them as runtime
# libraries only (libnghttp2.so.14, no libnghttp2.so), which are linked by their file names.
static_link=("$libdir/libcurl.a")
missing=""
if [ ! -f "$libdir/libcurl.a" ]; then
  missing="libcurl.a"
fi
for flag in $(pkg-config --static --libs-only-l libcurl); do
  lib="${flag#-l}"
  [ "$lib" = curl ] && continue
  if [ -e "$libdir/lib$lib.so" ] || [ -e "$libdir/lib$lib.a" ]; then
    static_link+=("$flag")
    continue
  fi
  runtime="$(find "$libdir" -maxdepth 1 \( -name "lib$lib.so.*" -o -name "lib$lib-*.so.*" \) |
    sort | head -n1)"
  if [ -n "$runtime" ]; then
    static_link+=("$runtime")
  else
    missing="$missing lib$lib"
  fi
done
if [ -z "$missing" ]; then
  run_curl_consumer static-curl-consumer OpenSSL "${static_link[@]}"
else
  echo "static-curl-consumer: skipped, this machine lacks$missing for a static libcurl link"
fi

gnutls="$(find "$libdir" -maxdepth 1 -name 'libcurl-gnutls.so.4' | head -n1)"
if [ -n "$gnutls" ]; then
  run_curl_consumer gnutls-curl-consumer GnuTLS "$gnutls"
else
  echo "gnutls-curl-consumer: skipped, no libcurl-gnutls.so.4 in $libdir (package libcurl3-gnutls)"
fi
