#!/usr/bin/env bash
# The HTTP core under load, for one or more builds side by side in one run:
#  1. idle RSS at start (VmRSS, and its anonymous and file-backed parts, 2 s after
#     start, before any request), and threads;
#  2. GET /app/list with 10 and with 1000 apps, and GET /nothing (the server's own
#     404), driven by wrk at 1, 32, 256 and 1000 connections: requests/s, p50, p99,
#     socket errors, and the agent's CPU time per request (user + system, which
#     other work on the machine moves less than the rate). Each measure runs
#     REPEAT times, the builds taking turns,
#     and the best run is shown: on a machine shared with other work the best of a
#     few runs is what the server can do, the others show the neighbours.
#
#   bench/run-http.sh [build-dir ...]       (default: build/release, built if missing)
#   DURATION=5s REPEAT=3 CONNS="1 32 256 1000" bench/run-http.sh build/release /tmp/old/build/release
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
duration=${DURATION:-5s}
conns=${CONNS:-1 32 256 1000}
repeat=${REPEAT:-3}

. "$here/bench/lib.sh"
bench_builds "$@"
bench_need wrk
ulimit -n "$(ulimit -Hn)"
bench_workdir
bench_private_session

bench_make_apps "$work/apps10/var/apps" 10
bench_make_apps "$work/apps1000/var/apps" 1000

label() { echo "${1#"$here"/}"; }
kib() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_agent() {  # build root
  port=$(free_port)
  DISPLAY=:0 ZEL_ROOT="$2" ZEL_ARGS_DIR="$work/args" ZEL_HTTP_ADDR="127.0.0.1:$port" "$1/zel" 2>"$work/agent.log" &
  agent=$!
  bench_track "$agent"
  local _
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/nothing" && return; sleep 0.1; done
  echo "run-http: the agent did not start" >&2
  exit 1
}
stop_agent() { kill "$agent"; wait "$agent" 2>/dev/null || true; }

echo "idle at start"
printf '%-30s %10s %10s %10s %8s\n' build 'rss_KiB' 'anon_KiB' 'file_KiB' threads
for build in "${builds[@]}"; do
  port=$(free_port)
  DISPLAY=:0 ZEL_ROOT="$work/apps10" ZEL_ARGS_DIR="$work/args" ZEL_HTTP_ADDR="127.0.0.1:$port" "$build/zel" 2>"$work/agent.log" &
  agent=$!
  bench_track "$agent"
  sleep 2
  printf '%-30s %10s %10s %10s %8s\n' "$(label "$build")" "$(kib "$agent" VmRSS)" "$(kib "$agent" RssAnon)" \
    "$(kib "$agent" RssFile)" "$(kib "$agent" Threads)"
  stop_agent
done

echo
printf '%-30s %-10s %6s %6s %12s %10s %10s %8s %8s\n' build route apps conns 'requests/s' p50 p99 errors 'cpu_us'
hz=$(getconf CLK_TCK)
for target in "/app/list 10" "/app/list 1000" "/nothing 10"; do
  read -r path apps <<<"$target"
  for c in $conns; do
    declare -A best=()
    for _ in $(seq "$repeat"); do
      for build in "${builds[@]}"; do
        start_agent "$build" "$work/apps$apps"
        t0=$(cpu_ticks "$agent")
        out=$(wrk -t "$(( c < 2 ? 1 : 2 ))" -c "$c" -d "$duration" --latency "http://127.0.0.1:$port$path")
        t1=$(cpu_ticks "$agent")
        n=$(awk '/requests in/ {print $1}' <<<"$out")
        cpu=$(awk -v t=$((t1 - t0)) -v n="$n" -v hz="$hz" 'BEGIN {printf "%.1f", n ? t * 1e6 / hz / n : 0}')
        rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
        p50=$(awk '$1=="50%" {print $2}' <<<"$out")
        p99=$(awk '$1=="99%" {print $2}' <<<"$out")
        errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
        line=$(printf '%-30s %-10s %6s %6s %12s %10s %10s %8s %8s' "$(label "$build")" "$path" "$apps" "$c" "$rps" \
          "$p50" "$p99" "${errors:-0}" "$cpu")
        if [ -z "${best[$build]:-}" ] || awk -v a="$rps" -v b="$(awk '{print $5}' <<<"${best[$build]}")" 'BEGIN {exit !(a > b)}'; then
          best[$build]=$line
        fi
        stop_agent
      done
    done
    for build in "${builds[@]}"; do echo "${best[$build]}"; done
  done
done
