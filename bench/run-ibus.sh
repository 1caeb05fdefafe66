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

. "$here/bench/lib.sh"
bench_workdir
bench_private_session

port=$(free_port)
mkdir -p "$work/qemapp/var/apps"
address=$DBUS_SESSION_BUS_ADDRESS
DISPLAY=:0 ZEL_ROOT="$work/qemapp" ZEL_HTTP_ADDR="127.0.0.1:$port" "$build/zel" 2>"$work/agent.log" &
agent=$!
bench_track "$agent"
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

"$build/bench/ibus_bench" "http://127.0.0.1:$port" "$address" "$commits"
