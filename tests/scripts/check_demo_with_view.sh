#!/usr/bin/env bash
# scripts/demo passes with `zelto-cli view` reading the same state stream
# beside it: the view opens its connection as soon as the simulator answers,
# so it holds the state port while the demo runs.
#
#   check_demo_with_view.sh <source dir> <build dir> <zelto-cli> <address>
set -euo pipefail
source_dir=$1 build=$2 cli=$3 address=$4
view_pid=
cleanup() { [ -z "$view_pid" ] || { kill "$view_pid" 2>/dev/null || true; wait "$view_pid" 2>/dev/null || true; }; }
trap cleanup EXIT
(
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/$address/8080") 2>/dev/null; then break; fi
    sleep 0.05
  done
  exec "$cli" --controller "$address" view --port 0 >/dev/null
) &
view_pid=$!
cd "$source_dir"
ZELTO_NO_DEPS=1 BUILD_DIR="$build" ZELTO_DEMO_ADDRESS="$address" scripts/demo
