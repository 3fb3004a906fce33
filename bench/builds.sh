#!/usr/bin/env bash
# One build against another: the stub, `qelpak extract`, `qelpak verify`
# and `qelpak list` of each build on the same payloads, timed in one run,
# for a change that must keep the speed it had.
#
#   bench/builds.sh BEFORE_DIR AFTER_DIR
#
# Each directory holds a build's `qelpak` and `qelpak-sfx` (a build tree,
# or the two files copied aside before the change).  Each build makes its
# own file from the payload (its own stub); the timed runs alternate
# between the two builds round by round, each into a fresh empty
# directory made and synced outside the timing, so that a change in the
# machine's load meets both alike.  Prints the medians and the ratio
# after/before of each command.
#
# Environment: ROUNDS=N (default 11), QUICK=1 (small payloads, 3 rounds),
# BENCH_DIR (default /tmp).
#
# Payloads: one 1 GiB file; 20,000 files of 4 KiB in 100 folders;
# /usr/share with its subfolders (regular files only, links left out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -eq 2 ] || { sed -n 2,21p "$0" >&2; exit 2; }
before="$(cd "$1" && pwd)"
after="$(cd "$2" && pwd)"
for b in "$before" "$after"; do
    [ -x "$b/qelpak" ] && [ -x "$b/qelpak-sfx" ] || { echo "$b: no qelpak and qelpak-sfx" >&2; exit 1; }
done
source "$root/bench/common.sh"
missing=()
bench_install python3:python3

if [ "${QUICK:-0}" = 1 ]; then
    large_mib=32 small_files=500 share_limit=2000 rounds="${ROUNDS:-3}" need_gib=1
else
    large_mib=1024 small_files=20000 share_limit=0 rounds="${ROUNDS:-11}" need_gib=6
fi
bench_work builds "$need_gib"

mkdir large
head -c $((large_mib << 20)) /dev/urandom > large/data.bin
mkdir small
python3 - small "$small_files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for k in range(count):
    folder = os.path.join(root, f"d{k % 100:03}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{k:05}"), "wb") as f:
        f.write(os.urandom(4096))
PY
# /usr/share as a tree, its links and unreadable files left out.
python3 - /usr/share share "$share_limit" <<'PY'
import os, shutil, sys
source, target, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
copied = 0
for folder, dirs, names in os.walk(source):
    dirs.sort()
    for name in sorted(names):
        path = os.path.join(folder, name)
        if limit and copied >= limit:
            break
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        to = os.path.join(target, os.path.relpath(path, source))
        try:
            os.makedirs(os.path.dirname(to), exist_ok=True)
            shutil.copyfile(path, to)
            copied += 1
        except OSError:
            pass
PY

for payload in large small share; do
    "$before/qelpak" create -q "before-$payload.run" "$payload"
    "$after/qelpak" create -q "after-$payload.run" "$payload"
done
sync

python3 - "$before" "$after" "$rounds" <<'PY'
import os, shutil, statistics, subprocess, sys, time
before, after, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
builds = {"before": before, "after": after}
def commands(build, payload):
    q = os.path.join(builds[build], "qelpak")
    run = os.path.abspath(f"{build}-{payload}.run")
    return {"stub": ([run], True),
            "qelpak extract": ([q, "extract", "-q", run], True),
            "qelpak verify": ([q, "verify", run], False),
            "qelpak list": ([q, "list", run], False)}
print(f"{'payload':8} {'command':16} {'before s':>9} {'after s':>9} {'after/before':>12}")
for payload in ("large", "small", "share"):
    for name in commands("before", payload):
        times = {"before": [], "after": []}
        for k in range(rounds):
            order = ("before", "after") if k % 2 == 0 else ("after", "before")
            for build in order:
                argv, extracts = commands(build, payload)[name]
                if extracts:
                    shutil.rmtree("out", ignore_errors=True)
                    os.mkdir("out")
                    os.sync()
                start = time.perf_counter()
                subprocess.run(argv, cwd="out" if extracts else ".", stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=True)
                times[build].append(time.perf_counter() - start)
        b, a = statistics.median(times["before"]), statistics.median(times["after"])
        print(f"{payload:8} {name:16} {b:9.3f} {a:9.3f} {a / b:12.3f}", flush=True)
PY
