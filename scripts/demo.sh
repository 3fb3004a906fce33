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
echo "\$ ls -lR hello"
ls -lR hello
echo
echo "\$ ./hello/bin/hello.sh          # kept executable"
./hello/bin/hello.sh

# The same folder as a DOS program, run under DOSBox where it is installed.
if [ -f "$root/build/qelpak-sfx-dos.exe" ] && command -v dosbox >/dev/null; then
    echo
    echo "\$ qelpak create --target dos HELLO.EXE examples/hello"
    mkdir dos
    "$root/build/qelpak" create --target dos dos/HELLO.EXE "$root/examples/hello"
    ls -l dos/HELLO.EXE
    printf '[sdl]\noutput=surface\n[cpu]\ncycles=max\n[mixer]\nnosound=true\n' > dosbox.conf
    printf '@ECHO OFF\r\nHELLO.EXE > OUT.TXT\r\n' > dos/RUN.BAT
    echo
    echo "C:\\> HELLO.EXE        (under DOSBox)"
    SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy HOME="$work" \
        dosbox -conf dosbox.conf -c "mount c $work/dos" -c c: -c "call RUN.BAT" -c exit \
        >/dev/null 2>&1
    tr -d '\r' < dos/OUT.TXT
    echo
    echo "C:\\> DIR HELLO /S"
    ls -lR dos/HELLO
fi
