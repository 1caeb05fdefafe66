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

. "$here/bench/lib.sh"
bench_release_agent
bench_need wrk
bench_workdir
bench_private_session

printf '%-6s %-6s %12s %10s %10s\n' apps conns 'requests/s' p50 p99
for n in 10 1000; do
  bench_make_apps "$work/tree/qemapp/var/apps" "$n" default
  port=$(free_port)
  ZEL_ROOT="$work/tree/qemapp" ZEL_ARGS_DIR="$work/args" ZEL_HTTP_ADDR="127.0.0.1:$port" "$build/zel" 2>"$work/agent.log" &
  agent=$!
  bench_track "$agent"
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
