#!/usr/bin/env bash
# Builds the programs it runs (not the tests), then starts the service under
# the line-based console, or with --supervisor the supervisor with the
# service and the tray program.
#
#   bash scripts/run.sh                 # console; type frames, Ctrl-D or Ctrl-C stops
#   bash scripts/run.sh --supervisor    # supervisor; Ctrl-C stops it all
#
# Each runs in a working directory of its own under build/run/, so nothing
# the programs leave behind (the service's session directory) lands in the
# checkout.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=console
# Every argument is checked before anything is built or started.
for arg in "$@"; do
  case "$arg" in
    --supervisor) mode=supervisor ;;
    -h|--help) ;;
    *) echo "run: unknown option: $arg (use --supervisor, or nothing for the console)" >&2; exit 2 ;;
  esac
done
for arg in "$@"; do
  case "$arg" in
    -h|--help)
      sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
      exit 0 ;;
  esac
done

# The SIP helper runs beside the service for phones of the engine
# "counterpath", under the console as under the supervisor.
if [ "$mode" = console ]; then
  bash "$root/scripts/build.sh" TalvoSoftphoneService TalvoSoftphoneSipHelper TalvoSoftphoneConsole
else
  bash "$root/scripts/build.sh" TalvoSoftphoneService TalvoSoftphoneSipHelper TalvoSoftphoneTray \
    TalvoSoftphoneSupervisor
fi
bin="$root/build/bin"

if [ "$mode" = console ]; then
  work="$root/build/run/console"
  mkdir -p "$work"
  cd "$work"
  echo "service logs: ${W4_SOFTPHONE_LOG_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/Talvo/TalvoSoftphone-10.0/logs}/TalvoSoftphone/" >&2
  exec "$bin/TalvoSoftphoneConsole" "$bin/TalvoSoftphoneService"
fi

# Data under build/run/supervisor/data rather than the user's home; see
# scripts/start-supervisor.sh.
exec bash "$root/scripts/start-supervisor.sh" "$bin" "$root/build/run/supervisor"
