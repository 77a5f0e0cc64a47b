#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" >&2
pjroot=$(bash "$root/scripts/build-pjproject.sh" | tail -n 1)
cmake -S "$root" -B "$root/build" -DPJPROJECT_ROOT="$pjroot" >&2
cmake --build "$root/build" -j"$(nproc)" >&2
