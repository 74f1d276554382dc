#!/bin/bash
# Makes one short test channel per channel number, for the virtual cable box's `sourcedir`:
#
#   scripts/make-test-channels.sh DIR [CHANNEL...]     (default channels: 2 3 4 5)
#
# Each DIR/CHANNEL.ts is an MPEG-TS of a few seconds: MPEG-2 video (720x480, a background of its
# own colour per channel with the channel number drawn big in the middle and the running time
# below) and an MPEG-1 layer II sine tone, muxed at a constant 5 Mbit/s (play it with
# `rate=5000000` to see it at its own speed). Every file holds whole 188-byte packets. Needs
# ffmpeg; draws the number only when the DejaVu font is installed (fonts-dejavu-core), a plain
# test pattern otherwise.
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 DIR [CHANNEL...]" >&2
  exit 2
fi
dir=$1
shift
channels=("$@")
((${#channels[@]})) || channels=(2 3 4 5)

command -v ffmpeg > /dev/null || {
  echo "$0: ffmpeg is not installed (scripts/install-dependencies.sh installs it)" >&2
  exit 1
}
for channel in "${channels[@]}"; do
  [[ $channel =~ ^[0-9]+$ ]] || {
    echo "$0: channel must be a decimal number, not '$channel'" >&2
    exit 2
  }
done
mkdir -p "$dir"

seconds=4
muxrate=5000000
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
colours=(0x203060 0x602030 0x206030 0x505020 0x402060 0x206060 0x603818 0x303030)

for channel in "${channels[@]}"; do
  colour=${colours[$((10#$channel % ${#colours[@]}))]}
  if [ -r "$font" ]; then
    video="color=c=$colour:s=720x480:r=30000/1001:d=$seconds"
    size=$((900 / ${#channel}))
    ((size <= 300)) || size=300
    text="drawtext=fontfile=$font:text=$channel:fontcolor=white:fontsize=$size"
    text+=":x=(w-text_w)/2:y=(h-text_h)/2"
    text+=",drawtext=fontfile=$font:text='%{pts\\:hms}':fontcolor=white:fontsize=28:x=20:y=h-48"
    filter=(-vf "$text")
  else
    video="testsrc=s=720x480:r=30000/1001:d=$seconds"
    filter=()
  fi
  out="$dir/$channel.ts"
  # Written beside the target and renamed, so that a box never plays half a file.
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "$video" \
    -f lavfi -i "sine=frequency=$((300 + 10#$channel * 20 % 700)):sample_rate=48000:duration=$seconds" \
    "${filter[@]}" \
    -c:v mpeg2video -b:v 4M -minrate 4M -maxrate 4M -bufsize 1835k -g 15 \
    -c:a mp2 -b:a 192k \
    -f mpegts -muxrate "$muxrate" "$out.part"
  bytes=$(stat -c %s "$out.part")
  if ((bytes == 0 || bytes % 188 != 0)); then
    rm -f "$out.part"
    echo "$0: ffmpeg made $bytes bytes for channel $channel, not whole 188-byte packets" >&2
    exit 1
  fi
  mv "$out.part" "$out"
  echo "$out"
done
