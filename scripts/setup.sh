#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, then
# builds pjproject once into a cache outside the repository. Safe to run again:
# every step checks whether it is already done. Takes no arguments.
#
#   bash scripts/setup.sh          # as root
#   bash scripts/setup.sh --help   # this text
#
# What apt and the pjproject build print goes to apt-*.log and pjproject.log
# in W4_BUILD_LOGS (build/logs/ by default); one line per step is shown.
# What it changes on the machine is kept in the cache: the packages it
# installed in installed-packages.txt, the ones they pulled in in
# installed-dependencies.txt, the files it made in created-files.txt
# (README.md, "Removing it all").
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/steps.sh"
no_arguments setup "$0" "$@"
logs=${W4_BUILD_LOGS:-$(dirname "$here")/build/logs}

# What setup makes for its own use goes however it ends: an error, Ctrl-C,
# a kill or the terminal closing. A signal ends it with the status a shell
# gives a command killed by that signal, after the clean-up.
own_files=()
own_dirs=()
clean_up() {
  local path
  for path in "${own_files[@]}"; do rm -f "$path"; done
  for path in "${own_dirs[@]}"; do rm -rf "$path"; done
}
trap clean_up EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

packages=(
  build-essential cmake pkg-config dpkg-dev
  libgtest-dev libgmock-dev
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-thread-dev
  libboost-date-time-dev
  liblog4cplus-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libsrtp2-dev libnss3-dev libspeexdsp-dev libspeex-dev libgsm1-dev libbcg729-dev uuid-dev
  zip unzip ca-certificates openssl python3 procps iproute2 sox
  sip-tester kamailio kamailio-tls-modules baresip-core
  clang libclang-rt-14-dev
)

cache=${W4_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/talvo-softphone}
installed="$cache/installed-packages.txt"
mkdir -p "$cache"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Files setup made on the machine (none that was there before), one a line.
created="$cache/created-files.txt"
# Writes standard input into a new file path and records it in created;
# fails, writing nothing, when path exists. The text goes to a side name
# first and takes path only whole (ln refuses a path that exists), so a full
# disk or an interruption leaves no cut file that a later run would take for
# the machine's own.
create_file() {
  local part="$1.setup-part"
  rm -f "$part"
  own_files+=("$part")
  if ! { cat > "$part" && ln "$part" "$1"; } 2> /dev/null; then
    rm -f "$part"
    return 1
  fi
  printf '%s\n' "$1" >> "$created"
  rm -f "$part"
}

src_list=/etc/apt/sources.list.d/debian-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
  # Source entries are a copy of the machine's own binary entries.
  base=/etc/apt/sources.list.d/debian.sources
  if [ -f "$base" ]; then
    # In this shell, not a pipeline's: what create_file makes is cleaned up
    # here however setup ends.
    create_file "$src_list" < <(sed 's/^Types: deb$/Types: deb-src/' "$base")
  elif [ -f /etc/apt/sources.list ]; then
    # A run stopped between the two files left the first: it is kept.
    [ -e /etc/apt/sources.list.d/debian-src.list ] ||
      create_file /etc/apt/sources.list.d/debian-src.list < <(grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /')
    create_file "$src_list" < /dev/null
  fi
  need_update=1
fi

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  step "$logs/apt-update.log" setup bash -c 'echo "setup: updating the package lists"; apt-get update -qq'
fi
if [ ${#missing[@]} -gt 0 ]; then
  # Installing kamailio must not start a system service here. A policy the
  # machine has already is left as it is; the one made here goes when the
  # install ends, or setup does.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if (set -C; printf '#!/bin/sh\nexit 101\n' > "$policy") 2> /dev/null; then
    made_policy=1
    own_files+=("$policy")
    chmod +x "$policy"
  fi
  # Kept for "Removing it all" in the README: what this machine got from here.
  echo "setup: installing ${#missing[@]} packages (listed in $installed): ${missing[*]}" >&2
  printf '%s\n' "${missing[@]}" >> "$installed"
  # The packages the install pulls in besides those asked for are kept in a
  # list of their own, also when it is cut short.
  present() {
    { dpkg-query -W -f='${Package} ${Status}\n' 2> /dev/null || true; } | awk '$NF == "installed" { print $1 }' | sort -u
  }
  before=$(present)
  record_dependencies() {
    comm -13 <(printf '%s\n' "$before") <(present) | grep -vxF -f <(printf '%s\n' "${missing[@]}") \
      >> "$cache/installed-dependencies.txt" || true
  }
  trap 'record_dependencies; clean_up' EXIT
  status=0
  step "$logs/apt-install.log" setup apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  trap clean_up EXIT
  record_dependencies
  if [ $made_policy -eq 1 ]; then
    rm -f "$policy"
    own_files=()
  fi
  [ $status -eq 0 ] || exit $status
fi

# kamailio's system service must not start at boot either, when setup
# installed kamailio (scripts/kamailio-boot.sh).
if grep -qx kamailio "$installed" 2> /dev/null; then
  bash "$here/kamailio-boot.sh"
fi

# The jami source package, fetched once into the cache. apt downloads as its
# own user _apt, which cannot write into root's home: it is fetched into a
# directory of _apt's and copied into the cache from there, under the
# cache's lock (the one scripts/build-pjproject.sh takes).
have_source() {
  compgen -G "$cache/src/ring_*.orig.tar.*" > /dev/null && compgen -G "$cache/src/ring_*.debian.tar.*" > /dev/null
}
mkdir -p "$cache/src"
if ! have_source; then
  exec 9>"$cache/.lock"
  flock 9
  if ! have_source; then
    fetch=$(mktemp -d)
    own_dirs+=("$fetch")
    if [ "$(id -u)" = 0 ] && id _apt > /dev/null 2>&1; then
      chown _apt "$fetch"
    fi
    step "$logs/apt-source.log" setup bash -c 'echo "setup: fetching the jami source package"
      cd "$1" && apt-get source --download-only jami' _ "$fetch"
    for file in "$fetch"/ring_*; do
      name=$(basename "$file")
      cp "$file" "$cache/src/.$name.part"
      mv "$cache/src/.$name.part" "$cache/src/$name"
    done
  fi
  exec 9>&-
fi

step "$logs/pjproject.log" pjproject bash "$here/build-pjproject.sh"
