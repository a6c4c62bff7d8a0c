#!/usr/bin/env bash
# Events per second through the logging gate between two processes on loopback (a gate channel
# in one, the library's receiver delivering to a channel in the other) against plain UDP
# datagrams of the same size received by socat, the transport's own limit. Both senders send as
# fast as they can; the figure is what arrived per second of sending. Rows: what, ours, peer,
# ratio (events per second, higher is better).
set -euo pipefail
bin="$PROJ_BUILD/bench/logging_gate/bench_logging_gate"
peer="$PROJ_BUILD/bin/logging_peer"
[ -x "$bin" ] || { echo "missing $bin (build release first)" >&2; exit 1; }
[ -x "$peer" ] || { echo "missing $peer (build release first)" >&2; exit 1; }
command -v socat >/dev/null || { echo "socat missing: bash scripts/setup" >&2; exit 1; }
count=${GATE_BENCH_COUNT:-200000}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rate() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.4g}')" "$1" "$2"; }

ours_runs=(); peer_runs=()
for run in 1 2 3; do
  # Ours: the receiver counts what reaches its channel and reports when its input closes.
  base=$(( 33000 + (RANDOM % 600) * 40 ))
  mkfifo "$work/in$run"
  "$peer" count "$base" $((base + 40)) <"$work/in$run" >"$work/out$run" &
  exec 7>"$work/in$run"
  for _ in $(seq 100); do grep -q ready "$work/out$run" && break; sleep 0.02; done
  port=$(sed -n 's/.*receiver=\([0-9]*\).*/\1/p' "$work/out$run")
  sent=$("$bin" gate "$port" "$count" $((base + 40)) $((base + 80)))
  seconds=${sent#seconds=}; seconds=${seconds%% *}
  size=${sent##*size=}
  sleep 0.3
  exec 7>&-
  wait
  got=$(sed -n 's/^count=//p' "$work/out$run")
  ours_runs+=("$(rate "$got" "$seconds")")

  # Peer: the same number of datagrams of the same size, received by socat.
  port=$(free_port)
  socat -u "UDP4-RECV:$port,bind=127.0.0.1" "OPEN:$work/bytes$run,creat,trunc" &
  spid=$!
  sleep 0.2
  raw=$("$bin" raw "$port" "$count" "$size")
  rseconds=${raw#seconds=}; rseconds=${rseconds%% *}
  sleep 0.3
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  bytes=$(stat -c %s "$work/bytes$run")
  peer_runs+=("$(rate "$((bytes / size))" "$rseconds")")
done
python3 - "${ours_runs[*]}" "${peer_runs[*]}" "$size" <<'PY'
import statistics, sys
ours = statistics.median(float(x) for x in sys.argv[1].split())
peer = statistics.median(float(x) for x in sys.argv[2].split())
print(f"events through the gate vs socat-received UDP datagrams of {sys.argv[3]} bytes (events/s)\t{ours:.4g}\t{peer:.4g}\t{ours / peer:.2f}")
PY
