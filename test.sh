#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests (CTest),
# then end-to-end tests (pytest) against the real server binary.
set -uo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh || exit 1
./scripts/build.sh || exit 1

status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
# Debian's interpreter: it has the Debian test modules (enet, msgpack, Cryptodome).
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e "$@" || status=1
exit $status
