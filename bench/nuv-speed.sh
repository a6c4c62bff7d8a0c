#!/usr/bin/env bash
# The diagnostic tool's tests against well-known tools on the same machine. Each section prints
# its own rows "what<TAB>ours<TAB>peer<TAB>ratio" (ratio ours/peer, higher is better).
set -euo pipefail
build=${PROJ_BUILD:?}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/raw_tls.bash"
source "$here/lib/workdir.bash"
bench_workdir nuv-speed-bench

# ---- speed test ----
# The speed test engine (256 KiB writes through the storage client's buffered append file and a
# flush, then 4 MiB reads, one connection) moving 256 MiB each way to the storage server over
# loopback TLS, against `openssl s_client` piping the same number of bytes to and from
# `openssl s_server` on one connection with the same server certificate. The server's files
# live on a memory file system where there is one. Rows: MB/s each way, best of 3; goal at
# least 0.8 of raw TLS both ways.
speed_section() {
  local ours="$build/bench/nuv_speed/bench_nuv_speed" server="$build/bin/storage_server"
  for f in "$ours" "$server"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
  local mib=256 dir="$work/speed"
  mkdir -p "$dir"
  "$server" --root "$dir/srv" --make-pki --account bench >"$dir/server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 600); do [ -s "$dir/srv/port" ] && break; sleep 0.05; done  # key generation first
  [ -s "$dir/srv/port" ] || { echo "storage_server did not start:" >&2; cat "$dir/server.log" >&2; exit 1; }
  local port pki
  port=$(cat "$dir/srv/port")
  pki="$dir/srv/pki"

  local ups=() downs=() out
  for _ in 1 2 3; do
    out=$(SSL_CERT_FILE="$pki/ca.pem" "$ours" "127.0.0.1:$port" "$pki/client.pem" "$mib") ||
      { echo "$ours failed" >&2; exit 1; }
    ups+=("$(awk '/^upload_mbps/ { print $2 }' <<<"$out")")
    downs+=("$(awk '/^download_mbps/ { print $2 }' <<<"$out")")
  done
  local uo dn raw up dp
  uo=$(printf '%s\n' "${ups[@]}" | bench_best_rate)
  dn=$(printf '%s\n' "${downs[@]}" | bench_best_rate)

  head -c $((mib << 20)) /dev/urandom >"$dir/data"
  raw=$(raw_tls_rates "$pki" "$dir/data")
  read -r up dp <<<"$raw"
  rm -f "$dir/data"
  awk -v uo="$uo" -v up="$up" -v dn="$dn" -v dp="$dp" -v m="$mib" 'BEGIN {
    printf "speedtest upload %d MiB, MB/s vs openssl s_client|s_server\t%.1f\t%.1f\t%.2f\n", m, uo, up, uo / up
    printf "speedtest download %d MiB, MB/s vs openssl s_server|s_client\t%.1f\t%.1f\t%.2f\n", m, dn, dp, dn / dp
  }'
}
speed_section

# The backup test's half: its MB/s at the archive's compression levels against gzip.
bash "$(dirname "${BASH_SOURCE[0]}")/lib/nuv_backup_speed.bash"
