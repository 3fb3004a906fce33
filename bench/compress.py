#!/usr/bin/env python3
"""The measurements of bench/compress.sh and their markdown tables.

    compress.py WORK QELPAK ROUNDS CREATE_ROUNDS KEEP PAYLOAD...

Run by bench/compress.sh, which checks the tools and prepares WORK.  Every
payload's regular files are copied into WORK once, and every file is made
from that copy, so each tool packs the same bytes.  For each payload it makes
every tool's file CREATE_ROUNDS times, then extracts each ROUNDS times into a
fresh empty directory (made and synced outside the timing), the tools taking
turns round by round, forwards then backwards, so that a change in the
machine's load meets them alike.  Every run goes through /usr/bin/time -v for
its peak memory.  The first extraction of each file is compared with the copy.
With KEEP=1, a peer's file already in WORK from an earlier run is used again
with the creation times recorded then (peers do not change; ours are always
made anew).  Progress goes to stderr, the tables to stdout.
"""
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

work, qelpak = sys.argv[1], sys.argv[2]
rounds, create_rounds, keep = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
sources = sys.argv[6:]


def log(text):
    print(text, file=sys.stderr, flush=True)


def tool_has(argv, word):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return word in done.stdout


ours = tool_has([qelpak, "create", "--help"], "--compression")
zstd = shutil.which("zstd") is not None and tool_has(["makeself", "--help"], "--zstd")


def makeself(*options):
    return lambda name, file: ["makeself", "--quiet", *options, name, file, name, "true"]


def seven_zip(*options):
    return lambda name, file: ["7z", "a", "-bd", "-bso0", "-sfx7zCon.sfx", *options, file, name]


def qelpak_create(level):
    return lambda name, file: [qelpak, "create", "-q", f"--compression={level}", file, name]


# key, label, peer or ours, the creation's command line (in the payload's
# folder, of its copy NAME), the extraction's (file, fresh directory, NAME):
# every extractor leaves NAME's files in OUT/NAME.
def makeself_run(file, out, name):
    return [file, "--noexec", "--target", os.path.join(out, name)]


def seven_zip_run(file, out, name):
    return [file, f"-o{out}", "-y"]


def qelpak_run(file, out, name):
    return [file, "--target", out]


TOOLS = [
    ("makeself", "makeself (gzip -9, its default)", "peer", makeself(), makeself_run),
    ("makeself-xz", "makeself --xz (xz -9)", "peer", makeself("--xz"), makeself_run),
    ("makeself-zstd", "makeself --zstd (zstd -9)", "peer", makeself("--zstd"), makeself_run),
    ("7z", "7-Zip SFX (-mx5, its default)", "peer", seven_zip(), seven_zip_run),
    ("7z-mx9", "7-Zip SFX -mx9", "peer", seven_zip("-mx9"), seven_zip_run),
    ("default", "qelpak --compression=default", "ours", qelpak_create("default"), qelpak_run),
    ("best", "qelpak --compression=best", "ours", qelpak_create("best"), qelpak_run),
    ("none", "qelpak --compression=none", "ours", qelpak_create("none"), qelpak_run),
]
LABEL = {key: label for key, label, *_ in TOOLS}
if not zstd:
    log("makeself --zstd: left out (this makeself has no --zstd, or zstd is missing)")
if not ours:
    log(f"{qelpak} create has no --compression: our rows are n/a")
skipped = os.environ.get("SKIP", "").split()
active = [t for t in TOOLS if t[0] not in skipped and
          ((t[2] == "peer" and (t[0] != "makeself-zstd" or zstd)) or (t[2] == "ours" and ours))]


class Failed(Exception):
    pass


def run(argv, cwd, scratch, what):
    """Seconds and peak KiB of one run of argv; Failed, with the reason, where it fails.  Its
    output and /usr/bin/time's go into the folder scratch."""
    memory, output = os.path.join(scratch, "time.txt"), os.path.join(scratch, "output.txt")
    with open(output, "wb") as out:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-v", "-o", memory, *argv], cwd=cwd,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        seconds = time.perf_counter() - start
    if done.returncode != 0:
        lines = open(output, errors="replace").read().splitlines()
        last = [line for line in lines if line.strip()][-1:] or ["no output"]
        raise Failed(f"{what} failed, status {done.returncode}: {last[0].strip()[:200]}")
    for line in open(memory):
        if "Maximum resident set size" in line:
            return seconds, int(line.rsplit(":", 1)[1])
    raise Failed(f"{what}: no maximum resident set size from /usr/bin/time")


