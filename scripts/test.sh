#!/usr/bin/env bash
# Builds everything and runs every test; then the fuzz targets and, when time
# allows, the whole suite again under the sanitizers.
#
#   bash scripts/test.sh                  # all of it
#   bash scripts/test.sh -- -R ConsoleTest  # what follows -- goes to ctest, and only ctest runs
#   bash scripts/test.sh --help           # this text
#
# One suite or one test after a build: cd build && ctest -R <regex>.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
while [ "$#" -gt 0 ]; do
  case "$1" in
    -h|--help)
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
      exit 0 ;;
    --) shift; break ;;
    *)
      echo "test: unknown argument: $1 (ctest's arguments follow --; --help shows how)" >&2
      exit 2 ;;
  esac
done
started=$(date +%s)
bash "$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -j"$(nproc)" "$@"
# Tests chosen by ctest's arguments are all that runs: neither the fuzz
# targets nor the sanitized suite.
if [ "$#" -gt 0 ]; then
  echo "test: only ctest ran (with arguments); fuzzing is scripts/fuzz.sh, the sanitized suite" \
       "scripts/sanitize.sh -- [ctest arguments]" >&2
  exit 0
fi

# Fuzzing: a second, clang build in build-fuzz/ of only the fuzz targets, each
# run for W4_FUZZ_SECONDS (a minute by default; 0 skips them).
if [ "${W4_FUZZ_SECONDS:-60}" != 0 ]; then
  bash "$root/scripts/fuzz.sh"
fi

# The sanitized suite (scripts/sanitize.sh): a build of its own in build-asan/
# and the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
# W4_SANITIZE_SUITE=1 always runs it, 0 never; unset, it runs only when the
# time spent so far plus its estimate for this machine's cores stays within
# W4_TEST_BUDGET_MINUTES (CI's 90 by default) less a fifth as a margin.
case "${W4_SANITIZE_SUITE:-auto}" in
  0) echo "test: sanitized suite skipped (W4_SANITIZE_SUITE=0)" >&2; exit 0 ;;
  1) ;;
  *)
    cores=$(nproc)
    # Measured from a clean build-asan/: about 62 CPU minutes of compiling and
    # linking, and a suite that takes 8.5 minutes on 2 cores (17 per core,
    # mostly waiting on peers), plus 3 minutes that more cores do not shorten.
    estimate=$(( (62 + 17) * 60 / cores + 180 ))
    elapsed=$(( $(date +%s) - started ))
    budget=$(( ${W4_TEST_BUDGET_MINUTES:-90} * 60 * 4 / 5 ))
    if [ $(( elapsed + estimate )) -gt "$budget" ]; then
      echo "test: sanitized suite skipped: $(( elapsed / 60 )) min spent, about $(( estimate / 60 )) min more" \
           "needed on $cores cores, over the $(( budget / 60 )) min allowed" \
           "(W4_SANITIZE_SUITE=1 forces it; or run scripts/sanitize.sh)" >&2
      exit 0
    fi
    echo "test: sanitized suite: $(( elapsed / 60 )) min spent, about $(( estimate / 60 )) min more on $cores cores" >&2
    ;;
esac
bash "$root/scripts/sanitize.sh"
