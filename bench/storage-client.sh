#!/usr/bin/env bash
# The storage client's own files against the storage server over loopback TLS: 64 MiB appended
# in 64 KiB writes through the buffered append file against the plain append file, with 20 ms
# of server latency before every reply; then the file read back in 64 KiB reads with read-ahead
# announced against direct 4 MiB reads, without added latency (best of 3). The server's files
# live on a memory file system where there is one. Rows: MB/s (ratio ours/peer, higher is
# better); goals: buffered at least 5x plain, read-ahead at least 0.8 of direct.
set -euo pipefail
build=${PROJ_BUILD:?}
ours="$build/bench/storage_client/bench_storage_client"
server="$build/bin/storage_server"
for f in "$ours" "$server"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
source "$(cd "$(dirname "$0")" && pwd)/lib/workdir.bash"
bench_workdir storage-client-bench
mib=${STORAGE_CLIENT_BENCH_MIB:-64}
latency_ms=20

"$server" --root "$work/srv" --make-pki --account bench >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do [ -s "$work/srv/port" ] && break; sleep 0.05; done  # key generation first
[ -s "$work/srv/port" ] || { echo "storage_server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
port=$(cat "$work/srv/port")
pki="$work/srv/pki"

out=$("$ours" "127.0.0.1:$port" "$pki/ca.pem" "$pki/client.pem" "$work/srv/control.sock" "$mib" "$latency_ms") ||
  { echo "$ours failed" >&2; exit 1; }
value() { awk -v k="$1" '$1 == k { print $2 }' <<<"$out"; }
awk -v m="$mib" -v l="$latency_ms" -v b="$(value buffered_append_mbps)" -v p="$(value plain_append_mbps)" \
    -v a="$(value readahead_read_mbps)" -v d="$(value direct_read_mbps)" 'BEGIN {
  printf "append %d MiB in 64 KiB writes at %d ms latency, MB/s: buffered vs plain (goal 5)\t%.2f\t%.2f\t%.2f\n", m, l, b, p, b / p
  printf "read %d MiB, MB/s: 64 KiB reads with read-ahead vs direct 4 MiB reads (goal 0.8)\t%.1f\t%.1f\t%.2f\n", m, a, d, a / d
}'
