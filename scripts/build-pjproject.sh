#!/usr/bin/env bash
# Builds pjproject from the tree shipped in Debian's jami source package and
# installs it into a cache directory outside the repository. The directory is
# keyed by the source tarball and by this script (which holds every option), so
# a second run finds the finished build and only prints its prefix.
# Progress goes to standard error; the last line on standard output is the prefix.
set -euo pipefail

cache=${W4_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/talvo-softphone}
mkdir -p "$cache/src"

orig=$(ls "$cache"/src/ring_*.orig.tar.* 2>/dev/null | head -n 1 || true)
if [ -z "$orig" ]; then
  echo "pjproject: fetching the jami source package" >&2
  (cd "$cache/src" && apt-get source --download-only jami >&2)
  orig=$(ls "$cache"/src/ring_*.orig.tar.* | head -n 1)
fi

key=$( (sha256sum "$orig" | cut -c1-16; sha256sum "${BASH_SOURCE[0]}" | cut -c1-16) | tr -d '\n ' )
prefix="$cache/pjproject-$key"
if [ -f "$prefix/.complete" ]; then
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

cat > "$work/pjlib/include/pj/config_site.h" <<'CFG'
/* Options of the softphone's own pjproject build. */
#define PJSUA_MAX_CALLS 32
#define PJMEDIA_HAS_VIDEO 0
#define PJMEDIA_HAS_SPEEX_CODEC 0
CFG

cd "$work"
echo "pjproject: configuring" >&2
# The speex codec is left out by the define above, not by configure's switch:
# the switch also drops the glue of speexdsp's echo canceller.
CFLAGS="-O2 -fPIC -DNDEBUG" CXXFLAGS="-O2 -fPIC -DNDEBUG" ./configure --prefix="$prefix" \
  --disable-video --disable-sound --disable-pjsua2 \
  --with-external-srtp --with-external-gsm --with-external-speex --with-bcg729 \
  --disable-l16-codec --disable-g722-codec --disable-opus --disable-ilbc-codec \
  --disable-g7221-codec --disable-libwebrtc --disable-libyuv --disable-opencore-amr \
  --disable-silk --disable-sdl --disable-ffmpeg --disable-v4l2 --disable-openh264 \
  --disable-ipp >&2
jobs=$(nproc)
echo "pjproject: building with $jobs jobs" >&2
make dep >&2 2>&1
make -j"$jobs" >&2
make install >&2
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
