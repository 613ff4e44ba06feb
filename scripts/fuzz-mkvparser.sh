#!/bin/sh
# Fuzzes the Matroska parser's open-and-walk path with libFuzzer (clang), starting from the
# committed seed corpus. Usage: scripts/fuzz-mkvparser.sh [SECONDS] [BUILD_DIR] [JOBS]
# Findings (crash-*, leak-*, timeout-*) land in the current folder; the exit code is libFuzzer's.
set -eu
seconds=${1:-180}
src=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-${TMPDIR:-/tmp}/qev-fuzz-mkvparser}
jobs=${3:-1}
cmake -S "$src" -B "$build" -G Ninja -DQEV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C "$build" -j4 mkvparser_fuzz
corpus=$(mktemp -d "${TMPDIR:-/tmp}/qev-fuzz-corpus.XXXXXX")
trap 'rm -rf "$corpus"' EXIT
cp "$src"/tests/fuzz/corpus/mkvparser/* "$corpus"/
echo "fuzzing for ${seconds} s from $(ls "$corpus" | wc -l) seeds"
# With more than one job libFuzzer writes each worker's output to fuzz-N.log here.
parallel=
if [ "$jobs" -gt 1 ]; then
    parallel="-jobs=$jobs -workers=$jobs"
fi
# shellcheck disable=SC2086
"$build"/bin/mkvparser_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    $parallel -print_final_stats=1 "$corpus"
