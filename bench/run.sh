#!/usr/bin/env bash
# Extraction and creation speed, peak memory, stub size and system calls per
# entry, against cp, GNU tar, bsdtar, unzip, 7-Zip and makeself on the same
# bytes; writes docs/performance.md and docs/performance.png.
#
#   bench/run.sh [BUILD_DIR]          (default: build; build it first)
#
# Environment:
#   RUNS=N      timed runs per command (default 10, after 2 warm-up runs)
#   QUICK=1     a smoke run: small payloads, 3 runs, report in the work
#               directory instead of docs/ (the figures mean nothing)
#   BENCH_DIR   where the payloads go (default: a new directory in /tmp);
#               the full run needs about 12 GiB free there
#
# Workloads: one 1 GiB file; 20,000 files of 4 KiB; every regular file of
# /usr/lib/x86_64-linux-gnu that is not a link, flattened into one folder.
# Each timed run extracts into a fresh empty directory, made (and the disk
# synced) outside the timing; the page cache is warm.  The ratios compare
# commands timed in the same hyperfine run only.
#
# The peers are installed here with apt-get when missing; they are no build
# or test dependency.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
qelpak="$build/qelpak"
stub="$build/qelpak-sfx"
if [ ! -x "$qelpak" ] || [ ! -x "$stub" ]; then
    echo "build first: cmake --build $build" >&2
    exit 1
fi

# Tool, then the Debian package that has it.
source "$root/bench/common.sh"
missing=()
[ -e /usr/lib/p7zip/7zCon.sfx ] || missing+=(p7zip-full) # only its size is read
bench_install hyperfine:hyperfine zip:zip unzip:unzip bsdtar:libarchive-tools 7zz:7zip \
    makeself:makeself gnuplot:gnuplot-nox strace:strace python3:python3

if [ "${QUICK:-0}" = 1 ]; then
    large_mib=64 small_files=2000 lib_files=300 runs="${RUNS:-3}" warmup=1 need_gib=2
else
    large_mib=1024 small_files=20000 lib_files=0 runs="${RUNS:-10}" warmup=2 need_gib=12
fi

bench_work bench "$need_gib"

# The same folder packed every way: NAME.run, .tar, .zip, .7z and .mks
# (makeself, stored, no checksums: the others check nothing either).
pack() {
    local name="$1"
    "$qelpak" create -q "$name.run" "$name"
    tar cf "$name.tar" "$name"
    zip -q -0 -r "$name.zip" "$name"
    7zz a -bd -bso0 -mx0 "$name.7z" "$name"
    makeself --quiet --nocomp --nomd5 --nocrc "$name" "$name.mks" "$name" true >/dev/null
}

# Each extractor as a command line run inside the fresh directory out/, its
# standard output thrown away.  Plain words: timing, memory and system call
# counts run it without a shell in between, so they see it alone.
extractors() {
    local name="$1"
    cat <<EOF
qelpak-sfx	../$name.run
qelpak extract	$qelpak extract ../$name.run
cp -r	cp -r ../$name .
tar x	tar xf ../$name.tar
bsdtar x	bsdtar xf ../$name.tar
unzip	unzip -q ../$name.zip
7-Zip	7zz x -bd -bso0 -y ../$name.7z
makeself	sh ../$name.mks --quiet --noexec --target $name
EOF
}

fresh_out='rm -rf out && mkdir out && sync'

# Times every extractor on folder $1, then reads each one's peak memory.
measure() {
    local name="$1" label cmd
    local args=()
    sync  # no writeback of the fresh archives while the first command runs
    while IFS=$'\t' read -r label cmd; do
        args+=(-n "$label" "cd out && $cmd >/dev/null")
    done < <(extractors "$name")
    hyperfine --style basic --warmup "$warmup" --runs "$runs" --prepare "$fresh_out" \
        --export-json "$results/$name.json" "${args[@]}"
    while IFS=$'\t' read -r label cmd; do
        eval "$fresh_out"
        # shellcheck disable=SC2086 # the command line's words
        (cd out && /usr/bin/time -v -o "$results/time.txt" $cmd >/dev/null)
        printf '%s\t%s\t%s\n' "$name" "$label" \
            "$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$results/time.txt")" \
            >> "$results/memory.tsv"
    done < <(extractors "$name")
}

# `qelpak create` against `tar cf` of the same folder, fresh outputs each run.
measure_create() {
    local name="$1"
    hyperfine --style basic --warmup "$warmup" --runs "$runs" \
        --prepare 'rm -f created.run created.tar && sync' --export-json "$results/create-$name.json" \
        -n 'qelpak create' "$qelpak create -q created.run $name" \
        -n 'tar cf' "tar cf created.tar $name"
    rm -f created.run created.tar
}

