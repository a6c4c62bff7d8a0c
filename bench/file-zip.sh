#!/usr/bin/env bash
# Archives a 256 MiB corpus of log-like text at deflate level 6: the ZIP writer (its level 7, with
# deflate and writing on their own threads) against Info-ZIP `zip -6 -q` and Python's zipfile
# (compresslevel 6) on the same files. Rows: wall and CPU throughput in MB/s (ratio ours/peer,
# higher is better) and peak memory in MiB (ratio peer/ours, higher is better).
set -euo pipefail
build=${PROJ_BUILD:?}
ours="$build/bench/file_zip/bench_file_zip"
[ -x "$ours" ] || { echo "missing $ours" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/file-zip-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"
# 16 MiB of varied log lines, then 16 files of it, each starting at another line: large
# enough that start-up is noise, small enough that nine runs take about a minute and a half.
python3 - "$work/base.log" <<'PY'
import random, sys
r = random.Random(6)
words = ["request", "handled", "worker", "session", "upload", "chunk", "retry", "timeout",
         "connected", "closed", "quota", "backup", "restore", "verify", "token", "cache"]
levels = ["info", "info", "info", "debug", "warning", "error"]
out, size, n = [], 0, 0
while size < 16 << 20:
    n += 1
    line = "2026-12-21 %02d:%02d:%02d.%03d [%s] %s %s id=%08x %s=%d\n" % (
        n // 3600 % 24, n // 60 % 60, n % 60, r.randrange(1000), r.choice(levels),
        r.choice(words), r.choice(words), r.getrandbits(32), r.choice(words), r.randrange(100000))
    out.append(line); size += len(line)
open(sys.argv[1], "w").write("".join(out))
PY
lines=$(wc -l < "$work/base.log")
for i in $(seq 1 16); do
  skip=$(( (i * 7919) % lines ))
  { tail -n +"$((skip + 1))" "$work/base.log"; head -n "$skip" "$work/base.log"; } > "$work/logs/service-$i.log"
done
bytes=$(cat "$work"/logs/* | wc -c)
cat "$work"/logs/* > /dev/null  # warm the cache for all three

measure() {  # prints "wall cpu peak_kib" of the command
  local out="$work/time.txt"
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@" >/dev/null 2>&1
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$out"
}
best() {  # best of 3 runs by wall time
  local best="" line
  for _ in 1 2 3; do
    rm -f "$work/out.zip"
    line=$(measure "$@")
    if [ -z "$best" ] || awk -v a="$line" -v b="$best" 'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[1] < y[1]) }'; then
      best=$line
    fi
  done
  echo "$best"
}

read -r ow oc om <<<"$(best "$ours" "$work/out.zip" "$work/logs" 7)"
ours_size=$(stat -c %s "$work/out.zip")
read -r zw zc zm <<<"$(best sh -c "cd '$work/logs' && zip -6 -q '$work/out.zip' *")"
zip_size=$(stat -c %s "$work/out.zip")
read -r pw pc pm <<<"$(best python3 -c "
import zipfile, os, sys
folder, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for name in sorted(os.listdir(folder)):
        z.write(os.path.join(folder, name), name)
" "$work/logs" "$work/out.zip")"
py_size=$(stat -c %s "$work/out.zip")

awk -v b="$bytes" -v ow="$ow" -v oc="$oc" -v om="$om" -v zw="$zw" -v zc="$zc" -v zm="$zm" \
    -v pw="$pw" -v pc="$pc" -v pm="$pm" -v os="$ours_size" -v zs="$zip_size" -v ps="$py_size" 'BEGIN {
  mb = b / 1e6
  printf "256 MiB logs, level 6: wall MB/s vs zip -6 (goal >= 1.08)\t%.1f\t%.1f\t%.2f\n", mb / ow, mb / zw, zw / ow
  printf "256 MiB logs, level 6: CPU MB/s vs zip -6\t%.1f\t%.1f\t%.2f\n", mb / oc, mb / zc, zc / oc
  printf "256 MiB logs, level 6: peak MiB vs zip -6 (ratio peer/ours; goal: ours <= 8)\t%.1f\t%.1f\t%.2f\n", om / 1024, zm / 1024, zm / om
  printf "256 MiB logs, level 6: wall MB/s vs Python zipfile\t%.1f\t%.1f\t%.2f\n", mb / ow, mb / pw, pw / ow
  printf "256 MiB logs, level 6: CPU MB/s vs Python zipfile\t%.1f\t%.1f\t%.2f\n", mb / oc, mb / pc, pc / oc
  printf "256 MiB logs, level 6: peak MiB vs Python zipfile (ratio peer/ours)\t%.1f\t%.1f\t%.2f\n", om / 1024, pm / 1024, pm / om
  printf "256 MiB logs, level 6: archive MB vs zip -6 (ratio peer/ours)\t%.1f\t%.1f\t%.3f\n", os / 1e6, zs / 1e6, zs / os
}'
