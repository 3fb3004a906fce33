#!/usr/bin/env python3
"""Turns the results of bench/checks.sh into the content checks section of
performance.md.

    checks_report.py RESULTS_DIR REPORT.md

Replaces what lies between the two CHECKS markers of REPORT.md, or appends
the section with its markers where there is none yet.
"""
import json
import os
import sys

results, report = sys.argv[1], sys.argv[2]
BEGIN, END = "<!-- checks: bench/checks.sh -->", "<!-- /checks -->"


def lines(name):
    with open(os.path.join(results, name)) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def medians(name):
    with open(os.path.join(results, name)) as f:
        return {r["command"]: r["median"] for r in json.load(f)["results"]}


machine = dict(line.split(": ", 1) for line in lines("machine.txt"))
workloads = [line.split("\t") for line in lines("workloads.tsv")]
strategies = {w: medians(f"strategies-{w}.json") for w, _ in workloads}
checks = {w: medians(f"checks-{w}.json") for w, _ in workloads}
rounds = {w: medians(f"rounds-{w}.json") for w, _ in workloads}
memory = {(w, k): int(kib) for w, k, kib in (line.split("\t") for line in lines("memory.tsv"))}


def ms(seconds):
    return f"{seconds * 1000:,.0f} ms"


out = []
put = out.append


def table(what, times, names, base):
    put(f"| {what} | " + " | ".join(f"{text} | vs {base}" for _, text in workloads) + " |")
    put("|---|" + "---:|---:|" * len(workloads))
    for n in names:
        cells = []
        for w, _ in workloads:
            if n in times[w]:
                cells += [ms(times[w][n]), f"{times[w][n] / times[w][base]:.2f}x"]
            else:
                cells += ["", ""]
        put(f"| {n} | " + " | ".join(cells) + " |")


put(BEGIN)
put("## Content checks")
put("")
put(f"Measured by `bench/checks.sh build` on {machine['date']}: {machine['cpus']}, "
    f"Linux {machine['kernel']}, {machine['filesystem']}; hyperfine, {machine['runs']} runs "
    f"per command after {machine['warm-up']} warm-up, medians; each run into a fresh empty "
    "directory, made and synced outside the timing; warm page cache. The trees are "
    "flattened as above. Ratios compare commands of the same hyperfine run.")
if machine["quick"] == "1":
    put("")
    put("**A quick smoke run on small payloads: these figures say nothing.**")
put("")
put("### The ways to check a content of 64 KiB or more")
put("")
put("`bench/copy_strategies.cpp` extracts the file `qelpak create` made as the stub does "
    "(one stream with a 64 KiB buffer; smaller contents through it with the checksum "
    "inline) and checks each large content by one strategy: `off` copies with "
    "`copy_file_range` and checks nothing; `inline` reads and writes through a 64 KiB "
    "buffer, the checksum in between (what the walk does when the host copies nothing "
    "itself); `after` copies in the kernel, then reads the content again for the "
    "checksum; `mmap` maps the archive once and writes from the mapping 256 KiB at a time "
    "after checksumming them; `thread` copies in the kernel while a second thread "
    "`pread`s the same range into a 64 KiB buffer and checksums it, handed each range and "
    "handing back its checksum through futexes; `thread-pipe` is the same over pipes; "
    "`process` is the same with a child process, forked once and sent the ranges over a "
    "pipe. CRC-32C with the SSE4.2 instruction, three lanes.")
put("")
names = ["off", "inline", "after", "mmap", "thread", "thread-pipe", "process"]
table("strategy", strategies, names, "off")
put("")
put("The machine is shared and these rows are noisy (a command's runs spread by 10-20%, "
    "and `off`, which does the least, is not always the fastest): read them as classes. "
    "`inline` and `after` cost 20-50% on the large contents, `mmap` about 10% and holds "
    "the mapped pages in the process's resident set; `thread`, `thread-pipe` and `process` "
    "run the check beside the copy and come out level with `off` within the noise.")
