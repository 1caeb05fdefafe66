#!/usr/bin/env bash
# Stream scale: N idle /im/cursor_events streams held against the release agent
# (no input context exists, so every stream is truly idle). For each build and N
# it reports the agent's RSS per stream, its threads, its CPU over IDLE seconds
# while all streams wait, the latency of fresh GET /app/list requests (10 apps,
# one new connection each) while they are held, and whether every socket was
# released after the clients left.
#
#   bench/run-streams.sh [build-dir ...]     (default: build/release, built if missing)
#   STREAMS="1000 5000 10000" IDLE=10 PROBES=200 bench/run-streams.sh build/release /tmp/old/build/release
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
counts=${STREAMS:-1000 5000 10000}
idle=${IDLE:-10}
probes=${PROBES:-200}

. "$here/bench/lib.sh"
bench_builds "$@"
bench_need python3
ulimit -n "$(ulimit -Hn)"
bench_workdir
bench_private_session

bench_make_apps "$work/qemapp/var/apps" 10

kib() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }
sockets() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
all_open() { [ "$(sockets "$agent")" -ge $((socks0 + opened)) ]; }
all_released() { [ "$(sockets "$agent")" -le "$socks0" ]; }
wait_for() {  # seconds condition...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.2; done
}

printf '%-30s %6s %9s %9s %8s %8s %9s %9s %9s\n' build streams rss_MiB 'B/stream' threads 'cpu_%' 'p50_ms' 'p99_ms' released
for build in "${builds[@]}"; do
  for n in $counts; do
    port=$(free_port)
    DISPLAY=:0 ZEL_ROOT="$work/qemapp" ZEL_ARGS_DIR="$work/args" ZEL_HTTP_ADDR="127.0.0.1:$port" \
      "$build/zel" 2>"$work/agent.log" &
    agent=$!
    bench_track "$agent"
    wait_for 20 curl -sf -o /dev/null "http://127.0.0.1:$port/app/list"
    sleep 1
    rss0=$(kib "$agent" VmRSS)
    socks0=$(sockets "$agent")

    coproc CLIENT { python3 "$here/bench/streams.py" "$port" "$n"; }
    client=$CLIENT_PID
    read -r _ opened <&"${CLIENT[0]}"
    wait_for 120 all_open || echo "only $(sockets "$agent") sockets" >&2
    sleep 2
    rss=$(kib "$agent" VmRSS)
    threads=$(kib "$agent" Threads)
    t0=$(cpu_ticks "$agent"); sleep "$idle"; t1=$(cpu_ticks "$agent")
    cpu=$(awk -v d=$((t1 - t0)) -v s="$idle" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", 100 * d / hz / s}')
    echo "probe $probes" >&"${CLIENT[1]}"
    read -r _ p50 p99 _ <&"${CLIENT[0]}"
    echo close >&"${CLIENT[1]}"
    read -r _ <&"${CLIENT[0]}"
    released=no
    wait_for 60 all_released && released=yes
    wait "$client" 2>/dev/null || true

    per=$(( (rss - rss0) * 1024 / n ))
    printf '%-30s %6s %9.1f %9s %8s %8s %9s %9s %9s\n' "${build#"$here"/}" "$n" \
      "$(awk -v r="$rss" 'BEGIN {print r / 1024}')" "$per" "$threads" "$cpu" "$p50" "$p99" "$released"
    kill "$agent"; wait "$agent" 2>/dev/null || true
  done
done
