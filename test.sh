#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests (CTest),
# the same unit tests built with the address and undefined-behaviour
# sanitizers, then end-to-end tests (pytest) against the real server binary.
set -uo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh || exit 1
./scripts/build.sh || exit 1

status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1

if [ ! -f build-asan/build.ninja ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBWK_SANITIZE=address,undefined >/dev/null || exit 1
fi
cmake --build build-asan -j"$(nproc)" --target bwk-tests || exit 1
# The budget tests measure real time, which the sanitizers stretch; they run in the plain build.
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$(nproc)" \
  -E 'LuaBudgetTest' || status=1

# Debian's interpreter: it has the Debian test modules (enet, msgpack, Cryptodome).
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e "$@" || status=1
exit $status
