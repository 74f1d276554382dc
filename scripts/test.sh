#!/bin/bash
# Installs what is missing, builds everything and runs every test.
# With an argument (address,undefined or thread) builds into build-<argument> with those
# sanitizers instead and runs the tests there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh
sanitize="${1:-}"
dir=build
extra=()
if [ -n "$sanitize" ]; then
  dir="build-${sanitize//,/-}"
  extra=(-DORVANE_SANITIZE="$sanitize" -DORVANE_BENCH=OFF)
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" > /dev/null
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600
