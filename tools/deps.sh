#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need (run as root).
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  liblua5.3-dev lua-filesystem-dev lua-socket-dev lua-cjson-dev libcjson-dev
  zlib1g-dev libmbedtls-dev libpcap-dev libprotobuf-dev libgtest-dev
  psmisc tar gzip iproute2 openssl python3 procps
  dpkg-dev
  protobuf-compiler lua5.3
  clang libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# Debian's source of lua-cjson, which the build compiles with our patches (patches/lua-cjson/), unpacked
# once into a cache outside the tree. apt reads a source list of our own and keeps its lists there too:
# the machine's apt configuration and lists are left alone.
src_cache=${VEL_SRC_CACHE:-/var/cache/velnor/src}
fetch_source() {
  local pkg=$1 dest=$src_cache/$1
  [ -f "$dest/.velnor-fetched" ] && return 0
  mkdir -p "$src_cache"
  # One fetch at a time; what an interrupted one left is removed.
  exec 9>"$src_cache/.lock"
  flock 9
  [ -f "$dest/.velnor-fetched" ] && { exec 9>&-; return 0; }
  rm -rf "$src_cache"/.fetch.*
  local apt_dir=$src_cache/.apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
LIST
  local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
  apt-get -qq "${opts[@]}" update
  # Downloaded by apt's unprivileged user, unpacked (Debian's patches applied) beside, then moved in
  # whole: an interrupted run leaves no half tree behind.
  local work
  work=$(mktemp -d "$src_cache/.fetch.XXXXXX")
  chown _apt "$work"
  (cd "$work" && apt-get -qq "${opts[@]}" --download-only source "$pkg" >/dev/null)
  dpkg-source --no-check -x "$work"/*.dsc "$work/tree" >/dev/null
  basename "$work"/*.dsc .dsc >"$work/tree/.velnor-fetched"
  rm -rf "$dest"
  mv "$work/tree" "$dest"
  rm -rf "$work"
  exec 9>&-
}
fetch_source lua-cjson
