#!/usr/bin/env bash
# The diagnostic tool's backup test against the storage server over loopback TLS: 256 MiB of
# the test's data (the MT19937-64 stream) written as one archive item at the archive's
# compression levels low, normal and high, against `gzip -1`, `-6` and `-9` compressing the same
# stream (made by the same generator, written to a file first) into /dev/null. The archive and
# the data live on a memory file system where there is one, so that the disk is not what is
# measured. Rows: MB/s (decimal), best of 3; ratio ours/peer, higher is better.
set -euo pipefail
build=${PROJ_BUILD:?}
ours="$build/bench/nuv_backup_speed/bench_nuv_backup_speed"
server="$build/bin/storage_server"
for f in "$ours" "$server"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
command -v gzip >/dev/null || { echo "missing gzip" >&2; exit 1; }
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/workdir.bash"
bench_workdir nuv-backup-bench
mib=256
bytes=$((mib << 20))
now() { date +%s.%N; }
best_rate() { sort -g | tail -1; }

"$server" --root "$work/srv" --make-pki --account bench >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do [ -s "$work/srv/port" ] && break; sleep 0.05; done  # key generation first
[ -s "$work/srv/port" ] || { echo "storage_server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
port=$(cat "$work/srv/port")
pki="$work/srv/pki"

run_ours() {  # level; prints the best write rate of 3 runs
  local rates=() out
  for _ in 1 2 3; do
    out=$(SSL_CERT_FILE="$pki/ca.pem" "$ours" run "127.0.0.1:$port" "$pki/client.pem" "$mib" "$1" 1) || { echo "$ours failed" >&2; exit 1; }
    rates+=("$(awk '/^write_mbytes_per_s/ { print $2 }' <<<"$out")")
  done
  printf '%s\n' "${rates[@]}" | best_rate
}

run_gzip() {  # gzip level; prints the best rate of 3 runs
  local rates=() t0 t1
  for _ in 1 2 3; do
    t0=$(now)
    gzip "-$1" -c <"$work/data" >/dev/null
    t1=$(now)
    rates+=("$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f", b / 1e6 / (z - a) }')")
  done
  printf '%s\n' "${rates[@]}" | best_rate
}

"$ours" data "$mib" >"$work/data"
for pair in "1 1 low" "2 6 normal" "3 9 high"; do
  read -r level zlevel name <<<"$pair"
  o=$(run_ours "$level")
  p=$(run_gzip "$zlevel")
  awk -v o="$o" -v p="$p" -v m="$mib" -v n="$name" -v l="$level" -v z="$zlevel" 'BEGIN {
    printf "backup test %d MiB, compression %s (%d), MB/s vs gzip -%d\t%.1f\t%.1f\t%.2f\n", m, n, l, z, o, p, o / p
  }'
done
