#!/usr/bin/env bash
# Configures (once) and builds build/: with --server the server alone, as
# ./run.sh wants it, in a tree configured without the tests when it is made
# here; otherwise every target, the tests included.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --server)
    if [ ! -f build/build.ninja ]; then
      cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBWK_TESTS=OFF >/dev/null
    fi
    cmake --build build -j"$(nproc)" --target bwk-server
    ;;
  "")
    if [ ! -f build/build.ninja ]; then
      cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    elif grep -q '^BWK_TESTS:BOOL=OFF$' build/CMakeCache.txt; then
      # A tree that ./run.sh made for the server alone.
      cmake -S . -B build -DBWK_TESTS=ON >/dev/null
    fi
    cmake --build build -j"$(nproc)"
    ;;
  *) echo "usage: $0 [--server]" >&2; exit 2 ;;
esac
