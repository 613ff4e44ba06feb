#!/usr/bin/env bash
# Throughput of the File Writer's stream and of File Source (Async.), next to dd and cat in the
# same run: SIZE_MB megabytes written in the muxer's pattern (bin/platformiobench write) against
# `dd bs=1M` writing as many bytes from /dev/zero, then read back through File Source (Async.) -> stand-in
# (bin/platformiobench read) against `cat`, both from the page cache. The best of RUNS runs of
# each is reported with its ratio to the reference tool.
# Usage: bench/platformio_bench.sh [BUILD_DIR] [SIZE_MB] [WORK_DIR] [RUNS]
set -euo pipefail
echo "Machine: $(nproc) cores, load $(cut -d" " -f1-3 /proc/loadavg)"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
size_mb=${2:-1000}
work=${3:-}
runs=${4:-3}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
bench="$build/bin/platformiobench"
[ -x "$bench" ] || { echo "no platformiobench in $build/bin" >&2; exit 1; }
export QEV_REGISTRY="$work/registry.qreg"  # an empty registry: Render picks the stand-in

now() { date +%s.%N; }
best() { sort -g | head -n 1; }
out="$work/out.bin"
ref="$work/dd.bin"

w_ours=(); w_dd=(); r_ours=(); r_cat=()
for ((i = 0; i < runs; i++)); do
  rm -f "$out" "$ref"
  t0=$(now); "$bench" write "$out" "$size_mb" >/dev/null; t1=$(now)
  w_ours+=("$(echo "$t1 - $t0" | bc -l)")
  bytes=$(stat -c %s "$out")
  t0=$(now); dd if=/dev/zero of="$ref" bs=1M count=$(( (bytes + 1048575) / 1048576 )) status=none; t1=$(now)
  w_dd+=("$(echo "$t1 - $t0" | bc -l)")

  cat "$out" >/dev/null
  t0=$(now); "$bench" read "$out" >/dev/null; t1=$(now)
  r_ours+=("$(echo "$t1 - $t0" | bc -l)")
  t0=$(now); cat "$out" >/dev/null; t1=$(now)
  r_cat+=("$(echo "$t1 - $t0" | bc -l)")
done
wo=$(printf '%s\n' "${w_ours[@]}" | best); wd=$(printf '%s\n' "${w_dd[@]}" | best)
ro=$(printf '%s\n' "${r_ours[@]}" | best); rc=$(printf '%s\n' "${r_cat[@]}" | best)
echo "bytes: $bytes"
printf 'write: writer stream %.3f s, dd %.3f s, ratio %.2f (dd time / ours; 1 or more: as fast as dd)\n' \
  "$wo" "$wd" "$(echo "$wd / $wo" | bc -l)"
printf 'read:  async reader -> stand-in %.3f s, cat %.3f s, ratio %.2f (cat time / ours)\n' \
  "$ro" "$rc" "$(echo "$rc / $ro" | bc -l)"
