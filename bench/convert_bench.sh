#!/usr/bin/env bash
# Converts a generated DVD title set of about SIZE_MB megabytes in two parts with Torvane, and the
# same input with ffmpeg (stream copy) and mkvmerge, and copies it with `cat P1 P2 > OUT` (the
# limit a conversion could reach on this disk); RUNS rounds, the four interleaved in each, so a
# changing load hits them alike. Reports the median wall time and peak memory of each and
# Torvane's ratios to the others.
# Usage: bench/convert_bench.sh [BUILD_DIR] [SIZE_MB] [WORK_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
size_mb=${2:-500}
work=${3:-}
runs=${4:-5}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

for tool in ffmpeg mkvmerge /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done
export QEV_REGISTRY="$build/registry.qreg"
[ -x "$build/bin/Torvane" ] || { echo "no Torvane in $build/bin" >&2; exit 1; }

# The sample script's encoding runs at about 2.75 Mb/s in all.
secs=$(( size_mb * 8000000 / 2750000 ))
set_dir="$work/VIDEO_TS"
if [ ! -f "$set_dir/VTS_01_2.VOB" ]; then
  echo "Making a title set of about $size_mb MB ($secs s) in $set_dir"
  bash "$root/scripts/make_sample.sh" "$set_dir" "$secs" 2 >/dev/null
fi
p1="$set_dir/VTS_01_1.VOB"
p2="$set_dir/VTS_01_2.VOB"
in_bytes=$(( $(stat -L -c %s "$p1") + $(stat -L -c %s "$p2") ))
echo "Input: 2 parts, $in_bytes bytes"
echo "Machine: $(nproc) cores, load $(cut -d" " -f1-3 /proc/loadavg)"

# Runs a command under /usr/bin/time -v; prints "seconds kilobytes". The first argument is the
# highest exit code that still means success (mkvmerge exits with 1 after warnings).
measure() {
  local ok=$1 log="$work/time.log" rc=0
  shift
  sync
  /usr/bin/time -v -o "$log" "$@" >"$work/out.log" 2>&1 || rc=$?
  if [ "$rc" -gt "$ok" ]; then
    echo "failed ($rc): $*" >&2
    cat "$work/out.log" "$log" >&2
    exit 1
  fi
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log" |
    awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  echo "$wall $rss"
}

# Each round: the four in turn, the outputs removed before each so every run writes a new file.
: >"$work/runs.txt"
for ((i = 0; i < runs; i++)); do
  rm -f "$work/torvane.mkv"
  read -r t m < <(measure 0 "$build/bin/Torvane" "$p1" "$work/torvane.mkv")
  echo "Torvane $t $m" >>"$work/runs.txt"
  rm -f "$work/ffmpeg.mkv"
  read -r t m < <(measure 0 ffmpeg -nostdin -v error -y -fflags +genpts -i "concat:$p1|$p2" -map 0:v:0 -map 0:a:0 \
    -c copy "$work/ffmpeg.mkv")
  echo "ffmpeg $t $m" >>"$work/runs.txt"
  # mkvmerge reads the following parts of a VOB set by itself: given P1 + P2 it would mux part 2
  # twice. Give it the first part only, and check that its output lasts as long as Torvane's.
  rm -f "$work/mkvmerge.mkv"
  read -r t m < <(measure 1 mkvmerge -q -o "$work/mkvmerge.mkv" "$p1")
  echo "mkvmerge $t $m" >>"$work/runs.txt"
  rm -f "$work/cat.out"
  read -r t m < <(measure 0 sh -c 'cat "$1" "$2" >"$3"' sh "$p1" "$p2" "$work/cat.out")
  echo "cat $t $m" >>"$work/runs.txt"
done
duration() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"; }
d_tv=$(duration "$work/torvane.mkv")
d_mm=$(duration "$work/mkvmerge.mkv")
awk -v a="$d_tv" -v b="$d_mm" 'BEGIN { d = a - b; if (d < 0) d = -d; if (d > 1) {
  printf "mkvmerge output lasts %.2f s, Torvane output %.2f s: not the same title\n", b, a > "/dev/stderr"; exit 1 } }'

# median TOOL COLUMN: the median of a tool's wall times (2) or peak memory (3) over the rounds.
median() {
  awk -v t="$1" -v c="$2" '$1 == t { print $c }' "$work/runs.txt" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "Load after the runs: $(cut -d" " -f1-3 /proc/loadavg)"
printf '\n%-10s %14s %12s %14s\n' "tool" "wall [s], med" "peak [MB]" "output [bytes]"
for row in "Torvane $work/torvane.mkv" "ffmpeg $work/ffmpeg.mkv" "mkvmerge $work/mkvmerge.mkv" "cat $work/cat.out"; do
  set -- $row
  printf '%-10s %14.3f %12.1f %14d\n' "$1" "$(median "$1" 2)" "$(awk -v k="$(median "$1" 3)" 'BEGIN { print k / 1024 }')" \
    "$(stat -L -c %s "$2")"
done
echo
awk -v a="$(median Torvane 2)" -v b="$(median ffmpeg 2)" -v c="$(median mkvmerge 2)" -v d="$(median cat 2)" \
  -v ma="$(median Torvane 3)" -v mb="$(median ffmpeg 3)" -v mc="$(median mkvmerge 3)" -v n="$runs" 'BEGIN {
  printf "Medians of %d interleaved rounds.\n", n
  printf "Torvane / ffmpeg:   wall %.2fx, peak memory %.2fx\n", a / b, ma / mb
  printf "Torvane / mkvmerge: wall %.2fx, peak memory %.2fx\n", a / c, ma / mc
  printf "Torvane / cat:      wall %.2fx\n", a / d
}'
