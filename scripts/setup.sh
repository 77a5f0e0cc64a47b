#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, then
# builds pjproject once into a cache outside the repository. Safe to run again:
# every step checks whether it is already done.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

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

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

src_list=/etc/apt/sources.list.d/debian-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
  # Source entries are a copy of the machine's own binary entries.
  base=/etc/apt/sources.list.d/debian.sources
  if [ -f "$base" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$base" > "$src_list"
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/debian-src.list
    touch "$src_list"
  fi
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # Installing kamailio must not start a system service here.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod +x "$policy"; created_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ $created_policy -eq 1 ] && rm -f "$policy"
fi

"$here/build-pjproject.sh"
