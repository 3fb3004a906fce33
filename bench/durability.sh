#!/usr/bin/env bash
# What making the output of `qelpak create` durable costs: the build given
# (which syncs the file before its rename and the directory after it)
# against a build of the commit before those syncs, on the payloads of
# bench/run.sh, both writing a new file and replacing one with --force;
# and the time of the sync calls themselves, from strace -T.  Writes the
# section between the "durability" markers of docs/performance.md.
#
#   bench/durability.sh [BUILD_DIR]    (default: build; build it first)
#
# Environment:
#   RUNS=N      timed runs per command (default 10, after 2 warm-up runs)
#   QUICK=1     small payloads and 3 runs, report in the work directory
#   BASELINE    the commit to compare with (default: the parent of the
#               commit that brought the syncs into src/tool/output_file.cpp)
#   BENCH_DIR   where the payloads and the baseline build go (default: a
#               new directory in /tmp); needs about 8 GiB free
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
qelpak="$build/qelpak"
[ -x "$qelpak" ] || { echo "build first: cmake --build $build" >&2; exit 1; }
for tool in hyperfine strace python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 1; }
done
if [ "${QUICK:-0}" = 1 ]; then
    large_mib=64 small_files=2000 lib_files=300 runs="${RUNS:-3}" warmup=1
else
    large_mib=1024 small_files=20000 lib_files=0 runs="${RUNS:-10}" warmup=2
fi
baseline="${BASELINE:-$(git -C "$root" log --reverse --format=%H -G'fsync' -- src/tool/output_file.cpp | sed -n 1p)^}"
baseline="$(git -C "$root" rev-parse --short "$baseline")"

source "$root/bench/common.sh"
bench_work durability 0 base
echo "Baseline: $baseline"

# The baseline, built as the project builds itself.
mkdir -p "$work/base/src"
git -C "$root" archive "$baseline" | tar -x -C "$work/base/src"
cmake -S "$work/base/src" -B "$work/base/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/base/build" -j4 --target qelpak >/dev/null
base="$work/base/build/qelpak"

cd "$work/payload"

mkdir large
head -c $((large_mib << 20)) /dev/urandom >large/data.bin
mkdir small
python3 - "$small_files" <<'PY'
import os, sys
for i in range(int(sys.argv[1])):
    with open(f"small/f{i:05d}", "wb") as f:
        f.write(os.urandom(4096))
PY
# As bench/run.sh flattens it.
flatten /usr/lib/x86_64-linux-gnu usrlib "$lib_files"
lib_count=$(find usrlib -type f | wc -l)
lib_mib=$(( $(du -sk --apparent-size usrlib | cut -f1) >> 10 ))
printf 'large\tone file of %s MiB\n' "$large_mib" >"$results/payloads.tsv"
printf 'small\t%s files of 4 KiB\n' "$small_files" >>"$results/payloads.tsv"
printf 'usrlib\t/usr/lib/x86_64-linux-gnu: %s files, %s MiB\n' "$lib_count" "$lib_mib" >>"$results/payloads.tsv"

for name in large small usrlib; do
    echo "== $name"
    "$qelpak" create -q -f old.run "$name"
    # A new file: the last one removed and everything on the disk before
    # each run.  Replacing: the file of the last run is there, synced.
    hyperfine --runs "$runs" --warmup "$warmup" --export-json "$results/$name.json" \
        --prepare 'rm -f new.run && sync' --prepare 'rm -f new.run && sync' \
        --prepare 'sync' --prepare 'sync' \
        -n "synced, new file" "$qelpak create -q new.run $name" \
        -n "not synced, new file" "$base create -q new.run $name" \
        -n "synced, replacing" "$qelpak create -q -f old.run $name" \
        -n "not synced, replacing" "$base create -q -f old.run $name"
    # The sync calls alone, one run of each kind.
    rm -f new.run && sync
    strace -f -T -e trace=fsync -o "$results/$name-new.strace" "$qelpak" create -q new.run "$name"
    sync
    strace -f -T -e trace=fsync -o "$results/$name-replacing.strace" "$qelpak" create -q -f old.run "$name"
    rm -f new.run old.run
