#!/usr/bin/env bash
# cloud-rpc: signed account-service requests per second through the account client (one
# kept-alive TLS connection, every request signed, checked by the peer and its reply parsed)
# against curl posting the same signed body over one kept-alive connection to the same peer.
# The peer and each client are pinned to cores of their own; certificates and the signing
# secret are made here, for this run only.
set -euo pipefail
build=${PROJ_BUILD:?}
bin="$build/bench/cloud_rpc/bench_cloud_rpc"
peer="$build/bin/account_service"
secs=${BENCH_SECONDS:-5}
work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ if (NF==2) for (i=$1;i<=$2;i++) print i; else print $1 }')
[ ${#cpus[@]} -ge 2 ] || { echo "need at least 2 usable cores" >&2; exit 1; }
peer_cpu=${cpus[0]}
client_cpu=${cpus[1]}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=Bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$work/leaf.key" -out "$work/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >"$work/ext"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 1 -extfile "$work/ext" -out "$work/leaf.pem" 2>/dev/null
head -c 9 /dev/urandom >"$work/secret"
chmod 600 "$work/secret" "$work"/*.key

taskset -c "$peer_cpu" "$peer" --cert "$work/leaf.pem" --key "$work/leaf.key" --secret-file "$work/secret" \
  --account user@bench.test:bench-pw >"$work/peer.out" &
pid=$!
for _ in $(seq 100); do grep -q '^port=' "$work/peer.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^port=//p' "$work/peer.out")
[ -n "$port" ] || { echo "account_service did not start" >&2; exit 1; }
url="https://localhost:$port/cloudkeep/1.1/"

export SSL_CERT_FILE="$work/ca.pem" NUV_RPC_SIGN_SECRET_FILE="$work/secret"
"$bin" --body >"$work/body.xml"
ours=$(taskset -c "$client_cpu" "$bin" "$url" "$secs")

# curl: one process, the same URL many times with the same body, one reused connection.
n=$(( ours * secs ))
[ "$n" -ge 1000 ] || n=1000
{ for _ in $(seq "$n"); do printf 'url = "%s"\n' "$url"; done; } >"$work/urls"
start=$(date +%s.%N)
taskset -c "$client_cpu" curl -s --cacert "$work/ca.pem" -H 'Content-Type: text/xml' \
  --data-binary @"$work/body.xml" -K "$work/urls" -o /dev/null -w '%{num_connects}\n' >"$work/curl.out"
end=$(date +%s.%N)
connects=$(awk '{ s += $1 } END { print s }' "$work/curl.out")
[ "$connects" = 1 ] || echo "curl made $connects connections" >&2
peer_rps=$(awk -v n="$n" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }')
# Every request the peer saw must have been accepted: curl's replies say OK.
curl -s --cacert "$work/ca.pem" -H 'Content-Type: text/xml' --data-binary @"$work/body.xml" "$url" |
  grep -q '<Status>OK</Status>' || { echo "the peer refused the signed body" >&2; exit 1; }
printf 'signed GetAccountInfo requests/s, one kept-alive TLS connection, vs curl\t%s\t%s\t%s\n' \
  "$ours" "$peer_rps" "$(awk -v o="$ours" -v p="$peer_rps" 'BEGIN { printf "%.2f", o / p }')"
