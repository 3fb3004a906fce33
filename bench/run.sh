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

# One large file.
mkdir big
head -c $((512 << 20)) /dev/urandom > big/data.bin
"$qelpak" create big.run big
tar cf big.tar big
zip -q -0 -r big.zip big

hyperfine --warmup 2 --runs "$runs" --export-json "$work/large.json" \
    --prepare 'rm -rf out && mkdir out' \
    -n 'qelpak-sfx (run)' 'cd out && ../big.run >/dev/null' \
    -n 'qelpak extract' "cd out && $qelpak extract ../big.run >/dev/null" \
    -n 'cp' 'cd out && cp -r ../big .' \
    -n 'tar x' 'cd out && tar xf ../big.tar' \
    -n 'unzip (stored)' 'cd out && unzip -q ../big.zip'

# Many small files.
mkdir small
for i in $(seq -w 1 10000); do head -c 4096 /dev/urandom > "small/f$i"; done
"$qelpak" create small.run small
tar cf small.tar small
zip -q -0 -r small.zip small

hyperfine --warmup 1 --runs "$runs" --export-json "$work/small.json" \
    --prepare 'rm -rf out && mkdir out' \
    -n 'qelpak-sfx (run)' 'cd out && ../small.run >/dev/null' \
    -n 'qelpak extract' "cd out && $qelpak extract ../small.run >/dev/null" \
    -n 'cp -r' 'cd out && cp -r ../small .' \
    -n 'tar x' 'cd out && tar xf ../small.tar' \
    -n 'unzip (stored)' 'cd out && unzip -q ../small.zip'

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
