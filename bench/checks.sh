#!/usr/bin/env bash
# What checking every content's CRC-32C costs the stub: the ways to do it
# against each other, then the stub with its checks on (a file with an
# entry table) and off (the same file without) against the archivers.
# Writes the section between the "checks" markers of docs/performance.md
# (bench/run.sh keeps it when it rewrites the rest).
#
#   bench/checks.sh [BUILD_DIR]        (default: build; build it first)
#
# Environment:
#   RUNS=N      timed runs per command (default 10, after 2 warm-up runs)
#   ROUNDS=N    rounds of the stub with checks on and off run in turn
#               (default 15)
#   QUICK=1     a smoke run: small payloads, 3 runs, the section in the
#               work directory instead of docs/ (the figures mean nothing)
#   BENCH_DIR   where the payloads go (default: a new directory in /tmp);
#               the full run needs about 10 GiB free there
#
# Workloads: one 1 GiB file; every regular file of /usr/lib/x86_64-linux-gnu
# and of /usr/share that is not a link, each tree flattened into one folder
# as bench/run.sh does.  The strategies are bench/copy_strategies.cpp, which
# reads the file `qelpak create` made as the stub does; the files with and
# without a table come from bench/table_file.cpp, the same bytes at the same
# page offsets.  Each timed run extracts into a fresh empty directory, made
# (and the disk synced) outside the timing; the page cache is warm.  Ratios
# compare commands of the same hyperfine run only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
qelpak="$build/qelpak"
stub="$build/qelpak-sfx"
if [ ! -x "$qelpak" ] || [ ! -x "$stub" ]; then
    echo "build first: cmake --build $build" >&2
    exit 1
fi
cmake --build "$build" --target table_file copy_strategies >/dev/null
strategies="$build/copy_strategies"
table_file="$build/table_file"

# Tool, then the Debian package that has it; the archivers are compared
# where they are installed.
source "$root/bench/common.sh"
missing=()
bench_install hyperfine:hyperfine python3:python3

if [ "${QUICK:-0}" = 1 ]; then
    large_mib=64 tree_files=300 runs="${RUNS:-3}" warmup=1 need_gib=2 rounds="${ROUNDS:-3}"
else
    large_mib=1024 tree_files=0 runs="${RUNS:-10}" warmup=2 need_gib=10 rounds="${ROUNDS:-15}"
fi

bench_work checks "$need_gib"

fresh_out='rm -rf out && mkdir out && sync'

# Every way of extracting NAME.run, timed in one hyperfine run.
measure_strategies() {
    local name="$1" s
    local args=()
    for s in off inline after mmap thread thread-pipe process; do
        args+=(-n "$s" "cd out && $strategies $s ../$name.run >/dev/null")
    done
    sync
    hyperfine --style basic --warmup "$warmup" --runs "$runs" --prepare "$fresh_out" \
        --export-json "$results/strategies-$name.json" "${args[@]}"
}

