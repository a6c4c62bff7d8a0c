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
# A second holds some ten thousand round trips: the best of five is steady at that length.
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
# scheduling; best of five alternating runs, so a busy moment of the machine hurts both alike.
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

best() { # label, our command..., --, peer command...
  local label=$1; shift
  local ours=() peer=() side=ours
  for a in "$@"; do
    if [ "$a" = -- ]; then side=peer; continue; fi
    if [ $side = ours ]; then ours+=("$a"); else peer+=("$a"); fi
  done
  local o=0 p=0 r
  for _ in 1 2 3 4 5; do
    r=$(taskset -c "$client_cpu" "${ours[@]}"); [ "${r%.*}" -gt "$o" ] && o=${r%.*}
    r=$(taskset -c "$client_cpu" "${peer[@]}"); [ "${r%.*}" -gt "$p" ] && p=${r%.*}
  done
  awk -v l="$label" -v o="$o" -v p="$p" 'BEGIN {printf "%s\t%d\t%d\t%.3f\n", l, o, p, o / p}'
}

best "unix socket, connection kept: round trips/s, library vs libcurl loop" \
  env TESSEL_REUSE_UNIX_SOCKETS=1 "$prog" lib unix "$socket" "$location" "$secs" -- \
  "$prog" curl unix "$socket" "$location" "$secs"
best "unix socket, one connection per request (library default)" \
  env -u TESSEL_REUSE_UNIX_SOCKETS "$prog" lib unix "$socket" "$location" "$secs" -- \
  "$prog" curl unix "$socket" "$location" "$secs" forbid-reuse
best "tcp keep-alive: round trips/s, library vs libcurl loop" \
  "$prog" lib tcp "$socket" "$location" "$secs" -- \
  "$prog" curl tcp "$socket" "$location" "$secs"
