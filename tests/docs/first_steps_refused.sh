#!/usr/bin/env bash
# The failure the first-steps pages describe, as a newcomer meets it: with the
# left arm's emergency stop engaged, examples/first_steps says that its move
# was refused and gives the controller's reason, and exits with status 1.
# Runs against a simulator already serving <address> (cli_e2e.py run-with-sim).
#
#   first_steps_refused.sh <zelto-cli> <first_steps> <address>
set -euo pipefail
cli=$1 example=$2 address=$3
"$cli" --controller "$address" emergency-stop left >/dev/null

status=0
output=$("$example" "$address" 2>&1) || status=$?
expected="move failed: refused: Emergency stop is active"
if [ "$status" -ne 1 ] || ! grep -qxF "$expected" <<<"$output"; then
  echo "FAIL: expected status 1 and the line '$expected', got status $status and:" >&2
  echo "$output" >&2
  exit 1
fi
echo "first_steps reports: $expected"
