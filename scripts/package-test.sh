#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh: dpkg-buildpackage and lintian), then
# checks what it holds and that the binary taken out of it with dpkg-deb serves, on a
# private session bus and a temporary platform tree, home and port. Nothing outside
# the temporary directory is touched: a stand-in pkill comes first on PATH.
# ZEL_DEB=<file.deb> checks that package instead of building one (no lintian then).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

deb=${ZEL_DEB:-$("$here/scripts/package.sh" | tail -n 1)}

t=$(mktemp -d "${TMPDIR:-/tmp}/zel-package-test.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$t"
}
trap cleanup EXIT

passed=0 failed=0
check() {  # check NAME COMMAND...: runs the command, counts and reports the result
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"
  else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
same() { [ "$1" = "$2" ] || { printf '  got:  %q\n  want: %q\n' "$1" "$2"; return 1; }; }

root="$t/deb"
dpkg-deb -x "$deb" "$root"
zel="$root/usr/bin/zel"
man="$root/usr/share/man/man8/zel.8.gz"
check "the package holds /usr/bin/zel" test -x "$zel"
check "the package holds zel(8)" test -f "$man"
check "the package holds the README" test -f "$root/usr/share/doc/zel/README.md.gz"
man_warnings() { local w; w=$(zcat "$man" | groff -man -Tutf8 -ww -z 2>&1); same "$w" ""; }
check "zel(8) renders without warnings" man_warnings

# A platform tree with one app, a home, a machine id, and a pkill that signals nothing.
mkdir -p "$t/qemapp/var/apps/gimp" "$t/qemapp/clientfs" "$t/qemapp/pkg/content" "$t/qemapp/run" \
         "$t/home" "$t/args" "$t/tmp" "$t/bin"
printf '#!/bin/sh\nexit 0\n' >"$t/qemapp/var/apps/gimp/AppRun"
chmod 755 "$t/qemapp/var/apps/gimp/AppRun"
echo 0123456789abcdef0123456789abcdef >"$t/machine-id"
install -m 755 "$here/tests/fixtures/ibus/pkill" "$t/bin/pkill"

dbus-daemon --session --nofork --address="unix:path=$t/bus" --print-address=3 3>"$t/bus.address" 2>"$t/bus.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$t/bus.address" ] && break; sleep 0.1; done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"

env -i PATH="$t/bin:/usr/bin:/bin" HOME="$t/home" TMPDIR="$t/tmp" DISPLAY=:0 \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$t/bus" PKILL_STANDIN_LOG="$t/pkill.log" \
  ZEL_ROOT="$t/qemapp" ZEL_HTTP_ADDR="127.0.0.1:$port" ZEL_ARGS_DIR="$t/args" \
  ZEL_MACHINE_ID_FILE="$t/machine-id" SPDLOG_LEVEL=info \
  "$zel" 2>"$t/zel.log" &
zel_pid=$!
pids+=("$zel_pid")
for _ in $(seq 100); do
  curl -s -o /dev/null "$base/nothing" && break
  kill -0 "$zel_pid" 2>/dev/null || break
  sleep 0.1
done

reply() { curl -s -w '%{http_code} %{content_type}\n' "$base$1"; }
check "GET /nothing: 404 page not found" same "$(reply /nothing)" \
  "$(printf '404 page not found\n404 text/plain; charset=utf-8')"
check "GET /app/list on the temporary tree" same "$(reply /app/list)" \
  "$(printf '{"apps":[{"name":"gimp","exec":"%s"}],"default":""}\n200 application/json' "$t/qemapp/var/apps/gimp/AppRun")"
check "the stand-in pkill was asked to stop ibus-daemon" same "$(cat "$t/pkill.log" 2>/dev/null)" "-f ibus-daemon"
check "the IBus address file points at the private bus" \
  grep -qx "IBUS_ADDRESS=unix:path=$t/bus" "$t/home/.config/ibus/bus/0123456789abcdef0123456789abcdef-unix-0"

if [ "$failed" -ne 0 ]; then
  echo "--- agent log" && cat "$t/zel.log"
fi
echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
