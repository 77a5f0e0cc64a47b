#!/usr/bin/env bash
# Builds everything, then starts the service under the line-based console, or
# with --supervisor the supervisor with the service and the tray program.
#
#   bash scripts/run.sh                 # console; type frames, Ctrl-D stops
#   bash scripts/run.sh --supervisor    # supervisor; Ctrl-C stops it all
#
# Each runs in a working directory of its own under build/run/, so nothing
# the programs leave behind (the service's session directory) lands in the
# checkout.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=console
case "${1:-}" in
  "") ;;
  --supervisor) mode=supervisor ;;
  -h|--help)
    sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
    exit 0 ;;
  *) echo "unknown option: $1 (use --supervisor, or nothing for the console)" >&2; exit 2 ;;
esac

bash "$root/scripts/build.sh"
bin="$root/build/bin"

if [ "$mode" = console ]; then
  work="$root/build/run/console"
  mkdir -p "$work"
  cd "$work"
  echo "service logs: ${W4_SOFTPHONE_LOG_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/Talvo/TalvoSoftphone-10.0/logs}/TalvoSoftphone/" >&2
  exec "$bin/TalvoSoftphoneConsole" "$bin/TalvoSoftphoneService"
fi

# The supervisor installs the service and the tray from the package
# TalvoSoftphone-Mac.zip in its working directory into its bin directory, then
# keeps them running. Its data (bin directory, lock file, logs) goes under
# build/run/supervisor/data instead of the user's home; the installed version
# is removed at each start so that the programs just built are the ones run.
run="$root/build/run/supervisor"
data="$run/data"
product="$data/Talvo/TalvoSoftphone-10.0"
rm -rf "$run/package" "$run/work" "$product/bin"
mkdir -p "$run/package/TalvoSoftphoneTray.app/Contents/MacOS" "$run/work"
cp "$bin/TalvoSoftphoneService" "$run/package/"
if [ -x "$bin/TalvoSoftphoneSipHelper" ]; then
  cp "$bin/TalvoSoftphoneSipHelper" "$run/package/"
fi
cp "$bin/TalvoSoftphoneTray" "$run/package/TalvoSoftphoneTray.app/Contents/MacOS/"
(cd "$run/package" && zip -qr "$run/work/TalvoSoftphone-Mac.zip" .)

logs="${W4_SOFTPHONE_LOG_DIR:-$product/logs}"
cat >&2 <<EOF
supervisor working directory: $run/work
installed programs:           $product/bin/<version>/
supervisor log:               $logs/TalvoSoftphoneSupervisor/
service logs:                 $logs/TalvoSoftphone/
stop it with Ctrl-C (or kill the supervisor's pid: the service and the tray end with it)
EOF
cd "$run/work"
XDG_DATA_HOME="$data" exec "$bin/TalvoSoftphoneSupervisor"
