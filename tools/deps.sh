#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need (run as root).
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  liblua5.3-dev lua-filesystem-dev lua-socket-dev lua-cjson-dev libcjson-dev
  zlib1g-dev libmbedtls-dev libpcap-dev libprotobuf-dev libgtest-dev
  psmisc tar gzip iproute2 openssl python3 procps
  protobuf-compiler lua5.3
  clang clang-format
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
