#!/usr/bin/env python3
"""Turns the results of bench/run.sh into performance.md and a bar chart.

    report.py RESULTS_DIR REPORT.md

Writes REPORT.md and, in RESULTS_DIR, chart.gp: the gnuplot script that
draws the chart as the PNG beside REPORT.md.
"""
import json
import os
import sys

results, report = sys.argv[1], sys.argv[2]
png = os.path.splitext(report)[0] + ".png"


def lines(name):
    with open(os.path.join(results, name)) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def rows(name):
    return [line.split("\t") for line in lines(name)]


machine = dict(line.split(": ", 1) for line in lines("machine.txt"))
workloads = [(w, text, int(count)) for w, text, count in rows("workloads.tsv")]


def medians(name):
    with open(os.path.join(results, name)) as f:
        return {r["command"]: r["median"] for r in json.load(f)["results"]}


extract = {w: medians(f"{w}.json") for w, _, _ in workloads}
create = {w: medians(f"create-{w}.json") for w, _, _ in workloads}
commands = list(extract[workloads[0][0]])
memory = {(w, c): int(kib) for w, c, kib in rows("memory.tsv")}
sizes = {name: int(size) for name, size in rows("sizes.tsv")}
peers = [c for c in commands if not c.startswith("qelpak")]


def strace_tables():
    """{(workload, command): {syscall: calls}} from the concatenated strace -c outputs."""
    tables, key = {}, None
    for line in lines("syscalls.txt"):
        fields = line.split()
        if "\t" in line:
            key = tuple(line.split("\t"))
            tables[key] = {}
        elif fields[0][0].isdigit() and fields[-1] != "total" and len(fields) >= 5:
            tables[key][fields[-1]] = int(fields[3])
    return tables


calls = strace_tables()


def ms(seconds):
    return f"{seconds * 1000:,.0f} ms"


out = []
put = out.append


def ratio_table(what, times, names, base, base_heading):
    """Medians per workload, each with its ratio to `base` in the same run."""
    put(f"| {what} | " + " | ".join(f"{text} | {base_heading}" for _, text, _ in workloads) + " |")
    put("|---|" + "---:|---:|" * len(workloads))
    for c in names:
        cells = []
        for w, _, _ in workloads:
            cells += [ms(times[w][c]), f"{times[w][c] / times[w][base]:.2f}x"]
        put(f"| {c} | " + " | ".join(cells) + " |")

put("# Performance")
put("")
put(f"Measured by `bench/run.sh build` on {machine['date']}: {machine['cpus']}, "
    f"{machine['memory']}, Linux {machine['kernel']}, {machine['filesystem']}; "
    f"hyperfine, {machine['runs']} runs per command after {machine['warm-up']} warm-up. Each run extracts into a fresh "
    "empty directory, made and synced outside the timing; the page cache is warm. "
    "The development machines are shared and noisy: compare the ratios, which come "
    "from commands timed in the same hyperfine run, rather than the absolute times.")
if machine["quick"] == "1":
    put("")
    put("**A quick smoke run on small payloads: these figures say nothing.**")
put("")
put(f"![Extraction time relative to cp]({os.path.basename(png)})")
put("")
put("## Extraction")
put("")
put("Median wall time, and that time relative to `cp -r` of the same folder "
    "(below 1.00 is faster than `cp`).")
put("")
ratio_table("extract", extract, commands, "cp -r", "vs cp")
put("")
put("Peers: `cp -r` of the folder; GNU tar and bsdtar on one uncompressed tar; "
    "`unzip` on `zip -0`; 7-Zip (`7zz x`) on `-mx0`; makeself `--nocomp --nomd5 --nocrc`, "
    "run as `sh FILE --noexec --target DIR`.")
put("")

put("## How the stub copies")
put("")
put("A content of 64 KiB or more moves in the kernel with `copy_file_range`, from the "
    "archive stream's logical position (`ftello`), and the stream is then positioned "
    "behind it; a smaller one goes through the archive stream's 64 KiB buffer with "
    "one `fread` and one `fwrite`. `qelpak create` starts a first entry of 1 MiB or "
    "more on a page boundary of the file, where the kernel copies fastest. "
    "The alternatives were measured on these payloads with throwaway builds of the stub "
    "(2026-12-22; commands interleaved round by round, 10 rounds, medians; two such runs):")
