#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ (only the libraries they
# need) and runs them side by side for W4_FUZZ_SECONDS seconds (60 by default), each from a copy
# of its seed corpus in fuzz/corpus/<name>. An input that crashes a target
# fails the run and is kept in build-fuzz/crashes/<name>/: once the fault is
# fixed, copy it into the seed corpus as a regression seed.
#
#   bash scripts/fuzz.sh                  # every target
#   bash scripts/fuzz.sh filelist         # the targets named: directories of fuzz/corpus
#   bash scripts/fuzz.sh --help           # this text
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${W4_FUZZ_SECONDS:-60}
build="$root/build-fuzz"

. "$root/scripts/steps.sh"
# Every argument is checked before anything is installed or built.
for arg in "$@"; do
  case "$arg" in
    -h|--help) ;;
    -*) echo "fuzz: unknown option: $arg (it takes only target names; --help shows how)" >&2; exit 2 ;;
    *)
      if [ ! -d "$root/fuzz/corpus/$arg" ] || [[ "$arg" == *[/.]* ]]; then
        echo "fuzz: unknown target: $arg (the targets: the directories of fuzz/corpus)" >&2
        exit 2
      fi ;;
  esac
done
for arg in "$@"; do
  case "$arg" in -h|--help) script_usage "$0"; exit 0 ;; esac
done
# clang and its fuzzer runtime among the rest
W4_BUILD_LOGS="$build/logs" bash "$root/scripts/setup.sh"
step "$build/logs/configure.log" configure env CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DW4_FUZZ=ON
step "$build/logs/build.log" build cmake --build "$build" -j"$(nproc)" --target w4fuzzers

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets run side by side: each is bounded by wall-clock time, so the
# whole run takes about W4_FUZZ_SECONDS however many cores there are.
pids=()
for name in "${names[@]}"; do
  mkdir -p "$work/$name" "$build/crashes/$name"
  cp -r "$root/fuzz/corpus/$name/." "$work/$name/"
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=8192 -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/crashes/$name/" "$work/$name" >"$build/crashes/$name.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  log="$build/crashes/$name.log"
  if wait "${pids[$i]}"; then
    echo "fuzz: $name: $(grep -E '^Done' "$log" || true)"
  else
    echo "fuzz: $name FAILED; the input is in $build/crashes/$name/" >&2
    tail -n 60 "$log" >&2
    failed+=("$name")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: failed: ${failed[*]}" >&2; exit 1; }
