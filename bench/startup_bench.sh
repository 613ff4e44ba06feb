#!/usr/bin/env bash
# The conversion's fixed cost and how its time grows with the input: Torvane converts generated
# DVD title sets of about 2 s (one part), 60 s and 10 min (two parts each) and a big set of about
# BIG_MB megabytes (two parts), from the page cache, RUNS rounds with the sets in turn in each
# round so that a changing load hits them alike. A line through the median wall times against the
# input's size gives the fixed cost (its intercept) and the cost per megabyte; each set's distance
# from the line shows whether the time is linear in the input. The line is fitted to relative
# errors (least squares weighted by 1/time^2): a big set's few per cent of noise would otherwise
# swamp an intercept of a few milliseconds. Lines through the least times and through the cpu
# time (user + system) are given too: they move less with the machine's load. The start of an
# empty program (/bin/true) is timed the same way: the floor any program pays here.
# Usage: bench/startup_bench.sh [BUILD_DIR] [WORK_DIR] [RUNS] [BIG_SET_DIR] [BIG_MB]
# BIG_SET_DIR holds VTS_01_1.VOB and VTS_01_2.VOB; without it a set of BIG_MB (500) megabytes is
# made in WORK_DIR/big (a few minutes of encoding, kept for the next run when WORK_DIR is given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=${2:-}
runs=${3:-15}
big_dir=${4:-}
big_mb=${5:-500}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
export QEV_REGISTRY="$build/registry.qreg"
[ -x "$build/bin/Torvane" ] || { echo "no Torvane in $build/bin" >&2; exit 1; }
[ -n "${EPOCHREALTIME:-}" ] || { echo "needs bash 5 (EPOCHREALTIME)" >&2; exit 1; }

# make_set DIR SECONDS PARTS
make_set() {
  if [ ! -f "$1/VTS_01_$3.VOB" ]; then
    echo "Making a title set of $2 s in $1"
    bash "$root/scripts/make_sample.sh" "$1" "$2" "$3" >/dev/null
  fi
}
make_set "$work/s2/VIDEO_TS" 2 1
make_set "$work/s60/VIDEO_TS" 60 2
make_set "$work/s600/VIDEO_TS" 600 2
if [ -z "$big_dir" ]; then
  # The sample script's encoding runs at about 2.75 Mb/s in all.
  big_dir="$work/big/VIDEO_TS"
  make_set "$big_dir" $(( big_mb * 8000000 / 2750000 )) 2
fi
[ -f "$big_dir/VTS_01_2.VOB" ] || { echo "no VTS_01_2.VOB in $big_dir" >&2; exit 1; }

names=(2s 60s 10min big)
inputs=("$work/s2/VIDEO_TS/VTS_01_1.VOB" "$work/s60/VIDEO_TS/VTS_01_1.VOB" "$work/s600/VIDEO_TS/VTS_01_1.VOB"
  "$big_dir/VTS_01_1.VOB")
bytes=()
for i in "${!inputs[@]}"; do
  dir=$(dirname "${inputs[$i]}")
  total=0
  for part in "$dir"/VTS_01_[1-9].VOB; do
    total=$(( total + $(stat -L -c %s "$part") ))
    cat "$part" >/dev/null # into the page cache
  done
  bytes+=("$total")
done

echo "Machine: $(nproc) cores, load $(cut -d" " -f1-3 /proc/loadavg)"
out="$work/out.mkv"
# run_once NAME COMMAND...: appends "NAME wall cpu" (milliseconds; cpu is user + system time of
# the process and its threads, to the millisecond) to the log.
TIMEFORMAT='%3U %3S'
run_once() {
  local name=$1 t0 t1 rc=0
  shift
  rm -f "$out"
  # No subshell around the run: its fork would be timed too.
  t0=$EPOCHREALTIME
  { time "$@" >/dev/null 2>"$work/err.log"; } 2>"$work/cpu.txt" || rc=$?
  t1=$EPOCHREALTIME
  [ "$rc" -eq 0 ] || { echo "failed ($rc): $*" >&2; cat "$work/err.log" >&2; exit 1; }
  echo "$name $t0 $t1 $(cat "$work/cpu.txt")" | awk '{ printf "%s %.3f %.3f\n", $1, ($3 - $2) * 1000, ($4 + $5) * 1000 }' >>"$work/times.txt"
}
: >"$work/times.txt"
# A warm-up round, not counted: the program, its modules and the inputs come into the page cache.
for i in "${!inputs[@]}"; do
  "$build/bin/Torvane" "${inputs[$i]}" "$out" >/dev/null 2>&1
