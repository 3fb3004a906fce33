#!/usr/bin/env bash
# What the progress bar costs `qelpak extract`: one 512 MiB file extracted
# with the bar on a terminal against the same with -q, both started under
# script(1) so that both have a terminal, timed in one hyperfine run.  The
# bar counts what the walk's copy moves in the kernel, so the two should be
# within a few per cent of each other.
#
#   bench/progress.sh [BUILD_DIR]     (default: build; build it first)
#
# Environment: RUNS=N (default 10), BENCH_DIR (default: a new directory in
# /tmp; needs about 1.5 GiB).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
qelpak="$build/qelpak"
[ -x "$qelpak" ] || { echo "build first: cmake --build $build" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
runs="${RUNS:-10}"
work="${BENCH_DIR:-$(mktemp -d /tmp/qelpak-progress-XXXXXX)}"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/big"
head -c $((512 << 20)) /dev/urandom >"$work/big/data.bin"
"$qelpak" create -q -f "$work/big.run" "$work/big"

cd "$work"
prepare='rm -rf out && mkdir out && sync'
hyperfine --runs "$runs" --warmup 2 --prepare "$prepare" --export-json progress.json \
    -n "extract, bar on a terminal" "script -qec '$qelpak extract -C out big.run >/dev/null' /dev/null" \
    -n "extract -q" "script -qec '$qelpak extract -q -C out big.run >/dev/null' /dev/null"
python3 - progress.json <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
medians = {r["command"]: statistics.median(r["times"]) * 1000 for r in results}
quiet = medians["extract -q"]
for name, ms in medians.items():
    print(f"{name:30} median {ms:7.1f} ms  {ms / quiet:.3f}x of -q")
PY
