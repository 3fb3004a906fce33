#!/usr/bin/env bash
# Extraction speed against peers on the same bytes, with hyperfine.
#   bench/run.sh [BUILD_DIR]     (default: build; build it first)
# Two workloads: one 512 MiB file, and 10,000 files of 4 KiB.  Each run
# extracts into a fresh directory made outside the timing; the page cache is
# warm.  Ends with the medians and each one's ratio to the first peer
# measured in the same run (cp for the large file, tar for the small ones).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
qelpak="$build/qelpak"
[ -x "$qelpak" ] || { echo "build first: cmake --build $build" >&2; exit 1; }
for tool in hyperfine zip unzip; do
    command -v "$tool" >/dev/null || missing="${missing:-} $tool"
done
if [ -n "${missing:-}" ]; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y -qq $missing >/dev/null
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
runs="${RUNS:-10}"

# Packs folder $1 every way, then extracts it every way into a fresh out/.
measure() {
    local folder="$1"
    "$qelpak" create "$folder.run" "$folder"
    tar cf "$folder.tar" "$folder"
    zip -q -0 -r "$folder.zip" "$folder"
    sync  # no writeback of the fresh archives while the first command runs
    hyperfine --warmup 2 --runs "$runs" --export-json "$work/$folder.json" \
        --prepare 'rm -rf out && mkdir out && sync' \
        -n 'qelpak-sfx (run)' "cd out && ../$folder.run >/dev/null" \
        -n 'qelpak extract' "cd out && $qelpak extract ../$folder.run >/dev/null" \
        -n 'cp' "cd out && cp -r ../$folder ." \
        -n 'tar x' "cd out && tar xf ../$folder.tar" \
        -n 'unzip (stored)' "cd out && unzip -q ../$folder.zip"
}

mkdir large
head -c $((512 << 20)) /dev/urandom > large/data.bin
measure large

mkdir small
for i in $(seq -w 1 10000); do head -c 4096 /dev/urandom > "small/f$i"; done
measure small

summary() {
    python3 - "$1" "$2" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
peer = next(r for r in results if r["command"] == sys.argv[2])
print(f"{'command':<20} {'median':>10}  vs {sys.argv[2]}")
for r in results:
    print(f"{r['command']:<20} {r['median'] * 1000:8.1f} ms  {r['median'] / peer['median']:5.2f}x")
PY
}
echo
echo "One 512 MiB file:"
summary "$work/large.json" cp
echo
echo "10,000 files of 4 KiB:"
summary "$work/small.json" 'tar x'
