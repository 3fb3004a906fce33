#!/usr/bin/env bash
# The DOS stub under DOSBox: extracting one 1 MiB entry, against the same
# stub built to copy one byte per step (one DOS write per byte).
#   bench/dos.sh [BUILD_DIR]     (default: build; build it first)
# Each DOSBox run is timed whole with hyperfine; DOSBox starting and
# stopping with an empty batch file is timed as well and taken off.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
[ -f "$build/qelpak-sfx-dos.exe" ] || { echo "build the DOS stub first" >&2; exit 1; }
for tool in hyperfine dosbox; do
    command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
runs="${RUNS:-10}"

# The same stub with a one-byte copy block.
cmake -S "$root" -B "$work/bytewise" -DQELPAK_TESTS=OFF -DQELPAK_DOS_COPY_BLOCK=1 >/dev/null
cmake --build "$work/bytewise" --target dos_stub -j"$(nproc)" >/dev/null

mkdir -p "$work/payload" "$work/drive" "$work/home"
head -c $((1 << 20)) /dev/urandom > "$work/payload/data.bin"
"$build/qelpak" create --target dos "$work/drive/BLOCK.EXE" "$work/payload"
"$build/qelpak" create --target dos --stub "$work/bytewise/qelpak-sfx-dos.exe" \
    "$work/drive/BYTE.EXE" "$work/payload"
printf '[sdl]\noutput=surface\n[cpu]\ncycles=max\n[mixer]\nnosound=true\n[sblaster]\nsbtype=none\n[gus]\ngus=false\n' \
    > "$work/home/dosbox.conf"
printf '@ECHO OFF\r\n' > "$work/drive/NONE.BAT"
for exe in BLOCK BYTE; do
    printf '@ECHO OFF\r\n%s.EXE > NUL\r\n' "$exe" > "$work/drive/$exe.BAT"
done

dosbox_run() {
    echo "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy HOME=$work/home dosbox" \
         "-conf $work/home/dosbox.conf -c 'mount c $work/drive' -c c: -c 'call $1.BAT' -c exit"
}
cd "$work/drive"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/dos.json" \
    --prepare "rm -rf $work/drive/PAYLOAD" \
    -n 'DOSBox alone' "$(dosbox_run NONE) >/dev/null 2>&1" \
    -n 'DOS stub, 32 KiB blocks' "$(dosbox_run BLOCK) >/dev/null 2>&1" \
    -n 'DOS stub, one byte per step' "$(dosbox_run BYTE) >/dev/null 2>&1"
cmp "$work/payload/data.bin" "$work/drive/PAYLOAD/DATA.BIN"

python3 - "$work/dos.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
print("\nmedians, DOSBox start and stop taken off (1 MiB entry):")
for r in results[1:]:
    print(f"  {r['command']:<30} {1000 * (r['median'] - base):8.0f} ms")
block, byte = (r["median"] - base for r in results[1:])
print(f"  one byte per step takes {byte / block:.0f}x as long")
PY
