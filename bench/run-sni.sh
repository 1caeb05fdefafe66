#!/usr/bin/env bash
# Tray icon benchmark on the release agent, on a private session bus, against a
# stand-in item with one 256 × 256 IconPixmap image:
#  1. GET /sni/icon.png driven by wrk at 1 and at 8 connections: requests/s and
#     p50/p99 latency (the icon is read from the item and encoded on every request);
#  2. the parts of one request apart from HTTP: the bus round trip for the item's
#     properties, the pixmap conversion and the PNG encoding;
#  3. the PNG encoding alone, of that picture and of a typical icon with flat
#     areas (target: a 256 × 256 icon under 2 ms).
#
#   bench/run-sni.sh [build-dir]     (default: build/bench, built if missing)
#   DURATION=10s ROUNDS=200 bench/run-sni.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
duration=${DURATION:-10s}
rounds=${ROUNDS:-200}

if [ ! -x "$build/zel" ] || [ ! -x "$build/bench/sni_icon_bench" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_TESTS=OFF -DZEL_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target zel sni_icon_bench
fi

. "$here/bench/lib.sh"
bench_need wrk
bench_workdir
bench_private_session

# The stand-in item: its input is a pipe held open until the end.
mkfifo "$work/item.in"
"$build/bench/sni_icon_bench" item "$DBUS_SESSION_BUS_ADDRESS" <"$work/item.in" >"$work/item.out" &
bench_track $!
exec 7>"$work/item.in"
for _ in $(seq 100); do grep -q READY "$work/item.out" 2>/dev/null && break; sleep 0.05; done
sid=$(awk '/READY/ {print $2}' "$work/item.out")
[ -n "$sid" ] || { echo "run-sni: the stand-in item did not start" >&2; exit 1; }

port=$(free_port)
mkdir -p "$work/qemapp/var/apps"
ZEL_ROOT="$work/qemapp" ZEL_HTTP_ADDR="127.0.0.1:$port" "$build/zel" 2>"$work/agent.log" &
bench_track $!
url="http://127.0.0.1:$port/sni/icon.png?sid=$sid"
for _ in $(seq 200); do curl -sf -o /dev/null "$url" && break; sleep 0.05; done
curl -sf -o /dev/null "$url" || { echo "run-sni: $url does not answer" >&2; exit 1; }

printf '%-6s %12s %10s %10s\n' conns 'requests/s' p50 p99
for c in 1 8; do
  out=$(wrk -t "$(( c < 2 ? 1 : 2 ))" -c "$c" -d "$duration" --latency "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-6s %12s %10s %10s\n' "$c" "$rps" "$p50" "$p99"
done
echo
"$build/bench/sni_icon_bench" parts "$DBUS_SESSION_BUS_ADDRESS" "$sid" "$rounds"
echo
"$build/bench/sni_icon_bench" encode "$rounds"
exec 7>&-
