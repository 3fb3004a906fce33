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

# The same folder as a Windows program under Wine, and as an arm64 Linux
# program under qemu-user, where they are installed.
wine=""
for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
    [ -n "$w" ] && [ -x "$w" ] && { wine="$w"; break; }
done
if [ -f "$root/build/qelpak-sfx-windows.exe" ] && [ -n "$wine" ]; then
    echo
    echo "\$ qelpak create --target windows hello.exe examples/hello"
    mkdir windows
    "$root/build/qelpak" create --target windows windows/hello.exe "$root/examples/hello"
    ls -l windows/hello.exe
    echo
    echo "C:\\> hello.exe        (under Wine)"
    (cd windows && WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all "$wine" wineboot -i >/dev/null 2>&1 &&
        WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all "$wine" hello.exe | tr -d '\r')
fi
if [ -f "$root/build/qelpak-sfx-linux-arm64" ] && command -v qemu-aarch64-static >/dev/null; then
    echo
    echo "\$ qelpak create --target linux-arm64 hello-arm64.run examples/hello"
    mkdir arm64
    "$root/build/qelpak" create --target linux-arm64 arm64/hello-arm64.run "$root/examples/hello"
    ls -l arm64/hello-arm64.run
    echo
    echo "\$ ./hello-arm64.run --list        (under qemu-user)"
    (cd arm64 && qemu-aarch64-static ./hello-arm64.run --list)
fi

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
