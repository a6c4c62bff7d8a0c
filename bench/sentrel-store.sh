#!/usr/bin/env bash
# sentrel-store: scan-report pushes per second through HTTP (wrk, bearer token checked by the
# service against the fake agent's keys) against the sqlite3 command line running the same
# REPLACE statements in autocommit on the same disk; then the scan list route (100 rows)
# against the health check. The service is pinned to one core, wrk to others. Last, a second
# service under heavy and slow clients (bench/sentrel-store/heavy.py).
set -euo pipefail
root=${PROJ_ROOT:?}
build=${PROJ_BUILD:?}
bin="$build/bin"
secs=${BENCH_SECONDS:-5}
[ -x "$bin/sentrel" ] && [ -x "$bin/fake_agent" ] || bash "$root/scripts/build" release sentrel fake_agent >/dev/null
# The databases live on the build folder's disk, for both sides.
work=$(mktemp -d "$build/bench-store-XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ if (NF==2) for (i=$1;i<=$2;i++) print i; else print $1 }')
[ ${#cpus[@]} -ge 3 ] || { echo "need at least 3 usable cores" >&2; exit 1; }
srv_cpu=${cpus[1]}
n_wrk=$(( ${#cpus[@]} - 2 < 2 ? ${#cpus[@]} - 2 : 2 ))
wrk_cpus=$(IFS=,; echo "${cpus[*]:2:$n_wrk}")

wait_for() { for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done; echo "timed out: $2" >&2; cat "$1" >&2; exit 1; }

mkdir -p "$work/agent" "$work/svc" "$work/peer"
"$bin/fake_agent" --data-dir "$work/agent" >"$work/agent.out" 2>&1 &
pids+=($!)
wait_for "$work/agent.out" '^location='
location=$(sed -n 's/^location=//p' "$work/agent.out")
printf 'listen:\n  http: 127.0.0.1:0\n' >"$work/svc/monitoring.yaml"
(cd "$work/svc" && exec env AGENT_LOCATION="$location" AGENT_UNIT_CFG_DIR="$work/svc" AGENT_UNIT_LOG_DIR="$work/svc" \
  taskset -c "$srv_cpu" "$bin/sentrel") >"$work/svc.out" 2>&1 &
pids+=($!)
wait_for "$work/svc.out" 'msg="Tessel NotifyReady succeeded"'
port=$(sed -n 's/.*msg=Listening port=\([0-9]*\).*/\1/p' "$work/svc.out" | head -1)
export TOKEN=$(cat "$work/agent/viewer.token")
base="http://127.0.0.1:$port"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "$base/api/monitoring/v1/playbook/call/event_ods_report?limit=1")
[ "$code" = 404 ] || { echo "unexpected list status $code" >&2; exit 1; }

rps() { taskset -c "$wrk_cpus" wrk -t"$n_wrk" -c"$1" -d"${secs}s" -s "$2" "$3" | awk '/Requests\/sec/ {print $2}'; }
rps_plain() { taskset -c "$wrk_cpus" wrk -t"$n_wrk" -c"$1" -d"${secs}s" "$2" | awk '/Requests\/sec/ {print $2}'; }

push=$(rps 8 "$root/bench/sentrel-store/push.lua" "$base")
stored=$(sqlite3 -cmd ".timeout 5000" "$work/svc/monitoring-av.db" 'SELECT COUNT(*) FROM scan_reports')
[ "$stored" -gt 100 ] || { echo "pushes were not stored ($stored)" >&2; exit 1; }

# The peer: the same table, the same REPLACE statement with literal values, one autocommit
# transaction each, on the same disk, one core.
n=3000
sqlite3 "$work/peer/peer.db" "CREATE TABLE scan_reports (TaskID TEXT PRIMARY KEY, ScanResult TEXT, Error TEXT, ResultCode TEXT NOT NULL, CanceledByUser BOOLEAN, StartedTimestamp DATETIME, FinishedTimestamp DATETIME, ScanType TEXT, ActionOnDetection TEXT, Infected BIGINT, Scanned BIGINT)"
awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++)
  printf "REPLACE INTO scan_reports(TaskID, ScanResult, Error, ResultCode, CanceledByUser, StartedTimestamp, FinishedTimestamp, ScanType, ActionOnDetection, Infected, Scanned) VALUES (%cbench-%d%c, %c%c, %c%c, %cOK%c, 0, %c2024-05-01 10:00:00%c, %c2024-05-01 10:05:00%c, %cQuick%c, %c%c, 1, 100);\n",
    39, i, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39 }' >"$work/peer/replace.sql"
t0=$(date +%s.%N)
taskset -c "$srv_cpu" sqlite3 "$work/peer/peer.db" <"$work/peer/replace.sql"
t1=$(date +%s.%N)
peer=$(awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')
[ "$(sqlite3 "$work/peer/peer.db" 'SELECT COUNT(*) FROM scan_reports')" = "$n" ] || { echo "peer rows missing" >&2; exit 1; }
printf 'scan-report pushes/s through HTTP with token (wrk -c8) vs sqlite3 CLI REPLACE autocommit\t%.0f\t%s\t%.2f\n' \
  "$push" "$peer" "$(awk -v a="$push" -v b="$peer" 'BEGIN{print a/b}')"

list=$(rps 16 "$root/bench/sentrel-store/list.lua" "$base")
health=$(rps_plain 16 "$base/api/monitoring/v1/healthcheck")
fresh=$(rps 16 "$root/bench/sentrel-store/list-fresh.lua" "$base")
printf 'scan list route (100 rows, token) req/s vs health check req/s (wrk -c16, service on 1 core; goal >= 0.15)\t%.0f\t%.0f\t%.3f\n' \
  "$list" "$health" "$(awk -v a="$list" -v b="$health" 'BEGIN{print a/b}')"
# The same list when no kept reply fits (limits 100 and 99 in turn): every list reads its rows.
printf 'scan list route, every list read from the rows (limit 100/99 in turn) req/s vs health check req/s\t%.0f\t%.0f\t%.3f\n' \
  "$fresh" "$health" "$(awk -v a="$fresh" -v b="$health" 'BEGIN{print a/b}')"

# A quarantine action over 100,000 stored names through HTTP (its transactions paced so that
# the other modules of monitoring.db get the write lock between them) against the sqlite3
# command line running the same per-name statements in one transaction; goal under 10 s.
q=100000
awk -v n="$q" 'BEGIN { printf "{\"items\":["; for (i = 0; i < n; i++) printf "%s{\"payload\":{\"Payload\":{\"ArchiveName\":\"arc-%d\",\"FilePath\":\"/q/%d\",\"FileName\":\"f\",\"Initiator\":\"u\",\"PlanName\":\"p\",\"ThreatName\":\"T\"}}}", (i ? "," : ""), i, i; printf "]}" }' >"$work/qsync.json"
awk -v n="$q" 'BEGIN { printf "{\"Action\":{\"Action\":\"Delete\",\"ArchiveNames\":["; for (i = 0; i < n; i++) printf "%s\"arc-%d\"", (i ? "," : ""), i; printf "]},\"Result\":\"Ok\"}" }' >"$work/qdelete.json"
qpost() { curl -s -o /dev/null -w '%{http_code}' --max-time 600 -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  --data-binary "@$2" "$base/api/monitoring/v1/playbook/call/$1"; }
[ "$(qpost quarantine_do_sync "$work/qsync.json")" = 200 ] || { echo "quarantine sync failed" >&2; exit 1; }
t0=$(date +%s.%N)
[ "$(qpost event_quarantineactionrespond "$work/qdelete.json")" = 200 ] || { echo "quarantine delete failed" >&2; exit 1; }
t1=$(date +%s.%N)
left=$(sqlite3 -cmd ".timeout 5000" "$work/svc/monitoring.db" 'SELECT COUNT(*) FROM quarantine_items')
[ "$left" = 0 ] || { echo "quarantine items left: $left" >&2; exit 1; }
ours_q=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
sqlite3 "$work/peer/q.db" "CREATE TABLE quarantine_items (ArchiveName TEXT NOT NULL PRIMARY KEY, FilePath TEXT NOT NULL, FileName TEXT NOT NULL, ThreatName TEXT NOT NULL, Initiator TEXT NOT NULL, PlanName TEXT NOT NULL); CREATE TABLE quarantine_events (Id INTEGER PRIMARY KEY, Timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, ArchiveName TEXT NOT NULL, FilePath TEXT NOT NULL, FileName TEXT NOT NULL, ThreatName TEXT NOT NULL, Initiator TEXT NOT NULL, PlanName TEXT NOT NULL, Action TEXT NOT NULL, Result TEXT NOT NULL, Description TEXT NOT NULL); WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < $q) INSERT INTO quarantine_items SELECT 'arc-' || i, '/q/' || i, 'f', 'T', 'u', 'p' FROM c"
awk -v n="$q" 'BEGIN { print "BEGIN IMMEDIATE;"; for (i = 0; i < n; i++) {
  printf "INSERT INTO quarantine_events(ArchiveName, FilePath, FileName, ThreatName, Initiator, PlanName, Action, Result, Description) SELECT ArchiveName, FilePath, FileName, ThreatName, Initiator, PlanName, %cDelete%c, %cOk%c, %c%c FROM quarantine_items WHERE ArchiveName = %carc-%d%c;\n", 39, 39, 39, 39, 39, 39, 39, i, 39
  printf "DELETE FROM quarantine_items WHERE ArchiveName = %carc-%d%c;\n", 39, i, 39 }
  print "COMMIT;" }' >"$work/peer/qdelete.sql"
t0=$(date +%s.%N)
taskset -c "$srv_cpu" sqlite3 "$work/peer/q.db" <"$work/peer/qdelete.sql"
t1=$(date +%s.%N)
peer_q=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
printf 'quarantine action over %d names through HTTP, s (goal < 10) vs sqlite3 CLI same statements in one transaction, s\t%s\t%s\t%.2f\n' \
  "$q" "$ours_q" "$peer_q" "$(awk -v a="$ours_q" -v b="$peer_q" 'BEGIN{print a/b}')"

# Heavy and slow clients, against a second service that is not pinned (as it runs), with 45,000
# threats (a 20 MB list) in its store.
mkdir -p "$work/heavy"
sqlite3 "$work/heavy/monitoring-threats.db" "CREATE TABLE threat_items (AlertID TEXT PRIMARY KEY, ActivityID TEXT, ActionTaken TEXT, FileHashMD5 TEXT, FileHashSHA1 TEXT, FileHashSHA256 TEXT, FileName TEXT NOT NULL, FilePath TEXT NOT NULL, PlanID TEXT, PlanName TEXT, ResourceID TEXT, ResourceName TEXT, ThreatName TEXT, AddedTimestamp DATETIME); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45000) INSERT INTO threat_items SELECT 'alert-' || i, 'act', 'quarantined', hex(randomblob(16)), hex(randomblob(20)), hex(randomblob(32)), 'file-' || i || '.exe', '/home/user/Downloads/some/folder/file-' || i || '.exe', 'plan', 'Plan name', 'res', 'Resource name', 'Trojan.Generic.' || i, '2024-05-01 10:00:00' FROM n"
printf 'listen:\n  http: 127.0.0.1:0\n' >"$work/heavy/monitoring.yaml"
(cd "$work/heavy" && exec env AGENT_LOCATION="$location" AGENT_UNIT_CFG_DIR="$work/heavy" AGENT_UNIT_LOG_DIR="$work/heavy" \
  "$bin/sentrel") >"$work/heavy.out" 2>&1 &
pids+=($!)
wait_for "$work/heavy.out" 'msg="Tessel NotifyReady succeeded"'
hport=$(sed -n 's/.*msg=Listening port=\([0-9]*\).*/\1/p' "$work/heavy.out" | head -1)
python3 "$root/bench/sentrel-store/heavy.py" "$hport" "$TOKEN" "${pids[-1]}"
