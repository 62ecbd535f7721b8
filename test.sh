#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests (CTest),
# the same unit tests under the sanitizers, the fuzz targets for a bounded
# time, then end-to-end tests (pytest) against the real server binary, and the
# hostile ones again against the server built with the sanitizers.
set -uo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh || exit 1
./scripts/build.sh || exit 1

jobs=$(nproc)
# The end-to-end tests mostly wait (for timers, time-outs, other processes):
# a small machine still runs four at once.
workers=$((jobs < 4 ? 4 : jobs))
status=0
# The budget tests measure real time, which a loaded machine and the sanitizers
# stretch: they run in the plain build only, after the others and one at a time.
budget_tests='LuaBudgetTest|JsBudgetTest|BudgetOfAThread'
ctest --test-dir build --output-on-failure -j"$(nproc)" -E "$budget_tests" || status=1
ctest --test-dir build --output-on-failure -j1 -R "$budget_tests" || status=1

# The unit tests again, built with the address and undefined-behaviour sanitizers,
# and those where threads meet built with the thread sanitizer.
sanitized() {
  local dir=$1 sanitizers=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBWK_SANITIZE="$sanitizers" >/dev/null || return 1
  fi
  cmake --build "$dir" -j"$(nproc)" --target bwk-tests "$@"
}
sanitized build-asan address,undefined bwk-server bwk-enet-test-host || exit 1
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$(nproc)" \
  -E "$budget_tests" || status=1
sanitized build-tsan thread || exit 1
TSAN_OPTIONS=halt_on_error=1:suppressions="$PWD/tests/tsan.supp" ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" \
  -R 'ResourceManager|Network|NetRelay|ENetHost|ClientManager|LuaThread|Database|SQLite' -E "$budget_tests" || status=1

# Every decoder of outside bytes under libFuzzer, all at once, for a bounded
# time each (BWK_FUZZ_SECONDS). Each starts from a copy of its seeds, since a
# run adds what it finds to its corpus; a finding fails the run and its input
# is kept in build-fuzz/findings/ to be added to the seeds once fixed.
fuzz_seconds=${BWK_FUZZ_SECONDS:-30}
run_fuzzers() {
  if [ ! -f build-fuzz/build.ninja ]; then
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
      -DCMAKE_CXX_COMPILER=clang++-14 -DBWK_FUZZ=ON >/dev/null || return 1
  fi
  cmake --build build-fuzz -j"$(nproc)" --target bwk-fuzzers || return 1
  local scratch findings seeds target pids=() failed=0
  scratch=$(mktemp -d)
  findings="$PWD/build-fuzz/findings"
  mkdir -p "$findings"
  for seeds in tests/fuzz/corpus/*/; do
    target=$(basename "$seeds")
    mkdir -p "$scratch/$target"
    cp "$seeds"* "$scratch/$target/"
    build-fuzz/bin/bwk-fuzz-"$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$target-" "$scratch/$target" >"$scratch/$target.log" 2>&1 &
    pids+=("$!:$target")
  done
  for entry in "${pids[@]}"; do
    if wait "${entry%%:*}"; then
      echo "[fuzz] ${entry#*:}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/${entry#*:}.log" | grep -o '[0-9]*$') inputs, no finding"
    else
      echo "[fuzz] ${entry#*:}: FINDING (input kept in $findings)"
      tail -n 60 "$scratch/${entry#*:}.log"
      failed=1
    fi
  done
  rm -rf "$scratch"
  return $failed
}
run_fuzzers || status=1

# Debian's interpreter: it has the Debian test modules (enet, msgpack, Cryptodome).
# pytest-xdist spreads the tests over $workers processes; tests that share
# something run one after the other (their xdist_group, see tests/e2e/conftest.py).
e2e() {
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$workers" --dist loadgroup "$@"
}
e2e tests/e2e "$@" || status=1

# The end-to-end tests that feed hostile input, against the sanitized server and
# ENet test host; any report found on their standard error fails the test.
BWK_SERVER="$PWD/build-asan/bin/bwk-server" BWK_ENET_TEST_HOST="$PWD/build-asan/bin/bwk-enet-test-host" \
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  e2e -m hostile tests/e2e "$@" || status=1
exit $status
