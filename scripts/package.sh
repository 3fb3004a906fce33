#!/usr/bin/env bash
# Makes the Debian package from a build directory and checks it: lintian
# reports no error or warning (overrides only where packaging/lintian-overrides
# says why), the man page parses cleanly, and the package installs and runs.
# With QELPAK_DPKG_INSTALL=1, as root (CI's fresh machine), it is installed
# with dpkg -i, used, and removed again; otherwise it is unpacked with
# dpkg -x and run from there.  Usage:
#   scripts/package.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"

mandoc -Tlint -W warning "$root/docs/qelpak.1"

rm -f "$build"/qelpak_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/qelpak_"$version"_*.deb)
echo "package.sh: $deb"
# lintian says it should not run as root; CI runs as root.
status=0
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$build/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges is not recommended!$' "$build/lintian.log" || true
[ "$status" -eq 0 ] || { echo "package.sh: lintian found errors or warnings in $deb" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree" && printf 'hello\n' >"$work/tree/a.txt"
if [ "${QELPAK_DPKG_INSTALL:-0}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
    dpkg -i "$deb" >/dev/null
    prefix=/usr
    trap 'dpkg -r qelpak >/dev/null; rm -rf "$work"' EXIT
    [ "$(command -v qelpak)" = /usr/bin/qelpak ] || { echo "package.sh: qelpak is not on PATH" >&2; exit 1; }
    man -w qelpak >/dev/null
else
    dpkg -x "$deb" "$work/root"
    prefix="$work/root/usr"
fi
[ "$("$prefix/bin/qelpak" --version)" = "qelpak $version" ] ||
    { echo "package.sh: the packaged qelpak --version is wrong" >&2; exit 1; }
"$prefix/lib/qelpak/qelpak-sfx" --version | grep -q '^This program contains musl' ||
    { echo "package.sh: the packaged stub lacks musl's notice" >&2; exit 1; }
(cd "$work" && "$prefix/bin/qelpak" create -q t.run tree && mkdir run && cd run && ../t.run --quiet)
cmp "$work/tree/a.txt" "$work/run/tree/a.txt"
echo "package.sh: lintian clean; installed and ran ($([ "$prefix" = /usr ] && echo dpkg -i || echo dpkg -x))"
