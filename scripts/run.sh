#!/usr/bin/env bash
# Installs what is missing, builds a release binary and runs the agent on port 8888.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup-deps.sh"

build="$here/build/release"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_TESTS=OFF >/dev/null
cmake --build "$build" --target zel

# Outside the container the platform tree is not writable: use a local one.
root=${ZEL_ROOT:-/qemapp}
if ! mkdir -p "$root/var/apps" 2>/dev/null || [ ! -w "$root/var/apps" ]; then
  root="$here/build/qemapp"
  mkdir -p "$root/var/apps" "$root/clientfs" "$root/pkg/content" "$root/run"
  echo "run: /qemapp is not writable, using the platform tree $root (ZEL_ROOT)" >&2
fi
export ZEL_ROOT="$root"

# The IBus address file names the machine id; make a local one when the machine has none.
if [ -z "${ZEL_MACHINE_ID_FILE:-}" ] && [ ! -r /etc/machine-id ]; then
  export ZEL_MACHINE_ID_FILE="$here/build/machine-id"
  [ -s "$ZEL_MACHINE_ID_FILE" ] || head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$ZEL_MACHINE_ID_FILE"
  echo "run: /etc/machine-id is missing, using $ZEL_MACHINE_ID_FILE (ZEL_MACHINE_ID_FILE)" >&2
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "run: no session bus, starting a private one" >&2
  exec dbus-run-session -- "$build/zel"
fi
exec "$build/zel"
