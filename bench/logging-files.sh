#!/usr/bin/env bash
# The file channels against spdlog and gzip: 2 million lines in all (1 million for the plain file)
# from 1 and 8 threads, the same line layout. Plain file channel against basic_file_sink_mt
# (buffered, and writing every line through as ours does) and against one write(2) per line of a ready line, the floor of
# writing every line through; numbered text files against async_logger, timed until every line is
# on disk; numbered gzip chunk files against `gzip -5` packing the same text, and against the
# same text packed in the channel's 64 KiB members written synchronously, as the channel must,
# and against those members plus the callers' formatting of the same lines, with and without
# each line's place in the one order of the lines taken from a counter the threads share, and
# with each event also delivered by the logging manager to a channel.
# Rows: what, ours, peer, ratio (ours/peer; lines per second, higher is better), then CPU seconds and peak memory
# (kB) of each side, where lower is better and the ratio is peer/ours.
set -euo pipefail
bin="$PROJ_BUILD/bench/logging_files/bench_logging_files"
[ -x "$bin" ] || { echo "missing $bin (build release first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$bin" "$work" <<'PY'
import os, shutil, subprocess, sys
bin, work = sys.argv[1], sys.argv[2]
LINES = 2000000
# The plain-file cases write every line through, at a steady rate well under a second's worth of
# lines: half as many lines give the same rates in half the time.
PLAIN_LINES = LINES // 2

def run(case, threads, tag="", lines=LINES):
    folder = os.path.join(work, f"{case}-{threads}{tag}")
    os.makedirs(folder)
    out = subprocess.run([bin, case, str(threads), str(lines), folder], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1]), int(out[2]), folder

def in_turn(cases, threads, rounds=3, lines=LINES):
    # Each case run rounds times, the cases taking turns, each figure the median of its runs: one
    # run of a case that writes every line through swings with what the disk does meanwhile.
    runs = {case: [] for case in cases}
    for r in range(rounds):
        for case in cases:
            runs[case].append(run(case, threads, f"-{r}", lines))
            shutil.rmtree(runs[case][-1][3])
    middle = lambda values: sorted(values)[len(values) // 2]
    return {case: tuple(middle([one[i] for one in runs[case]]) for i in range(3)) for case in cases}

def gzip5(path):
    # Launched by the small benchmark program, so that the figures are gzip's own.
    out = subprocess.run([bin, "gzip", path], check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1]), int(out[2])

def members(path, name):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    out = subprocess.run([bin, "gzip-members", path, folder], check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1]), int(out[2])

def row(what, ours, peer, goal="", lines=LINES):
    o_s, o_cpu, o_mem = ours[:3]
    p_s, p_cpu, p_mem = peer[:3]
    o_rate, p_rate = lines / o_s, lines / p_s
    print(f"{what} (lines/s{goal})\t{o_rate:.4g}\t{p_rate:.4g}\t{o_rate / p_rate:.2f}")
    print(f"{what} (CPU s, peer/ours{goal})\t{o_cpu:.3g}\t{p_cpu:.3g}\t{p_cpu / o_cpu:.2f}")
    print(f"{what} (peak kB, peer/ours)\t{o_mem}\t{p_mem}\t{p_mem / o_mem:.2f}")

for threads in (1, 8):
    t = f"{threads} thread{'s' if threads > 1 else ''}"
    plain = in_turn(("plain", "spdlog-plain", "spdlog-plain-flushed", "write-floor"), threads, lines=PLAIN_LINES)
    row(f"plain file vs basic_file_sink_mt, {t}", plain["plain"], plain["spdlog-plain"], lines=PLAIN_LINES)
    row(f"plain file vs basic_file_sink_mt flushing each line, {t}", plain["plain"], plain["spdlog-plain-flushed"],
        lines=PLAIN_LINES)
    # The floor the channel's write-through leaves: one write(2) of a ready line of the same
    # length per line, to a file opened for appending, without formatting or locking.
    row(f"plain file against one write(2) of a ready line per line, {t}", plain["plain"], plain["write-floor"],
        lines=PLAIN_LINES)
    scope = run("scope", threads)
    row(f"numbered text files vs async_logger, {t}", scope, run("spdlog-async", threads))
    text = os.path.join(scope[3], "scope.0.log")
    packed = run("scope-gzip", threads)
    row(f"numbered gzip files vs gzip -5 on the same text, {t}", packed, gzip5(text), "; goal >= 0.8")
    # The floor the channel's own rules leave: level 5 in 64 KiB members, each written to a file
    # created for synchronous writes, as the gzip channel must, from text held 8 MiB at a time as
    # the channel's queue may hold it.
    floor = members(text, f"members-{threads}")
    row(f"numbered gzip files vs the same text in 64 KiB level-5 members written synchronously, {t}", packed, floor)
    # The whole floor: the members above and the callers' formatting of the same events on the
    # same threads, with nothing queued or written, which the channel's fixed line layout costs
    # and gzip does not pay. Times and CPU add up; the memory is the larger of the two.
    fmt = run("format", threads)
    row(f"numbered gzip files vs those members and the same lines formatted, {t}", packed,
        (floor[0] + fmt[0], floor[1] + fmt[1], max(floor[2], fmt[2])))
    # The channel writes its callers' lines in the order they arrive, whichever thread they come
    # from: each line takes its place from one word all callers change, whose cache line goes
    # from processor to processor with every line once several threads log at once.
    ordered = run("format-ordered", threads)
    row(f"numbered gzip files vs those members and the same lines formatted and ordered by one shared counter, {t}",
        packed, (floor[0] + ordered[0], floor[1] + ordered[1], max(floor[2], ordered[2])))
    # Every caller's line also goes through the logging manager's delivery to its channel (the
    # channel's lookup, its lock, the level filter) before the channel sees it: the same events
    # delivered to a channel that does nothing with them leave the queue alone out of the floor.
    delivered = run("format-delivered", threads)
    row(f"numbered gzip files vs those members and the same lines formatted, ordered and delivered to a channel, {t}",
        packed, (floor[0] + delivered[0], floor[1] + delivered[1], max(floor[2], delivered[2])))
PY
