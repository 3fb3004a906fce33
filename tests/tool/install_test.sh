#!/usr/bin/env bash
# What `cmake --install` puts where (the Debian package holds the same):
# the tool on PATH, the host's stub under lib/qelpak and nowhere else, the
# man page compressed, the completion, the copyright file and the changelog;
# and that the installed programs work as installed.
#
# usage: install_test.sh CMAKE BUILD_DIR VERSION
set -u

cmake=$1
build=$(realpath "$2")
version=$3

# shellcheck source=lib.sh
source "$(dirname "$(realpath "$0")")/lib.sh"

"$cmake" --install "$build" --prefix "$work/usr" >install.log 2>&1 ||
    { cat install.log; echo "cmake --install failed"; exit 1; }

# The stubs that decode zstd and LZMA2 beside it, where the build made them.
zstd_stub=""
[ -f "$build/qelpak-sfx-zstd" ] && zstd_stub='
usr/lib/qelpak/qelpak-sfx-zstd'
lzma2_stub=""
[ -f "$build/qelpak-sfx-lzma2" ] && lzma2_stub='
usr/lib/qelpak/qelpak-sfx-lzma2'
expected="usr/bin/qelpak
usr/lib/qelpak/qelpak-sfx$lzma2_stub$zstd_stub"'
usr/share/bash-completion/completions/qelpak
usr/share/doc/qelpak/changelog.gz
usr/share/doc/qelpak/copyright
usr/share/lintian/overrides/qelpak
usr/share/man/man1/qelpak.1.gz'
actual=$(cd "$work" && find usr -type f | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "installed files:
$actual
expected:
$expected"

# The stub goes in as built: its bytes are what verify knows it by.
cmp -s usr/lib/qelpak/qelpak-sfx "$build/qelpak-sfx" || fail "the installed stub differs from the built one"
[ -x usr/lib/qelpak/qelpak-sfx ] || fail "the installed stub is not executable"

[ "$(usr/bin/qelpak --version)" = "qelpak $version" ] || fail "installed qelpak --version"
stub_version=$(usr/lib/qelpak/qelpak-sfx --version)
[ "$(head -1 <<<"$stub_version")" = "qelpak $version" ] || fail "installed stub --version: $stub_version"
grep -q '^This program contains musl' <<<"$stub_version" || fail "the stub's --version lacks musl's notice"
if [ -n "$zstd_stub" ]; then
    cmp -s usr/lib/qelpak/qelpak-sfx-zstd "$build/qelpak-sfx-zstd" ||
        fail "the installed zstd stub differs from the built one"
    zstd_version=$(usr/lib/qelpak/qelpak-sfx-zstd --version)
    grep -q '^This program contains Zstandard' <<<"$zstd_version" ||
        fail "the zstd stub's --version lacks zstd's notice"
fi
if [ -n "$lzma2_stub" ]; then
    cmp -s usr/lib/qelpak/qelpak-sfx-lzma2 "$build/qelpak-sfx-lzma2" ||
        fail "the installed LZMA2 stub differs from the built one"
    grep -q '^This program contains liblzma' <<<"$(usr/lib/qelpak/qelpak-sfx-lzma2 --version)" ||
        fail "the LZMA2 stub's --version lacks liblzma's notice"
fi

zcat usr/share/man/man1/qelpak.1.gz | head -1 | grep -q '^\.TH QELPAK 1 ' || fail "the man page"
first=$(zcat usr/share/doc/qelpak/changelog.gz | head -1)
[ "$first" = "qelpak ($version) unstable; urgency=medium" ] || fail "changelog starts: $first"
head -1 usr/share/doc/qelpak/copyright |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"

# A file made with the installed stub is one verify vouches for, and runs.
mkdir tree && printf 'hello\n' >tree/a.txt
usr/bin/qelpak create -q --stub usr/lib/qelpak/qelpak-sfx t.run tree || fail "create --stub"
usr/bin/qelpak verify t.run >verify.out 2>&1 || fail "verify: $(cat verify.out)"
mkdir run && (cd run && ../t.run --quiet) && cmp -s run/tree/a.txt tree/a.txt || fail "running t.run"

finish
