#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, where missing.
set -euo pipefail

# libssl-dev's libcrypto gives the SHA-256 by which verify knows our stubs;
# clang-14 and its runtime build the libFuzzer targets; valgrind checks the
# release build's memory use; dosbox runs the DOS stub; dpkg-dev (the
# package's dependencies), lintian and mandoc check the Debian package and
# its man page; jq reads the JSON documents as their users' scripts do;
# mingw-w64 builds the Windows stub and Wine (64-bit alone) runs it.
packages=(cmake make g++ musl-tools libcli11-dev nlohmann-json3-dev libgtest-dev libssl-dev
          clang-14 libclang-rt-14-dev valgrind dosbox dpkg-dev lintian mandoc jq
          g++-mingw-w64-x86-64 wine wine64)
# The arm64 Linux stub: the cross compiler, arm64's musl (a package of the
# arm64 architecture), and qemu-user, which runs its tests.
packages+=(gcc-aarch64-linux-gnu g++-aarch64-linux-gnu musl-dev:arm64 qemu-user-static)
# The same for 32-bit x86 and 32-bit ARM (hard-float).
packages+=(gcc-i686-linux-gnu g++-i686-linux-gnu musl-dev:i386)
packages+=(gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf musl-dev:armhf)
# The codecs: zstd's static library for each Linux stub that decodes it (a
# package of each architecture), zlib's for the Windows one; python3-zstd
# for the format's example reader (docs/format.md); makeself and 7-Zip,
# the peers of bench/compress.sh.
packages+=(libzstd-dev libzstd-dev:arm64 libzstd-dev:i386 libzstd-dev:armhf libz-mingw-w64-dev)
# liblzma's for the Linux stubs of the strongest setting, and the tool's.
packages+=(liblzma-dev liblzma-dev:arm64 liblzma-dev:i386 liblzma-dev:armhf)
packages+=(python3-zstd makeself p7zip-full)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for arch in arm64 i386 armhf; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
done
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
