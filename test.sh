#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests (CTest),
# the same unit tests under the sanitizers, then end-to-end tests (pytest)
# against the real server binary.
set -uo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh || exit 1
./scripts/build.sh || exit 1

status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1

# The unit tests again, built with the address and undefined-behaviour sanitizers,
# and those where threads meet built with the thread sanitizer. The budget tests
# measure real time, which the sanitizers stretch: they run in the plain build.
budget_tests='LuaBudgetTest|BudgetOfAThread'
sanitized() {
  local dir=$1 sanitizers=$2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBWK_SANITIZE="$sanitizers" >/dev/null || return 1
  fi
  cmake --build "$dir" -j"$(nproc)" --target bwk-tests
}
sanitized build-asan address,undefined || exit 1
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$(nproc)" \
  -E "$budget_tests" || status=1
sanitized build-tsan thread || exit 1
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" \
  -R 'ResourceManager|Network|NetRelay|ENetHost|ClientManager|LuaThread' -E "$budget_tests" || status=1

# Debian's interpreter: it has the Debian test modules (enet, msgpack, Cryptodome).
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e "$@" || status=1
exit $status
