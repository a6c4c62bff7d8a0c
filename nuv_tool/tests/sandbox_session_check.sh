#!/usr/bin/env bash
# sandbox_session_check.sh ROOT BIN_DIR: the sandbox as scripts/run arranges it (scripts/sandbox
# on this build's programs, in a folder of its own), on a terminal (a tmux pane), driven as a
# user drives it: sign-in, the data centers, a certificate, a long speed test cut short by
# Ctrl-C, then the data centers and the registration status against the same live services.
# Checks that the Ctrl-C reached the tool alone (the services run in sessions of their own and
# live on, the test file is gone from the storage), that the services outlive the tool's exit,
# that the script's own Ctrl-C stops every one of them, and that a second sandbox stops its
# services when its terminal goes.
set -euo pipefail
root=$1 bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/sandbox_session.XXXXXX")
sock="$work/tmux.sock"
every_service=() scripts=()
cleanup() {
  # A closed terminal makes each script stop its services; what is left after 15 s is killed.
  tmux -S "$sock" kill-server 2>/dev/null || true
  for pid in "${scripts[@]}"; do
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  for pid in "${every_service[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

pane=sb  # the tmux session the helpers below look at
screen() { tmux -S "$sock" capture-pane -p -J -S - -t "$pane" 2>/dev/null || true; }
fail() {
  echo "FAIL: $*" >&2
  echo "--- terminal" >&2
  screen >&2
  for f in "$work/$pane"/logs/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}
# wait_screen TEXT SECONDS [AFTER]: until the terminal shows TEXT (after the AFTER-th line).
# grep reads to the end, not -q: under pipefail a grep that quits at the match leaves the
# writers before it to die of SIGPIPE, and the pipeline fails although the text is there.
wait_screen() {
  local from=${3:-0}
  for _ in $(seq $(($2 * 10))); do
    screen | tail -n +"$((from + 1))" | grep -F -- "$1" >/dev/null && return 0
    sleep 0.1
  done
  fail "no '$1' on the terminal after $2 s"
}
lines() { screen | awk 'NF { n = NR } END { print n + 0 }'; }  # up to the last line with text
type_line() { tmux -S "$sock" send-keys -t "$pane" -l -- "$1" && tmux -S "$sock" send-keys -t "$pane" Enter; }
alive() { kill -0 "$1" 2>/dev/null; }
dead_pane() { [ "$(tmux -S "$sock" display-message -p -t "$pane" '#{pane_dead}' 2>/dev/null)" = 1 ]; }
tree() { # every descendant of $1
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    tree "$child"
  done
}
# all_stop: until every one of $services has ended (10 s at most).
all_stop() {
  local pid
  for pid in "${services[@]}"; do
    for _ in $(seq 100); do alive "$pid" || break; sleep 0.1; done
    alive "$pid" && fail "service $pid still runs after $1"
  done
  return 0
}

# open_sandbox: scripts/sandbox in a new pane named $pane with its files in $work/$pane, up to
# the tool's prompt; sets script_pid and services, the tree under the script but the tool, after
# checking that the tool is in the terminal's session and every service in another one.
open_sandbox() {
  tmux -S "$sock" -f "$work/tmux.conf" new-session -d -s "$pane" -x 200 -y 50 \
    "exec bash '$root/scripts/sandbox' '$bin' '$work/$pane'"
  script_pid=$(tmux -S "$sock" display-message -p -t "$pane" '#{pane_pid}')
  scripts+=("$script_pid")
  wait_screen 'nuv> ' 60
  local terminal_sid tool_pid pid sid
  terminal_sid=$(ps -o sid= -p "$script_pid" | tr -d ' ')
  tool_pid=$(pgrep -P "$script_pid" -x nuv_tool || true)
  [ -n "$tool_pid" ] || fail "no tool under the script"
  services=()
  for pid in $(tree "$script_pid"); do
    sid=$(ps -o sid= -p "$pid" | tr -d ' ') || continue
    if [ "$pid" = "$tool_pid" ] || [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = "$tool_pid" ]; then
      [ "$sid" = "$terminal_sid" ] || fail "the tool ($pid) is not in the terminal's session"
    else
      [ "$sid" != "$terminal_sid" ] || fail "service $pid ($(ps -o args= -p "$pid")) is in the terminal's session"
      services+=("$pid")
      every_service+=("$pid")
    fi
  done
  # The peers' script, the five peers and sentrel at least.
  [ ${#services[@]} -ge 7 ] || fail "only ${#services[@]} services: ${services[*]}"
}

printf 'set -g history-limit 100000\nset -g remain-on-exit on\n' >"$work/tmux.conf"
open_sandbox
# shellcheck disable=SC1091
. "$work/$pane/peers.env"

type_line 'login demo@example.test'
wait_screen 'Password: ' 20
type_line 'demo-password'
wait_screen '[+] Authentication successful' 30
type_line 'dclist'
wait_screen '| 7  | Frankfurt |' 30
type_line 'getcert Frankfurt'
wait_screen '[+] Certificate acquired' 30

mark=$(lines)
type_line 'speedtest Frankfurt 1G'
wait_screen 'Uploading test data' 60 "$mark"
for _ in $(seq 200); do
  [ -n "$(find "$work/$pane/storage/accounts" -type f 2>/dev/null)" ] && break
  sleep 0.1
done
[ -n "$(find "$work/$pane/storage/accounts" -type f 2>/dev/null)" ] || fail "no test file on the storage while uploading"
tmux -S "$sock" send-keys -t "$pane" C-c
wait_screen 'Test cancelled by user' 60 "$mark"
cancelled_at=$(screen | grep -nF 'Test cancelled by user' | tail -1 | cut -d: -f1)
wait_screen 'nuv> ' 30 "$cancelled_at"
out=$(screen | tail -n +"$((mark + 1))")
for bad in 'Write operation failed' 'Network disconnected' 'Connection reset' 'stopping...'; do
  grep -qF -- "$bad" <<<"$out" && fail "the cancelled test shows '$bad'"
done
for pid in "${services[@]}"; do alive "$pid" || fail "service $pid ended on the tool's Ctrl-C"; done
left=$(find "$work/$pane/storage/accounts" -type f)
[ -z "$left" ] || fail "left on the storage: $left"

# The same live services answer the next commands.
mark=$(lines)
type_line 'dclist'
wait_screen '| 7  | Frankfurt |' 30 "$mark"
mark=$(lines)
type_line 'regstatus'
wait_screen '[+] Registration status: OK' 30 "$mark"
out=$(screen | tail -n +"$((mark + 1))")
for line in '[+] Device is registered with Tessel' "Registration Server:$PLATFORM_URL" "Tenant ID:          $TENANT" \
  "Family Dashboard:   $PLATFORM_URL/api/backup/" '[*]   - backup' '[*]   - storage'; do
  grep -qF -- "$line" <<<"$out" || fail "regstatus shows no '$line'"
done

# The tool's exit leaves the services running; the script's own Ctrl-C stops them all.
type_line 'exit'
wait_screen 'sentrel and the peers keep running' 30
sleep 1
grep -qF 'stopping...' <<<"$(screen)" && fail "the services were stopped at the tool's exit"
for pid in "${services[@]}"; do alive "$pid" || fail "service $pid ended with the tool"; done
curl -sS --max-time 10 "$AGENT_LOCATION/api/agent/v1/status" >/dev/null || fail "the fake agent stopped answering"
tmux -S "$sock" send-keys -t "$pane" C-c
wait_screen 'stopping...' 20
for _ in $(seq 200); do dead_pane && break; sleep 0.1; done
dead_pane || fail "the script did not end on its Ctrl-C"
all_stop "the script's Ctrl-C"

# Another sandbox, whose terminal goes away while the tool waits at its prompt.
pane=gone
open_sandbox
tmux -S "$sock" kill-session -t "$pane"
for _ in $(seq 200); do alive "$script_pid" || break; sleep 0.1; done
alive "$script_pid" && fail "the script outlived its terminal"
all_stop "the end of the terminal"
echo "the tool's Ctrl-C cancelled the speed test alone; the services lived on and stopped with the script"