put("")
put("| copy of one 1 GiB content | time relative to `copy_file_range` |")
put("|---|---:|")
put("| `copy_file_range` (kept) | 1.00x, 1.00x |")
put("| `sendfile` | 1.00x, 1.00x |")
put("| `fread`/`fwrite` through a fixed 64 KiB buffer | 1.33x, 1.33x |")
put("| the same through a fixed 256 KiB buffer | 1.41x, 1.06x |")
put("| one byte at a time through the streams' buffers (3 rounds) | 11.0x |")
put("| `cp` | 1.06x, 1.17x |")
put("")
put("`sendfile` is as fast, but `copy_file_range` is what `cp` uses and may share blocks "
    "on file systems that can. On the /usr/lib tree, whose contents start at arbitrary "
    "offsets, the in-kernel copy, the 64 KiB and 256 KiB buffers and a 1 MiB threshold "
    "for the in-kernel copy came within 5% of each other, below the noise: the kernel "
    "copies fastest only where source and destination share their offset within a page, "
    "and the format leaves no room to align any entry but the first, so the stub stays "
    "behind `cp`, which copies each file from offset 0. Taking the terminal check "
    "`ioctl` out of each output file (a stream over `fopencookie`, 3 system calls per "
    "entry in place of 4) gained 0.7% on 20,000 small files, within the noise, for "
    "4 KB more stub: not kept.")
put("")
put("In a file with an entry table every content is checked against its CRC-32C: one the "
    "kernel copies is read and checked on a second thread meanwhile, a smaller one on its "
    "way through the buffer (see Content checks below).")
put("")

put("## Creation")
put("")
ratio_table("create", create, ["qelpak create", "tar cf"], "tar cf", "vs tar cf")
put("")

put("## Peak memory")
put("")
put("Maximum resident set size from `/usr/bin/time -v`, one run each, in KiB.")
put("")
put("| extract | " + " | ".join(text for _, text, _ in workloads) + " |")
put("|---|" + "---:|" * len(workloads))
for c in commands:
    put(f"| {c} | " + " | ".join(f"{memory[(w, c)]:,}" for w, _, _ in workloads) + " |")
put("")
put(f"The stub on one file of 1 MiB: {memory[('tiny', 'qelpak-sfx')]:,} KiB.")
put("")

put("## What travels with the archive")
put("")
kinds = lines("stub-file.txt")
put("| extractor | bytes | |")
put("|---|---:|---|")
put(f"| `qelpak-sfx` | {sizes['qelpak-sfx']:,} | {kinds[0]} |")
put(f"| `unzipsfx` | {sizes['unzipsfx']:,} | {kinds[1]} |")
put(f"| 7-Zip `7zCon.sfx` | {sizes['7zCon.sfx']:,} | {kinds[2]} |")
put(f"| makeself header | {sizes['makeself header']:,} | a shell script; runs `sh`, `dd`, `tar` |")
put("")

put("## System calls per entry")
put("")
put("`strace -c -f` of one extraction, all system calls divided by the number of "
    "entries (start-up included, so the figure for few large files is high).")
put("")
traced = [c for c in commands if any((w, c) in calls for w, _, _ in workloads)]
traced_workloads = [(w, text, n) for w, text, n in workloads if (w, traced[0]) in calls]
put("| extract | " + " | ".join(text for _, text, _ in traced_workloads) + " |")
put("|---|" + "---:|" * len(traced_workloads))
for c in traced:
    cells = [f"{sum(calls[(w, c)].values()) / n:.2f}" for w, _, n in traced_workloads]
    put(f"| {c} | " + " | ".join(cells) + " |")
put("")
w, text, n = traced_workloads[0]
put(f"By call, for {text} (calls per entry; below 0.01 left out):")
put("")
both = [c for c in ("qelpak-sfx", "tar x") if (w, c) in calls]
names = sorted({s for c in both for s in calls[(w, c)]},
               key=lambda s: (-max(calls[(w, c)].get(s, 0) for c in both), s))
