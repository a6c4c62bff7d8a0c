#!/usr/bin/env bash
# sentrel-va: one vulnerability save of 1,000 products with 10 CVEs each through HTTP (bearer
# token checked against the fake agent's keys) against the sqlite3 command line running the
# same statements with literal values as one transaction on the same disk. Consecutive saves
# share nine of each product's ten CVEs, so every save also writes added and removed events.
# Both sides are pinned to the same core; each figure is the median of five saves.
set -euo pipefail
root=${PROJ_ROOT:?}
build=${PROJ_BUILD:?}
bin="$build/bin"
saves=5
[ -x "$bin/sentrel" ] && [ -x "$bin/fake_agent" ] || bash "$root/scripts/build" release sentrel fake_agent >/dev/null
work=$(mktemp -d "$build/bench-va-XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
cpu=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- 'NR == 1 { print ($2 != "" ? $1 + 1 : $1) }')

wait_for() { for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done; echo "timed out: $2" >&2; cat "$1" >&2; exit 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Save k: products P1..P1000, product p holding CVE-p-((j + k) mod 12) for j = 0..9.
body() {
  awk -v k="$1" 'BEGIN { printf "{\"Items\":["; for (p = 1; p <= 1000; p++) { printf "%s{\"ProductName\":\"P%d\",\"ProductVersion\":\"1.0\",\"Vendor\":\"Vendor\",\"CVEList\":[", (p > 1 ? "," : ""), p
    for (j = 0; j < 10; j++) printf "%s\"CVE-%d-%d\"", (j ? "," : ""), p, (j + k) % 12
    printf "],\"CVSS_Score\":["; for (j = 0; j < 10; j++) printf "%s%.1f", (j ? "," : ""), ((p + j) % 100) / 10; printf "]}" }
    printf "]}" }'
}
# The statements of save k (report id k, product ids 1..1000 as the first save assigns them).
sql() {
  awk -v k="$1" -v q="'" 'BEGIN {
    print "BEGIN IMMEDIATE;"
    print "SELECT id, scannedTime FROM vulnerability_report where type = " q "full" q " ORDER BY ID DESC LIMIT 1;"
    printf "INSERT INTO vulnerability_report(scannedTime, type) VALUES (%d, %sfull%s);\n", 1700000000 + k, q, q
    for (p = 1; p <= 1000; p++) {
      printf "SELECT id FROM vulnerability_product WHERE productName=%sP%d%s AND productVersion=%s1.0%s AND vendor=%sVendor%s;\n", q, p, q, q, q, q, q
      if (k == 1) printf "INSERT into vulnerability_product(productName, productVersion, vendor) VALUES(%sP%d%s, %s1.0%s, %sVendor%s);\n", q, p, q, q, q, q, q
      for (j = 0; j < 10; j++) {
        c = sprintf("%sCVE-%d-%d%s", q, p, (j + k) % 12, q)
        printf "SELECT detectedTime FROM vulnerability_product_cve_map WHERE cveName=%s AND productId=%d ORDER BY detectedTime ASC LIMIT 1;\n", c, p
        printf "INSERT into vulnerability_cve_item(name, score) VALUES(%s, %.1f) on CONFLICT DO NOTHING;\n", c, ((p + j) % 100) / 10
        printf "INSERT into vulnerability_product_cve_map(reportId, productId, cveName, detectedTime) VALUES(%d, %d, %s, %d);\n", k, p, c, 1700000000 + k
      }
    }
    ex = "FROM vulnerability_product_cve_map a LEFT JOIN vulnerability_product_cve_map b ON a.productId = b.productId AND a.cveName = b.cveName AND b.reportId = %d WHERE a.reportId = %d AND b.productId IS NULL;\n"
    printf "INSERT INTO vulnerability_event(reportId, eventType, productId, cveName) SELECT %d, %sadded%s, a.productId, a.cveName " ex, k, q, q, k - 1, k
    printf "INSERT INTO vulnerability_event(reportId, eventType, productId, cveName) SELECT %d, %sremoved%s, a.productId, a.cveName " ex, k, q, q, k, k - 1
    kept = "(SELECT id FROM vulnerability_report ORDER BY id DESC LIMIT 100)"
    print "DELETE FROM vulnerability_event WHERE reportId NOT IN " kept ";"
    print "DELETE FROM vulnerability_product_cve_map WHERE reportId NOT IN " kept ";"
    print "DELETE FROM vulnerability_report WHERE id NOT IN " kept ";"
    print "DELETE FROM vulnerability_product WHERE id NOT IN (SELECT productId FROM vulnerability_product_cve_map GROUP BY productId) AND id NOT IN (SELECT productId FROM vulnerability_event GROUP BY productId);"
    print "COMMIT;" }'
}

