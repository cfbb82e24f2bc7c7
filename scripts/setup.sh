#!/usr/bin/env bash
# Installs every build, test and run dependency from Debian's packages.
# Idempotent: a machine that already has them is left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtinyxml-dev libcjson-dev
  libosip2-dev libortp-dev libbctoolbox-dev
  libspandsp-dev libspeexdsp-dev libwebrtc-audio-processing-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev
  libx264-dev libx265-dev libzbar-dev
  libssl-dev openssl libc-ares-dev
  iproute2 util-linux procps
  sip-tester lighttpd ffmpeg sox curl espeak-ng qrencode zbar-tools
  dnsmasq-base
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