done
for ((r = 0; r < runs; r++)); do
  run_once true /bin/true
  for i in "${!inputs[@]}"; do
    run_once "${names[$i]}" "$build/bin/Torvane" "${inputs[$i]}" "$out"
  done
done
rm -f "$out"
echo "Load after the runs: $(cut -d" " -f1-3 /proc/loadavg)"

# stat TOOL COLUMN med|min: the median or the least of a set's wall (2) or cpu (3) times.
stat() {
  awk -v t="$1" -v c="$2" '$1 == t { print $c }' "$work/times.txt" | sort -g |
    awk -v how="$3" '{ v[NR] = $1 } END {
      if (how == "min") print v[1]; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
rows=""
for i in "${!inputs[@]}"; do
  n=${names[$i]}
  rows+="$n ${bytes[$i]} $(stat "$n" 2 med) $(stat "$n" 2 min) $(stat "$n" 3 med)"$'\n'
done
printf '%s' "$rows" | awk -v runs="$runs" -v floor="$(stat true 2 med)" -v floormin="$(stat true 2 min)" '
  # fit(k): the line through column k against the size, weighted by 1/time^2; sets a[k], b[k].
  function fit(k,   i, w, sw, sx, sy, mx, my, sxx, sxy) {
    for (i = 1; i <= n; i++) { w = 1 / (y[i, k] * y[i, k]); sw += w; sx += w * x[i]; sy += w * y[i, k] }
    mx = sx / sw; my = sy / sw
    for (i = 1; i <= n; i++) { w = 1 / (y[i, k] * y[i, k]); sxx += w * (x[i] - mx) ^ 2; sxy += w * (x[i] - mx) * (y[i, k] - my) }
    b[k] = sxy / sxx; a[k] = my - b[k] * mx
  }
  { n = NR; name[n] = $1; x[n] = $2 / 1e6; y[n, 1] = $3; y[n, 2] = $4; y[n, 3] = $5 }
  END {
    fit(1); fit(2); fit(3)
    printf "\n%-7s %10s %11s %11s %11s %9s\n", "set", "input [MB]", "wall, med", "wall, min", "cpu, med", "off line"
    for (i = 1; i <= n; i++) {
      f = a[1] + b[1] * x[i]
      printf "%-7s %10.1f %11.2f %11.2f %11.2f %8.1f%%\n", name[i], x[i], y[i, 1], y[i, 2], y[i, 3], (y[i, 1] - f) / f * 100
    }
    printf "(times in ms; cpu: user + system time of all threads; off line: the median wall time against the line)\n"
    printf "\nMedians and minima of %d interleaved rounds.\n", runs
    printf "Fixed cost, intercept of the line through the median wall times: %.2f ms (%.3f ms per MB, %.0f MB/s)\n", a[1], b[1], 1000 / b[1]
    printf "Fixed cost, intercept of the line through the least wall times:  %.2f ms (%.3f ms per MB)\n", a[2], b[2]
    printf "Fixed cpu time, intercept of the line through the median cpu times: %.2f ms (%.3f ms per MB)\n", a[3], b[3]
    printf "The 2 s set alone, its median wall time less its size at that rate: %.2f ms\n", y[1, 1] - b[1] * x[1]
    printf "Start of an empty program (/bin/true), the floor: %.2f ms median, %.2f ms least\n", floor, floormin
  }'
