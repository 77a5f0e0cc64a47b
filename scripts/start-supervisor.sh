#!/usr/bin/env bash
# Starts the supervisor the way `bash scripts/run.sh --supervisor` does, on
# programs already built:
#
#   bash scripts/start-supervisor.sh BIN_DIR RUN_DIR
#
# It packs the service, the SIP helper (when built) and the tray program from
# BIN_DIR into TalvoSoftphone-Mac.zip in RUN_DIR/work, the package the
# supervisor installs from when no version is installed, and runs the
# supervisor in RUN_DIR/work in the foreground with its data (bin directory,
# lock file, logs) under RUN_DIR/data instead of the user's home. The
# version installed by an earlier start is removed first, so that the
# programs in BIN_DIR are the ones run. The supervisor replaces this script's
# process: Ctrl-C in the terminal, or a kill of that pid, ends it, and the
# service and the tray end on their closed input.
#
# One supervisor runs on a RUN_DIR at a time: while one runs, a second start
# changes nothing, says so and exits with status 1.
#
#   bash scripts/start-supervisor.sh --help   # this text
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
for arg in "$@"; do
  case "$arg" in
    -h|--help) ;;
    -*) echo "start-supervisor: unknown option: $arg (usage: $0 BIN_DIR RUN_DIR)" >&2; exit 2 ;;
  esac
done
for arg in "$@"; do
  case "$arg" in -h|--help) script_usage "$0"; exit 0 ;; esac
done
if [ "$#" -ne 2 ]; then
  echo "usage: $0 BIN_DIR RUN_DIR" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
mkdir -p "$2"
run=$(cd "$2" && pwd)
data="$run/data"
product="$data/Talvo/TalvoSoftphone-10.0"
# Taken before anything here is changed, and held by the supervisor (the
# descriptor stays open through the exec below) for as long as it runs.
exec 9>>"$run/start.lock"
if ! flock -n 9; then
  echo "$0: a supervisor is already running on $run; stop it first (Ctrl-C in its terminal)" >&2
  exit 1
fi
rm -rf "$run/package" "$run/work" "$product/bin"
mkdir -p "$run/package/TalvoSoftphoneTray.app/Contents/MacOS" "$run/work"
cp "$bin/TalvoSoftphoneService" "$run/package/"
if [ -x "$bin/TalvoSoftphoneSipHelper" ]; then
  cp "$bin/TalvoSoftphoneSipHelper" "$run/package/"
fi
cp "$bin/TalvoSoftphoneTray" "$run/package/TalvoSoftphoneTray.app/Contents/MacOS/"
(cd "$run/package" && zip -qr "$run/work/TalvoSoftphone-Mac.zip" .)

logs="${W4_SOFTPHONE_LOG_DIR:-$product/logs}"
cat >&2 <<INFO
supervisor working directory: $run/work
installed programs:           $product/bin/<version>/
supervisor log:               $logs/TalvoSoftphoneSupervisor/
service logs:                 $logs/TalvoSoftphone/
stop it with Ctrl-C (or kill the supervisor's pid: the service and the tray end with it)
INFO
cd "$run/work"
XDG_DATA_HOME="$data" exec "$bin/TalvoSoftphoneSupervisor"