put("| system call | " + " | ".join(both) + " |")
put("|---|" + "---:|" * len(both))
for s in names:
    per = [calls[(w, c)].get(s, 0) / n for c in both]
    if max(per) >= 0.01:
        put(f"| `{s}` | " + " | ".join(f"{p:.2f}" for p in per) + " |")
put("")

put("## Targets")
put("")
large, small, usrlib = (w for w, _, _ in workloads)
sfx = "qelpak-sfx"


def verdict(ok):
    return "met" if ok else "**missed**"


fastest_peer = min((p for p in peers if p != "cp -r"), key=lambda p: extract[large][p])
checks = [
    ("one large file: at least 0.9x the speed of `cp`",
     f"{extract[large]['cp -r'] / extract[large][sfx]:.2f}x",
     extract[large][sfx] <= extract[large]["cp -r"] / 0.9),
    ("one large file: faster than every other peer",
     f"fastest peer {fastest_peer}: {extract[large][fastest_peer] / extract[large][sfx]:.2f}x slower",
     extract[large][sfx] < extract[large][fastest_peer]),
    ("many small files: at least as fast as `tar x` and `cp -r`",
     f"{extract[small]['tar x'] / extract[small][sfx]:.2f}x and "
     f"{extract[small]['cp -r'] / extract[small][sfx]:.2f}x the speed",
     extract[small][sfx] <= min(extract[small]["tar x"], extract[small]["cp -r"])),
    ("/usr/lib tree: at least as fast as `tar x`",
     f"{extract[usrlib]['tar x'] / extract[usrlib][sfx]:.2f}x the speed",
     extract[usrlib][sfx] <= extract[usrlib]["tar x"]),
    ("peak memory under 1 MiB, with 1 MiB and with the large payload",
     f"{memory[('tiny', sfx)]:,} and {memory[(large, sfx)]:,} KiB",
     max(memory[("tiny", sfx)], memory[(large, sfx)]) < 1024),
    ("stub at most 40 KiB, static", f"{sizes[sfx]:,} bytes", sizes[sfx] <= 40 * 1024),
]
for w, text, _ in workloads:
    checks.append((f"`qelpak create` at least as fast as `tar cf`: {text}",
                   f"{create[w]['tar cf'] / create[w]['qelpak create']:.2f}x the speed",
                   create[w]["qelpak create"] <= create[w]["tar cf"]))
put("| target | this run | |")
put("|---|---|---|")
for what, figure, ok in checks:
    put(f"| {what} | {figure} | {verdict(ok)} |")
put("")

put("## Versions")
put("")
for key in ["GNU tar", "bsdtar", "unzip", "zip", "7-Zip", "makeself", "cp", "hyperfine"]:
    put(f"- {key}: {machine[key]}")
put("")

# Everything from the content checks' section on comes from other scripts
# (bench/checks.sh, bench/durability.sh), each between its own markers;
# kept as it is.
BEGIN = "<!-- checks: bench/checks.sh -->"
try:
    with open(report) as f:
        previous = f.read()
except FileNotFoundError:
    previous = ""
if BEGIN in previous:
    out.append(previous[previous.index(BEGIN):].rstrip("\n"))
    out.append("")

with open(report, "w") as f:
    f.write("\n".join(out))

# The chart: one group of bars per workload, time relative to cp.
data = os.path.join(results, "chart.dat")
with open(data, "w") as f:
    for c in commands:
        f.write(f'"{c}" ' + " ".join(f"{extract[w][c] / extract[w]['cp -r']:.4f}"
                                      for w, _, _ in workloads) + "\n")
titles = {large: "one large file", small: "many small files", usrlib: "/usr/lib tree"}
plots = ", ".join(f"'{data}' using {i + 2}:xtic(1) title '{titles[w]}'"
                  for i, (w, _, _) in enumerate(workloads))
with open(os.path.join(results, "chart.gp"), "w") as f:
    f.write(f"""set terminal pngcairo size 1000,520 font 'sans,11'
set output '{png}'
set title 'Extraction time relative to cp -r (lower is faster; log scale)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set logscale y
set yrange [0.3:*]
set ytics add (0.5, 2, 5, 20)
set xrange [-0.6:{len(commands) - 0.4}]
set grid ytics
set xtics rotate by -25
set key top left
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2
plot {plots}
""")
