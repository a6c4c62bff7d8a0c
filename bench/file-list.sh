#!/usr/bin/env bash
# Lists a folder of 100,000 files with size, mode, owner, group and modification time: the local
# directory's iterator against find -printf. Prints files per second; ratio = ours / find.
set -euo pipefail
build=${PROJ_BUILD:?}
lister="$build/bench/file_list/bench_file_list"
[ -x "$lister" ] || { echo "missing $lister" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/file-list-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
count=100000
mkdir "$work/files"
( cd "$work/files" && seq -f 'file-%06g' 1 "$count" | xargs touch )

best() {  # best wall time in ns of 5 runs of the command
  local best_ns=0 start end ns
  for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    ns=$((end - start))
    if [ "$best_ns" -eq 0 ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
  done
  echo "$best_ns"
}

"$lister" "$work/files" >/dev/null 2>&1  # warm the caches for both
ours_ns=$(best "$lister" "$work/files")
peer_ns=$(best find "$work/files" -printf '%s %m %U %G %T@\n')
awk -v n="$count" -v o="$ours_ns" -v p="$peer_ns" 'BEGIN {
  ours = n / (o / 1e9); peer = n / (p / 1e9);
  printf "list %d files with attributes (files/s; goal >= 0.8)\t%.0f\t%.0f\t%.2f\n", n, ours, peer, ours / peer
}'
