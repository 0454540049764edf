#!/usr/bin/env bash
# The failure the first-steps pages describe, as a newcomer meets it: with the
# left arm's emergency stop engaged, examples/first_steps says that its move
# was refused and gives the controller's reason, and exits with status 1.
#
#   first_steps_refused.sh <zelto-sim> <zelto-cli> <first_steps> <address>
set -euo pipefail
sim=$1 cli=$2 example=$3 address=$4
"$sim" --address "$address" >/dev/null 2>&1 &
sim_pid=$!
trap 'kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  "$cli" --controller "$address" info >/dev/null 2>&1 && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "FAIL: zelto-sim exited early" >&2; exit 1; }
  sleep 0.1
done
"$cli" --controller "$address" estop left >/dev/null

status=0
output=$("$example" "$address" 2>&1) || status=$?
expected="move failed: refused: Emergency stop is active"
if [ "$status" -ne 1 ] || ! grep -qxF "$expected" <<<"$output"; then
  echo "FAIL: expected status 1 and the line '$expected', got status $status and:" >&2
  echo "$output" >&2
  exit 1
fi
echo "first_steps reports: $expected"
