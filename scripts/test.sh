#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every test.
# With --tsan first: a ThreadSanitizer build in build/tsan instead, where any
# report (also from a spawned agent) fails its test. Other arguments go to ctest.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup-deps.sh"

if [ "${1:-}" = "--tsan" ]; then
  shift
  build="$here/build/tsan"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_TSAN=ON -DZEL_TESTS=ON >/dev/null
  cmake --build "$build" -j "$(nproc)"
  # GLib, GIO and libdbus are not instrumented: tests/tsan.supp names what of
  # theirs is hidden. Reports go on (halt_on_error=0) so one run shows them all,
  # and the exit status 66 fails the test program or the agent that had one.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$here/tests/tsan.supp:halt_on_error=0:second_deadlock_stack=1:exitcode=66}
  cd "$build"
  ctest --output-on-failure -j "$(nproc)" "$@"
  exit
fi

build="$here/build/asan"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON -DZEL_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# Leak checking is for our own code; GLib's type system keeps process-lifetime allocations.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
