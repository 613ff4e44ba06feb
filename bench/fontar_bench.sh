#!/usr/bin/env bash
# Reads the Matroska file converted from a generated DVD title set of about SIZE_MB megabytes
# through Fontar into two presentation stand-ins without a clock, and the same file with ffmpeg
# (`ffmpeg -i FILE -map 0 -c copy -f null -`), in one run, each REPEAT times; reports the best
# wall time of each and Fontar's ratio to ffmpeg (above 1: Fontar is faster). The splitter's read
# (File Source (Async.) -> Riftel -> stand-ins) is measured beside them for comparison. With
# mkvmerge installed the same title remuxed by it (SimpleBlocks, laced sound, Cues, no cluster
# index) is measured the same way.
# Usage: bench/fontar_bench.sh [BUILD_DIR] [SIZE_MB] [WORK_DIR] [REPEAT]
set -euo pipefail
echo "Machine: $(nproc) cores, load $(cut -d" " -f1-3 /proc/loadavg)"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
size_mb=${2:-500}
work=${3:-}
repeat=${4:-3}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
command -v ffmpeg >/dev/null 2>&1 || { echo "missing: ffmpeg" >&2; exit 1; }
export QEV_REGISTRY="$build/registry.qreg"
for b in Torvane fontar_bench; do
  [ -x "$build/bin/$b" ] || { echo "no $b in $build/bin" >&2; exit 1; }
done

# The sample script's encoding runs at about 2.75 Mb/s in all.
secs=$(( size_mb * 8000000 / 2750000 ))
set_dir="$work/VIDEO_TS"
if [ ! -f "$set_dir/VTS_01_2.VOB" ]; then
  echo "Making a title set of about $size_mb MB ($secs s) in $set_dir"
  bash "$root/scripts/make_sample.sh" "$set_dir" "$secs" 2 >/dev/null
fi
mkv="$work/title.mkv"
if [ ! -f "$mkv" ]; then
  echo "Converting it with Torvane"
  "$build/bin/Torvane" "$set_dir/VTS_01_1.VOB" "$mkv" >/dev/null
fi

now() { date +%s.%N; }

# measure FILE LABEL: the best of REPEAT runs of Fontar, ffmpeg and Riftel over FILE.
measure() {
  local file=$1 label=$2 best_fontar="" best_ffmpeg="" best_riftel="" i
  echo "$label: $(stat -L -c %s "$file") bytes"
  for ((i = 0; i < repeat; i++)); do
    cat "$file" >/dev/null # all read from the page cache
    t0=$(now)
    out=$("$build/bin/fontar_bench" "$file")
    t1=$(now)
    ffmpeg -nostdin -v error -i "$file" -map 0 -c copy -f null -
    t2=$(now)
    "$build/bin/fontar_bench" -s "$file" >/dev/null
    t3=$(now)
    tf=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    tm=$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.3f", b - a }')
    tr=$(awk -v a="$t2" -v b="$t3" 'BEGIN { printf "%.3f", b - a }')
    echo "  run $((i + 1)): Fontar $tf s ($out), ffmpeg $tm s, Riftel $tr s"
    best_riftel=$(awk -v a="$best_riftel" -v b="$tr" 'BEGIN { print (a == "" || b < a) ? b : a }')
    best_fontar=$(awk -v a="$best_fontar" -v b="$tf" 'BEGIN { print (a == "" || b < a) ? b : a }')
    best_ffmpeg=$(awk -v a="$best_ffmpeg" -v b="$tm" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  printf '%s, best of %d: Fontar %s s, ffmpeg %s s, ratio ffmpeg/Fontar %s (Riftel %s s, ratio %s)\n\n' \
    "$label" "$repeat" "$best_fontar" "$best_ffmpeg" \
    "$(awk -v f="$best_fontar" -v m="$best_ffmpeg" 'BEGIN { printf "%.2f", m / f }')" "$best_riftel" \
    "$(awk -v r="$best_riftel" -v m="$best_ffmpeg" 'BEGIN { printf "%.2f", m / r }')"
}

measure "$mkv" "Torvane's file"
if command -v mkvmerge >/dev/null 2>&1; then
  remuxed="$work/title-mkvmerge.mkv"
  [ -f "$remuxed" ] || mkvmerge -q -o "$remuxed" "$mkv" || [ $? -eq 1 ] # 1: warnings only
  measure "$remuxed" "mkvmerge's file of the same title"
fi