mkdir -p "$work/agent" "$work/svc" "$work/peer"
"$bin/fake_agent" --data-dir "$work/agent" >"$work/agent.out" 2>&1 &
pids+=($!)
wait_for "$work/agent.out" '^location='
location=$(sed -n 's/^location=//p' "$work/agent.out")
printf 'listen:\n  http: 127.0.0.1:0\n' >"$work/svc/monitoring.yaml"
(cd "$work/svc" && exec env AGENT_LOCATION="$location" AGENT_UNIT_CFG_DIR="$work/svc" AGENT_UNIT_LOG_DIR="$work/svc" \
  taskset -c "$cpu" "$bin/sentrel") >"$work/svc.out" 2>&1 &
pids+=($!)
wait_for "$work/svc.out" 'msg="Tessel NotifyReady succeeded"'
port=$(sed -n 's/.*msg=Listening port=\([0-9]*\).*/\1/p' "$work/svc.out" | head -1)
token=$(cat "$work/agent/viewer.token")
url="http://127.0.0.1:$port/api/monitoring/v1/playbook/call/event_vulnerabilities"

ours=()
for k in $(seq "$saves"); do
  body "$k" >"$work/body-$k.json"
  out=$(curl -s -o "$work/reply" -w '%{http_code} %{time_total}' -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data-binary "@$work/body-$k.json" "$url")
  [ "${out% *}" = 200 ] || { echo "save $k answered ${out% *}: $(cat "$work/reply")" >&2; exit 1; }
  ours+=("${out#* }")
done
rows=$(sqlite3 -cmd ".timeout 5000" "$work/svc/monitoring.db" 'SELECT COUNT(*) FROM vulnerability_product_cve_map')
[ "$rows" = $((saves * 10000)) ] || { echo "the service stored $rows map rows" >&2; exit 1; }

# The peer: the schema of the migrations, then each save as one sqlite3 run.
sqlite3 "$work/svc/monitoring.db" '.schema vulnerability_%' | sqlite3 "$work/peer/peer.db"
peer=()
for k in $(seq "$saves"); do
  sql "$k" >"$work/save-$k.sql"
  t0=$(date +%s.%N)
  taskset -c "$cpu" sqlite3 "$work/peer/peer.db" <"$work/save-$k.sql" >/dev/null
  t1=$(date +%s.%N)
  peer+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
done
[ "$(sqlite3 "$work/peer/peer.db" 'SELECT COUNT(*) FROM vulnerability_product_cve_map')" = $((saves * 10000)) ] ||
  { echo "peer rows missing" >&2; exit 1; }
[ "$(sqlite3 "$work/peer/peer.db" 'SELECT COUNT(*) FROM vulnerability_event')" = \
  "$(sqlite3 -cmd ".timeout 5000" "$work/svc/monitoring.db" 'SELECT COUNT(*) FROM vulnerability_event')" ] ||
  { echo "peer events differ" >&2; exit 1; }

t_ours=$(printf '%s\n' "${ours[@]}" | median)
t_peer=$(printf '%s\n' "${peer[@]}" | median)
printf 'VA saves/s, 1000 products x 10 CVEs, HTTP with token vs sqlite3 CLI same SQL in one transaction (1 core)\t%.2f\t%.2f\t%.2f\n' \
  "$(awk -v t="$t_ours" 'BEGIN { print 1 / t }')" "$(awk -v t="$t_peer" 'BEGIN { print 1 / t }')" \
  "$(awk -v a="$t_ours" -v b="$t_peer" 'BEGIN { print b / a }')"
