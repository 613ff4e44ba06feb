#!/bin/sh
# Runs one libFuzzer target (clang) for a given time, starting from its committed seed corpus.
#   scripts/fuzz.sh TARGET [SECONDS] [BUILD_DIR] [JOBS]   fuzz (default 180 s, one job)
#   scripts/fuzz.sh merge TARGET [BUILD_DIR]              fold what the runs found, minimised,
#                                                         into tests/fuzz/corpus/TARGET
#   scripts/fuzz.sh list                                  the targets
# Targets are the tests/fuzz/*_fuzz.cpp files: mkvparser, psdemux, m2vparser, ac3parser, vobset,
# registry. Inputs found are kept between runs in BUILD_DIR/fuzz-corpus/TARGET; findings
# (crash-*, leak-*, timeout-*, oom-*) land in the current folder; the exit code is libFuzzer's.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
targets=$(cd "$src/tests/fuzz" && ls ./*_fuzz.cpp | sed 's|^\./||; s|_fuzz\.cpp$||')

usage() {
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

build_target() {
    cmake -S "$src" -B "$1" -G Ninja -DQEV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    ninja -C "$1" -j4 "$2_fuzz" >/dev/null
}

check_target() {
    for t in $targets; do
        [ "$t" = "$1" ] && return 0
    done
    echo "unknown target '$1'; the targets are:" $targets >&2
    exit 2
}

# The longest input worth trying: file-name and registry inputs are short, streams are not.
max_len() {
    case $1 in
    vobset | registry) echo 4096 ;;
    *) echo 65536 ;;
    esac
}

[ $# -ge 1 ] || usage
case $1 in
list)
    echo $targets
    exit 0
    ;;
merge)
    [ $# -ge 2 ] || usage
    target=$2
    check_target "$target"
    build=${3:-${TMPDIR:-/tmp}/qev-fuzz}
    work=$build/fuzz-corpus/$target
    [ -d "$work" ] || { echo "nothing to merge: $work does not exist" >&2; exit 1; }
    build_target "$build" "$target"
    # -merge=1 adds to the first folder only the inputs that reach new coverage; without the
    # hit counters that means new edges only, which keeps the committed corpus small.
    "$build/bin/${target}_fuzz" -merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 \
        "$src/tests/fuzz/corpus/$target" "$work"
    du -sh "$src/tests/fuzz/corpus/$target"
    exit 0
    ;;
-h | --help) usage ;;
esac

target=$1
check_target "$target"
seconds=${2:-180}
build=${3:-${TMPDIR:-/tmp}/qev-fuzz}
jobs=${4:-1}
build_target "$build" "$target"
work=$build/fuzz-corpus/$target
mkdir -p "$work"
cp "$src/tests/fuzz/corpus/$target"/* "$work"/
echo "fuzzing $target for ${seconds} s from $(ls "$work" | wc -l) inputs in $work"
# With more than one job libFuzzer writes each worker's output to fuzz-N.log here.
parallel=
if [ "$jobs" -gt 1 ]; then
    parallel="-jobs=$jobs -workers=$jobs"
fi
# shellcheck disable=SC2086
exec "$build/bin/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(max_len "$target")" $parallel -print_final_stats=1 "$work"
