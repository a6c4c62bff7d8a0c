#!/usr/bin/env bash
# Authenticated GET (wsc_events with timeout=0s, a viewer token from the fake agent) with
# sentrel pinned to one core, against `openssl speed rsa2048` verifications per second on that
# core: the ratio shows what the token check and HTTP add beyond one RSA verification.
# The health check on that core gives the ideal: one HTTP round plus one RSA verification,
# 1/(1/health + 1/verify), measured in the same run. The load comes from a generator that
# polls without sleeping, so neither route pays for waking it; the same pair under wrk follows.
# The generator takes the route, the health check (bare and with the bearer header) and the
# verifications on the service's core in turn, a tenth of a second each, so that all of them
# meet the same moments of a machine whose speed changes from one second to the next.
# The floor row adds the line the long-poll route logs for every request; a second floor row
# takes the health check carrying the same bearer header and adds the SHA-256 of the token.
# In process: the token verification beside a bare and a prepared RSA verification.
set -euo pipefail
: "${PROJ_ROOT:?}" "${PROJ_BUILD:?}"
bash "$PROJ_ROOT/scripts/build" release sentrel fake_agent bench_sentrel_auth bench_http_load >/dev/null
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

load="$PROJ_BUILD/bench/sentrel-auth/bench_http_load"
load_core=${load_cores%%[-,]*}
auth_path="/api/monitoring/v1/wsc_events?timeout=0s&timestamp=0"
health_path="/api/monitoring/v1/healthcheck"
busy() { # path [header]: req/s from the busy-polling generator, 64 connections, on one core
  local args=(--port "$port" --path "$1" --connections 64 --seconds "${BENCH_SECONDS:-1}" --warmup 0.3)
  [ $# -gt 1 ] && args+=(--header "$2")
  taskset -c "$load_core" "$load" "${args[@]}" | sed -n 's/.*rps=//p'
}
verify_rate() { taskset -c "$core" openssl speed -seconds 1 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {printf "%.0f", $7}'; }
# One slice: the route, the health check, the health check with the bearer header and the
# verifications on the service's core (a context set up once over a digest made beforehand, as
# `openssl speed` times them), in turn in phases of a tenth of a second over the same seconds.
# This machine's speed changes by a third and more within a second (`openssl speed` alone
# shows it), with every figure alike: figures taken one after another a second apart met
# different machines, and a slice could come out above 1 of the ideal, which no route can be.
slice() {
  taskset -c "$load_core" "$load" --port "$port" --connections 64 --seconds "${BENCH_SECONDS:-2}" --warmup 0.3 \
    --phase-ms "${BENCH_PHASE_MS:-100}" --verify-core "$core" --path "$auth_path" --header "Authorization: Bearer $token" \
    --path "$health_path" --path "$health_path" --header "Authorization: Bearer $token" | sed -n 's/.*rps=//p' | paste -sd ' '
}

# Warm up the key cache and the connections, then measure in slices, round after round; each
# figure is the mean over its slices. `openssl speed` itself runs once a round, beside the
# slice, for the peer of the first row.
busy "$auth_path" "Authorization: Bearer $token" >/dev/null
rounds=""
for _ in $(seq "${BENCH_ROUNDS:-8}"); do
  read -r a h hb v < <(slice)
  [ -n "${v:-}" ] || { echo "a slice of the load generator failed" >&2; exit 1; }
  o=$(verify_rate)
  rounds+="$a $h $v $hb $o"$'\n'
done
read -r ours health verify ideal ratio peer < <(printf '%s' "$rounds" | awk '
  { a += $1; h += $2; v += $3; o += $5 }
  END { a /= NR; h /= NR; v /= NR; o /= NR; i = 1 / (1 / h + 1 / v); printf "%.0f %.0f %.0f %.0f %.3f %.0f\n", a, h, v, i, a / i, o }')
awk -v o="$ours" -v p="$peer" 'BEGIN {printf "authenticated GET req/s vs openssl rsa2048 verify/s (one core)\t%d\t%d\t%.3f\n", o, p, o / p}'
awk -v o="$health" 'BEGIN {printf "health check req/s (one core)\t%d\t-\t-\n", o}'
awk -v o="$ours" -v p="$ideal" -v r="$ratio" 'BEGIN {printf "authenticated GET req/s vs the ideal 1/(1/health + 1/verify) (one core; goal >= 0.8)\t%d\t%d\t%.3f\n", o, p, r}'
printf '%s' "$rounds" | awk '{ printf "  slice %d: authenticated %d, health %d (with the bearer header %d), verify %d (openssl speed next %d): %.3f of the ideal\n", NR, $1, $2, $4, $3, $5, $1 * (1 / $2 + 1 / $3) }' >&2

# The same two routes driven by wrk (one thread, 64 connections), whose thread sleeps between
# replies: each reply to it then costs the server's core a wake-up, which the health check at
# its rate mostly escapes.
wrk_rate() { taskset -c "$load_core" wrk -t1 -c64 -d3s "$@" | awk '/^Requests\/sec:/ {printf "%.0f", $2}'; }
wa=$(wrk_rate -H "Authorization: Bearer $token" "http://127.0.0.1:$port$auth_path")
wh=$(wrk_rate "http://127.0.0.1:$port$health_path")
awk -v o="$wa" -v h="$wh" -v p="$verify" 'BEGIN {i = 1 / (1 / h + 1 / p); printf "with wrk: authenticated GET req/s vs the ideal (health %d/s)\t%d\t%.0f\t%.3f\n", h, o, i, o / i}'

# In process: one token verification against one RSA verification (both per second).
json=$(BENCH_LINE_DIR="$work" BENCH_TOKEN="$token" taskset -c "$core" "$PROJ_BUILD/bench/sentrel-auth/bench_sentrel_auth" --benchmark_format=json 2>/dev/null)
tok=$(printf '%s' "$json" | python3 -c 'import json,sys; b={x["name"]:x for x in json.load(sys.stdin)["benchmarks"]}; print(round(1e9/b["BM_VerifyToken"]["real_time"]))')
rsa=$(printf '%s' "$json" | python3 -c 'import json,sys; b={x["name"]:x for x in json.load(sys.stdin)["benchmarks"]}; print(round(1e9/b["BM_RsaVerifyOnly"]["real_time"]))')
awk -v o="$tok" -v p="$rsa" 'BEGIN {printf "token verifications/s vs bare RSA-2048 verify/s (in process)\t%d\t%d\t%.3f\n", o, p, o / p}'
# The floor of the check: one RSA verification on a context set up once, over a digest made
# beforehand, as `openssl speed` times it.
pre=$(printf '%s' "$json" | python3 -c 'import json,sys; b={x["name"]:x for x in json.load(sys.stdin)["benchmarks"]}; print(round(1e9/b["BM_RsaVerifyPrepared"]["real_time"]))')
awk -v o="$tok" -v p="$pre" 'BEGIN {printf "token verifications/s vs prepared RSA-2048 verify/s, as openssl speed (in process)\t%d\t%d\t%.3f\n", o, p, o / p}'
# The floor of this route: the health check, one RSA verification, and the one line that the
# long-poll route writes for every request to both outputs, at the least cost of one write
# each (the health check's lines stop after ten per path).
line=$(printf '%s' "$json" | python3 -c 'import json,sys; b={x["name"]:x for x in json.load(sys.stdin)["benchmarks"]}; print(b["BM_LineToTwoFiles"]["real_time"])')
awk -v o="$ours" -v h="$health" -v p="$verify" -v l="$line" 'BEGIN {f = 1 / (1 / h + 1 / p + l / 1e9); printf "authenticated GET req/s vs its floor 1/(1/health + 1/verify + its log line, %.2f us)\t%d\t%.0f\t%.3f\n", l / 1000, o, f, o / f}'
# The same floor with all the route must do beyond the health check: the health check carrying
# the same bearer header (its reading and its copy into the request). The SHA-256 of the
# token's signing input is made once per token and thread (a repeated token takes the digest
# its thread kept), so the floor adds none; the label shows what a token new to a thread adds.
health_bearer=$(printf '%s' "$rounds" | awk '{ s += $4 } END { printf "%.0f", s / NR }')
digest=$(printf '%s' "$json" | python3 -c 'import json,sys; b={x["name"]:x for x in json.load(sys.stdin)["benchmarks"]}; print(b["BM_DigestSigningInput"]["real_time"])')
awk -v o="$ours" -v h="$health_bearer" -v p="$verify" -v l="$line" -v d="$digest" 'BEGIN {f = 1 / (1 / h + 1 / p + l / 1e9); printf "authenticated GET req/s vs its floor 1/(1/health with the bearer header (%d/s) + 1/verify + its log line; a new token adds its digest, %.2f us)\t%d\t%.0f\t%.3f\n", h, d / 1000, o, f, o / f}'
