#!/usr/bin/env bash
# Authenticated GET (wsc_events with timeout=0s, a viewer token from the fake agent) with
# sentrel pinned to one core, against `openssl speed rsa2048` verifications per second on that
# core: the ratio shows what the token check and HTTP add beyond one RSA verification.
# The health check on that core gives the ideal: one HTTP round plus one RSA verification,
# 1/(1/health + 1/verify), measured in the same run.
# A second row sets the in-process token verification beside a bare RSA verification.
set -euo pipefail
: "${PROJ_ROOT:?}" "${PROJ_BUILD:?}"
bash "$PROJ_ROOT/scripts/build" release sentrel fake_agent bench_sentrel_auth >/dev/null
bin="$PROJ_BUILD/bin"
core=${SENTREL_CORE:-2}
load_cores=${LOAD_CORES:-4-7}
work=$(mktemp -d)
agent_pid="" sentrel_pid=""
cleanup() {
  for p in $sentrel_pid $agent_pid; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() {
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2; exit 1
}

mkdir -p "$work/agent" "$work/svc"
"$bin/fake_agent" --data-dir "$work/agent" >"$work/agent.out" 2>&1 &
agent_pid=$!
wait_for "$work/agent.out" '^location='
location=$(sed -n 's/^location=//p' "$work/agent.out")
printf 'listen:\n  http: 127.0.0.1:0\n' >"$work/svc/monitoring.yaml"
(cd "$work/svc" && exec env AGENT_LOCATION="$location" AGENT_UNIT_CFG_DIR="$work/svc" AGENT_UNIT_LOG_DIR="$work/svc" \
  taskset -c "$core" "$bin/sentrel") >"$work/sentrel.out" 2>&1 &
sentrel_pid=$!
wait_for "$work/sentrel.out" 'msg="Tessel NotifyReady succeeded"'
port=$(sed -n 's/.*msg=Listening port=\([0-9]*\).*/\1/p' "$work/sentrel.out" | head -1)
token=$(cat "$work/agent/viewer.token")
url="http://127.0.0.1:$port/api/monitoring/v1/wsc_events?timeout=0s&timestamp=0"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$url")
[ "$code" = 200 ] || { echo "authenticated GET answered $code" >&2; exit 1; }

# Warm up the key cache and the connections, then measure.
taskset -c "$load_cores" wrk -t2 -c32 -d2s -H "Authorization: Bearer $token" "$url" >/dev/null
ours=$(taskset -c "$load_cores" wrk -t4 -c64 -d10s -H "Authorization: Bearer $token" "$url" |
  awk '/^Requests\/sec:/ {printf "%.0f", $2}')
peer=$(taskset -c "$core" openssl speed -seconds 5 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {printf "%.0f", $7}')
awk -v o="$ours" -v p="$peer" 'BEGIN {printf "authenticated GET req/s vs openssl rsa2048 verify/s (one core)\t%d\t%d\t%.3f\n", o, p, o / p}'
# The ideal on that core: one health check (the HTTP path alone) plus one RSA verification.
health=$(taskset -c "$load_cores" wrk -t4 -c64 -d10s "http://127.0.0.1:$port/api/monitoring/v1/healthcheck" |
  awk '/^Requests\/sec:/ {printf "%.0f", $2}')
ideal=$(awk -v h="$health" -v p="$peer" 'BEGIN {printf "%.0f", 1 / (1 / h + 1 / p)}')
awk -v o="$health" 'BEGIN {printf "health check req/s (one core)\t%d\t-\t-\n", o}'
awk -v o="$ours" -v p="$ideal" 'BEGIN {printf "authenticated GET req/s vs the ideal 1/(1/health + 1/verify) (one core; goal >= 0.8)\t%d\t%d\t%.3f\n", o, p, o / p}'

# In process: one token verification against one RSA verification (both per second).
json=$("$PROJ_BUILD/bench/sentrel-auth/bench_sentrel_auth" --benchmark_format=json 2>/dev/null)
tok=$(printf '%s' "$json" | python3 -c 'import json,sys; b={x["name"]:x for x in json.load(sys.stdin)["benchmarks"]}; print(round(1e9/b["BM_VerifyToken"]["real_time"]))')
rsa=$(printf '%s' "$json" | python3 -c 'import json,sys; b={x["name"]:x for x in json.load(sys.stdin)["benchmarks"]}; print(round(1e9/b["BM_RsaVerifyOnly"]["real_time"]))')
awk -v o="$tok" -v p="$rsa" 'BEGIN {printf "token verifications/s vs bare RSA-2048 verify/s (in process)\t%d\t%d\t%.3f\n", o, p, o / p}'
# The floor of the check: one RSA verification on a context set up once, over a digest made
# beforehand, as `openssl speed` times it.
pre=$(printf '%s' "$json" | python3 -c 'import json,sys; b={x["name"]:x for x in json.load(sys.stdin)["benchmarks"]}; print(round(1e9/b["BM_RsaVerifyPrepared"]["real_time"]))')
awk -v o="$tok" -v p="$pre" 'BEGIN {printf "token verifications/s vs prepared RSA-2048 verify/s, as openssl speed (in process)\t%d\t%d\t%.3f\n", o, p, o / p}'
