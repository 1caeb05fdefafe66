#!/usr/bin/env bash
# Install of a large upload through real HTTP: a stand-in AppImage whose tree holds
# one big file (SIZE_MB, default 1024), posted by curl to the release agent.
# Reports the upload phase in MB/s (from the agent's "temp dir" line to its
# "upload received" line) beside a plain cat of the same bytes to the same disk,
# the whole install time, and the agent's peak RSS (VmHWM).
#
#   bench/run-apps-install.sh [build-dir]     (default: build/release, built if missing)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
size_mb=${SIZE_MB:-1024}

. "$here/bench/lib.sh"
bench_release_agent
bench_workdir "${BENCH_DIR:-/var/tmp}"
bench_private_session

now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
# Seconds since midnight of an agent log line's time stamp ("YYYY-MM-DD HH:MM:SS.mmm ...").
stamp() { awk '{ split($2, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3] }' <<<"$1"; }

img="$work/big.AppImage"
sed 's/^mode=good$/mode=big/' "$here/tests/fixtures/apps/appimage.sh" >"$img"
printf '\n' >>"$img"
dd if=/dev/zero bs=1M count="$size_mb" status=none >>"$img"
bytes=$(stat -c %s "$img")
cat "$img" >/dev/null  # warm the page cache, as for the upload

# The disk's own rate for these bytes: a plain cat to the same file system.
t0=$(now); cat "$img" >"$work/cat-copy"; t1=$(now)
cat_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
rm -f "$work/cat-copy"

mkdir -p "$work/tree/qemapp/var/apps" "$work/tmp"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ZEL_ROOT="$work/tree/qemapp" ZEL_ARGS_DIR="$work/args" ZEL_HTTP_ADDR="127.0.0.1:$port" TMPDIR="$work/tmp" \
  SPDLOG_LEVEL=debug "$build/zel" 2>"$work/agent.log" &
agent=$!
bench_track "$agent"
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/app/list" >/dev/null && break; sleep 0.1; done

t0=$(now)
reply=$(curl -sS -H 'Expect:' -F "file=@$img;filename=big.AppImage" "http://127.0.0.1:$port/app/install?name=big")
t1=$(now)
grep -q '"name":"big"' <<<"$reply" || { echo "run-apps-install: install failed: $reply" >&2; exit 1; }
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent/status")

start=$(stamp "$(grep -m1 '/app/install temp dir:' "$work/agent.log")")
end=$(stamp "$(grep -m1 '/app/install upload received:' "$work/agent.log")")
up_s=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
total_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

echo "upload size:        $bytes bytes"
echo "plain cat:          $(mbps "$bytes" "$cat_s") MB/s"
echo "upload phase:       $(mbps "$bytes" "$up_s") MB/s ($(awk -v u="$cat_s" -v s="$up_s" 'BEGIN { printf "%.0f", 100 * u / s }')% of cat)"
printf "whole install:      %.1f s (upload, extraction, copy, rename)\n" "$total_s"
echo "agent peak RSS:     $((hwm_kb / 1024)) MiB"
