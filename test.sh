#!/usr/bin/env bash
# Installs what is missing, checks the order of the layers' includes
# (scripts/check-layers.py), builds, and runs every test: unit tests (CTest),
# end-to-end tests (pytest) against the real server binary, Lua's own test
# suite against the patched Lua library, the unit tests again under the
# address and undefined-behaviour sanitizers and the hostile end-to-end tests
# against the server built with them, the fuzz targets for a bounded time, and
# the unit tests where threads meet under the thread sanitizer.
#
# Two trees besides the plain one are built in the background, one after the
# other, while the plain build and its tests run in front: the tests wait for
# the server far more than they compute. On a small machine that other work
# keeps busy, the compilers are what the run waits for, so they run at the
# same priority as everything else, and the trees are built as unity builds
# (see CMakeLists.txt) with only the debug information that reports need. Each
# stage that needs a background tree waits for it and prints its build's
# messages first.
#
# ./test.sh --quick [-k EXPRESSION] [pytest arguments...] is the developer's
# loop: the plain tree alone is built (what changed, nothing when nothing did),
# the order of the layers is checked, and only the unit tests whose names hold
# a word the expression asks for (in any case) and the end-to-end tests that
# pytest's -k EXPRESSION picks are run; without -k, the unit tests alone. The
# full run above stays what CI runs.
set -uo pipefail
cd "$(dirname "$0")"

