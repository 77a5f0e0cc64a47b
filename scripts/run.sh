#!/usr/bin/env bash
# Builds everything and starts the service under the line-based console.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh"
console="$root/build/bin/TalvoSoftphoneConsole"
if [ -x "$console" ]; then
  exec "$console" "$root/build/bin/TalvoSoftphoneService"
fi
echo "built: $root/build/bin/TalvoSoftphoneService and $root/build/bin/TalvoSoftphoneSupervisor"
