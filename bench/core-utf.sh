#!/usr/bin/env bash
# UTF-16 <-> UTF-8 of the core library against ICU on the same 100 MB buffers.
# Rows: what, ours (MB/s of UTF-16), ICU (MB/s), ratio ours/ICU (higher is better).
set -euo pipefail
bin="$PROJ_BUILD/bench/core_utf/bench_core_utf"
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
# Repetitions run interleaved in random order, so both sides meet the same machine load; six
# short ones take 20 s where eight long ones took 75, and a busy machine spreads both alike.
"$bin" --benchmark_format=json --benchmark_min_time=0.2 --benchmark_repetitions=6 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true >"$json"
python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rate = {}
for r in runs:
    if r.get("aggregate_name") != "median":
        continue
    name, arg = r["run_name"].split("/")[:2]
    rate[(name, arg)] = r["bytes_per_second"] / 1e6
for direction, ours, peer in (("utf16->utf8", "OursToUtf8", "IcuToUtf8"),
                              ("utf8->utf16", "OursFromUtf8", "IcuFromUtf8")):
    for arg, text in (("0", "ascii"), ("1", "mixed")):
        o, p = rate[(ours, arg)], rate[(peer, arg)]
        print(f"{direction} {text} 100MB (MB/s)\t{o:.0f}\t{p:.0f}\t{o / p:.2f}")
PY
