#!/usr/bin/env bash
# Builds pjproject from the tree shipped in Debian's jami source package, with
# the package's own patches that touch that tree, and installs it into a cache
# directory outside the repository. The directory is keyed by the source
# tarball, the Debian patch tarball and this script (which holds every option),
# so a second run finds the finished build and only prints its prefix.
#
# Several worktrees may run this at once: every step on the cache runs under
# one lock, and a prefix is only removed once no build has used it for a week
# (a prefix another worktree still links against is never taken from it).
# Progress goes to standard error; the last line on standard output is the prefix.
#
#   bash scripts/build-pjproject.sh          # builds once, prints the prefix
#   bash scripts/build-pjproject.sh --help   # this text
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
no_arguments pjproject "$0" "$@"

cache=${W4_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/talvo-softphone}
stale_days=${W4_PJPROJECT_STALE_DAYS:-7}
mkdir -p "$cache/src"
script=$(readlink -f "${BASH_SOURCE[0]}")

exec 9>"$cache/.lock"
if ! flock -n 9; then
  echo "pjproject: waiting for another build of the cache" >&2
  flock 9
fi

first() { ls "$@" 2>/dev/null | head -n 1 || true; }
orig=$(first "$cache"/src/ring_*.orig.tar.*)
debian=$(first "$cache"/src/ring_*.debian.tar.*)
if [ -z "$orig" ] || [ -z "$debian" ]; then
  echo "pjproject: fetching the jami source package" >&2
  (cd "$cache/src" && apt-get source --download-only jami >&2)
  orig=$(first "$cache"/src/ring_*.orig.tar.*)
  debian=$(first "$cache"/src/ring_*.debian.tar.*)
fi
[ -n "$orig" ] && [ -n "$debian" ] || { echo "pjproject: the jami source package is incomplete" >&2; exit 1; }

