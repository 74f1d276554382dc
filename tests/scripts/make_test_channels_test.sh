#!/bin/bash
# Checks scripts/make-test-channels.sh: for two channels it makes one file each, whole 188-byte
# packets that each start with 0x47, holding one MPEG-2 video and one audio stream. Exits 77
# (skipped) without ffmpeg and ffprobe, which scripts/install-dependencies.sh installs.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
command -v ffmpeg > /dev/null && command -v ffprobe > /dev/null || {
  echo "ffmpeg or ffprobe is not installed"
  exit 77
}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$source_dir/scripts/make-test-channels.sh" "$out/channels" 5 704 > "$out/made"
[ "$(cat "$out/made")" = "$out/channels/5.ts"$'\n'"$out/channels/704.ts" ] ||
  fail "it printed: $(cat "$out/made")"
[ "$(ls "$out/channels")" = $'5.ts\n704.ts' ] || fail "it made: $(ls "$out/channels")"

for channel in 5 704; do
  file="$out/channels/$channel.ts"
  size=$(stat -c %s "$file")
  ((size > 0 && size % 188 == 0)) || fail "$file is $size bytes, not whole 188-byte packets"
  # Every packet's first byte, one per line: all must be 47.
  syncs=$(od -An -v -tx1 -w188 "$file" | cut -c2-3 | sort -u)
  [ "$syncs" = 47 ] || fail "$file has packets without the sync byte 0x47: $syncs"
  # One line per stream: its codec and its type, e.g. "mpeg2video video".
  streams=$(ffprobe -v error -show_streams -of flat "$file" |
    sed -n 's/^streams\.stream\.\([0-9]*\)\.codec_\(name\|type\)="\(.*\)"$/\1 \3/p' |
    awk '{ line[$1] = line[$1] (line[$1] == "" ? "" : " ") $2 } END { for (i in line) print line[i] }' |
    sort)
  [ "$(grep -c . <<< "$streams")" = 2 ] || fail "$file: streams $streams"
  grep -qx 'mpeg2video video' <<< "$streams" || fail "$file has no MPEG-2 video: $streams"
  grep -q ' audio$' <<< "$streams" || fail "$file has no audio: $streams"
done
cmp -s "$out/channels/5.ts" "$out/channels/704.ts" && fail "the two channels are the same"

# A bad channel number is refused and makes nothing.
if "$source_dir/scripts/make-test-channels.sh" "$out/bad" 5x 2> "$out/err"; then
  fail "a channel '5x' was taken"
fi
[ ! -e "$out/bad" ] || fail "a refused run made $out/bad"
echo "ok"
