# Sourced by the benches: a scratch folder on a memory file system where there is one (so that
# the disk is not what is measured), and the programs a bench starts in the background, both
# gone when the bench ends.
bench_workdir() {  # bench_workdir NAME: makes $work and an empty $pids; cleans both up at exit
  local base=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
  work=$(mktemp -d "$base/$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
