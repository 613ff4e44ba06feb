#!/usr/bin/env bash
# Builds everything twice (an optimised build and an AddressSanitizer + UndefinedBehaviorSanitizer
# build) and runs every test in both. Outside tools (ffmpeg, ffprobe, mkvtoolnix) are installed
# when running as root; under CI=true a missing tool fails the run instead of skipping tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
qev_need_packages "${QEV_TEST_PACKAGES[@]}"

for tool in ffmpeg ffprobe mkvinfo mkvmerge mkvextract; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    if [ "${CI:-}" = "true" ]; then
      echo "Required tool missing under CI: $tool" >&2
      exit 1
    fi
    echo "Warning: $tool not found; the tests that need it are skipped." >&2
  fi
done

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

run_suite() {
  local dir=$1; shift
  echo "== Building $dir"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
  echo "== Testing $dir"
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs")
}

run_suite "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQEV_SANITIZE=ON
