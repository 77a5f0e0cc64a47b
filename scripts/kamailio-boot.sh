#!/usr/bin/env bash
# Keeps the kamailio system service that Debian's package sets up from
# starting at boot: it would listen on every interface, port 5060, with the
# package's sample configuration. The tests start kamailios of their own and
# need none of it. scripts/setup.sh runs it when it installed kamailio.
# Only a kamailio that setup installed is changed (one named in
# installed-packages.txt in the cache); a kamailio that was on the machine
# before is not its to change, also when this runs by hand. Takes no
# arguments (--help: this text).
#
# Safe to run again (an off service is left as it is) and where systemd or
# the init scripts' tools are absent. Prints what it changes.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
no_arguments kamailio-boot "$0" "$@"
cache=${W4_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/talvo-softphone}
if ! grep -qx kamailio "$cache/installed-packages.txt" 2> /dev/null; then
  echo "kamailio-boot: scripts/setup.sh installed no kamailio here (not in $cache/installed-packages.txt):" \
       "its service is left as it is" >&2
  exit 0
fi
# systemd's own record: only a unit it has enabled is disabled. It works
# whether or not systemd runs (a container).
if command -v systemctl > /dev/null 2>&1 &&
   [ "$(systemctl is-enabled kamailio.service 2> /dev/null || true)" = enabled ]; then
  echo "setup: kamailio's system service no longer starts at boot (systemctl disable kamailio)" >&2
  systemctl disable kamailio.service > /dev/null 2>&1 ||
    echo "setup: warning: systemctl disable kamailio.service failed" >&2
fi
# The init script's start links, for a machine booted without systemd.
if command -v update-rc.d > /dev/null 2>&1 && compgen -G "${W4_RC_DIRS:-/etc}/rc[2-5].d/S[0-9][0-9]kamailio" > /dev/null; then
  echo "setup: kamailio's init script no longer starts at boot (update-rc.d kamailio disable)" >&2
  update-rc.d kamailio disable > /dev/null 2>&1 ||
    echo "setup: warning: update-rc.d kamailio disable failed" >&2
fi
exit 0
