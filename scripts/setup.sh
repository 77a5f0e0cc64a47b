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

# What it writes on the machine is for every user to read, whatever the
# umask it was started with.
umask 022
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/steps.sh"
no_arguments setup "$0" "$@"
logs=${W4_BUILD_LOGS:-$(dirname "$here")/build/logs}

# What setup makes for its own use goes however it ends: an error, Ctrl-C,
# a kill or the terminal closing. A signal ends it with the status a shell
# gives a command killed by that signal, after the clean-up.
own_files=()
own_dirs=()
# A file setup makes on the machine is written under a side name first
# (path.setup-part, one of own_files) and takes its name whole, as a hard
# link to it (ln refuses a path that exists): however setup ends, a path
# that is the same file as its side name is setup's own. own_links lists
# those being made, "path" then "side name"; made_record, a file being
# made that is recorded in created (below) before it is made, with the size
# created had before: if it did not take its name, the record goes.
own_links=()
made_record=()
clean_up() {
  local path i
  for ((i = 0; i + 1 < ${#own_links[@]}; i += 2)); do
    [ "${own_links[i]}" -ef "${own_links[i + 1]}" ] && rm -f "${own_links[i]}"
  done
  if [ ${#made_record[@]} -gt 0 ] && ! [ "${made_record[0]}" -ef "${made_record[0]}.setup-part" ]; then
    if [ "${made_record[1]}" = none ]; then
      rm -f "$created"
    else
      truncate -s "${made_record[1]}" "$created"
    fi
  fi
  for path in "${own_files[@]}"; do rm -f "$path"; done
  for path in "${own_dirs[@]}"; do rm -rf "$path"; done
  # Marks of what the files above were: only once they are gone.
  for path in "${own_marks[@]}"; do rm -f "$path"; done
}
own_marks=()
# A second Ctrl-C (or any signal) does not cut setup's last clean-up short.
trap 'trap "" HUP INT TERM; clean_up' EXIT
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

# One setup at a time: a second one waits until the first has ended, so
# that each finds what the other made recorded, and its own clean-up never
# takes another's file or record.
exec 8>> "$cache/.setup-lock"
if ! flock -n 8; then
  echo "setup: waiting for another setup to end" >&2
  flock 8
fi

# The policy that keeps services from starting while packages install
# (below). Its mark, written before the policy is made and removed after it
# is gone, tells a later run that a setup killed outright (SIGKILL, a power
# cut) left it: a policy that holds setup's text, or the start of it (cut
# while it was written), is then setup's own and goes; any other is the
# machine's, and stays.
policy=/usr/sbin/policy-rc.d
policy_text=$'#!/bin/sh\nexit 101\n'
policy_mark="$cache/policy-made"
left_by_setup() {
  local text
  [ -f "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %s "$1")" -le ${#policy_text} ] || return 1
  text=$(cat "$1" && printf x) || return 1
  text=${text%x}
  [ "${policy_text:0:${#text}}" = "$text" ]
}
if [ -e "$policy_mark" ]; then
  for leftover in "$policy" "$policy.setup-part"; do
    if left_by_setup "$leftover"; then
      rm -f "$leftover"
    fi
  done
  rm -f "$policy_mark"
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Files setup made on the machine (none that was there before), one a line.
created="$cache/created-files.txt"
# Why a file could not be written: the last part of the error it got.
reason() {
  local error=${1##*$'\n'}
  error=${error##*: }
  printf '%s' "${error:-it failed without saying why}"
}
# Writes standard input into a new file path and records it in created,
# before the file is made: an interruption at any moment leaves either the
# file and its record, or neither (clean_up takes the record back). Fails
# when path exists or cannot be written, saying which file and why, and
# leaves neither.
create_file() {
  local path=$1 part="$1.setup-part" error size=none
  rm -f "$part"
  own_files+=("$part")
  [ -e "$created" ] && size=$(stat -c %s "$created")
  made_record=("$path" "$size")
  if ! error=$(printf '%s\n' "$path" 2>&1 >> "$created"); then
    echo "setup: cannot record $path in $created: $(reason "$error")" >&2
    return 1
  fi
  if ! error=$({ cat > "$part" && ln "$part" "$path"; } 2>&1); then
    echo "setup: cannot write $path: $(reason "$error")" >&2
    return 1
  fi
  made_record=()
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
  # machine has already is left as it is; the one made here is written and
  # made executable under a side name, takes its name whole (clean_up
  # removes it from then on), and goes when the install ends, or setup does.
  if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
    own_marks+=("$policy_mark")
    if ! error=$(printf '%s\n' "$policy" 2>&1 > "$policy_mark"); then
      echo "setup: cannot record $policy in $policy_mark: $(reason "$error")" >&2
      exit 1
    fi
    rm -f "$policy.setup-part"
    own_files+=("$policy.setup-part")
    own_links+=("$policy" "$policy.setup-part")
    if ! error=$({ printf '%s' "$policy_text" > "$policy.setup-part" && chmod +x "$policy.setup-part" &&
                   { ln "$policy.setup-part" "$policy" || [ -e "$policy" ]; }; } 2>&1); then
      echo "setup: cannot write $policy, which keeps the services the packages bring from starting" \
           "while they install: $(reason "$error")" >&2
      exit 1
    fi
    [ "$policy" -ef "$policy.setup-part" ] && own_files+=("$policy")
    rm -f "$policy.setup-part"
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
  trap 'trap "" HUP INT TERM; record_dependencies; clean_up' EXIT
  status=0
  step "$logs/apt-install.log" setup apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  trap 'trap "" HUP INT TERM; clean_up' EXIT
  record_dependencies
  clean_up
  own_files=()
  own_links=()
  own_marks=()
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