# System calls of one extraction of folder $1, as strace -c -f counts them.
count_calls() {
    local name="$1" label cmd
    while IFS=$'\t' read -r label cmd; do
        case "$label" in qelpak-sfx | "tar x" | "cp -r" | "bsdtar x") ;; *) continue ;; esac
        eval "$fresh_out"
        # shellcheck disable=SC2086
        (cd out && strace -c -f -o "$results/strace.txt" $cmd >/dev/null)
        printf '%s\t%s\n' "$name" "$label" >> "$results/syscalls.txt"
        cat "$results/strace.txt" >> "$results/syscalls.txt"
    done < <(extractors "$name")
}

# Records folder $1's description $2 and entry count $3, and frees its disk.
workload_done() {
    rm -rf "$1" "$1".run "$1".tar "$1".zip "$1".7z "$1".mks out
    printf '%s\t%s\t%s\n' "$1" "$2" "$3" >> "$results/workloads.tsv"
}

: > "$results/memory.tsv"
: > "$results/syscalls.txt"
: > "$results/workloads.tsv"

# The stub's memory with a tiny payload, for comparison with the large one.
mkdir tiny
head -c $((1 << 20)) /dev/urandom > tiny/data.bin
"$qelpak" create -q tiny.run tiny
eval "$fresh_out"
(cd out && /usr/bin/time -v -o "$results/time.txt" ../tiny.run >/dev/null)
printf 'tiny\tqelpak-sfx\t%s\n' "$(awk -F': ' '/Maximum resident set size/ { print $2 }' \
    "$results/time.txt")" >> "$results/memory.tsv"
rm -rf tiny tiny.run

echo "== one file of $large_mib MiB"
mkdir large
head -c $((large_mib << 20)) /dev/urandom > large/data.bin
pack large
measure large
measure_create large
workload_done large "one file of $large_mib MiB" 1

echo "== $small_files files of 4 KiB"
mkdir small
python3 - "$small_files" <<'PY'
import os, sys
for i in range(int(sys.argv[1])):
    with open(f"small/f{i:05d}", "wb") as f:
        f.write(os.urandom(4096))
PY
pack small
measure small
measure_create small
count_calls small
workload_done small "$small_files files of 4 KiB" "$small_files"

echo "== /usr/lib/x86_64-linux-gnu, flattened"
flatten /usr/lib/x86_64-linux-gnu usrlib "$lib_files"
lib_count=$(find usrlib -type f | wc -l)
lib_mib=$(( $(du -sk --apparent-size usrlib | cut -f1) >> 10 ))
pack usrlib
measure usrlib
measure_create usrlib
count_calls usrlib
workload_done usrlib "/usr/lib/x86_64-linux-gnu: $lib_count files, $lib_mib MiB" "$lib_count"

# Sizes of the extractors that travel with the archive.
mkdir hdr && echo x > hdr/x
makeself --quiet --nocomp --nomd5 --nocrc hdr hdr.mks hdr true >/dev/null
skip=$(sed -n 's/^skip="\([0-9]*\)"$/\1/p' hdr.mks | head -n1)
{
    printf 'qelpak-sfx\t%s\n' "$(stat -c %s "$stub")"
    printf 'unzipsfx\t%s\n' "$(stat -c %s "$(command -v unzipsfx)")"
    printf '7zCon.sfx\t%s\n' "$(stat -c %s /usr/lib/p7zip/7zCon.sfx)"
    printf 'makeself header\t%s\n' "$(head -n "$skip" hdr.mks | wc -c)"
} > "$results/sizes.tsv"
rm -rf hdr hdr.mks
file -b "$stub" "$(command -v unzipsfx)" /usr/lib/p7zip/7zCon.sfx |
    sed "s/, BuildID\[sha1\]=[0-9a-f]*//" > "$results/stub-file.txt"

{
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "cpus: $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1))"
    echo "memory: $(free -g | awk '/^Mem:/ { print $2 }') GiB"
    echo "kernel: $(uname -r)"
    echo "filesystem: $(df -PT "$work" | awk 'NR == 2 { print $2 }')"
    echo "runs: $runs"
    echo "warm-up: $warmup"
    echo "quick: ${QUICK:-0}"
    echo "GNU tar: $(tar --version | head -n1)"
    echo "bsdtar: $(bsdtar --version)"
    echo "unzip: $(unzip -v | head -n1)"
    echo "zip: $(zip -v | sed -n 2p)"
    echo "7-Zip: $(7zz | sed -n 2p)"
    echo "makeself: $(makeself --version)"
    echo "cp: $(cp --version | head -n1)"
    echo "hyperfine: $(hyperfine --version)"
} > "$results/machine.txt"

if [ "${QUICK:-0}" = 1 ]; then
    report="$work/performance.md"
else
    report="$root/docs/performance.md"
fi
python3 "$root/bench/report.py" "$results" "$report"
gnuplot "$results/chart.gp"
echo "Wrote $report and ${report%.md}.png"
