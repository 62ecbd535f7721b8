#!/usr/bin/env bash
# Installs what the server needs to be built and run, once: Debian packages,
# then the four libraries Debian 12 does not package, built from the upstream
# tarballs of Debian's own newer source packages into .deps/ (git-ignored).
# With --tests (./test.sh) it also installs what the tests need: GoogleTest,
# the Python modules of the end-to-end tests, a MariaDB server, clang and
# LLVM 14 for the fuzz targets, libenet for the ENet benchmark.
# Safe to run again: every step is skipped when it is already done.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
prefix="$deps/prefix"
jobs=$(nproc)

# What the server's build and the server itself need: the tool chain, the
# -dev libraries it links, what the source-built libraries are unpacked and
# patched with, and the certificate store that its HTTPS requests check.
server_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates xz-utils patch
  libspdlog-dev libfmt-dev libtinyxml2-dev rapidjson-dev libmsgpack-cxx-dev libboost-dev libtbb-dev
  libcrypto++-dev libcpp-httplib-dev libsqlite3-dev libcurl4-openssl-dev libmariadb-dev libssl-dev
)
# What only the tests, the benchmarks and the fuzz targets need.
test_packages=(
  git iproute2 util-linux
  libgtest-dev libbenchmark-dev
  python3-pytest python3-pytest-xdist python3-enet python3-msgpack python3-pycryptodome python3-requests python3-cryptography
  mariadb-server libenet-dev
  clang-14 libclang-rt-14-dev llvm-14
)

case "${1:-}" in
  "") packages=("${server_packages[@]}") ;;
  --tests) packages=("${server_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "[setup] installing: ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || { echo "[setup] missing packages need root: ${missing[*]}" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# name, tarball, sha256
sources=(
  "lua5.5 lua5.5_5.5.1.orig.tar.gz 1c4b4068d67061f2a2231ad2b5422e77acea1487ea9890f6320af614f4373dce"
  "quickjs quickjs_2025.04.26.orig.tar.xz ec81da5b3249ed648dbc7df4a1654988910e66a118d9b71cb63534216efcfbbe"
  "squirrel3 squirrel3_3.1.orig.tar.gz 51942b8638a97b673e34ecf3ca50304996fa99bbdbfa7fe93d9744e6769b2f95"
  "cpr cpr_1.12.0.orig.tar.gz f64b501de66e163d6a278fbb6a95f395ee873b7a66c905dd785eae107266a709"
)

# The archive address comes from this machine's own apt configuration.
archive_uri() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
      /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "[setup] cannot find the Debian archive address in the apt configuration" >&2; exit 1; }
  echo "$uri"
}

tarball_ok() { [ -f "$1" ] && echo "$2  $1" | sha256sum -c --status; }