quick_run() {
  local word="" selected=()
  if [ "${1:-}" = -k ]; then
    [ $# -ge 2 ] || { echo "usage: $0 --quick [-k EXPRESSION] [pytest arguments...]" >&2; exit 2; }
    word=$2
    shift 2
  fi
  /usr/bin/python3 scripts/check-layers.py || exit 1
  ./scripts/build.sh || exit 1
  local status=0
  if [ -n "$word" ]; then
    # CTest matches names by case: the words that the expression asks for
    # (not those after "not"), each letter standing for both cases.
    local pattern
    pattern=$(/usr/bin/python3 -c '
import re, sys
words = re.findall(r"\w+", sys.argv[1])
wanted = [w for i, w in enumerate(words) if w not in ("and", "or", "not") and (i == 0 or words[i - 1] != "not")]
print("|".join("".join(f"[{c.upper()}{c.lower()}]" if c.isalpha() else c for c in w) for w in wanted))' "$word")
    selected=(-R "${pattern:-^$}")
  fi
  ctest --test-dir build --output-on-failure -j"$(nproc)" "${selected[@]}" || status=1
  if [ -n "$word" ]; then
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$(nproc)" --dist loadgroup tests/e2e tests/tools \
      -k "$word" "$@" || status=1
  fi
  exit $status
}
if [ "${1:-}" = --quick ]; then
  shift
  quick_run "$@"
fi

./scripts/setup.sh --tests || exit 1

jobs=$(nproc)
# The end-to-end tests mostly wait (for timers, time-outs, other processes):
# a small machine still runs four at once.
workers=$((jobs < 4 ? 4 : jobs))
status=0
stage() { echo "[test.sh] ${SECONDS}s: $*"; }

logs=$(mktemp -d)
background=""
cleanup() {
  [ -n "$background" ] && kill -TERM -- "-$background" 2>/dev/null
  rm -rf "$logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Configures and builds one tree; its output goes to its log, its exit status
# to a file that the stage needing the tree waits for. A tree configured
# otherwise than asked (by an older checkout) is made afresh.
build_tree() {
  local name=$1 dir=$2
  local -n configure=$3
  shift 3
  local wanted
  wanted=$(printf '%q ' "${configure[@]}")
  (
    if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.configured-with" 2>/dev/null)" != "$wanted" ]; then
      rm -rf "$dir"
      cmake -S . -B "$dir" -G Ninja "${configure[@]}" >/dev/null || exit 1
      echo "$wanted" >"$dir/.configured-with"
    fi
    cmake --build "$dir" -j"$jobs" --target "$@"
  ) >"$logs/$name.log" 2>&1
  echo $? >"$logs/$name.status"
}

# Waits for a tree of the background builds and prints what the build said
# (its progress lines left out); fails when the build failed.
wait_tree() {
  local name=$1
  stage "waiting for the $name build"
  until [ -f "$logs/$name.status" ]; do
    if ! kill -0 "$background" 2>/dev/null && [ ! -f "$logs/$name.status" ]; then
      echo "[test.sh] the background builds ended before the $name build" >&2
      return 1
    fi
    sleep 1
  done
  if [ ! -f "$logs/$name.shown" ]; then
    grep -v -E '^\[[0-9]+/[0-9]+\] ' "$logs/$name.log"
    touch "$logs/$name.shown"
  fi
  if [ "$(cat "$logs/$name.status")" != 0 ]; then
    echo "[test.sh] the $name build FAILED; the stages that need it are left out" >&2
    return 1
  fi
  stage "the $name build is done"
}

# The background trees are optimised a little, with line tables for the
# reports, and keep their assertions.
# The sanitizer tree: clang with the address and undefined-behaviour
# sanitizers and the fuzzer's coverage hooks in every object, so that one
# tree gives the unit tests, the server and ENet test host of the hostile
# end-to-end tests, and the fuzz targets.
sanitized=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DBWK_FUZZ=ON
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only")
# The thread-sanitizer tree builds the unit tests labelled "threads" alone.
threaded=(-DCMAKE_BUILD_TYPE=Debug -DBWK_SANITIZE=thread -DBWK_TEST_SOURCES_LABEL=threads
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")
background_builds() {
  build_tree asan build-asan sanitized bwk-tests bwk-server bwk-enet-test-host bwk-fuzzers
  build_tree tsan build-tsan threaded bwk-tests
}
# In a process group of its own, so that it can be ended as a whole.
set -m
background_builds &
background=$!
set +m

stage "the order of the layers"
/usr/bin/python3 scripts/check-layers.py || status=1

stage "plain build"
./scripts/build.sh || exit 1

# The unit tests of one tree. A stage picks its tests by CTest label, which
# tests/CMakeLists.txt gives every test of a labelled source file. "budget":
# the tests of the call budgets, most of which fill the 256 MiB budget; they
# read a clock of the test's own, not the machine's, so every tree runs them,
# but half as many at once as the rest, so that a small machine keeps memory to
# spare. "table": the budget table, as heavy, in the plain tree alone (see
# tests/CMakeLists.txt). "threads": the tests where threads meet, run again
# under the thread sanitizer. Most tests are short or wait for other threads of their own, so
# twice as many run at once as there are processors: a machine that other work
# keeps busy then still gives the tests their share of it.
light=$((jobs * 2))
heavy=$jobs
unit_tests() {
  local tree=$1 failed=0
  ctest --test-dir "$tree" --output-on-failure -j"$light" -LE '^(budget|table)$' || failed=1
  ctest --test-dir "$tree" --output-on-failure -j"$heavy" -L '^budget$' || failed=1
  if [ "$tree" = build ]; then
    ctest --test-dir "$tree" --output-on-failure -j"$heavy" -L '^table$' || failed=1
  fi
  return $failed
}
stage "unit tests"
unit_tests build || status=1

# Debian's interpreter: it has the Debian test modules (enet, msgpack, Cryptodome).
# pytest-xdist spreads the tests over $workers processes; tests that share
# something run one after the other (their xdist_group, see tests/e2e/conftest.py).
e2e() {
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$workers" --dist loadgroup "$@"
}
stage "end-to-end tests and the tests of the project's own tools"
e2e tests/e2e tests/tools "$@" || status=1

stage "Lua's own test suite against the patched Lua library"
./scripts/lua-testes.sh || status=1

if wait_tree asan; then
  stage "unit tests with the address and undefined-behaviour sanitizers"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 unit_tests build-asan || status=1
  # The end-to-end tests that feed hostile input, against the sanitized server and
  # ENet test host; any report found on their standard error fails the test.
  stage "hostile end-to-end tests against the sanitized server"
  BWK_SERVER="$PWD/build-asan/bin/bwk-server" BWK_ENET_TEST_HOST="$PWD/build-asan/bin/bwk-enet-test-host" \
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    e2e -m hostile tests/e2e "$@" || status=1
else
  status=1
fi

# Every decoder of outside bytes under libFuzzer, all at once, for a bounded
# time each (BWK_FUZZ_SECONDS). Each starts from a copy of its seeds, since a
# run adds what it finds to its corpus; a finding fails the run and its input
# is kept in build-asan/findings/ to be added to the seeds once fixed.
fuzz_seconds=${BWK_FUZZ_SECONDS:-30}
run_fuzzers() {
  local scratch findings seeds target pids=() failed=0
  scratch=$(mktemp -d)
  findings="$PWD/build-asan/findings"
  mkdir -p "$findings"
  for seeds in tests/fuzz/corpus/*/; do
    target=$(basename "$seeds")
    mkdir -p "$scratch/$target"
    cp "$seeds"* "$scratch/$target/"
    build-asan/bin/bwk-fuzz-"$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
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
if wait_tree asan; then
  stage "fuzzing for ${fuzz_seconds}s"
  run_fuzzers || status=1
else
  status=1
fi

if wait_tree tsan; then
  stage "unit tests where threads meet, with the thread sanitizer"
  TSAN_OPTIONS=halt_on_error=1:suppressions="$PWD/tests/tsan.supp" ctest --test-dir build-tsan --output-on-failure \
    -j"$jobs" -L '^threads$' || status=1
else
  status=1
fi
wait "$background"
background=""
stage "done"
exit $status
