#!/usr/bin/env bash
# Runs a Python example against a simulator started on its own loopback
# address; the simulator is stopped on exit.  Arguments after the address go
# to the example after it.
#
#   run_demo.sh <python> <zelto-sim> <example.py> <address> [ARG...]
set -euo pipefail
python=$1 sim=$2 demo=$3 address=$4
shift 4
"$sim" --address "$address" >/dev/null 2>&1 &
sim_pid=$!
trap 'kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/$address/8080") 2>/dev/null; then break; fi
  kill -0 "$sim_pid" 2>/dev/null || { echo "zelto-sim exited early" >&2; exit 1; }
  sleep 0.1
done
"$python" "$demo" "$address" "$@"