own_patches=$(dirname "$script")/pjproject-patches
key=$( (sha256sum "$orig" | cut -c1-16; sha256sum "$debian" | cut -c1-16; sha256sum "$script" | cut -c1-16
        cat "$own_patches"/*.patch 2>/dev/null | sha256sum | cut -c1-16) | tr -d '\n ' )
prefix="$cache/pjproject-$key"

# Superseded prefixes: finished ones no run has used for $stale_days days, and
# leftovers of runs that failed (unfinished and a day old, so that a run of an
# older copy of this script, which takes no lock, is left alone).
for old in "$cache"/pjproject-* "$cache"/build-*; do
  [ -d "$old" ] || continue
  case "$old" in "$prefix" | "$cache/build-$key") continue ;; esac
  if [ -f "$old/.complete" ]; then
    stale=$(find "$old/.complete" -mtime +"$stale_days" 2>/dev/null)
  else
    stale=$(find "$old" -maxdepth 0 -mmin +1440 2>/dev/null)
  fi
  if [ -n "$stale" ]; then
    echo "pjproject: removing superseded $old" >&2
    rm -rf "$old"
  fi
done

if [ -f "$prefix/.complete" ]; then
  touch "$prefix/.complete"
  echo "$prefix"
  exit 0
fi

work="$cache/build-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work"
echo "pjproject: extracting the pjproject tree" >&2
member=$(tar tzf "$orig" | grep -E '/tarballs-unpacked/pjproject-[0-9a-f]+\.tar\.gz/pjproject-[0-9a-f]+/$' | head -n 1)
depth=$(echo "$member" | tr -cd '/' | wc -c)
tar xzf "$orig" -C "$work" --strip-components="$depth" "$member"

# The Debian patches, in the order of their series, cut down to the files of
# the pjproject tree (a patch may also touch the rest of the jami tree).
patches="$work/.debian"
mkdir -p "$patches"
tar xJf "$debian" -C "$patches" debian/patches
tree_path='/daemon/contrib/tarballs-unpacked/pjproject-[0-9a-f]+[.]tar[.]gz/pjproject-[0-9a-f]+/'
applied=()
while read -r name _; do
  case "$name" in '' | '#'*) continue ;; esac
  file="$patches/debian/patches/$name"
  [ -f "$file" ] || { echo "pjproject: patch $name of the series is missing" >&2; exit 1; }
  awk -v tree="$tree_path" '
    /^--- / { held = $0; next }
    held != "" && /^\+\+\+ / { keep = ($2 ~ tree); if (keep) print held; held = ""; if (keep) print; next }
    held != "" { if (keep) print held; held = "" }
    /^(Index: |=+$|diff )/ { keep = 0 }
    keep { print }
  ' "$file" > "$patches/$name.tree"
  [ -s "$patches/$name.tree" ] || continue
  # Strip everything up to and including the pjproject-<commit>/ directory.
  strip=$(grep -m1 -E '^\+\+\+ ' "$patches/$name.tree" | awk '{print $2}' |
    sed -E "s#^(.*${tree_path}).*#\\1#" | tr -cd '/' | wc -c)
  echo "pjproject: applying $name" >&2
  (cd "$work" && patch -p"$strip" --forward --batch --quiet < "$patches/$name.tree") >&2
  applied+=("$name")
done < "$patches/debian/patches/series"
rm -rf "$patches"

# Our own fixes of the tree, after Debian's (each is described in its file).
for file in "$own_patches"/*.patch; do
  [ -f "$file" ] || continue
  echo "pjproject: applying $(basename "$file")" >&2
  (cd "$work" && patch -p1 --forward --batch --quiet < "$file") >&2
  applied+=("$(basename "$file")")
done

cat > "$work/pjlib/include/pj/config_site.h" <<'CFG'
/* Options of the softphone's own pjproject build. */
#define PJSUA_MAX_CALLS 32
#define PJMEDIA_HAS_VIDEO 0
#define PJMEDIA_HAS_SPEEX_CODEC 0
/* As on the desktop platform the softphone was made for: 64 sockets (each
 * call's RTP and RTCP among them, freed only after a delay) run out after a
 * few calls in a row. */
#define PJ_IOQUEUE_MAX_HANDLES 1024
/* pj_gethostip() (the address of a new SIP or media transport) finds the
 * machine's address from its routes and interfaces only: looking its own
 * host name up would hold the SIP thread for as long as the name server
 * takes when the name is not in /etc/hosts. */
#define PJ_GETHOSTIP_DISABLE_LOCAL_RESOLUTION 1
/* A TLS transport only connects out: the softphone has no certificate of
 * its own, so a TLS listener could complete no handshake and would only
 * hold the connections made to it. */
#define PJSIP_TLS_TRANSPORT_DONT_CREATE_LISTENER 1
/* SIP messages up to the largest a UDP datagram carries, over UDP, TCP and
 * TLS alike: 4000 bytes cut datagrams (processed as if whole) and left
 * larger TCP messages unread. The buffer is larger than any datagram,
 * so none is ever cut. */
#define PJSIP_MAX_PKT_LEN 65536
/* An incoming TCP connection that sends no message within 10 s is closed:
 * pjsip keeps it open for ever otherwise. */
#define PJSIP_TCP_INITIAL_TIMEOUT 10
/* A TCP listener keeps at most 128 incoming connections (at that number a
 * new one closes the one unused for longest), and closes one that no
 * transaction or registration has held for 30 s (patch 0040). */
#define PJSIP_TCP_MAX_INCOMING 128
#define PJSIP_TCP_INCOMING_IDLE_TIMEOUT 30
#define PJSIP_TCP_INCOMING_IDLE_TICK 5
/* An outgoing TCP connect() that gets no answer fails after 4 s (patch
 * 0060), so that a request goes to its destination's next address. */
#define PJSIP_TCP_CONNECT_TIMEOUT 4
/* A UDP request with no answer after two retransmissions (3.5 s) goes to
 * its destination's next address (patch 0061); a request other than INVITE
 * over TCP or TLS does after the same 3.5 s without an answer (patch 0065). */
#define PJSIP_TSX_UDP_FAILOVER_COUNT 2
CFG

cd "$work"
echo "pjproject: configuring" >&2
# The speex codec is left out by the define above, not by configure's switch:
# the switch also drops the glue of speexdsp's echo canceller.
# The epoll I/O queue watches descriptors of any number (select() stops at
# FD_SETSIZE, 1024, whatever the process's limit).
CFLAGS="-O2 -fPIC -DNDEBUG" CXXFLAGS="-O2 -fPIC -DNDEBUG" ./configure --prefix="$prefix" \
  --disable-video --disable-sound --disable-pjsua2 \
  --with-external-srtp --with-external-gsm --with-external-speex --with-bcg729 \
  --disable-l16-codec --disable-g722-codec --disable-opus --disable-ilbc-codec \
  --disable-g7221-codec --disable-libwebrtc --disable-libyuv --disable-opencore-amr \
  --disable-silk --disable-sdl --disable-ffmpeg --disable-v4l2 --disable-openh264 \
  --disable-ipp --enable-epoll >&2
jobs=$(nproc)
echo "pjproject: building with $jobs jobs" >&2
make dep >&2 2>&1
make -j"$jobs" >&2
make install >&2
printf '%s\n' "${applied[@]}" > "$prefix/debian-patches"
touch "$prefix/.complete"
cd "$cache"
rm -rf "$work"
echo "$prefix"
