#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/: the
# targets named, or everything (every program, test and benchmark) when none
# is named.
#
#   bash scripts/build.sh                                        # everything
#   bash scripts/build.sh TalvoSoftphoneService TalvoSoftphoneConsole  # these and what they need
#   bash scripts/build.sh --help                                 # this text
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for arg in "$@"; do
  case "$arg" in
    -h|--help)
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
      exit 0 ;;
    -*)
      echo "build: unknown option: $arg (it takes only target names; --help shows how)" >&2
      exit 2 ;;
  esac
done
# What apt, pjproject's build, cmake and the compiler print goes to log files
# in build/logs/; a person sees one line per step, and the end of the log of
# a step that fails.
. "$root/scripts/steps.sh"
logs="$root/build/logs"
W4_BUILD_LOGS=$logs bash "$root/scripts/setup.sh"
# Built by setup: this finds it in the cache and names it.
pjroot=$(bash "$root/scripts/build-pjproject.sh" 2>> "$logs/pjproject.log" | tail -n 1)
step "$logs/configure.log" configure cmake -S "$root" -B "$root/build" -DPJPROJECT_ROOT="$pjroot"
jobs=$(nproc)
if [ "$#" -gt 0 ]; then
  step "$logs/build.log" build bash -c 'echo "build: $(( $# - 1 )) targets with $0 jobs"
    cmake --build "$1" -j"$0" --target "${@:2}"' "$jobs" "$root/build" "$@"
else
  step "$logs/build.log" build bash -c 'echo "build: everything with $0 jobs"
    cmake --build "$1" -j"$0"' "$jobs" "$root/build"
fi
