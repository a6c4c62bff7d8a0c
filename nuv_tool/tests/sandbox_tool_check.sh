#!/usr/bin/env bash
# sandbox_tool_check.sh ROOT BIN_DIR: the sandbox's peers started as scripts/run starts them, and
# the diagnostic tool opened on them as scripts/run opens it (scripts/sandbox-tool), with the
# sandbox's account typed on standard input: sign-in, data centers, a certificate, the
# connectivity test, browsing, the speed and backup tests, the registration status (the agent
# registered with the cloud platform: server, tenant, dashboard, offerings), a report, exit.
# Checks what the tool prints, the report, that no certificate is left and that the password is
# in no file of the tool.
set -euo pipefail
root=$1 bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/sandbox_tool.XXXXXX")
peers_pid=""
cleanup() {
  [ -n "$peers_pid" ] && kill -TERM "$peers_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- tool output" >&2
  cat "$work/tool.out" >&2 || true
  exit 1
}

bash "$root/scripts/sandbox-peers" "$bin" "$work/sb" >"$work/peers.out" 2>&1 &
peers_pid=$!
for _ in $(seq 300); do
  [ -f "$work/sb/peers.env" ] && break
  kill -0 "$peers_pid" 2>/dev/null || { cat "$work/peers.out" >&2; fail "the peers' script ended early"; }
  sleep 0.1
done
[ -f "$work/sb/peers.env" ] || fail "no peers.env after 30 s"
# shellcheck disable=SC1091
. "$work/sb/peers.env"

mkdir -p "$work/reports"
printf 'login demo@example.test\ndemo-password\ndclist\ngetcert Frankfurt\ntestconn Frankfurt\nbrowse Frankfurt\nspeedtest Frankfurt 32M\nbackuptest Frankfurt 64M --connections 4\nregstatus\nsavereport %s\nexit\n' \
  "$work/reports" | TERM=dumb timeout 90 bash "$root/scripts/sandbox-tool" "$bin" "$work/sb" >"$work/tool.out" 2>&1 ||
  fail "the tool exited with $?"

for line in '[+] Authentication successful' 'Active Tariff:      Cloud 500' '| 7  | Frankfurt |' \
  '[+] Certificate acquired' '[+] Storage connectivity test passed!' 'Storage Root (Frankfurt)' \
  'Speed Test Results - Frankfurt (Test Size: 32 MB)' '[+] Optimal configuration:' '| 64 MB OK |' \
  '[+] Backup test completed successfully' '[+] Device is registered with Tessel' \
  "Registration Server:$PLATFORM_URL" "Tenant ID:          $TENANT" "Family Dashboard:   $PLATFORM_URL/api/backup/" \
  '[*]   - backup' '[*]   - storage' '[+] Registration status: OK' '[+] Report saved: ' \
  '[*] Logging out and cleaning up session...' '[+] Goodbye!'; do
  grep -qF -- "$line" "$work/tool.out" || fail "no '$line'"
done
certificate=$(sed -n 's/^  Certificate Path: *//p' "$work/tool.out")
[ -n "$certificate" ] || fail "no certificate path shown"
[ ! -e "$certificate" ] || fail "$certificate is left after exit"
[ ! -e "$(dirname "$certificate")" ] || fail "the certificate folder is left after exit"

# The speed and backup tests leave nothing on the storage.
left=$(find "$work/sb/storage/accounts" -type f)
[ -z "$left" ] || fail "left on the storage: $left"

report=$(ls "$work"/reports/nuv_report_*.zip) || fail "no report written"
# Debian's unzip misreads Unicode-path blocks after data descriptors; -UU skips only those.
unzip -UU -t "$report" >"$work/unzip.out" 2>&1 || { cat "$work/unzip.out" >&2; fail "unzip refuses the report"; }
unzip -UU -z "$report" | grep -F 'NUV Report' >/dev/null || fail "the report has no 'NUV Report' comment"

if grep -rlF 'demo-password' "$work/sb/nuv_tool" "$work/reports" >/dev/null 2>&1; then
  fail "the password is in a file of the tool"
fi
grep -qF 'demo-password' "$work/tool.out" && fail "the password was shown"
echo "the tool signed in, listed, fetched, checked, reported and cleaned up against the sandbox"
