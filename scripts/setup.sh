#!/usr/bin/env bash
# Installs what the server needs to be built and run, once: Debian packages,
# then the four libraries Debian 12 does not package, built from the upstream
# tarballs of Debian's own newer source packages, with our patches of
# scripts/patches/series, into .deps/ (git-ignored).
# With --tests (./test.sh) it also installs what the tests need: GoogleTest,
# the Python modules of the end-to-end tests, a MariaDB server, clang and
# LLVM 14 for the fuzz targets, libenet for the ENet benchmark, valgrind for
# the instruction counts of the script benchmark.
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
  mariadb-server libenet-dev valgrind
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
# The files get the time of unpacking, not the tarball's, so that a build
# that has compiled a patched file compiles it again when it comes back
# without that patch.
unpack() {
  local file=$1 dest=$2
  [ -d "$dest" ] && return 0
  mkdir -p "$dest.tmp"
  tar -xf "$deps/downloads/$file" -C "$dest.tmp" --strip-components=1 --touch
  mv "$dest.tmp" "$dest"
}

stamp_ok() { [ -f "$prefix/stamps/$1" ] && [ "$(cat "$prefix/stamps/$1")" = "$2" ]; }
stamp() { mkdir -p "$prefix/stamps"; echo "$2" > "$prefix/stamps/$1"; }

# Our changes to the libraries' sources: scripts/patches/series lists every
# patch, in the order it is applied, after the library it applies to.
patches="$root/scripts/patches"
series_libraries=(lua quickjs squirrel)

# The series' lines for one library, without comments and blank lines.
series_lines() {
  sed -e 's/#.*//' "$patches/series" | awk -v lib="$1" 'NF && $1 == lib { print $1, $2 }'
}

check_series() {
  local library file
  while read -r library file; do
    [[ " ${series_libraries[*]} " == *" $library "* ]] ||
      { echo "[setup] scripts/patches/series names an unknown library: $library" >&2; exit 1; }
    [ -f "$patches/$file" ] || { echo "[setup] scripts/patches/series names a missing patch: $file" >&2; exit 1; }
  done < <(sed -e 's/#.*//' "$patches/series" | awk 'NF { print $1, $2 }')
}

# What a library's patched tree is made of: the tarball, then a hash of its
# series lines and of those patches. A change to either gives another stamp.
series_stamp() {
  local tarball=$1 library=$2 file
  local hash
  hash=$( { series_lines "$library"
            series_lines "$library" | while read -r _ file; do cat "$patches/$file"; done
          } | sha256sum | cut -d' ' -f1)
  echo "$tarball $hash"
}

# Unpacks a library afresh into .deps/src/LIBRARY and applies its patches of
# the series, in order. Later patches change lines of earlier ones, so each
# must apply exactly (no fuzz) to the tree the ones before it left.
patched_tree() {
  local tarball=$1 library=$2 src="$deps/src/$2" file
  rm -rf "$src"
  unpack "$tarball" "$src"
  while read -r _ file; do
    if ! patch -d "$src" -p1 --forward --fuzz=0 -s -f --no-backup-if-mismatch < "$patches/$file" >/dev/null; then
      echo "[setup] could not patch the $library sources with $file" >&2
      exit 1
    fi
    echo "[setup] patched the $library sources with $file"
  done < <(series_lines "$library")
}

build_lua() {
  local tarball=lua5.5_5.5.1.orig.tar.gz stamp
  stamp=$(series_stamp $tarball lua)
  stamp_ok lua "$stamp" && return 0
  # Lua is compiled by the project's own CMake as C++; only the sources are needed.
  patched_tree $tarball lua
  stamp lua "$stamp"
}

build_quickjs() {
  local tarball=quickjs_2025.04.26.orig.tar.xz stamp
  stamp=$(series_stamp $tarball quickjs)
  stamp_ok quickjs "$stamp" && return 0
  patched_tree $tarball quickjs
  echo "[setup] building QuickJS"
  make -C "$deps/src/quickjs" -j"$jobs" libquickjs.a >/dev/null
  mkdir -p "$prefix/lib" "$prefix/include/quickjs"
  cp "$deps/src/quickjs/libquickjs.a" "$prefix/lib/"
  cp "$deps/src/quickjs/quickjs.h" "$prefix/include/quickjs/"
  stamp quickjs "$stamp"
}

build_squirrel() {
  local tarball=squirrel3_3.1.orig.tar.gz stamp
  stamp=$(series_stamp $tarball squirrel)
  stamp_ok squirrel "$stamp" && return 0
  patched_tree $tarball squirrel
  echo "[setup] building Squirrel"
  # A fresh tree gets a fresh build folder: one configured for another tree
  # (an earlier unpack, or a .deps copied from another checkout) is refused.
  rm -rf "$deps/build/squirrel"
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
  stamp squirrel "$stamp"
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
check_series
download_sources
build_lua
build_quickjs
build_squirrel
build_cpr
