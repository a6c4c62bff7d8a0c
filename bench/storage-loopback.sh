#!/usr/bin/env bash
# Moves 256 MiB each way over loopback TLS: the storage client stand-in against the storage
# server (4 MiB writes at the end of the file and a sync, then 4 MiB reads; one request at a
# time, and four in flight on coroutines as the storage client runs them) against
# `openssl s_client` piping the same number of bytes to and from `openssl s_server` on one
# connection, with the same server certificate. The files live on a memory file system where there is one, so that the disk is
# not what is measured. Rows: MB/s each way, best of 3 (ratio ours/peer, higher is better).
set -euo pipefail
build=${PROJ_BUILD:?}
ours="$build/bench/storage_loopback/bench_storage_loopback"
server="$build/bin/storage_server"
for f in "$ours" "$server"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
source "$(cd "$(dirname "$0")" && pwd)/lib/workdir.bash"
bench_workdir storage-loopback-bench
mib=256
bytes=$((mib << 20))

source "$(cd "$(dirname "$0")" && pwd)/lib/raw_tls.bash"
best_rate() { bench_best_rate; }

"$server" --root "$work/srv" --make-pki --account bench >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do [ -s "$work/srv/port" ] && break; sleep 0.05; done  # key generation first
[ -s "$work/srv/port" ] || { echo "storage_server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
port=$(cat "$work/srv/port")
pki="$work/srv/pki"

run_ours() {  # in-flight count; prints the best upload and download rates of 3 runs
  local ups=() downs=() out
  for _ in 1 2 3; do
    out=$("$ours" "127.0.0.1:$port" "$pki/ca.pem" "$pki/client.pem" "$mib" $((4 << 20)) "$1") ||
      { echo "$ours failed" >&2; exit 1; }
    ups+=("$(awk '/^upload_mbps/ { print $2 }' <<<"$out")")
    downs+=("$(awk '/^download_mbps/ { print $2 }' <<<"$out")")
  done
  echo "$(printf '%s\n' "${ups[@]}" | best_rate) $(printf '%s\n' "${downs[@]}" | best_rate)"
}
one=$(run_ours 1)
four=$(run_ours 4)
read -r uo1 dn1 <<<"$one"
read -r uo dn <<<"$four"

head -c "$bytes" /dev/urandom >"$work/data"
read -r up dp <<<"$(raw_tls_rates "$pki" "$work/data")"
awk -v uo="$uo" -v uo1="$uo1" -v up="$up" -v dn="$dn" -v dn1="$dn1" -v dp="$dp" -v m="$mib" 'BEGIN {
  printf "upload %d MiB, one request at a time, MB/s vs openssl s_client|s_server\t%.1f\t%.1f\t%.2f\n", m, uo1, up, uo1 / up
  printf "upload %d MiB, 4 in flight, MB/s vs openssl s_client|s_server\t%.1f\t%.1f\t%.2f\n", m, uo, up, uo / up
  printf "download %d MiB, one request at a time, MB/s vs openssl s_server|s_client\t%.1f\t%.1f\t%.2f\n", m, dn1, dp, dn1 / dp
  printf "download %d MiB, 4 in flight, MB/s vs openssl s_server|s_client\t%.1f\t%.1f\t%.2f\n", m, dn, dp, dn / dp
}'
