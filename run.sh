#!/usr/bin/env bash
# Installs what the server needs and is missing, builds the server alone, and
# runs it from build/bin/. The tests' packages and programs are ./test.sh's.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
./scripts/build.sh --server
exec build/bin/bwk-server