put("")
put("The stub does what `thread` does (`Posix_Copy_Data`, which `qelpak extract` "
    "shares). A thread rather than a process: they cost the same time, but the thread "
    "shares the descriptors (no child holds an output file's descriptor, the archive "
    "needs no identity check, nothing is left to close or reap) and cannot outlive the "
    "stub, killed or not; musl's threads cost the stub about 6 KB. Futexes rather than "
    "pipes: one earlier run of the stub handing over by pipe took 1.33x checks off on "
    "the /usr/lib tree where the futex stub took 1.00x (a pipe's wake-up is synchronous and "
    "may place the checking side on the copying processor), but the rows above do not "
    "separate the two beyond the noise; futexes also need no descriptors. Should the "
    "thread not start, or a read fail, the copy is undone and the walk checks the content "
    "in its own loop (`inline`).")
put("")
put("### The stub with checks on and off")
put("")
put("The same bytes twice (`bench/table_file.cpp`): once with an entry table that the "
    "record points at, once without, every content at the same offset. `checks on` and "
    "`checks off` are the stub; the archivers extract the same folder (where installed), "
    "as in the extraction table above.")
put("")
names = list(checks[workloads[0][0]])
table("extract", checks, names, "checks off")
put("")
put(f"The stub alone, with checks on and off run in turn ({machine['rounds']} rounds, "
    "each into a fresh directory, medians), which the targets below use: a change in "
    "the shared machine's load then meets both alike.")
put("")
table("stub", rounds, ["checks on", "checks off"], "checks off")
put("")
put("Peak memory (maximum resident set size from `/usr/bin/time -v`; the checking thread "
    "shares the stub's), in KiB:")
put("")
put("| stub | " + " | ".join(text for _, text in workloads) + " |")
put("|---|" + "---:|" * len(workloads))
for kind in ["on", "off"]:
    put(f"| checks {kind} | " + " | ".join(f"{memory[(w, kind)]:,}" for w, _ in workloads) + " |")
put("")
put(f"The stub: {int(machine['stub']):,} bytes.")
put("")


def verdict(ok):
    return "met" if ok else "**missed**"


large = workloads[0][0]
on, off = "checks on", "checks off"
rows = [("one large file: checks on at most 1.10x checks off (in turn)",
         f"{rounds[large][on] / rounds[large][off]:.2f}x",
         rounds[large][on] <= 1.10 * rounds[large][off])]
archivers = [n for n in checks[large] if not n.startswith("checks") and not n.startswith("qelpak")]
if archivers:
    fastest = min(archivers, key=lambda n: checks[large][n])
    rows.append(("one large file: checks on ahead of every archiver",
                 f"fastest {fastest}: {checks[large][fastest] / checks[large][on]:.2f}x slower",
                 checks[large][on] < checks[large][fastest]))
for w, text in workloads[1:]:
    rows.append((f"{text}: checks on at most 1.05x checks off (in turn)",
                 f"{rounds[w][on] / rounds[w][off]:.2f}x", rounds[w][on] <= 1.05 * rounds[w][off]))
rows.append(("peak memory under 1 MiB, checks on",
             ", ".join(f"{memory[(w, 'on')]:,} KiB" for w, _ in workloads),
             max(memory[(w, "on")] for w, _ in workloads) < 1024))
put("| target | this run | |")
put("|---|---|---|")
for what, figure, ok in rows:
    put(f"| {what} | {figure} | {verdict(ok)} |")
put(END)

section = "\n".join(out)
try:
    with open(report) as f:
        text = f.read()
except FileNotFoundError:
    text = ""
if BEGIN in text and END in text:
    text = text[: text.index(BEGIN)] + section + text[text.index(END) + len(END):]
else:
    text = text.rstrip("\n") + "\n\n" + section + "\n"
with open(report, "w") as f:
    f.write(text)
