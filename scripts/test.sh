#!/usr/bin/env bash
# Builds and tests three trees: an optimised build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build run every test ctest registers (the fuzz corpora's replays
# included); a ThreadSanitizer build runs the tests of the programs that drive threads. Outside
# tools (ffmpeg, ffprobe, mkvtoolnix) are installed when running as root; under CI=true a missing
# tool fails the run instead of skipping tests, and every tree compiles with warnings as errors.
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

common=(-G Ninja)
# Optimised trees under CI keep line tables only (-g1): backtraces and sanitizer reports still
# name the function, file and line, and the compiler spends half the time on a test program.
optimised=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${CI:-}" = "true" ]; then
  common+=(-DQEV_WERROR=ON)
  optimised+=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi

# The inputs the tests make with outside tools (long title sets, the matrix's title sets) are
# made once for the three trees: see MadeOnce in tests/support/testsupport.h.
export QEV_FIXTURE_CACHE="$root/build-fixtures"

# The test programs whose cases run threads of the system's own: the platform's kernel objects,
# message queues, console handler, clock, allocators and streaming filters, the framework's
# allocator, the four modules in process and in graphs, and the two programs end to end. Cases
# are registered as "<program>.<suite>.<case>".
threaded=(
  win32_sync_test win32_msgqueue_test win32_console_test com_runtime_test
  asyncreader_test filewriter_test filtergraph_test memallocator_test mpeg2demux_test
  presenter_test systemclock_test
  cmemallocator_test
  plaitor_test plaitorgraph_test muxinprocess_test
  riftel_test fontar_test vtsreader_test
  torvane_test torvane_matrix_test showfen_test
)
threaded_regex="^($(IFS='|'; echo "${threaded[*]}"))\\."

# configure <dir> <cmake options...>
configure() {
  local dir=$1; shift
  echo "== Building $dir"
  cmake -S "$root" -B "$dir" "${common[@]}" "$@" >/dev/null
}

# test <dir> [ctest options...]
# ctest runs twice as many cases as there are cores: many cases wait on the clock (real-time
# playback, time-outs, a child's signal) and leave a core idle a quarter of the time otherwise;
# cases that judge timing allow for a busy machine.
run_tests() {
  local dir=$1; shift
  echo "== Testing $dir"
  (cd "$dir" && ctest --output-on-failure --parallel "$((jobs * 2))" "$@")
}

configure "$root/build-test" "${optimised[@]}"
cmake --build "$root/build-test" --parallel "$jobs"
run_tests "$root/build-test"

configure "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQEV_SANITIZE=ON
cmake --build "$root/build-asan" --parallel "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests "$root/build-asan"

# Only the threaded programs and what they load or start are built here; the cases of the other
# programs are left out by name.
configure "$root/build-tsan" "${optimised[@]}" -DQEV_TSAN=ON
cmake --build "$root/build-tsan" --parallel "$jobs" --target "${threaded[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_tests "$root/build-tsan" -R "$threaded_regex"
