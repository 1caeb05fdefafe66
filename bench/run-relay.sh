#!/usr/bin/env bash
# Screenshot relay and drop benchmarks on the release agent.
#  1. A 1 GiB client body fetched directly from the stand-in client and through
#     /client/screenshot: throughput of each, and the agent's peak resident memory
#     (VmHWM) before and after, which shows the body is streamed, not held.
#  2. /dnd/drop of one file with the stand-in drop tool, driven by wrk at 1 and 4
#     connections: drops/s and p50/p99 latency (each drop runs the tool).
#
#   bench/run-relay.sh [build-dir]     (default: build/release, built if missing)
#   SIZE=268435456 DURATION=10s bench/run-relay.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
size=${SIZE:-1073741824}
duration=${DURATION:-10s}

. "$here/bench/lib.sh"
bench_release_agent
bench_need wrk
bench_workdir
bench_private_session
hwm() { awk '/^VmHWM:/ {print $2 " " $3}' "/proc/$agent/status"; }

mkdir -p "$work/qemapp/clientfs/.byid/abc0" "$work/qemapp/pkg/content" "$work/drops"
echo content >"$work/qemapp/clientfs/.byid/abc0/a.txt"
cp "$here/tests/fixtures/relay/drop" "$work/qemapp/pkg/content/drop"

/usr/bin/python3 "$here/tests/fixtures/relay/client.py" "$work/events" >"$work/client.port" 2>"$work/client.log" &
client=$!
bench_track "$client"
for _ in $(seq 50); do [ -s "$work/client.port" ] && break; sleep 0.1; done
cport=$(head -1 "$work/client.port")

port=$(free_port)
env -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY \
  DROP_DIR="$work/drops" ZEL_ROOT="$work/qemapp" ZEL_HTTP_ADDR="127.0.0.1:$port" "$build/zel" 2>"$work/agent.log" &
agent=$!
bench_track "$agent"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/client/switch" && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$port/client/switch?cid=http://127.0.0.1:$cport/huge/$size" >/dev/null

echo "screenshot relay of $size bytes"
printf '%-10s %14s %12s\n' path 'MiB/s' 'agent VmHWM'
printf '%-10s %14s %12s\n' idle - "$(hwm)"
fetch() {  # url -> "bytes speed"
  curl -s --noproxy '*' -o /dev/null -w '%{size_download} %{speed_download}\n' "$1"
}
read -r got speed < <(fetch "http://127.0.0.1:$cport/huge/$size/s/pwo/screenshot")
[ "$got" -eq "$size" ] || { echo "run-relay: direct fetch gave $got bytes" >&2; exit 1; }
printf '%-10s %14.1f %12s\n' direct "$(awk -v s="$speed" 'BEGIN {print s/1048576}')" -
read -r got speed < <(fetch "http://127.0.0.1:$port/client/screenshot")
[ "$got" -eq "$size" ] || { echo "run-relay: relay gave $got bytes" >&2; exit 1; }
printf '%-10s %14.1f %12s\n' relayed "$(awk -v s="$speed" 'BEGIN {print s/1048576}')" "$(hwm)"

echo
echo "drop of one file"
printf '%-6s %12s %10s %10s\n' conns 'drops/s' p50 p99
for c in 1 4; do
  out=$(wrk -t "$(( c < 2 ? 1 : 2 ))" -c "$c" -d "$duration" --latency \
    "http://127.0.0.1:$port/dnd/drop?client_id=abc1&win=0x2a&file_path=a.txt")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  [ -z "$non2xx" ] || { echo "run-relay: $non2xx drops failed" >&2; exit 1; }
  printf '%-6s %12s %10s %10s\n' "$c" "$rps" "$p50" "$p99"
  rm -f "$work"/drops/record.*
done

# The stand-in tool's own cost, which bounds the drop rate above.
runs=20
start=$(date +%s%N)
for _ in $(seq "$runs"); do DROP_DIR="$work/drops" "$work/qemapp/pkg/content/drop" "$work/qemapp/clientfs/.byid/abc0/a.txt"; done
end=$(date +%s%N)
printf '%-6s %12s %10s\n' tool "$(awk -v n="$runs" -v ns="$((end - start))" 'BEGIN {printf "%.2f", n / (ns / 1e9)}')" \
  "$(awk -v n="$runs" -v ns="$((end - start))" 'BEGIN {printf "%.2fms", ns / 1e6 / n}')"