def attempt(result, tool, step):
    """step(), or the tool marked failed (reported on stderr) where it fails."""
    try:
        step()
        return True
    except Failed as failure:
        log(f"FAILED: {tool[1]}: {failure}")
        result["tools"][tool[0]]["failed"] = str(failure)
        return False


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    os.sync()


def copy_tree(source, target):
    """Every regular file of source that is not a link, at the same path below target; what cannot
    be read is left out.  Returns the files and bytes copied."""
    files = size = 0
    for folder, dirs, names in os.walk(source):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            to = os.path.join(target, os.path.relpath(path, source))
            try:
                os.makedirs(os.path.dirname(to), exist_ok=True)
                shutil.copy(path, to)
            except OSError:
                continue
            files += 1
            size += os.path.getsize(to)
    return files, size


def turns(k, items):
    return items if k % 2 == 0 else items[::-1]


def measure(source):
    name = os.path.basename(source.rstrip("/"))
    key = source.strip("/").replace("/", "-")
    folder = os.path.join(work, key)
    copy, marker = os.path.join(folder, name), os.path.join(folder, "copied.json")
    if keep and os.path.exists(marker):
        files, size = json.load(open(marker))
        log(f"== {source}: the copy of an earlier run, {files} files, {size >> 20} MiB")
    else:
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        files, size = copy_tree(source, copy)
        json.dump([files, size], open(marker, "w"))
        log(f"== {source}: {files} files, {size >> 20} MiB")
    made_path = os.path.join(folder, "made.json")
    made = json.load(open(made_path)) if keep and os.path.exists(made_path) else {}
    result = {"source": source, "files": files, "bytes": size, "tools": {}}
    path = {t[0]: os.path.join(folder, t[0] + ".run") for t in active}

    # Creation: a peer's file of an earlier run is kept with its times.
    to_make = []
    for t in active:
        kept = made.get(t[0])
        if t[2] == "peer" and kept and os.path.exists(path[t[0]]) and \
                os.path.getsize(path[t[0]]) == kept["bytes"]:
            log(f"{t[1]}: the file of {kept['date']}")
            result["tools"][t[0]] = dict(kept, reused=True)
        else:
            to_make.append(t)
            result["tools"][t[0]] = {"create": [], "create_kib": [], "date": ""}

    def make(t):
        if os.path.exists(path[t[0]]):
            os.remove(path[t[0]])
        os.sync()
        seconds, kib = run(t[3](name, path[t[0]]), folder, folder, "making it")
        os.chmod(path[t[0]], 0o755)  # 7z writes its SFX without an execute bit
        entry = result["tools"][t[0]]
        entry["create"].append(seconds)
        entry["create_kib"].append(kib)
        log(f"{t[1]}: made in {seconds:.2f} s, {os.path.getsize(path[t[0]]):,} bytes")

    for k in range(create_rounds):
        for t in turns(k, to_make):
            if "failed" not in result["tools"][t[0]]:
                attempt(result, t, lambda: make(t))
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    for t in to_make:
        entry = result["tools"][t[0]]
        if "failed" in entry:
            made.pop(t[0], None)
            continue
        entry.update(bytes=os.path.getsize(path[t[0]]), date=now)
        made[t[0]] = {k: entry[k] for k in ("create", "create_kib", "bytes", "date")}
    json.dump(made, open(made_path, "w"))

    # Extraction, the first of each file compared with the copy.
    out = os.path.join(folder, "out")
    for t in active:
        result["tools"][t[0]].update(extract=[], extract_kib=[])

    def extract(t, first):
        fresh(out)
        seconds, kib = run(t[4](path[t[0]], out, name), out, folder, "extracting it")
        if first:
            done = subprocess.run(["diff", "-r", "-q", copy, os.path.join(out, name)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if done.returncode != 0:
                raise Failed("extracted other files than it was given: "
                             + (done.stdout.splitlines() or ["diff failed"])[0][:200])
        result["tools"][t[0]]["extract"].append(seconds)
        result["tools"][t[0]]["extract_kib"].append(kib)

    for k in range(rounds):
        for t in turns(k, active):
            if "failed" not in result["tools"][t[0]]:
                attempt(result, t, lambda: extract(t, k == 0))
        log(f"round {k + 1} of {rounds} done")
    shutil.rmtree(out)
    return result


def ms(seconds):
    return f"{seconds * 1000:,.0f} ms"


def mib(kib):
    return f"{kib / 1024:,.1f} MiB"


def table(result):
    """Puts the payload's table; returns the medians of each tool that did not fail."""
    tools = result["tools"]
    def median(values):
        return statistics.median(values) if values else None

    every = {k: {"create": median(v["create"]), "extract": median(v["extract"]),
                 "kib": median(v["extract_kib"]), "bytes": v.get("bytes")} for k, v in tools.items()}
    med = {k: m for k, m in every.items() if "failed" not in tools[k]}
    base = med.get("makeself")

    def versus(m, what):
        return f"{m[what] / base[what]:.2f}x" if base else "n/a"

    put(f"### {result['source']}: {result['files']:,} files, {result['bytes'] / 2**20:,.1f} MiB")
    put("")
    put("| file | bytes | vs makeself | create | vs makeself | extract | vs makeself | peak memory, extract |")
    put("|---|---:|---:|---:|---:|---:|---:|---:|")
    for key, label, kind, *_ in TOOLS:
        if key in tools and "failed" in tools[key]:
            m, failure = every[key], tools[key]["failed"]
            if m["create"] is None:
                put(f"| {label} | {failure} | | | | | | |")
            else:
                put(f"| {label} | {m['bytes']:,} | {versus(m, 'bytes')} | {ms(m['create'])} | "
                    f"{versus(m, 'create')} | {failure} | | |")
        elif key in med:
            m = med[key]
            mark = " *" if tools[key].get("reused") else ""
            put(f"| {label} | {m['bytes']:,} | {versus(m, 'bytes')} | {ms(m['create'])}{mark} | "
                f"{versus(m, 'create')} | {ms(m['extract'])} | {versus(m, 'extract')} | {mib(m['kib'])} |")
        elif key in skipped:
            put(f"| {label} | left out (SKIP) | | | | | | |")
        elif kind == "ours":
            put(f"| {label} | n/a | | n/a | | n/a | | n/a |")
    put("")
    reused = sorted({tools[k]["date"] for k in tools if tools[k].get("reused")})
    if reused:
        put(f"\\* made in an earlier run ({', '.join(reused)}); its creation time is that run's.")
        put("")
    return med


def goals(source, med):
    """(goal, this run, met: True, False or None where it cannot be told) rows for one payload."""
    if not ours:
        return [(f"{source}: every goal", "n/a: this qelpak has no --compression", None)]
    rows = []

    def goal(text, needs, figure):
        absent = [LABEL[k] for k in needs if k not in med]
        if absent:
            rows.append((f"{source}: {text}", "n/a: " + ", ".join(absent) + " failed or missing", None))
        else:
            rows.append((f"{source}: {text}", *figure()))

    def smaller():
        d, m = med["default"]["bytes"], med["makeself"]["bytes"]
        return f"{(1 - d / m) * 100:.1f}% smaller ({d:,} against {m:,} bytes)", d <= 0.80 * m

    goal("default at least 20% smaller than makeself's default", ["default", "makeself"], smaller)
    peers = [k for k in med if k not in ("default", "best", "none")]
    limit = 1.15 if source.rstrip("/") == "/usr/include/c++" else 1.05

    def strongest():
        p = min(peers, key=lambda k: med[k]["bytes"])
        b, q = med["best"]["bytes"], med[p]["bytes"]
        return f"{b / q:.3f}x {LABEL[p]} ({b:,} against {q:,} bytes)", b <= limit * q

    goal(f"best at most {limit:.2f}x the smallest peer", ["best"] + ([] if peers else ["makeself"]), strongest)
    for peer in ("makeself", "7z"):
        def faster(peer=peer):
            d, q = med["default"]["extract"], med[peer]["extract"]
            return f"{q / d:.2f}x faster ({ms(d)} against {ms(q)})", q >= 3 * d

        goal(f"default extracts at least 3x faster than {LABEL[peer]}", ["default", peer], faster)

    def stored():
        d, n = med["default"]["extract"], med["none"]["extract"]
        return f"{d / n:.2f}x ({ms(d)} against {ms(n)})", d <= 1.5 * n

    goal("default extracts in at most 1.5x the store-only file's time", ["default", "none"], stored)

    def made():
        d, m = med["default"]["create"], med["makeself"]["create"]
        return f"{d / m:.2f}x its time ({ms(d)} against {ms(m)})", d <= m

    goal("default made no slower than makeself's default", ["default", "makeself"], made)
    for key, cap in (("default", 128), ("best", 256)):
        goal(f"peak memory of the {key} file's extraction under {cap} MiB", [key],
             lambda key=key, cap=cap: (mib(med[key]["kib"]), med[key]["kib"] < cap * 1024))
    return rows


out = []
put = out.append
results = [measure(s) for s in sources]
goal_rows = []
for r in results:
    goal_rows += goals(r["source"], table(r))
put("| goal | this run | |")
put("|---|---|---|")
for text, figure, ok in goal_rows:
    put(f"| {text} | {figure} | {'n/a' if ok is None else 'met' if ok else '**not met**'} |")
put("")
print("\n".join(out))
