#!/usr/bin/env bash
# The pjproject build script on a cache of its own: a finished build is found
# without building, superseded prefixes and failed leftovers are removed while
# prefixes in use (recently used, or being built) stay, and a second run waits
# for the lock of a run in progress.
# Usage: BuildScriptTest.sh <repository>
set -euo pipefail
repo=$1
script="$repo/scripts/build-pjproject.sh"
cache=$(mktemp -d)
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  rm -rf "$cache"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$cache/src"
echo orig > "$cache/src/ring_1.0.orig.tar.gz"
echo debian > "$cache/src/ring_1.0.debian.tar.xz"
key=$( (sha256sum "$cache/src/ring_1.0.orig.tar.gz" | cut -c1-16; sha256sum "$cache/src/ring_1.0.debian.tar.xz" | cut -c1-16;
        sha256sum "$script" | cut -c1-16) | tr -d '\n ' )
current="$cache/pjproject-$key"
mkdir -p "$current" && touch -d '3 days ago' "$current/.complete"
mkdir -p "$cache/pjproject-superseded" && touch -d '10 days ago' "$cache/pjproject-superseded/.complete"
mkdir -p "$cache/pjproject-other-worktree" && touch -d '1 day ago' "$cache/pjproject-other-worktree/.complete"
mkdir -p "$cache/pjproject-failed" "$cache/build-failed" && touch -d '2 days ago' "$cache/pjproject-failed" "$cache/build-failed"
mkdir -p "$cache/pjproject-building" "$cache/build-building"

out=$(W4_CACHE_DIR="$cache" bash "$script" 2>/dev/null | tail -n 1)
[ "$out" = "$current" ] || fail "printed '$out', not $current"
[ -z "$(find "$current/.complete" -mtime +1)" ] || fail "the prefix used was not marked as used"
for gone in pjproject-superseded pjproject-failed build-failed; do
  [ ! -e "$cache/$gone" ] || fail "$gone was kept"
done
for kept in pjproject-other-worktree pjproject-building build-building; do
  [ -d "$cache/$kept" ] || fail "$kept was removed"
done

# A run in progress holds the lock: another run waits for it.
( exec 8>"$cache/.lock"; flock 8; exec sleep 30 ) &
holder=$!
sleep 0.5
if W4_CACHE_DIR="$cache" timeout 2 bash "$script" > /dev/null 2> "$cache/waiting.txt"; then
  fail "a second run did not wait for the lock"
fi
grep -q "waiting for another build of the cache" "$cache/waiting.txt" || fail "no waiting notice"
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=
out=$(W4_CACHE_DIR="$cache" timeout 10 bash "$script" 2>/dev/null | tail -n 1)
[ "$out" = "$current" ] || fail "after the lock was released: '$out'"
echo "build script: ok"
