#!/usr/bin/env bash
# A call through the connection stand-in between two processes, its servers checking the
# sender of every message (and once without the check), one relayed through a middle process
# and, as root, calls relayed by the drive helper to its agent, against a plain Unix-socket
# ping-pong of the same 1 KiB payload between two processes, and the relayed call against the
# same ping-pong relayed through a third process. Rows: what, ours, peer, ratio (round trips
# per second, higher is better).
set -euo pipefail
bin="$PROJ_BUILD/bench/xpc_roundtrip/bench_xpc_roundtrip"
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
    ("call round trip, 2 processes, every message's sender checked (calls/s; goal >= 0.9) vs plain socket ping-pong", "BM_XpcCall", "BM_PlainPingPong"),
    ("the sender check's cost: that call vs the same call unchecked", "BM_XpcCall", "BM_XpcCallUnchecked"),
    ("relayed call, 3 processes (calls/s; goal >= 0.5) vs plain socket ping-pong", "BM_XpcRelayedCall", "BM_PlainPingPong"),
    ("relayed call, 3 processes vs its floor, the plain ping-pong relayed through a third process", "BM_XpcRelayedCall", "BM_PlainRelayedPingPong"),
    ("the floor: plain ping-pong relayed through a third process vs plain socket ping-pong", "BM_PlainRelayedPingPong", "BM_PlainPingPong"),
    # Only as root: the helper's root daemon forwarding to a user's agent.
    ("agent request relayed by the helper to a local agent, through its queues (calls/s) vs plain socket ping-pong", "BM_HelperRelayedCall", "BM_PlainPingPong"),
    ("pid query relayed by the helper, on its connections' threads (calls/s) vs plain socket ping-pong", "BM_HelperRelayedPids", "BM_PlainPingPong"),
]
for what, ours, peer in rows:
    if ours not in rate:
        print(f"{what}\tn/a (needs root)\t\t")
        continue
    o, p = rate[ours], rate[peer]
    print(f"{what}\t{o:.4g}\t{p:.4g}\t{o / p:.2f}")
PY
