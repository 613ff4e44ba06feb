#!/usr/bin/env bash
# Makes the bundled sample title set: about 10 s of 720x576 MPEG-2 video with B-frames and AC-3
# stereo in a DVD program stream (2048-byte packs), cut on pack boundaries into three VOB parts.
# Usage: scripts/make_sample.sh [OUTDIR] [SECONDS] [PARTS]
set -euo pipefail
out=${1:-"$(dirname "$0")/../samples/VIDEO_TS"}
secs=${2:-10}
parts=${3:-3}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=720x576:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000,aformat=channel_layouts=stereo" \
  -t "$secs" -map 0:v -map 1:a \
  -target pal-dvd -b:v 2500k -maxrate 4000k -bufsize 1835k -g 12 -bf 2 -aspect 4:3 \
  -c:a ac3 -b:a 192k -ar 48000 -ac 2 \
  "$tmp/title.vob"

size=$(stat -c %s "$tmp/title.vob")
packs=$(( size / 2048 ))
per=$(( (packs + parts - 1) / parts ))
rm -f "$out"/VTS_01_*.VOB
for ((i = 0; i < parts; i++)); do
  dd if="$tmp/title.vob" of="$out/VTS_01_$((i + 1)).VOB" bs=2048 skip=$((i * per)) count=$per status=none
done
ls -l "$out"
