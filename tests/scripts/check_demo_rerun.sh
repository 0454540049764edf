#!/usr/bin/env bash
# scripts/demo run again on a build tree that is already built: it must
# neither configure nor compile anything before the demo runs, and the demo
# must succeed against the simulator it starts.
#
#   check_demo_rerun.sh <source dir> <build dir> <address>
set -euo pipefail
source_dir=$1 build=$2 address=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

BUILD_DIR=$build ZELTO_NO_DEPS=1 ZELTO_DEMO_ADDRESS=$address JOBS=2 "$source_dir/scripts/demo" >"$tmp/out" 2>&1 \
  || { cat "$tmp/out" >&2; fail "scripts/demo on a built tree"; }
if grep -E '^-- Configuring|Building (C|CXX) object|Linking (C|CXX)' "$tmp/out" >"$tmp/work"; then
  cat "$tmp/work" >&2
  fail "the second run of scripts/demo configured or compiled again"
fi
grep -Eq '^demo: built the libraries, the simulator and the demo in [0-9]+ s$' "$tmp/out" \
  || { cat "$tmp/out" >&2; fail "scripts/demo did not say how long the build took"; }
echo "scripts/demo reran without configuring or compiling; the demo passed"
