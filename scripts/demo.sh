#!/bin/bash
# Installs what is missing, builds, and starts the daemon on the default port (6969) with one
# virtual cable box. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$(nproc)" --target orvane-firewire-encoder
exec build/orvane-firewire-encoder --simulateddevice "" --list "$@"
