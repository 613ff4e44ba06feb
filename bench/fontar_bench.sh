#!/usr/bin/env bash
# Reads the Matroska file converted from a generated DVD title set of about SIZE_MB megabytes
# through Fontar into two presentation stand-ins without a clock, the same through File Source
# (Async.) and Riftel, and the same file with ffmpeg (`ffmpeg -i FILE -map 0 -c copy -f null -`),
# in REPEAT interleaved rounds so that a changing load hits them alike; reports the median wall
# time of each, the machine's load beside every round, and each reading filter's time as a
# multiple of ffmpeg's (below 1: faster). With mkvmerge installed, its own file of the same title
# set (SimpleBlocks, laced sound, Cues, no cluster index) is measured the same way.
# Usage: bench/fontar_bench.sh [BUILD_DIR] [SIZE_MB] [WORK_DIR] [REPEAT]
set -euo pipefail
echo "Machine: $(nproc) cores, load $(cut -d" " -f1-3 /proc/loadavg)"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
size_mb=${2:-500}
work=${3:-}
repeat=${4:-5}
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
med() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure FILE LABEL: REPEAT interleaved rounds of Fontar, ffmpeg and Riftel over FILE; the
# median wall time of each and the reading filters' ratios to ffmpeg (the target: 0.67 or less).
measure() {
  local file=$1 label=$2 i runs
  runs=$(mktemp)
  echo "$label: $(stat -L -c %s "$file") bytes"
  cat "$file" >/dev/null # all read from the page cache
  for ((i = 0; i < repeat; i++)); do
    t0=$(now)
    out=$("$build/bin/fontar_bench" "$file")
    t1=$(now)
    ffmpeg -nostdin -v error -i "$file" -map 0 -c copy -f null -
    t2=$(now)
    "$build/bin/fontar_bench" -s "$file" >/dev/null
    t3=$(now)
    awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" 'BEGIN { printf "%.3f %.3f %.3f\n", b - a, c - b, d - c }' >>"$runs"
    echo "  round $((i + 1)), load $(cut -d" " -f1 /proc/loadavg): Fontar $(tail -n1 "$runs" | cut -d" " -f1) s ($out)," \
      "ffmpeg $(tail -n1 "$runs" | cut -d" " -f2) s, Riftel $(tail -n1 "$runs" | cut -d" " -f3) s"
  done
  local tf tm tr
  tf=$(cut -d" " -f1 "$runs" | med)
  tm=$(cut -d" " -f2 "$runs" | med)
  tr=$(cut -d" " -f3 "$runs" | med)
  rm -f "$runs"
  printf '%s, medians of %d rounds (load now %s): Fontar %.3f s (%.2f x ffmpeg), Riftel %.3f s (%.2f x ffmpeg), ffmpeg %.3f s\n\n' \
    "$label" "$repeat" "$(cut -d" " -f1-3 /proc/loadavg)" "$tf" "$(awk -v f="$tf" -v m="$tm" 'BEGIN { print f / m }')" \
    "$tr" "$(awk -v r="$tr" -v m="$tm" 'BEGIN { print r / m }')" "$tm"
}

measure "$mkv" "Torvane's file"
if command -v mkvmerge >/dev/null 2>&1; then
  remuxed="$work/title-mkvmerge.mkv"
  # From the title set's first part, which mkvmerge follows into the next ones by itself.
  [ -f "$remuxed" ] || mkvmerge -q -o "$remuxed" "$set_dir/VTS_01_1.VOB" || [ $? -eq 1 ] # 1: warnings only
  measure "$remuxed" "mkvmerge's file of the same title set"
fi
