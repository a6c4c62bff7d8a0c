#!/usr/bin/env bash
# Locks and events of the core library against std::mutex, a std::condition_variable ping-pong
# and pthread_rwlock. Rows: what, ours, peer, ratio (operations per second, higher is better).
set -euo pipefail
bin="$PROJ_BUILD/bench/core_sync/bench_core_sync"
[ -x "$bin" ] || { echo "missing $bin (build release first)" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json" "$json.read"' EXIT
# Repetitions interleaved at random, so that a change in the machine's load hits both sides of a
# comparison alike; the median of each is compared.
"$bin" --benchmark_format=json --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 --benchmark_filter=-Read >"$json"
# The read locks on eight threads in a process of their own, with more and longer repetitions:
# the rate of either lock there moves with the placement of its threads and with the rest of the
# machine's work, pthread_rwlock's by up to a fifth between the repetitions of one run.
"$bin" --benchmark_format=json --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 --benchmark_filter=Read >"$json.read"
python3 - "$json" "$json.read" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"] + json.load(open(sys.argv[2]))["benchmarks"]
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
