#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/: the
# targets named, or everything (every program, test and benchmark) when none
# is named.
#
#   bash scripts/build.sh                                        # everything
#   bash scripts/build.sh TalvoSoftphoneService TalvoSoftphoneConsole  # these and what they need
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" >&2
pjroot=$(bash "$root/scripts/build-pjproject.sh" | tail -n 1)
cmake -S "$root" -B "$root/build" -DPJPROJECT_ROOT="$pjroot" >&2
if [ "$#" -gt 0 ]; then
  cmake --build "$root/build" -j"$(nproc)" --target "$@" >&2
else
  cmake --build "$root/build" -j"$(nproc)" >&2
fi
