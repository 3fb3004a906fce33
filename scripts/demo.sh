#!/usr/bin/env bash
# Builds qelpak, turns examples/hello into a self-extracting file and runs
# it in a fresh temporary directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$(nproc)" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "\$ qelpak create hello.run examples/hello"
"$root/build/qelpak" create hello.run "$root/examples/hello"
ls -l hello.run
echo
echo "\$ ./hello.run"
./hello.run
echo
echo "\$ ls -l hello"
ls -l hello
echo
echo "\$ cat hello/README.txt"
cat hello/README.txt
