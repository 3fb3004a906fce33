#!/usr/bin/env bash
# What verify and attach cost on archives made to be large in the way
# their checks are: many deep, unique paths (every entry needs its own
# chain of directories), and many empty entries.  Prints the peak resident
# size and the elapsed time of each command.
#
#   bench/verify_bounds.sh [BUILD_DIR]      (default: build; build it first)
#
# Environment:
#   DEEP=N      entries of the deep file (default 200000: about 51 MB, whose
#               paths hold 24 million distinct directories)
#   EMPTY=N     entries of the empty-entries file (default 2000000)
#   BENCH_DIR   where the files go (default: a new directory in /tmp)
#
# The raw archives are written here, then put behind the Linux stub with
# `qelpak attach` (which checks them first); verify runs on the result.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
qelpak="$build/qelpak"
. "$root/bench/common.sh"
missing=()
bench_install python3:python3 bc:bc
bench_work verify-bounds 1 deep.qpk empty.qpk deep.run empty.run

# deep: "app\ID\d\d...\d\f", 248 bytes, 119 directories below app each;
# empty: "app\N", no content.
python3 - "$work" "${DEEP:-200000}" "${EMPTY:-2000000}" <<'PY'
import struct, sys
work, deep, empty = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def base36(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    text = ""
    for _ in range(6):
        n, d = divmod(n, 36)
        text = digits[d] + text
    return text
with open(work + "/deep.qpk", "wb") as out:
    out.write(b"app\0")
    tail = ("\\d" * 118 + "\\f").encode()
    for k in range(deep):
        out.write(b"app\\" + base36(k).encode() + tail + b"\0" + struct.pack("<I", 0))
with open(work + "/empty.qpk", "wb") as out:
    out.write(b"app\0")
    for k in range(empty):
        out.write(b"app\\%d\0" % k + struct.pack("<I", 0))
PY

# measure LABEL COMMAND...: peak RSS and elapsed time of one run.
measure() {
    local label="$1"
    shift
    local status=0
    /usr/bin/time -f "%M %e" -o "$results/time" "$@" >"$results/out" 2>&1 || status=$?
    read -r kib seconds <"$results/time"
    printf '%-14s %8.1f MiB %8.2f s  exit %d  %s\n' "$label" "$(echo "$kib / 1024" | bc -l)" \
        "$seconds" "$status" "$(tail -n 1 "$results/out" | cut -c1-60)"
}

for name in deep empty; do
    ls -l "$work/$name.qpk" | awk '{ printf "%s: %d bytes\n", $NF, $5 }'
    measure "attach $name" "$qelpak" attach -f "$work/$name.run" "$work/$name.qpk"
    measure "verify $name" "$qelpak" verify "$work/$name.run"
done
