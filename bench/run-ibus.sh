#!/usr/bin/env bash
# Input-method bridge benchmarks on the release agent, on a private session bus:
#  1. /im/commit over HTTP until CommitText reaches a separate bus client, p50/p99
#     over COMMITS commits (1000 by default; 50 warm-up commits are not counted);
#  2. CreateInputContext calls per second from 1 and from 4 client connections.
#
#   bench/run-ibus.sh [build-dir]     (default: build/bench, built if missing)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
commits=${COMMITS:-1000}

if [ ! -x "$build/zel" ] || [ ! -x "$build/bench/ibus_bench" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_TESTS=OFF -DZEL_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target zel ibus_bench
fi

work=$(mktemp -d)
bus= agent=
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null && wait "$agent" 2>/dev/null
  [ -n "$bus" ] && kill "$bus" 2>/dev/null && wait "$bus" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/bus.address" 2>/dev/null &
bus=$!
for _ in $(seq 100); do [ -s "$work/bus.address" ] && break; sleep 0.05; done
address=$(head -n1 "$work/bus.address")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home" "$work/qemapp/var/apps"
echo 0123456789abcdef0123456789abcdef >"$work/machine-id"
# The stand-in pkill keeps the benchmark from signalling any real ibus-daemon.
env DBUS_SESSION_BUS_ADDRESS="$address" HOME="$work/home" DISPLAY=:0 ZEL_ROOT="$work/qemapp" \
  ZEL_MACHINE_ID_FILE="$work/machine-id" ZEL_HTTP_ADDR="127.0.0.1:$port" \
  PATH="$here/tests/fixtures/ibus:$PATH" "$build/zel" 2>"$work/agent.log" &
agent=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

"$build/bench/ibus_bench" "http://127.0.0.1:$port" "$address" "$commits"
