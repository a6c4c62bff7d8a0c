#!/usr/bin/env bash
# cloud-cert: client certificate issues per second end to end through the registration client
# (RSA-2048 key, MD5-signed request, XML-RPC over TLS, the peer issues from its storage CA, the
# certificate and key written to an owner-only file) against openssl making the same key and
# request (openssl req -new -newkey rsa:2048 -nodes) and signing it (openssl x509 -req). The key
# generation dominates both. The peer and each client are pinned to cores of their own;
# certificates are made here, for this run only.
set -euo pipefail
build=${PROJ_BUILD:?}
bin="$build/bench/cloud_cert/bench_cloud_cert"
peer="$build/bin/registration_server"
count=${BENCH_COUNT:-30}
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
# openssl's side signs with a storage CA of its own, of the same kind as the peer's.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Bench Storage CA" \
  -keyout "$work/storage.key" -out "$work/storage.pem" 2>/dev/null
chmod 600 "$work"/*.key
client_id="QmVuY2hDbGllbnQ="

taskset -c "$peer_cpu" "$peer" --cert "$work/leaf.pem" --key "$work/leaf.key" --client-id "$client_id" \
  >"$work/peer.out" &
pid=$!
for _ in $(seq 100); do grep -q '^port=' "$work/peer.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^port=//p' "$work/peer.out")
[ -n "$port" ] || { echo "registration_server did not start" >&2; exit 1; }

mkdir -p "$work/ours" "$work/openssl"
ours=$(SSL_CERT_FILE="$work/ca.pem" taskset -c "$client_cpu" "$bin" localhost "$port" "$client_id" \
  "$work/ours" "$count")
[ "$(stat -c %a "$work/ours/client.pem")" = 600 ] || { echo "certificate file is not 0600" >&2; exit 1; }

start=$(date +%s.%N)
for i in $(seq "$count"); do
  taskset -c "$client_cpu" openssl req -new -newkey rsa:2048 -nodes -subj "/emailAddress=user@bench.test" \
    -keyout "$work/openssl/client.key" -out "$work/openssl/client.csr" 2>/dev/null
  taskset -c "$peer_cpu" openssl x509 -req -in "$work/openssl/client.csr" -CA "$work/storage.pem" \
    -CAkey "$work/storage.key" -set_serial "$i" -days 365 -out "$work/openssl/client.pem" 2>/dev/null
done
end=$(date +%s.%N)
peer_rate=$(awk -v n="$count" -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", n / (b - a) }')
printf 'client certificate issues/s, RSA-2048 end to end, vs openssl req + x509 -req\t%s\t%s\t%s\n' \
  "$ours" "$peer_rate" "$(awk -v o="$ours" -v p="$peer_rate" 'BEGIN { printf "%.2f", o / p }')"
