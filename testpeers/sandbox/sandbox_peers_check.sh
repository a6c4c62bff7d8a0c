#!/usr/bin/env bash
# sandbox_peers_check.sh PEERS_SCRIPT BIN_DIR PROGRAM...: starts the sandbox's peers in a
# folder of its own, checks that each answers over its real protocol (TLS verified against the
# sandbox CA, for the name clients use, where the peer speaks TLS), then stops them and checks
# that none listens any more.
set -euo pipefail
peers_script=$1 bin=$2
shift 2
for program in "$@"; do
  [ -x "$bin/$program" ] || { echo "not built: $bin/$program" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sandbox_peers.XXXXXX")
peers_pid=""
cleanup() {
  [ -n "$peers_pid" ] && kill -TERM "$peers_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- peers' output" >&2
  cat "$work/peers.out" >&2 || true
  for f in "$work"/sb/logs/*.out; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}

bash "$peers_script" "$bin" "$work/sb" >"$work/peers.out" 2>&1 &
peers_pid=$!
for _ in $(seq 300); do
  [ -f "$work/sb/peers.env" ] && break
  kill -0 "$peers_pid" 2>/dev/null || fail "the peers' script ended early"
  sleep 0.1
done
[ -f "$work/sb/peers.env" ] || fail "no peers.env after 30 s"
# shellcheck disable=SC1091
. "$work/sb/peers.env"
grep -q '^The test peers are up' "$work/peers.out" || fail "no address listing printed"

tls_curl() { curl -sS --max-time 10 --cacert "$SSL_CERT_FILE" "$@"; }

# The fake agent: its status route names its own location.
status=$(curl -sS --max-time 10 "$AGENT_LOCATION/api/agent/v1/status") || fail "fake agent does not answer"
grep -q "\"location\":\"$AGENT_LOCATION\"" <<<"$status" || fail "fake agent status: $status"

# The account service: an unsigned request gets its status reply, not a transport error.
reply=$(tls_curl -X POST -H 'Content-Type: text/xml' --data '<RequestRPC/>' "$ACCOUNT_URL") ||
  fail "account service does not answer"
grep -q '<Status>' <<<"$reply" || fail "account service reply: $reply"

# The registration server: with the sandbox's client id it names the storage server as the
# data center's storage, which is how a client finds it after getting its certificate.
client_id=$(cat "$work/sb/pki/client_id")
reply=$(tls_curl -X POST -H 'Content-Type: text/xml' \
  --data "<?xml version=\"1.0\"?><methodCall><methodName>GetDatacenterAddress</methodName><params><param><value><base64>$client_id</base64></value></param></params></methodCall>" \
  "https://$REGISTRATION_ADDRESS/") || fail "registration server does not answer"
grep -q "$STORAGE_ADDRESS" <<<"$reply" || fail "registration server's storage address: $reply"

# The storage server: its certificate verifies for localhost against the sandbox CA.
handshake=$(openssl s_client -connect "$STORAGE_ADDRESS" -servername localhost -verify_hostname localhost \
  -CAfile "$SSL_CERT_FILE" -verify_return_error </dev/null 2>&1) || true
grep -q 'Verify return code: 0 (ok)' <<<"$handshake" || fail "storage server handshake: $handshake"

# The cloud platform (over TLS with the sandbox's leaf): a token the fake agent signed, its
# viewer token, is accepted; the same token with another signature and no token at all are
# refused.
token=$(cat "$work/sb/agent/viewer.token")
forged="${token%.*}.$(printf 'not the signature' | base64 | tr '+/' '-_' | tr -d '=')"
while read -r bearer expected what; do
  header=()
  [ "$bearer" = - ] || header=(-H "Authorization: Bearer $bearer")
  code=$(tls_curl -o /dev/null -w '%{http_code}' "${header[@]}" "$PLATFORM_URL/api/2/applications")
  [ "$code" = "$expected" ] || fail "cloud platform with $what: $code"
done <<CASES
$token 200 the viewer token
$forged 401 a forged signature
- 401 no token
CASES

# The secrets stay the owner's.
for secret in pki/ca.key pki/leaf.key pki/agent_signing.key pki/rpc_sign_secret pki/client_id; do
  mode=$(stat -c %a "$work/sb/$secret")
  [ "$mode" = 600 ] || fail "$secret has mode $mode"
done

# Stopping the script stops every peer it started.
kill -TERM "$peers_pid"
for _ in $(seq 100); do kill -0 "$peers_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$peers_pid" 2>/dev/null && fail "the peers' script did not stop"
peers_pid=""
for address in "${AGENT_LOCATION#http://}" "${ACCOUNT_URL#https://}" "$REGISTRATION_ADDRESS" "$STORAGE_ADDRESS" \
  "${PLATFORM_URL#https://}"; do
  hostport=${address%%/*}
  port=${hostport##*:}
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "port $port still listens after stop"; fi
done
echo "all five peers answered and stopped"
