#!/usr/bin/env bash
# Muxes the elementary streams of a generated title set of about SECONDS seconds with the
# muxer core in process (muxcorebench) and with mkvmerge, in one run; prints both wall times
# and the core's ratio to mkvmerge.
# Usage: bench/muxcore_bench.sh [BUILD_DIR] [SECONDS] [WORK_DIR]
set -euo pipefail
echo "Machine: $(nproc) cores, load $(cut -d" " -f1-3 /proc/loadavg)"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
secs=${2:-600}
work=${3:-}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
for tool in ffmpeg mkvmerge; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$build/bin/muxcorebench" ] || { echo "no muxcorebench in $build/bin" >&2; exit 1; }

set_dir="$work/VIDEO_TS"
if [ ! -f "$set_dir/VTS_01_1.VOB" ]; then
  echo "Making a title set of $secs s in $set_dir"
  bash "$root/scripts/make_sample.sh" "$set_dir" "$secs" 1 >/dev/null
fi
if [ ! -f "$work/v.m2v" ]; then
  ffmpeg -nostdin -v error -i "$set_dir/VTS_01_1.VOB" -map 0:v:0 -c copy -f mpeg2video "$work/v.m2v" \
    -map 0:a:0 -c copy -f ac3 "$work/a.ac3" 2>/dev/null
fi

now() { date +%s.%N; }
t0=$(now)
"$build/bin/muxcorebench" "$work/v.m2v" "$work/a.ac3" "$work/core.mkv"
t1=$(now)
mkvmerge -q -o "$work/mkvmerge.mkv" "$work/v.m2v" "$work/a.ac3" || [ $? -eq 1 ]
t2=$(now)
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  core = b - a; ref = c - b;
  printf "muxcore %.3f s, mkvmerge %.3f s, ratio muxcore/mkvmerge %.2f\n", core, ref, core / ref }'
