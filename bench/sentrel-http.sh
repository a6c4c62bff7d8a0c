#!/usr/bin/env bash
# sentrel-http: the health check against nginx serving the same body from a file, both pinned
# to the same core, driven by wrk (keep-alive, 64 connections) from the same cores; then the
# health check's p99 latency while 1000 long-polls are held, against none held. Runs in a
# private network namespace when it can, so its ports clash with nothing.
set -euo pipefail
if [ -z "${SENTREL_BENCH_INNER:-}" ] && unshare -rn true 2>/dev/null; then
  exec env SENTREL_BENCH_INNER=1 unshare -rn bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi
root=${PROJ_ROOT:?}
build=${PROJ_BUILD:?}
host="$build/bench/sentrel-http/bench_sentrel_host"
secs=${BENCH_SECONDS:-5}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# Cores: the server on one, wrk on four others, the long-poll holder on another.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ if (NF==2) for (i=$1;i<=$2;i++) print i; else print $1 }')
[ ${#cpus[@]} -ge 3 ] || { echo "need at least 3 usable cores" >&2; exit 1; }
srv_cpu=${cpus[1]}
n_wrk=$(( ${#cpus[@]} - 2 < 4 ? ${#cpus[@]} - 2 : 4 ))
wrk_cpus=$(IFS=,; echo "${cpus[*]:2:$n_wrk}")
hold_cpu=${cpus[$((2 + n_wrk < ${#cpus[@]} ? 2 + n_wrk : 0))]}

port_s=18890; port_n=18891
url_s="http://127.0.0.1:$port_s/api/monitoring/v1/healthcheck"
url_n="http://127.0.0.1:$port_n/api/monitoring/v1/healthcheck"
wait_up() { for _ in $(seq 100); do curl -sf -m 1 -o /dev/null "$1" && return 0; sleep 0.05; done; echo "not up: $1" >&2; exit 1; }
slice=${BENCH_SLICE:-1}
rps() { taskset -c "$wrk_cpus" wrk -t"$n_wrk" -c64 -d"${slice}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
# p99 in milliseconds from wrk's latency distribution.
p99() {
  taskset -c "$wrk_cpus" wrk -t"$n_wrk" -c64 -d"${secs}s" --latency "$1" | awk '$1=="99%" {
    v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u=="us") v/=1000; else if (u=="s") v*=1000; printf "%.3f\n", v }'
}

# The same body nginx serves from a file.
body='{"version":"1.0.0","build":"89"}'
printf '%s' "$body" >"$work/health.json"
# As (namespace) root, nginx would switch its worker to a user the namespace does not map.
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root root;"
cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  scgi_temp_path $work/scgi;
  uwsgi_temp_path $work/uwsgi;
  server {
    listen 127.0.0.1:$port_n;
    location = /api/monitoring/v1/healthcheck { default_type application/json; alias $work/health.json; }
  }
}
CONF

# The service opens its database files in its working folder: the bench's own.
(cd "$work" && exec taskset -c "$srv_cpu" "$host" "127.0.0.1:$port_s") >/dev/null &
pids+=($!)
taskset -c "$srv_cpu" nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)
wait_up "$url_s"; wait_up "$url_n"
[ "$(curl -s "$url_s")" = "$body" ] || { echo "unexpected health-check body" >&2; exit 1; }

# This machine's speed drifts by a fifth and more within seconds, for both servers alike, so
# the two are measured in turn in short slices, round after round, each round starting with
# the one the last ended with; each figure is the median of its slices, which a slice caught
# in a burst of the machine's other work moves little. A slice of each first warms both.
rps "$url_s" >/dev/null; rps "$url_n" >/dev/null
# Each slice also takes the share of its core the server got. Other work that lands on that
# core takes more from nginx's one thread than from our several, so a round counts only when
# both servers had their core (0.9 of it at least); the others are measured again, up to as
# many again. Should most rounds find the core shared, all of them count.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
slice_of() { # url pid: req/s and the server's share of its core
  local t0 t1 w0 w1 r
  t0=$(ticks "$2"); w0=$(date +%s.%N); r=$(rps "$1"); w1=$(date +%s.%N); t1=$(ticks "$2")
  echo "$r $(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$w0" -v e="$w1" 'BEGIN { printf "%.2f", (b - a) / hz / (e - s) }')"
}
srv_pid=${pids[0]}
nginx_pid=$(pgrep -P "${pids[1]}" | head -1)
want=${BENCH_ROUNDS:-12}
tried=""
counted=0
for r in $(seq $((2 * want))); do
  [ "$counted" -lt "$want" ] || break
  if [ $((r % 2)) = 1 ]; then
    s=$(slice_of "$url_s" "$srv_pid"); n=$(slice_of "$url_n" "$nginx_pid")
  else
    n=$(slice_of "$url_n" "$nginx_pid"); s=$(slice_of "$url_s" "$srv_pid")
  fi
  ok=$(awk -v a="${s#* }" -v b="${n#* }" 'BEGIN { print (a >= 0.9 && b >= 0.9) ? 1 : 0 }')
  counted=$((counted + ok))
  tried+="$s $n $ok"$'\n'
done
printf '%s' "$tried" | awk '{ printf "  slice %d: ours %.0f (core %.2f), nginx %.0f (core %.2f): %.2f%s\n",
  NR, $1, $2, $3, $4, $1 / $3, $5 ? "" : ", core shared" }' >&2
if [ $((2 * counted)) -ge "$want" ]; then
  rounds=$(printf '%s' "$tried" | awk '$5')
else
  echo "  the core was shared in most rounds: all count" >&2
  rounds=$tried
fi
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ours=$(printf '%s\n' "$rounds" | awk 'NF { print $1 }' | median)
peer=$(printf '%s\n' "$rounds" | awk 'NF { print $3 }' | median)
# The ratio is the median of the rounds' own ratios: each is taken over two neighbouring
# slices, so the drift moves it least.
ratio=$(printf '%s\n' "$rounds" | awk 'NF { print $1 / $3 }' | median)
printf 'health check req/s (wrk -c64 keep-alive, 1 core each) vs nginx\t%.0f\t%.0f\t%.2f\n' "$ours" "$peer" "$ratio"

# Long-polls: learn the events timestamp, then hold 1000 requests with it.
stamp=$(curl -s -H 'Authorization: Bearer bench' \
  "http://127.0.0.1:$port_s/api/monitoring/v1/wsc_events?timeout=0s&timestamp=0" | sed 's/.*"timestamp":\([0-9]*\).*/\1/')
none=$(p99 "$url_s")
taskset -c "$hold_cpu" python3 - "$port_s" "$stamp" 1000 >"$work/holder.out" 2>&1 <<'PY' &
import socket, sys, time
port, stamp, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
req = (f"GET /api/monitoring/v1/wsc_events?timeout=300s&timestamp={stamp} HTTP/1.1\r\n"
       "Host: bench\r\nAuthorization: Bearer bench\r\n\r\n").encode()
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
print("held", flush=True)
time.sleep(3600)
PY
pids+=($!)
for _ in $(seq 200); do grep -q held "$work/holder.out" && break; sleep 0.05; done
# Let the connection burst settle before measuring.
sleep 2
held=$(p99 "$url_s")
printf 'health check p99 ms, 1000 long-polls held (ours) vs none (peer); lower is better, ratio held/none\t%s\t%s\t%.2f\n' \
  "$held" "$none" "$(awk -v a="$held" -v b="$none" 'BEGIN{print a/b}')"
