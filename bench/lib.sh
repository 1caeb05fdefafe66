# Set-up shared by the benchmark runners; sourced, not run. Each runner sets
# `here` (the checkout) and `build` (the release build directory) before sourcing it.

# Builds the release agent into $build unless it is there already.
bench_release_agent() {
  if [ ! -x "$build/zel" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_TESTS=OFF >/dev/null
    cmake --build "$build" --target zel
  fi
}

bench_need() {
  command -v "$1" >/dev/null || { echo "$(basename "$0"): $1 is missing (scripts/setup-deps.sh)" >&2; exit 1; }
}

# A working directory (under $1, default the system's) removed on exit, together
# with every process registered by bench_track.
bench_pids=()
bench_workdir() {
  work=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/zel-bench.XXXXXX")
  trap bench_cleanup EXIT
}
bench_track() { bench_pids+=("$1"); }
bench_cleanup() {
  set +e
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The agent claims the IBus name and stops any ibus-daemon at start-up: give every
# agent started after this a private session bus, a home and a machine id of its
# own, and the stand-in pkill first on PATH, so nothing on the machine is touched.
bench_private_session() {
  mkdir -p "$work/home"
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus-address" 2>/dev/null &
  bench_track $!
  local _
  for _ in $(seq 100); do [ -s "$work/bus-address" ] && break; sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus-address") HOME="$work/home"
  export ZEL_MACHINE_ID_FILE="$work/machine-id"
  echo 0123456789abcdef0123456789abcdef >"$ZEL_MACHINE_ID_FILE"
  export PATH="$here/tests/fixtures/ibus:$PATH"
}

# The build directories named on the command line, or the default release build:
# sets `builds` and builds each agent that is missing.
bench_builds() {
  builds=("$@")
  [ ${#builds[@]} -gt 0 ] || builds=("$here/build/release")
  local build
  for build in "${builds[@]}"; do bench_release_agent; done
}

# An apps root at $1 with $2 apps app01… (each an empty AppRun), the first one
# the default when $3 is "default".
bench_make_apps() {
  local root=$1 n=$2 i
  rm -rf "$root"
  mkdir -p "$root"
  for i in $(seq -w 1 "$n"); do
    mkdir "$root/app$i"
    printf '#!/bin/sh\n' >"$root/app$i/AppRun"
    chmod 755 "$root/app$i/AppRun"
  done
  if [ "${3:-}" = default ]; then ln -s "$root/app$(seq -w 1 "$n" | head -1)" "$root/default"; fi
}
