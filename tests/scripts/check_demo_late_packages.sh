#!/usr/bin/env bash
# scripts/demo on a tree configured before the simulator could be built (its
# packages missing then, installed since by scripts/deps): the demo must
# configure that tree again and build and run the demo, not stop at
# "No rule to make target".  ZELTO_BUILD_TOOLS flipped in the cache stands in
# for the packages that appeared.
#
#   check_demo_late_packages.sh <source dir> <address>
set -euo pipefail
source_dir=$1 address=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$source_dir" -B "$tmp/build" -DZELTO_BUILD_TOOLS=OFF -DZELTO_BUILD_TESTS=OFF -DZELTO_BUILD_BENCH=OFF -DZELTO_BUILD_VIEW=OFF \
  -DZELTO_BUILD_PYTHON=OFF -DZELTO_BUILD_DOCS=OFF -DZELTO_FUZZ=OFF >"$tmp/configure.log" 2>&1 \
  || { cat "$tmp/configure.log" >&2; fail "configure without the simulator"; }
sed -i 's/^ZELTO_BUILD_TOOLS:BOOL=OFF$/ZELTO_BUILD_TOOLS:BOOL=ON/' "$tmp/build/CMakeCache.txt"
grep -qx 'ZELTO_BUILD_TOOLS:BOOL=ON' "$tmp/build/CMakeCache.txt" || fail "could not switch the tools on in the cache"

BUILD_DIR=$tmp/build ZELTO_NO_DEPS=1 ZELTO_DEMO_ADDRESS=$address JOBS=2 "$source_dir/scripts/demo" >"$tmp/out" 2>&1 \
  || { tail -n 40 "$tmp/out" >&2; fail "scripts/demo on a tree configured before the simulator's packages"; }
grep -q '^demo finished: all [0-9]* steps OK' "$tmp/out" || { tail -n 40 "$tmp/out" >&2; fail "the demo did not finish"; }
echo "scripts/demo configured the tree again and ran the demo"
