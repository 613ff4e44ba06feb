#!/usr/bin/env bash
# Throughput of the platform's MPEG-2 Demultiplexer on a generated DVD title set of about SIZE_MB
# megabytes in two parts, from the page cache: File Source (Async.) -> demultiplexer -> two
# presentation stand-ins without a clock (bin/demuxbench), next to `cat` of the same files in the
# same run. Each is run RUNS times; the best run of each is reported, with the ratio to cat.
# Usage: bench/demux_bench.sh [BUILD_DIR] [SIZE_MB] [WORK_DIR] [RUNS]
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
[ -x "$build/bin/demuxbench" ] || { echo "no demuxbench in $build/bin" >&2; exit 1; }

# The sample script's encoding runs at about 2.75 Mb/s in all (about 40 s of encoding for 500 MB).
secs=$(( size_mb * 8000000 / 2750000 ))
set_dir="$work/VIDEO_TS"
if [ ! -f "$set_dir/VTS_01_2.VOB" ]; then
  echo "Making a title set of about $size_mb MB ($secs s) in $set_dir"
  bash "$root/scripts/make_sample.sh" "$set_dir" "$secs" 2 >/dev/null
fi
p1="$set_dir/VTS_01_1.VOB"
p2="$set_dir/VTS_01_2.VOB"
bytes=$(( $(stat -L -c %s "$p1") + $(stat -L -c %s "$p2") ))
echo "Machine: $(nproc) cores, load $(cut -d" " -f1-3 /proc/loadavg)"
echo "Input: 2 parts, $bytes bytes"

now() { date +%s.%N; }
best() { sort -g | head -n 1; }

cat "$p1" "$p2" >/dev/null # into the page cache

cat_times=()
demux_times=()
proc_times=()
for ((i = 0; i < runs; i++)); do
  t0=$(now)
  cat "$p1" "$p2" >/dev/null
  t1=$(now)
  cat_times+=("$(echo "$t1 - $t0" | bc -l)")

  t0=$(now)
  line=$("$build/bin/demuxbench" "$p1" "$p2")
  t1=$(now)
  proc_times+=("$(echo "$t1 - $t0" | bc -l)")
  # "demux <in> bytes in, <out> bytes delivered, <seconds> s, <rate> MB/s"
  demux_times+=("$(echo "$line" | awk '{print $8}')")
done
echo "Last run: $line"

t_cat=$(printf '%s\n' "${cat_times[@]}" | best)
t_demux=$(printf '%s\n' "${demux_times[@]}" | best)
t_proc=$(printf '%s\n' "${proc_times[@]}" | best)
rate() { echo "scale=1; $bytes / 1000000 / $1" | bc -l; }

printf '\n%-34s %10s %10s %10s\n' "" "time [s]" "MB/s" "x cat rate"
printf '%-34s %10.3f %10s %10s\n' "cat" "$t_cat" "$(rate "$t_cat")" "1.00"
printf '%-34s %10.3f %10s %10.2f\n' "demultiplexer (run to completion)" "$t_demux" "$(rate "$t_demux")" \
  "$(echo "$t_cat / $t_demux" | bc -l)"
printf '%-34s %10.3f %10s %10.2f\n' "demuxbench process (with set-up)" "$t_proc" "$(rate "$t_proc")" \
  "$(echo "$t_cat / $t_proc" | bc -l)"
