#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs the whole suite there, or the tests ctest's arguments
# choose.
#
#   bash scripts/sanitize.sh                      # the whole suite
#   bash scripts/sanitize.sh -- -R ConsoleTest    # what follows -- goes to ctest
#   bash scripts/sanitize.sh --help               # this text
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/steps.sh"
while [ "$#" -gt 0 ]; do
  case "$1" in
    -h|--help) script_usage "$0"; exit 0 ;;
    --) shift; break ;;
    *)
      echo "sanitize: unknown argument: $1 (ctest's arguments follow --; --help shows how)" >&2
      exit 2 ;;
  esac
done
logs="$root/build-asan/logs"
W4_BUILD_LOGS=$logs bash "$root/scripts/setup.sh"
pjroot=$(bash "$root/scripts/build-pjproject.sh" 2>> "$logs/pjproject.log" | tail -n 1)
step "$logs/configure.log" configure cmake -S "$root" -B "$root/build-asan" -DW4_SANITIZE=ON -DPJPROJECT_ROOT="$pjroot"
step "$logs/build.log" build cmake --build "$root/build-asan" -j"$(nproc)"
# A finding ends the process that made it. Reports go to files, since the
# service points its standard error elsewhere; any report fails the run.
reports="$root/build-asan/sanitizer-reports"
rm -rf "$reports"; mkdir -p "$reports"
# Allocation stacks are unwound in full: OpenSSL has no frame pointers, and
# the one suppression (scripts/lsan-suppressions.txt) names a pjproject frame
# beneath it.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# GCC's UndefinedBehaviorSanitizer beside AddressSanitizer ignores log_path
# and writes to the process's standard error; a finding still ends the process
# (no recovery), which fails the test that drives it.
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd "$root/build-asan"
status=0
ctest --output-on-failure -j"$(nproc)" "$@" || status=$?
if compgen -G "$reports/*" > /dev/null; then
  echo "sanitize: reports in $reports:" >&2
  for report in "$reports"/*; do echo "== $report" >&2; head -n 60 "$report" >&2; done
  status=1
fi
exit $status
