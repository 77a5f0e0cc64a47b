#!/usr/bin/env bash
# Builds pjproject's own pjsua application from the same pjproject tree the
# service links (the jami source package in the cache of
# scripts/build-pjproject.sh) against that build's libraries.
# Usage: build-pjsua.sh PJPROJECT_PREFIX OUTPUT_BINARY
# Progress goes to standard error; exits non-zero when it cannot be built.
set -euo pipefail
prefix=$1
output=$2
[ -x "$output" ] && exit 0
cache=${W4_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/talvo-softphone}
orig=$(ls "$cache"/src/ring_*.orig.tar.* 2>/dev/null | head -n 1 || true)
if [ -z "$orig" ]; then
  echo "pjsua: no pjproject source in $cache/src" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
member=$(tar tzf "$orig" | grep -E '/tarballs-unpacked/pjproject-[0-9a-f]+\.tar\.gz/pjproject-[0-9a-f]+/pjsip-apps/src/pjsua/$' | head -n 1)
depth=$(echo "$member" | tr -cd '/' | wc -c)
tar xzf "$orig" -C "$work" --strip-components="$depth" "$member"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
mkdir -p "$(dirname "$output")"
echo "pjsua: compiling pjsip-apps/src/pjsua" >&2
# shellcheck disable=SC2046
gcc -O2 -w -o "$output" "$work"/main.c "$work"/pjsua_app.c "$work"/pjsua_app_cli.c "$work"/pjsua_app_common.c \
  "$work"/pjsua_app_config.c "$work"/pjsua_app_legacy.c \
  $(pkg-config --cflags libpjproject) $(pkg-config --libs --static libpjproject) >&2
