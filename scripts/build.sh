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
bash "$root/scripts/setup.sh" >&2
pjroot=$(bash "$root/scripts/build-pjproject.sh" | tail -n 1)
cmake -S "$root" -B "$root/build" -DPJPROJECT_ROOT="$pjroot" >&2
if [ "$#" -gt 0 ]; then
  cmake --build "$root/build" -j"$(nproc)" --target "$@" >&2
else
  cmake --build "$root/build" -j"$(nproc)" >&2
fi