done

{
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "cpus: $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1))"
    echo "kernel: $(uname -r)"
    echo "fs: $(df -PT "$work" | awk 'NR == 2 { print $2 }')"
    echo "runs: $runs"
    echo "warmup: $warmup"
    echo "baseline: $baseline"
} >"$results/machine.txt"

if [ "${QUICK:-0}" = 1 ]; then
    report="$work/performance.md"
    cp "$root/docs/performance.md" "$report"
else
    report="$root/docs/performance.md"
fi
python3 - "$results" "$report" <<'PY'
import json, os, re, statistics, sys
results, report = sys.argv[1], sys.argv[2]
BEGIN, END = "<!-- durability: bench/durability.sh -->", "<!-- /durability -->"
machine = dict(line.split(": ", 1) for line in open(os.path.join(results, "machine.txt")).read().splitlines())
payloads = [line.split("\t") for line in open(os.path.join(results, "payloads.tsv")).read().splitlines()]
commands = ["synced, new file", "not synced, new file", "synced, replacing", "not synced, replacing"]

def ms(value):
    return f"{value:,.0f} ms"

medians, syncs = {}, {}
for key, _ in payloads:
    data = json.load(open(os.path.join(results, f"{key}.json")))["results"]
    medians[key] = {r["command"]: statistics.median(r["times"]) * 1000 for r in data}
    for kind in ("new", "replacing"):
        calls = [float(t) * 1000 for t in re.findall(r"fsync\(.*<([0-9.]+)>",
                                                     open(os.path.join(results, f"{key}-{kind}.strace")).read())]
        syncs[key, kind] = calls

out = [BEGIN, "## Durable output", ""]
out.append(f"Measured by `bench/durability.sh build` on {machine['date']}: {machine['cpus']}, Linux {machine['kernel']}, "
           f"{machine['fs']}; hyperfine, {machine['runs']} runs per command after {machine['warmup']} warm-up, medians. "
           f"`qelpak create -q` with the syncs against a build of {machine['baseline']}, the commit before them. "
           "A new file: the previous output removed and the disk synced before each run; replacing: `--force` over the "
           "previous run's output, the disk synced before each run. The payloads are those of the tables above.")
out.append("")
header = "| create |" + "|".join(f" {title} | vs not synced " for _, title in payloads) + "|"
out.append(header)
out.append("|---|" + "---:|---:|" * len(payloads))
for command in commands:
    reference = "not synced, " + command.split(", ")[1]
    row = f"| {command} |"
    for key, _ in payloads:
        value = medians[key][command]
        row += f" {ms(value)} | {value / medians[key][reference]:.2f}x |"
    out.append(row)
out.append("")
out.append("The sync calls alone, from `strace -f -T -e trace=fsync` of one run each (the file's, then its directory's):")
out.append("")
out.append("| fsync | " + " | ".join(title for _, title in payloads) + " |")
out.append("|---|" + "---:|" * len(payloads))
for kind, label in (("new", "new file"), ("replacing", "replacing")):
    cells = []
    for key, _ in payloads:
        calls = syncs[key, kind]
        cells.append(" + ".join(f"{c:,.1f}" for c in calls) + " ms")
    out.append(f"| {label} | " + " | ".join(cells) + " |")
out.append(END)
section = "\n".join(out) + "\n"

text = open(report).read()
if BEGIN in text and END in text:
    start = text.index(BEGIN)
    end = text.index(END) + len(END) + 1
    text = text[:start] + section + text[end:]
else:
    text = text.rstrip("\n") + "\n\n" + section
open(report, "w").write(text)
print(section)
PY
echo "Report: $report"
