#!/usr/bin/env bash
# What the Linux stub's way of writing files costs (a file of a new name
# created exclusively under it and removed again when it fails, a file
# that replaces another written to a temporary beside it and renamed over
# it, each closed with its mode and time): the store-only stub of the
# build given against the one of a baseline commit that wrote every file
# under its name at once and kept whatever it had written, both
# extracting the same archive (the regular files of
# /usr/share, each copied once, links and second names of a file left
# out: the baseline's stub reads no links), made once by the baseline's
# qelpak and put behind either stub with --stub.  Each run extracts into
# a new directory (`FILE --target DIR`, removed before the next run,
# outside the timing, the disk synced), page cache warm.  Prints the
# medians and the ratios.
#
#   bench/rename_cost.sh [BUILD_DIR]    (default: build; build it first)
#
# Environment:
#   RUNS=N      timed runs of each stub, in turn (default 10, after 1 warm-up)
#   TREE        the tree to pack (default /usr/share)
#   BASELINE    the commit to compare with (default fe2d007, the last one
#               whose stub wrote files in place)
#   BENCH_DIR   where the payload and the baseline build go (default: a
#               new directory in /tmp); needs about 4 GiB free
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
stub="$build/qelpak-sfx"
[ -x "$stub" ] || { echo "build first: cmake --build $build" >&2; exit 1; }
runs="${RUNS:-10}" tree="${TREE:-/usr/share}"
baseline="$(git -C "$root" rev-parse --short "${BASELINE:-fe2d007}")"

source "$root/bench/common.sh"
bench_work rename 4 base out
echo "Baseline: $baseline"

mkdir -p "$work/base/src"
git -C "$root" archive "$baseline" | tar -x -C "$work/base/src"
cmake -S "$work/base/src" -B "$work/base/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/base/build" -j4 --target qelpak >/dev/null
base="$work/base/build/qelpak"

# Every regular file once: a second name of a file becomes a copy.
mkdir tree
(cd "$tree" && find . -type f -print0 | tar --null -T - --hard-dereference -cf -) | tar -xf - -C tree
files=$(find tree -type f | wc -l)
mib=$(( $(du -sk --apparent-size tree | cut -f1) >> 10 ))
"$base" create -q --stub "$work/base/build/qelpak-sfx" "$work/before.run" tree
"$base" create -q --stub "$stub" "$work/after.run" tree
rm -rf tree
cd "$work"
echo "Payload: $tree, $files files, $mib MiB"

# The two in turn, the order swapped each round, so that a drift of the
# machine's speed weighs on both alike; each run's wall time, and the
# ratio within each round.
python3 - "$results" "$runs" "$files" "$mib" "$tree" "$baseline" <<'PY'
import shutil, statistics, subprocess, sys, time
results, runs, files, mib, tree, baseline = sys.argv[1:]
runs = int(runs)
times = {"before": [], "after": []}
ratios = []
for round in range(runs + 1):  # the first round warms the cache, not counted
    order = ("before", "after") if round % 2 == 0 else ("after", "before")
    took = {}
    for kind in order:
        shutil.rmtree("out", ignore_errors=True)
        subprocess.run(["sync"], check=True)
        start = time.perf_counter()
        subprocess.run([f"./{kind}.run", "--target", "out/x"], stdout=subprocess.DEVNULL, check=True)
        took[kind] = time.perf_counter() - start
    if round:
        for kind in took:
            times[kind].append(took[kind])
        ratios.append(took["after"] / took["before"])
shutil.rmtree("out", ignore_errors=True)
before, after = (statistics.median(times[k]) * 1000 for k in ("before", "after"))
print(f"{tree}: {files} files, {mib} MiB; {runs} runs each, in turn")
print(f"stub of {baseline}: {before:,.0f} ms median (min {min(times['before']) * 1000:,.0f}, max {max(times['before']) * 1000:,.0f})")
print(f"stub of this build: {after:,.0f} ms median (min {min(times['after']) * 1000:,.0f}, max {max(times['after']) * 1000:,.0f})")
print(f"ratio of the medians: {after / before:.3f}; median of the ratios in turn: {statistics.median(ratios):.3f}")
PY
