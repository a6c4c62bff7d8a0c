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
cat "$work/data" >/dev/null
s_server() { timeout 120 openssl s_server -quiet -accept "127.0.0.1:$1" -cert "$pki/server.pem" -key "$pki/server.key" -naccept 1; }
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
  # Download: the server sends the file as its -WWW answer and closes at its end (its plain
  # input mode would take bytes of the data for commands).
  p=$(free_port)
  (cd "$work" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$p" -cert "$pki/server.pem" \
     -key "$pki/server.key" -naccept 1 >/dev/null 2>&1) &
  pids+=($!)
  wait_port "$p"
  t0=$(now)
  got=$(printf 'GET /data HTTP/1.0\r\n\r\n' | s_client "$p" -ign_eof 2>/dev/null | wc -c) || true
  t1=$(now)
  [ "$got" -ge "$bytes" ] || { echo "s_client received $got of $bytes bytes" >&2; exit 1; }
  down_peer+=("$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f", b / 1e6 / (z - a) }')")
done

up=$(printf '%s\n' "${up_peer[@]}" | best_rate)
dp=$(printf '%s\n' "${down_peer[@]}" | best_rate)
awk -v uo="$uo" -v uo1="$uo1" -v up="$up" -v dn="$dn" -v dn1="$dn1" -v dp="$dp" -v m="$mib" 'BEGIN {
  printf "upload %d MiB, one request at a time, MB/s vs openssl s_client|s_server\t%.1f\t%.1f\t%.2f\n", m, uo1, up, uo1 / up
  printf "upload %d MiB, 4 in flight, MB/s vs openssl s_client|s_server\t%.1f\t%.1f\t%.2f\n", m, uo, up, uo / up
  printf "download %d MiB, one request at a time, MB/s vs openssl s_server|s_client\t%.1f\t%.1f\t%.2f\n", m, dn1, dp, dn1 / dp
  printf "download %d MiB, 4 in flight, MB/s vs openssl s_server|s_client\t%.1f\t%.1f\t%.2f\n", m, dn, dp, dn / dp
}'
