#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage and checks it with lintian.
# The package and its companions (.ddeb, .buildinfo, .changes, build.log) end up in
# build/package/; nothing is written outside the tree. Installs what it needs.
#
# DEB_BUILD_OPTIONS defaults to "nocheck parallel=2": the test suite runs in
# scripts/test.sh under the sanitizers, so the package build only compiles.
# Set DEB_BUILD_OPTIONS="parallel=2" to run the suite inside the package build too.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup-deps.sh" debhelper dpkg-dev lintian scdoc

version=$(sed -n 's/^project(zel VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || { echo "package: no project(zel VERSION …) in CMakeLists.txt" >&2; exit 1; }
out="$here/build/package"

export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS-nocheck parallel=2}
case " $DEB_BUILD_OPTIONS " in
  *" nocheck "*) export DEB_BUILD_PROFILES="${DEB_BUILD_PROFILES:+$DEB_BUILD_PROFILES }nocheck" ;;
esac

# dpkg-buildpackage builds in the source tree and writes to its parent: give it a
# copy in a directory of our own, so neither the tree nor its parent is touched.
work=$(mktemp -d "${TMPDIR:-/tmp}/zel-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
src="$work/zel-$version"
mkdir "$src"
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files and new ones not ignored, as they are in the working tree.
  (cd "$here" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -C "$src" -xf -
else
  tar -C "$here" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$src" -xf -
fi

mkdir -p "$out"
rm -f "$out"/zel_* "$out"/zel-dbgsym_* "$out/build.log"
echo "package: building zel $version (DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS), log in $out/build.log" >&2
if ! (cd "$src" && dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  echo "package: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
fi
find "$work" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.buildinfo' -o -name '*.changes' \) \
  -exec mv -t "$out" {} +

deb="$out/zel_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"
[ -f "$deb" ] || { echo "package: $deb was not made" >&2; exit 1; }
echo "package: lintian $deb" >&2
lintian --fail-on error,warning "$deb" >&2
echo "$deb"
