#!/usr/bin/env bash
# The diagnostic tool's tests against well-known tools on the same machine. Each section prints
# its own rows "what<TAB>ours<TAB>peer<TAB>ratio" (ratio ours/peer, higher is better).
set -euo pipefail
build=${PROJ_BUILD:?}
base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/nuv-speed-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
best_rate() { sort -g | tail -1; }  # highest MB/s of the lines read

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
  local bytes=$((mib << 20))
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
    out=$(SSL_CERT_FILE="$pki/ca.pem" QUARRY_DEFAULT_PORT="$port" "$ours" "127.0.0.1:$port" "$pki/client.pem" "$mib") ||
      { echo "$ours failed" >&2; exit 1; }
    ups+=("$(awk '/^upload_mbps/ { print $2 }' <<<"$out")")
    downs+=("$(awk '/^download_mbps/ { print $2 }' <<<"$out")")
  done
  local uo dn
  uo=$(printf '%s\n' "${ups[@]}" | best_rate)
  dn=$(printf '%s\n' "${downs[@]}" | best_rate)

  free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
  wait_port() {  # no probe connection: s_server takes one only
    local hex
    hex=$(printf '%04X' "$1")
    for _ in $(seq 1 200); do
      awk -v h=":$hex" '$2 ~ h"$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && return 0
      sleep 0.05
    done
    echo "nothing listens on $1" >&2; return 1
  }
  now() { date +%s.%N; }
  s_client() { timeout 120 openssl s_client -connect "127.0.0.1:$1" -CAfile "$pki/ca.pem" -verify_return_error -quiet "${@:2}"; }
  head -c "$bytes" /dev/urandom >"$dir/data"
  local up_peer=() down_peer=() p spid t0 t1 got
  for _ in 1 2 3; do
    # Upload: the server's input stays open (a FIFO held here), so that only the client's end
    # of data ends the session.
    p=$(free_port)
    rm -f "$dir/hold"
    mkfifo "$dir/hold"
    timeout 120 openssl s_server -quiet -accept "127.0.0.1:$p" -cert "$pki/server.pem" -key "$pki/server.key" \
      -naccept 1 <"$dir/hold" >/dev/null 2>&1 &
    spid=$!
    pids+=("$spid")
    exec 3>"$dir/hold"
    wait_port "$p"
    t0=$(now)
    s_client "$p" -no_ign_eof -nocommands <"$dir/data" >/dev/null 2>&1 || { echo "s_client upload failed" >&2; exit 1; }
    t1=$(now)
    exec 3>&-
    wait "$spid" || true
    up_peer+=("$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f", b / 1e6 / (z - a) }')")
    # Download: the server sends the file as its -WWW answer and closes at its end.
    p=$(free_port)
    (cd "$dir" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$p" -cert "$pki/server.pem" \
       -key "$pki/server.key" -naccept 1 >/dev/null 2>&1) &
    pids+=($!)
    wait_port "$p"
    t0=$(now)
    got=$(printf 'GET /data HTTP/1.0\r\n\r\n' | s_client "$p" -ign_eof 2>/dev/null | wc -c) || true
    t1=$(now)
    [ "$got" -ge "$bytes" ] || { echo "s_client received $got of $bytes bytes" >&2; exit 1; }
    down_peer+=("$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f", b / 1e6 / (z - a) }')")
  done
  local up dp
  up=$(printf '%s\n' "${up_peer[@]}" | best_rate)
  dp=$(printf '%s\n' "${down_peer[@]}" | best_rate)
  rm -f "$dir/data"
  awk -v uo="$uo" -v up="$up" -v dn="$dn" -v dp="$dp" -v m="$mib" 'BEGIN {
    printf "speedtest upload %d MiB, MB/s vs openssl s_client|s_server\t%.1f\t%.1f\t%.2f\n", m, uo, up, uo / up
    printf "speedtest download %d MiB, MB/s vs openssl s_server|s_client\t%.1f\t%.1f\t%.2f\n", m, dn, dp, dn / dp
  }'
}
speed_section
