#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server from build/bin/.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
./scripts/build.sh
exec build/bin/bwk-server
