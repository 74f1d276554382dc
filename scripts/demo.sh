#!/bin/bash
# Installs what is missing, builds, and starts the daemon on the default port (6969) with one
# virtual cable box. Stop it with Ctrl-C.
#
# With ffmpeg (installed by scripts/install-dependencies.sh) the box plays test channels 2 to 5,
# made once into build/test-channels/ by scripts/make-test-channels.sh: a recording of channel 5
# shows a big 5 in any player. Other channels, and every channel without ffmpeg, carry the
# synthetic stream.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$(nproc)" --target orvane-firewire-encoder

box=""
channels=build/test-channels
if command -v ffmpeg > /dev/null; then
  missing=()
  for channel in 2 3 4 5; do
    [ -s "$channels/$channel.ts" ] || missing+=("$channel")
  done
  if ((${#missing[@]})); then
    echo "Making test channels ${missing[*]} in $channels"
    scripts/make-test-channels.sh "$channels" "${missing[@]}" > /dev/null
  fi
  # The channels are muxed at 5 Mbit/s: the box plays them at their own speed.
  box="sourcedir=$PWD/$channels,rate=5000000"
  echo "Test channels 2 3 4 5 from $channels (others: the synthetic stream)"
else
  echo "No ffmpeg: every channel carries the synthetic stream"
fi
exec build/orvane-firewire-encoder --simulateddevice "$box" --list "$@"
