#!/usr/bin/env bash
# cloud-cert: client certificate issues per second end to end through the registration client
# (RSA-2048 key, MD5-signed request, XML-RPC over TLS, the peer issues from its storage CA, the
# certificate and key written to an owner-only file) against openssl making the same key and
# request (openssl req -new -newkey rsa:2048 -nodes) and signing it (openssl x509 -req); then
# the client against its floor, the RSA-2048 key generation alone in process. The peer has a
# core of its own; the clients run on a few lanes of cores of their own, one issue at a time
# per lane, and each figure is issues per second on one core. Certificates are made here, for
# this run only.
set -euo pipefail
build=${PROJ_BUILD:?}
bin="$build/bench/cloud_cert/bench_cloud_cert"
peer="$build/bin/registration_server"
lanes=${BENCH_LANES:-8}
rounds=${BENCH_ROUNDS:-4}
# Keys per side: the key generation's time varies from key to key by half its mean (a random
# prime search), so it takes about a hundred keys for a side's mean to settle within 5 %, and
# twice that for the ratio of two sides.
count=${BENCH_COUNT:-192}
work=$(mktemp -d)
pid=""
lane_pids=()
cleanup() {
  for p in $pid "${lane_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ if (NF==2) for (i=$1;i<=$2;i++) print i; else print $1 }')
[ ${#cpus[@]} -ge 2 ] || { echo "need at least 2 usable cores" >&2; exit 1; }
peer_cpu=${cpus[0]}
[ "$lanes" -lt ${#cpus[@]} ] || lanes=$((${#cpus[@]} - 1))
lane_cpus=("${cpus[@]:1:$lanes}")
block=$(((count + lanes * rounds - 1) / (lanes * rounds)))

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

# One block of one side on one lane: $block issues (or keys) one after the other on the lane's
# core, printed as "side count seconds".
ours_block() { # lane cpu
  SSL_CERT_FILE="$work/ca.pem" taskset -c "$2" "$bin" localhost "$port" "$client_id" "$work/ours$1" "$block" |
    sed 's/^/ours /'
}
openssl_block() { # lane cpu
  local d="$work/openssl$1" start end
  start=$(date +%s.%N)
  for i in $(seq "$block"); do
    taskset -c "$2" openssl req -new -newkey rsa:2048 -nodes -subj "/emailAddress=user@bench.test" \
      -keyout "$d/client.key" -out "$d/client.csr" 2>/dev/null || return 1
    taskset -c "$peer_cpu" openssl x509 -req -in "$d/client.csr" -CA "$work/storage.pem" \
      -CAkey "$work/storage.key" -set_serial "$(($1 * 100000 + i))" -days 365 -out "$d/client.pem" 2>/dev/null || return 1
  done
  end=$(date +%s.%N)
  awk -v n="$block" -v a="$start" -v b="$end" 'BEGIN { printf "openssl %d %.6f\n", n, b - a }'
}
keygen_block() { # lane cpu
  taskset -c "$2" "$bin" --keygen "$block" | sed 's/^/keygen /'
}
# The machine's speed drifts, so on every lane the three sides take turns in blocks, round after
# round, each round in another order, and the lanes start at different sides, so that at any
# moment all three run; a side's figure is all its issues over all its lanes' time.
sides=(ours openssl keygen)
lane() { # lane cpu
  for r in $(seq "$rounds"); do
    for k in 0 1 2; do
      "${sides[$((($1 + r + k) % 3))]}_block" "$1" "$2" || return 1
    done
  done
}
for l in "${!lane_cpus[@]}"; do
  mkdir -p "$work/ours$l" "$work/openssl$l"
  lane "$l" "${lane_cpus[$l]}" >"$work/lane$l" &
  lane_pids+=($!)
done
for p in "${lane_pids[@]}"; do wait "$p" || { echo "a lane failed" >&2; exit 1; }; done
lane_pids=()
cat "$work"/lane* >"$work/all"
[ "$(stat -c %a "$work/ours0/client.pem")" = 600 ] || { echo "certificate file is not 0600" >&2; exit 1; }
rate() { awk -v s="$1" '$1 == s { n += $2; t += $3 } END { printf "%.2f", n / t }' "$work/all"; }
ours=$(rate ours); peer_rate=$(rate openssl); keygen=$(rate keygen)
for side in "${sides[@]}"; do
  awk -v s="$side" '$1 == s { n += $2; t += $3 } END { printf "  %s: %d in %.1f lane-seconds\n", s, n, t }' "$work/all" >&2
done
printf 'client certificate issues/s, RSA-2048 end to end, vs openssl req + x509 -req\t%s\t%s\t%s\n' \
  "$ours" "$peer_rate" "$(awk -v o="$ours" -v p="$peer_rate" 'BEGIN { printf "%.2f", o / p }')"
printf 'client certificate issues/s vs RSA-2048 key generations/s alone (in process): what the rest of the issue adds\t%s\t%s\t%s\n' \
  "$ours" "$keygen" "$(awk -v o="$ours" -v p="$keygen" 'BEGIN { printf "%.2f", o / p }')"
# The client's TLS handshake runs on a non-blocking socket and, while the server's first reply
# is not there yet, waits 100 ms before it tries again: on loopback every issue waits once.
floor=$(awk -v k="$keygen" 'BEGIN { printf "%.2f", 1 / (1 / k + 0.1) }')
printf 'client certificate issues/s vs its floor, the key generation alone plus the handshake'"'"'s one 100 ms wait\t%s\t%s\t%s\n' \
  "$ours" "$floor" "$(awk -v o="$ours" -v p="$floor" 'BEGIN { printf "%.2f", o / p }')"
