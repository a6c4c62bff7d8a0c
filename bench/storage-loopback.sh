#!/usr/bin/env bash
# Moves 256 MiB each way over loopback TLS: the storage client stand-in against the storage
# server (sequential 4 MiB writes and a sync, then 4 MiB reads) against `openssl s_client`
# piping the same number of bytes to and from `openssl s_server`, with the same server
# certificate. The files live on a memory file system where there is one, so that the disk is
# not what is measured. Rows: MB/s each way, best of 3 (ratio ours/peer, higher is better).
set -euo pipefail
build=${PROJ_BUILD:?}
ours="$build/bench/storage_loopback/bench_storage_loopback"
server="$build/bin/storage_server"
for f in "$ours" "$server"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/storage-loopback-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mib=256
bytes=$((mib << 20))

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {  # waits until the port listens; no probe connection, as s_server takes one only
  local hex
  hex=$(printf '%04X' "$1")
  for _ in $(seq 1 200); do
    awk -v h=":$hex" '$2 ~ h"$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2; return 1
}
now() { date +%s.%N; }
best_rate() { sort -g | tail -1; }  # highest MB/s of the lines read

"$server" --root "$work/srv" --make-pki --account bench >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/srv/port" ] && break; sleep 0.05; done
port=$(cat "$work/srv/port")
pki="$work/srv/pki"

up_ours=() down_ours=()
for _ in 1 2 3; do
  out=$("$ours" "127.0.0.1:$port" "$pki/ca.pem" "$pki/client.pem" "$mib")
  up_ours+=("$(awk '/^upload_mbps/ { print $2 }' <<<"$out")")
  down_ours+=("$(awk '/^download_mbps/ { print $2 }' <<<"$out")")
done

head -c "$bytes" /dev/urandom >"$work/data"
cat "$work/data" >/dev/null
s_server() { timeout 120 openssl s_server -quiet -accept "127.0.0.1:$1" -cert "$pki/server.pem" -key "$pki/server.key" -naccept 1 "${@:2}"; }
s_client() { timeout 120 openssl s_client -connect "127.0.0.1:$1" -CAfile "$pki/ca.pem" -verify_return_error -quiet "${@:2}"; }
up_peer=() down_peer=()
for _ in 1 2 3; do
  # Upload: the server's input stays open (a FIFO held by this script), so that only the
  # client's end of data ends the session.
  p=$(free_port)
  rm -f "$work/hold"
  mkfifo "$work/hold"
  s_server "$p" <"$work/hold" >/dev/null 2>&1 &
  spid=$!
  pids+=("$spid")
  exec 3>"$work/hold"
  wait_port "$p"
  t0=$(now)
  s_client "$p" -no_ign_eof -nocommands <"$work/data" >/dev/null 2>&1 || { echo "s_client upload failed" >&2; exit 1; }
  t1=$(now)
  exec 3>&-
  wait "$spid" || true
  up_peer+=("$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f", b / 1e6 / (z - a) }')")
  # Download: the server sends the file and closes at its end.
  p=$(free_port)
  s_server "$p" -no_ign_eof <"$work/data" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$p"
  t0=$(now)
  got=$(s_client "$p" -ign_eof </dev/null 2>/dev/null | wc -c)
  t1=$(now)
  [ "$got" -eq "$bytes" ] || { echo "s_client received $got of $bytes bytes" >&2; exit 1; }
  down_peer+=("$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f", b / 1e6 / (z - a) }')")
done

uo=$(printf '%s\n' "${up_ours[@]}" | best_rate)
up=$(printf '%s\n' "${up_peer[@]}" | best_rate)
dn=$(printf '%s\n' "${down_ours[@]}" | best_rate)
dp=$(printf '%s\n' "${down_peer[@]}" | best_rate)
awk -v uo="$uo" -v up="$up" -v dn="$dn" -v dp="$dp" -v m="$mib" 'BEGIN {
  printf "upload %d MiB over loopback TLS, MB/s vs openssl s_client|s_server\t%.1f\t%.1f\t%.2f\n", m, uo, up, uo / up
  printf "download %d MiB over loopback TLS, MB/s vs openssl s_server|s_client\t%.1f\t%.1f\t%.2f\n", m, dn, dp, dn / dp
}'
