#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: the
# optimised build, then the address+undefined-sanitizer build; then builds
# the libFuzzer targets and runs each for a few seconds on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# As root (as CI runs) the suites that need root or namespaces must run: their
# skips fail instead (tests/support/privileges.hpp).
if [ "$(id -u)" -eq 0 ]; then
  export QUILLMAR_REQUIRE_PRIVILEGES=1
fi
jobs=$(nproc)
for preset in default sanitize; do
  echo "=== $preset: configure and build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests" >&2
  ctest --preset "$preset" -j "$jobs"
done
echo "=== fuzz: build every target and run each briefly on its corpus" >&2
./fuzz/smoke.sh 5
