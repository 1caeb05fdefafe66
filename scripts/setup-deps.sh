#!/usr/bin/env bash
# Installs every Debian package that building, testing and running zel needs, and
# the extra packages named as arguments (scripts/package.sh names its tools).
# Idempotent and quiet when everything is present; uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libglib2.0-dev libglib2.0-bin shared-mime-info
  libcurl4-openssl-dev libspdlog-dev libfmt-dev libre2-dev nlohmann-json3-dev libpng-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev wrk
  dbus-daemon dbus-bin python3 python3-gi gir1.2-ibus-1.0 python3-dbus curl procps
  python3-yaml python3-jsonschema
  xvfb xauth xdotool gir1.2-gtk-3.0 gir1.2-ayatanaappindicator3-0.1 ibus-gtk3
  # The fuzz targets: clang 19 compiles g++ 12's <expected> (clang 14 cannot),
  # libFuzzer comes with its runtime, llvm-19 brings the symbolizer for reports.
  clang-19 libclang-rt-19-dev llvm-19
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
echo "setup-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
