#!/usr/bin/env bash
# agent-roundtrip: sequential round trips per second to the fake agent's status route through
# the agent client library's connection, against a plain libcurl loop on one easy handle
# hitting the same route the same way: over the agent's Unix socket (connection kept, and one
# connection per request as the library does by default) and over TCP (keep-alive).
set -euo pipefail
: "${PROJ_ROOT:?}" "${PROJ_BUILD:?}"
bash "$PROJ_ROOT/scripts/build" release fake_agent bench_agent_roundtrip >/dev/null
bin="$PROJ_BUILD/bin"
prog="$PROJ_BUILD/bench/agent_roundtrip/bench_agent_roundtrip"
# A second holds some ten thousand round trips; each paired run gives each side that much.
secs=${BENCH_SECONDS:-1}
work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -INT "$agent_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The fake agent on one core, the client loops on another, so the two sides meet the same
# scheduling.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ if (NF==2) for (i=$1;i<=$2;i++) print i; else print $1 }')
agent_cpu=${cpus[1]:-${cpus[0]}}
client_cpu=${cpus[2]:-${cpus[0]}}
taskset -c "$agent_cpu" "$bin/fake_agent" --data-dir "$work" >"$work/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 100); do grep -q '^socket=' "$work/agent.out" 2>/dev/null && break; sleep 0.1; done
location=$(sed -n 's/^location=//p' "$work/agent.out")
socket=$(sed -n 's/^socket=//p' "$work/agent.out")
[ -n "$socket" ] || { echo "fake agent did not start" >&2; cat "$work/agent.out" >&2; exit 1; }
export TESSEL_HOME="$work"

# Both loops run in one process, in slices taken in turn (the program's "pair" mode), so that a
# busy moment of a shared machine falls on both sides alike; of five such runs the one with the
# median ratio is reported.
paired() { # label, way, reuse (the library's switch; without it the loop forbids reuse too), [peer]
  local label=$1 way=$2 reuse=$3 mode=${4:-pair} run=(env -u TESSEL_REUSE_UNIX_SOCKETS) forbid=forbid-reuse
  if [ "$reuse" = 1 ]; then run=(env TESSEL_REUSE_UNIX_SOCKETS=1); forbid=""; fi
  local both
  both=$(awk -v s="$secs" 'BEGIN { print 2 * s }')
  for _ in 1 2 3 4 5; do
    "${run[@]}" taskset -c "$client_cpu" "$prog" "$mode" "$way" "$socket" "$location" "$both" $forbid
  done | awk '{ print $1 / $2, $1, $2 }' | sort -g | sed -n 3p |
    awk -v l="$label" '{ printf "%s\t%d\t%d\t%.3f\n", l, $2, $3, $2 / $3 }'
}

paired "unix socket, connection kept: round trips/s, library vs libcurl loop" unix 1
# The floor of that row: a libcurl loop setting up each transfer with what the library's transfer
# routine must set (the location's URL, whose IPv4 address and port libcurl parses at every
# transfer, a header list per transfer, header lines collected, progress calls on).
paired "unix socket, connection kept: library vs the floor, a loop with its per-transfer settings" unix 1 pair-floor
paired "unix socket, one connection per request (library default)" unix 0
paired "tcp keep-alive: round trips/s, library vs libcurl loop" tcp 1
