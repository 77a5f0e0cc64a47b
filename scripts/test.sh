#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -j"$(nproc)" "$@"

# Fuzzing: a second, clang build in build-fuzz/ of only the fuzz targets, each
# run for W4_FUZZ_SECONDS (a minute by default; 0 skips them).
if [ "${W4_FUZZ_SECONDS:-60}" != 0 ]; then
  bash "$root/scripts/fuzz.sh"
fi
