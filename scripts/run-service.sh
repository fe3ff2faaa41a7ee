#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground as
# launchd would start it: as root, with no arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target service
exec ./build/default/src/service
