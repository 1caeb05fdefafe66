#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang in build/fuzz and runs each
# for a bounded time on its checked-in seed corpus; fails on any crash, leak,
# time-out or broken property.
#
#   scripts/fuzz.sh                 every target, 20 s each
#   scripts/fuzz.sh 600 multipart   one target for ten minutes
#   FUZZ_FLAGS='-jobs=2 -workers=2' scripts/fuzz.sh 3600 wrapper
#
# New inputs that reach new code go to build/fuzz/corpus/<target>/, crashes to
# build/fuzz/crashes/<target>-*, each run's output to build/fuzz/logs/<target>.log.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup-deps.sh"

seconds=${1:-20}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

build="$here/build/fuzz"
cmake -S "$here/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$build" -j "$(nproc)" -- "${targets[@]}"

export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
# A smaller quarantine keeps the targets that handle 1 MiB bodies well inside the memory limit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The wrapper target keeps an apps tree in the temp directory; one that a crash
# leaves behind goes with the next run.
export TMPDIR="$build/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR" "$build/crashes" "$build/logs"
failed=()
for t in "${targets[@]}"; do
  seeds="$here/fuzz/corpus/$t"
  dict=()
  [ -f "$here/fuzz/dict/$t.dict" ] && dict=(-dict="$here/fuzz/dict/$t.dict")
  mkdir -p "$build/corpus/$t"
  start=$SECONDS
  # The first corpus directory receives new inputs, so the checked-in seeds stay as they are.
  # shellcheck disable=SC2086
  if "$build/$t" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$t-" "${dict[@]}" ${FUZZ_FLAGS:-} \
      "$build/corpus/$t" "$seeds" >"$build/logs/$t.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
    echo "fuzz: $t ok, ${runs:-?} runs in $((SECONDS - start)) s"
  else
    echo "fuzz: $t FAILED after $((SECONDS - start)) s; log: $build/logs/$t.log" >&2
    grep -v '^#[0-9]' "$build/logs/$t.log" | tail -n 60 >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}; reproduce with build/fuzz/<target> build/fuzz/crashes/<file>" >&2
  exit 1
fi
