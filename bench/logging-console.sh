#!/usr/bin/env bash
# The logging library against spdlog: a debug call its channel filters out, and a formatted
# line written to /dev/null (same layout), on 1 and 8 threads. Rows: what, ours, peer, ratio
# (calls per second over all threads, higher is better).
set -euo pipefail
bin="$PROJ_BUILD/bench/logging_console/bench_logging_console"
[ -x "$bin" ] || { echo "missing $bin (build release first)" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json" "$json.lines"' EXIT
# The filtered-out calls in sequence, in a process of their own: taken in random order among the
# others, ours ran at a second speed of about 15 ns a call for whole runs, with the same code.
"$bin" --benchmark_out="$json" --benchmark_out_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.3 \
  --benchmark_filter='Filtered|InterfaceFloor' >/dev/null
# The formatted lines, the peers and the floors with their repetitions interleaved at random, so
# that the machine's changes of speed, which last seconds here, meet them all alike.
"$bin" --benchmark_out="$json.lines" --benchmark_out_format=json --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 --benchmark_filter='Formatted|WriteFloor|DeliveryFloor' >/dev/null
python3 - "$json" "$json.lines" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"] + json.load(open(sys.argv[2]))["benchmarks"]
rate = {}
for r in runs:
    if r.get("aggregate_name") != "median":
        continue
    name = r["run_name"]
    threads = int(name.split("threads:")[1]) if "threads:" in name else 1
    rate[(name.split("/")[0], threads)] = r["items_per_second"]
rows = [
    ("filtered-out debug call (calls/s; goal >= 1.0)", "BM_OursFilteredDebug", "BM_PeerFilteredDebug"),
    # The same caller side in front of an entry that returns at once: how near the filter check
    # comes to what the interface's calling convention costs by itself.
    ("filtered-out debug call against an empty entry of the same form (calls/s)", "BM_OursFilteredDebug",
     "BM_InterfaceFloor"),
    ("formatted line to /dev/null (lines/s; goal >= 0.8)", "BM_OursFormatted", "BM_PeerFormatted"),
    ("formatted line to /dev/null, peer flushing every line as we do (lines/s)", "BM_OursFormatted", "BM_PeerFormattedFlushed"),
    # The floor the line's write-through leaves: one write(2) of a ready line of the same length per call.
    ("formatted line to /dev/null against one write(2) of a ready line per call (lines/s)", "BM_OursFormatted",
     "BM_WriteFloor"),
    # The floor of what the delivery must do for each line besides formatting it: that write, the
    # clock read for the stamp, the channel table's read side, the count, the channel's lock and
    # the stream's lock, each in its cheapest form. One thread only: on eight the floor's plain
    # lock makes the threads wait in turn, where ours has the holder write the lines left to it.
    ("formatted line to /dev/null against the delivery floor: clock, locks and write, no formatting (lines/s)",
     "BM_OursFormatted", "BM_DeliveryFloor", (1,)),
]
for what, ours, peer, *counts in rows:
    for threads in counts[0] if counts else (1, 8):
        o, p = rate[(ours, threads)], rate[(peer, threads)]
        print(f"{what}, {threads} thread{'s' if threads > 1 else ''}\t{o:.4g}\t{p:.4g}\t{o / p:.2f}")
PY
