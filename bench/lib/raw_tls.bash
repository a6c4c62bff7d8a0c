# Raw TLS throughput over loopback, the yardstick of the storage benchmarks: `openssl s_client`
# piping a file to `openssl s_server` and `openssl s_server -WWW` sending it back, on one
# connection each, with the server certificate of a PKI folder (ca.pem, server.pem,
# server.key). Sourced by bench/*.sh.

bench_free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Waits until the port listens; no probe connection, as s_server takes one only.
bench_wait_port() {
  local hex
  hex=$(printf '%04X' "$1")
  for _ in $(seq 1 200); do
    awk -v h=":$hex" '$2 ~ h"$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

bench_now() { date +%s.%N; }
bench_best_rate() { sort -g | tail -1; }  # highest MB/s of the lines read

# raw_tls_rates PKI_DIR FILE: the best of 3 MB/s moving FILE up and down; prints "UP DOWN".
# Runs in a subshell of its own, which stops the servers it started on every way out.
raw_tls_rates() (
  local started=()
  trap 'for s in "${started[@]}"; do kill "$s" 2>/dev/null || true; done' EXIT
  local pki=$1 data=$2 work bytes
  work=$(dirname "$data")
  bytes=$(stat -c %s "$data")
  cat "$data" >/dev/null
  local ups=() downs=() p spid t0 t1 got
  for _ in 1 2 3; do
    # Upload: the server's input stays open (a FIFO held here), so that only the client's end
    # of data ends the session.
    p=$(bench_free_port)
    rm -f "$work/hold"
    mkfifo "$work/hold"
    timeout 120 openssl s_server -quiet -accept "127.0.0.1:$p" -cert "$pki/server.pem" -key "$pki/server.key" \
      -naccept 1 <"$work/hold" >/dev/null 2>&1 &
    spid=$!
    started+=("$spid")
    exec 3>"$work/hold"
    bench_wait_port "$p"
    t0=$(bench_now)
    timeout 120 openssl s_client -connect "127.0.0.1:$p" -CAfile "$pki/ca.pem" -verify_return_error -quiet \
      -no_ign_eof -nocommands <"$data" >/dev/null 2>&1 || { echo "s_client upload failed" >&2; return 1; }
    t1=$(bench_now)
    exec 3>&-
    wait "$spid" || true
    ups+=("$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f", b / 1e6 / (z - a) }')")
    # Download: the server sends the file as its -WWW answer and closes at its end (its plain
    # input mode would take bytes of the data for commands).
    p=$(bench_free_port)
    (cd "$work" && exec timeout 120 openssl s_server -quiet -WWW -accept "127.0.0.1:$p" -cert "$pki/server.pem" \
      -key "$pki/server.key" -naccept 1 >/dev/null 2>&1) &
    started+=($!)
    bench_wait_port "$p"
    t0=$(bench_now)
    got=$(printf 'GET /%s HTTP/1.0\r\n\r\n' "$(basename "$data")" |
      timeout 120 openssl s_client -connect "127.0.0.1:$p" -CAfile "$pki/ca.pem" -verify_return_error -quiet \
        -ign_eof 2>/dev/null | wc -c) || true
    t1=$(bench_now)
    [ "$got" -ge "$bytes" ] || { echo "s_client received $got of $bytes bytes" >&2; return 1; }
    downs+=("$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f", b / 1e6 / (z - a) }')")
  done
  echo "$(printf '%s\n' "${ups[@]}" | bench_best_rate) $(printf '%s\n' "${downs[@]}" | bench_best_rate)"
)
