#!/usr/bin/env bash
# Locks and events of the core library against std::mutex, a std::condition_variable ping-pong
# and pthread_rwlock. Rows: what, ours, peer, ratio (operations per second, higher is better).
set -euo pipefail
bin="$PROJ_BUILD/bench/core_sync/bench_core_sync"
[ -x "$bin" ] || { echo "missing $bin (build release first)" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
# Repetitions interleaved at random, so that a change in the machine's load hits both sides of a
# comparison alike; the median of each is compared.
"$bin" --benchmark_format=json --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 >"$json"
python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rate = {}
for r in runs:
    if r.get("aggregate_name") != "median":
        continue
    rate[r["run_name"].split("/")[0]] = r["items_per_second"]
rows = [
    ("Mutex uncontended lock+unlock (ops/s)", "BM_Mutex", "BM_StdMutex"),
    ("StaticMutex uncontended lock+unlock (ops/s)", "BM_StaticMutex", "BM_StdMutex"),
    ("Event ping-pong, 2 threads (round trips/s) vs condition_variable", "BM_EventPingPong", "BM_CondVarPingPong"),
    ("RWMutex read lock+unlock, 8 threads (ops/s) vs pthread_rwlock (goal >= 0.8)", "BM_RWMutexRead", "BM_PthreadRwlockRead"),
]
for what, ours, peer in rows:
    o, p = rate[ours], rate[peer]
    print(f"{what}\t{o:.4g}\t{p:.4g}\t{o / p:.2f}")
PY
