#!/usr/bin/env bash
# Load test of GET /app/list: the release agent on a temporary apps root of 10 and
# of 1000 apps, driven by wrk at 1 and at 32 connections. Prints requests/s and
# the p50/p99 latency of each run.
#
#   bench/run-apps-list.sh [build-dir]     (default: build/release, built if missing)
#   DURATION=10s bench/run-apps-list.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
duration=${DURATION:-10s}

if [ ! -x "$build/zel" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_TESTS=OFF >/dev/null
  cmake --build "$build" --target zel
fi
command -v wrk >/dev/null || { echo "run-apps-list: wrk is missing (scripts/setup-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
agent=
bus=
cleanup() {
  set +e
  for p in $agent $bus; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# The agent claims its bus names at start-up: give it a private session bus and home.
mkdir -p "$work/home"
dbus-daemon --session --nofork --print-address=3 3>"$work/bus-address" &
bus=$!
for _ in $(seq 50); do [ -s "$work/bus-address" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus-address") HOME="$work/home"
export ZEL_MACHINE_ID_FILE="$work/machine-id"
echo 0123456789abcdef0123456789abcdef >"$ZEL_MACHINE_ID_FILE"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

make_apps() {  # root count
  local root=$1 n=$2
  rm -rf "$root"
  mkdir -p "$root/qemapp/var/apps"
  for i in $(seq -w 1 "$n"); do
    mkdir "$root/qemapp/var/apps/app$i"
    printf '#!/bin/sh\n' >"$root/qemapp/var/apps/app$i/AppRun"
    chmod 755 "$root/qemapp/var/apps/app$i/AppRun"
  done
  ln -s "$root/qemapp/var/apps/app$(seq -w 1 "$n" | head -1)" "$root/qemapp/var/apps/default"
}

printf '%-6s %-6s %12s %10s %10s\n' apps conns 'requests/s' p50 p99
for n in 10 1000; do
  make_apps "$work/tree" "$n"
  port=$(free_port)
  ZEL_ROOT="$work/tree/qemapp" ZEL_ARGS_DIR="$work/args" ZEL_HTTP_ADDR="127.0.0.1:$port" "$build/zel" 2>"$work/agent.log" &
  agent=$!
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/app/list" >/dev/null && break; sleep 0.1; done
  count=$(curl -sf "http://127.0.0.1:$port/app/list" | grep -o '"name"' | wc -l)
  [ "$count" -eq "$n" ] || { echo "run-apps-list: expected $n apps, the agent lists $count" >&2; exit 1; }
  for c in 1 32; do
    out=$(wrk -t "$(( c < 2 ? 1 : 2 ))" -c "$c" -d "$duration" --latency "http://127.0.0.1:$port/app/list")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p50=$(awk '$1=="50%" {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    printf '%-6s %-6s %12s %10s %10s\n' "$n" "$c" "$rps" "$p50" "$p99"
  done
  kill "$agent"; wait "$agent" 2>/dev/null || true
  agent=
done