# The stub and `qelpak extract` with checks on and off, and the archivers
# where installed, on folder NAME.
measure_checks() {
    local name="$1" peers="$2"
    "$table_file" "$stub" "$name.run" "$name-on.run" "$name-off.run" >/dev/null
    local args=(-n "checks on" "cd out && ../$name-on.run >/dev/null"
                -n "checks off" "cd out && ../$name-off.run >/dev/null"
                -n "qelpak extract, checks on" "cd out && $qelpak extract -q ../$name-on.run >/dev/null"
                -n "qelpak extract, checks off" "cd out && $qelpak extract -q ../$name-off.run >/dev/null")
    if [ "$peers" = 1 ]; then
        tar cf "$name.tar" "$name"
        args+=(-n "tar x" "cd out && tar xf ../$name.tar")
        if command -v bsdtar >/dev/null; then
            args+=(-n "bsdtar x" "cd out && bsdtar xf ../$name.tar")
        fi
        if command -v zip >/dev/null && command -v unzip >/dev/null; then
            zip -q -0 -r "$name.zip" "$name"
            args+=(-n "unzip" "cd out && unzip -q ../$name.zip")
        fi
        if command -v 7zz >/dev/null; then
            7zz a -bd -bso0 -mx0 "$name.7z" "$name"
            args+=(-n "7-Zip" "cd out && 7zz x -bd -bso0 -y ../$name.7z")
        fi
        if command -v makeself >/dev/null; then
            makeself --quiet --nocomp --nomd5 --nocrc "$name" "$name.mks" "$name" true >/dev/null
            args+=(-n "makeself" "cd out && sh ../$name.mks --quiet --noexec --target $name >/dev/null")
        fi
    fi
    sync
    hyperfine --style basic --warmup "$warmup" --runs "$runs" --prepare "$fresh_out" \
        --export-json "$results/checks-$name.json" "${args[@]}"
    # The stub with checks on and off once more, alternating run by run, so
    # that a change in the machine's load meets both alike.
    python3 - "$name" "$rounds" "$results/rounds-$name.json" <<'PY'
import json, statistics, subprocess, sys, time
name, rounds, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
commands = {"checks on": f"../{name}-on.run", "checks off": f"../{name}-off.run"}
times = {c: [] for c in commands}
for k in range(rounds):
    for label in (list(commands) if k % 2 == 0 else list(reversed(commands))):
        subprocess.run("rm -rf out && mkdir out && sync", shell=True, check=True)
        start = time.perf_counter()
        subprocess.run([commands[label]], cwd="out", stdout=subprocess.DEVNULL, check=True)
        times[label].append(time.perf_counter() - start)
with open(output, "w") as f:
    json.dump({"results": [{"command": c, "median": statistics.median(t), "times": t}
                           for c, t in times.items()]}, f)
PY
    # Peak memory, of the stub and of any process it started.
    local kind
    for kind in on off; do
        eval "$fresh_out"
        (cd out && /usr/bin/time -v -o "$results/time.txt" "../$name-$kind.run" >/dev/null)
        printf '%s\t%s\t%s\n' "$name" "$kind" \
            "$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$results/time.txt")" \
            >> "$results/memory.tsv"
    done
}

workload() {
    local name="$1" text="$2" peers="$3"
    local count mib
    count=$(find "$name" -type f | wc -l)
    mib=$(( $(du -sk --apparent-size "$name" | cut -f1) >> 10 ))
    "$qelpak" create -q "$name.run" "$name"
    measure_strategies "$name"
    measure_checks "$name" "$peers"
    if [ "$count" = 1 ]; then
        text="one file of $mib MiB"
    else
        text="$text: $count files, $mib MiB"
    fi
    printf '%s\t%s\n' "$name" "$text" >> "$results/workloads.tsv"
    rm -rf "$name" "$name".* "$name"-*.run out
}

: > "$results/memory.tsv"
: > "$results/workloads.tsv"

echo "== one file of $large_mib MiB"
mkdir large
head -c $((large_mib << 20)) /dev/urandom > large/data.bin
workload large "" 1

echo "== /usr/lib/x86_64-linux-gnu, flattened"
flatten /usr/lib/x86_64-linux-gnu usrlib "$tree_files"
workload usrlib /usr/lib/x86_64-linux-gnu 0

echo "== /usr/share, flattened"
flatten /usr/share usrshare "$tree_files"
workload usrshare /usr/share 0

{
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "cpus: $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1))"
    echo "kernel: $(uname -r)"
    echo "filesystem: $(df -PT "$work" | awk 'NR == 2 { print $2 }')"
    echo "runs: $runs"
    echo "rounds: $rounds"
    echo "warm-up: $warmup"
    echo "quick: ${QUICK:-0}"
    echo "stub: $(stat -c %s "$stub")"
} > "$results/machine.txt"

if [ "${QUICK:-0}" = 1 ]; then
    report="$work/performance.md"
    cp "$root/docs/performance.md" "$report"
else
    report="$root/docs/performance.md"
fi
python3 "$root/bench/checks_report.py" "$results" "$report"
echo "Wrote the checks section of $report"