download_sources() {
  local dl="$deps/downloads" need=0
  mkdir -p "$dl"
  for s in "${sources[@]}"; do
    set -- $s
    tarball_ok "$dl/$2" "$3" || need=1
  done
  [ $need -eq 0 ] && return 0

  local uri lists list
  uri=$(archive_uri)
  lists="$deps/apt-lists"
  list="$deps/apt-sources.list"
  mkdir -p "$lists/partial"
  printf 'deb-src %s trixie main\ndeb-src %s sid main\n' "$uri" "$uri" > "$list"
  local opts=(-o "Dir::Etc::sourcelist=$list" -o Dir::Etc::sourceparts=/nonexistent -o "Dir::State::Lists=$lists")
  echo "[setup] reading source package lists"
  apt-get "${opts[@]}" update -q >/dev/null

  for s in "${sources[@]}"; do
    set -- $s
    local name=$1 file=$2 sum=$3
    tarball_ok "$dl/$file" "$sum" && continue
    rm -f "$dl/$file"
    local version=${file#*_}; version=${version%.orig.tar.*}
    for suite in trixie sid; do
      # apt exits non-zero when only the Debian parts are missing; the tarball is what counts.
      (cd "$dl" && apt-get "${opts[@]}" source --download-only "$name=$version" >/dev/null 2>&1) || true
      [ -f "$dl/$file" ] && break
      (cd "$dl" && apt-get "${opts[@]}" -t "$suite" source --download-only "$name" >/dev/null 2>&1) || true
      [ -f "$dl/$file" ] && break
    done
    [ -f "$dl/$file" ] || { echo "[setup] could not download $file from the Debian archive" >&2; exit 1; }
    tarball_ok "$dl/$file" "$sum" || { echo "[setup] checksum mismatch for $file (expected $sum)" >&2; exit 1; }
    echo "[setup] downloaded $file"
  done
}

# Unpacks a tarball into .deps/src/NAME (its single top folder stripped).
unpack() {
  local file=$1 dest=$2
  [ -d "$dest" ] && return 0
  mkdir -p "$dest.tmp"
  tar -xf "$deps/downloads/$file" -C "$dest.tmp" --strip-components=1
  mv "$dest.tmp" "$dest"
}

stamp_ok() { [ -f "$prefix/stamps/$1" ] && [ "$(cat "$prefix/stamps/$1")" = "$2" ]; }
stamp() { mkdir -p "$prefix/stamps"; echo "$2" > "$prefix/stamps/$1"; }

build_lua() {
  # Lua is compiled by the project's own CMake as C++; only the sources are needed.
  # A tree patched by an older set-up is unpacked again.
  stamp_ok lua 5.5.1-p4 && return 0
  rm -rf "$deps/src/lua"
  unpack lua5.5_5.5.1.orig.tar.gz "$deps/src/lua"
  patch_lua "$root/scripts/lua-budgets.patch"
  patch_lua "$root/scripts/lua-count-hook.patch"
  stamp lua 5.5.1-p4
}

# Applies one patch to the Lua sources, also to a tree unpacked by an older
# set-up: a patch that reverses cleanly is already in, one that applies
# neither way means the tree is not the one the patch was made for.
patch_lua() {
  local file=$1 src="$deps/src/lua"
  patch -d "$src" -p1 -R --dry-run -s -f < "$file" >/dev/null 2>&1 && return 0
  if ! patch -d "$src" -p1 --forward --dry-run -s -f < "$file" >/dev/null 2>&1; then
    echo "[setup] could not patch the Lua sources with $(basename "$file")" >&2
    exit 1
  fi
  patch -d "$src" -p1 --forward -s -f --no-backup-if-mismatch < "$file" >/dev/null
  echo "[setup] patched the Lua sources with $(basename "$file")"
}

build_quickjs() {
  stamp_ok quickjs 2025.04.26-p11 && return 0
  # Later patches change lines of earlier ones, so sources patched for another
  # set would read as neither patched nor patchable: they are unpacked afresh.
  rm -rf "$deps/src/quickjs"
  unpack quickjs_2025.04.26.orig.tar.xz "$deps/src/quickjs"
  patch_quickjs "$root/scripts/quickjs-interrupts.patch"
  patch_quickjs "$root/scripts/quickjs-promises.patch"
  patch_quickjs "$root/scripts/quickjs-await.patch"
  patch_quickjs "$root/scripts/quickjs-closures.patch"
  patch_quickjs "$root/scripts/quickjs-inline-properties.patch"
  patch_quickjs "$root/scripts/quickjs-spare-blocks.patch"
  patch_quickjs "$root/scripts/quickjs-inline-data.patch"
  patch_quickjs "$root/scripts/quickjs-post-increment.patch"
  patch_quickjs "$root/scripts/quickjs-refusals.patch"
  patch_quickjs "$root/scripts/quickjs-built-in-polls.patch"
  echo "[setup] building QuickJS"
  make -C "$deps/src/quickjs" -j"$jobs" libquickjs.a >/dev/null
  mkdir -p "$prefix/lib" "$prefix/include/quickjs"
  cp "$deps/src/quickjs/libquickjs.a" "$prefix/lib/"
  cp "$deps/src/quickjs/quickjs.h" "$prefix/include/quickjs/"
  stamp quickjs 2025.04.26-p11
}

# Same rule as patch_lua, for the QuickJS sources.
patch_quickjs() {
  local file=$1 src="$deps/src/quickjs"
  patch -d "$src" -p1 -R --dry-run -s -f < "$file" >/dev/null 2>&1 && return 0
  if ! patch -d "$src" -p1 --forward --dry-run -s -f < "$file" >/dev/null 2>&1; then
    echo "[setup] could not patch the QuickJS sources with $(basename "$file")" >&2
    exit 1
  fi
  patch -d "$src" -p1 --forward -s -f --no-backup-if-mismatch < "$file" >/dev/null
  echo "[setup] patched the QuickJS sources with $(basename "$file")"
}

build_squirrel() {
  stamp_ok squirrel 3.1-p2 && return 0
  unpack squirrel3_3.1.orig.tar.gz "$deps/src/squirrel"
  local api="$deps/src/squirrel/squirrel/sqapi.cpp"
  # Growing the stack must move the open outers with it, or they point into freed memory.
  if ! grep -q 'RelocateOuters' "$api"; then
    sed -i '/^SQRESULT sq_reservestack/,/^}/ s/\(v->_stack.resize([^;]*;\)/\1 v->RelocateOuters();/' "$api"
    grep -q 'RelocateOuters' "$api" || { echo "[setup] could not patch sq_reservestack" >&2; exit 1; }
  fi
  echo "[setup] building Squirrel"
  # The server provides the memory functions (script/SquirrelMemory.cpp).
  cmake -S "$deps/src/squirrel" -B "$deps/build/squirrel" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_CXX_FLAGS=-DSQ_EXCLUDE_DEFAULT_MEMFUNCTIONS \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  # Only the static libraries: the library's own programs would need the
  # memory functions too.
  cmake --build "$deps/build/squirrel" -j"$jobs" --target squirrel_static sqstdlib_static >/dev/null
  mkdir -p "$prefix/lib" "$prefix/include/squirrel"
  find "$deps/build/squirrel" -name '*.a' -exec cp {} "$prefix/lib/" \;
  cp "$deps/src/squirrel/include/"*.h "$prefix/include/squirrel/"
  stamp squirrel 3.1-p2
}

build_cpr() {
  stamp_ok cpr 1.12.0 && return 0
  unpack cpr_1.12.0.orig.tar.gz "$deps/src/cpr"
  echo "[setup] building cpr"
  cmake -S "$deps/src/cpr" -B "$deps/build/cpr" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCPR_USE_SYSTEM_CURL=ON -DCPR_CURL_NOSIGNAL=ON -DCPR_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$deps/build/cpr" -j"$jobs" >/dev/null
  cmake --install "$deps/build/cpr" >/dev/null
  stamp cpr 1.12.0
}

install_packages
download_sources
build_lua
build_quickjs
build_squirrel
build_cpr
