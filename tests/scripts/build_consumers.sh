#!/usr/bin/env bash
# Builds the small consumers against an installed tree: with
# find_package(zelto_api CONFIG) and with pkg-config, the flat library from C
# and the class library from C++, the header-only client layer over the flat
# library, and runs them.  Also checks that the
# headers, CMake package and .pc files name neither the source nor the build
# directory, and that the CMake package refuses another major version.
#
#   build_consumers.sh <cmake> <prefix> <consumer source dir> <scratch dir> <source dir> <build dir>
set -euo pipefail
cmake=$1 prefix=$2 consumer=$3 tmp=$4 source_dir=$5 build_dir=$6
fail() { echo "FAIL: $*" >&2; exit 1; }

libdir=$(dirname "$(find "$prefix" -name 'libzelto_api.so.1' | head -n 1)")
[ -e "$libdir/libzelto_api.so.1" ] || fail "libzelto_api.so.1 not in $prefix"
[ -f "$prefix/include/zelto_api.h" ] && [ -f "$prefix/include/zelto_api.hpp" ] || fail "headers not in $prefix"
[ -f "$prefix/include/zelto/client.hpp" ] || fail "client layer headers not in $prefix"

for dir in "$source_dir" "$build_dir"; do
  if grep -rlF "$dir" "$prefix/include" "$libdir/cmake" "$libdir/pkgconfig" >"$tmp/leaks"; then
    cat "$tmp/leaks" >&2
    fail "installed development files name $dir"
  fi
done

"$cmake" -S "$consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/configure.log" 2>&1 \
  || { cat "$tmp/configure.log" >&2; fail "consumer configure"; }
"$cmake" --build "$tmp/consumer" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "consumer build"; }
for program in flat_consumer object_consumer client_consumer; do
  "$tmp/consumer/$program" | grep -qx 'zelto_api 1.0.5' || fail "CMake-built $program"
done
if "$cmake" -S "$consumer" -B "$tmp/consumer2" -DCMAKE_PREFIX_PATH="$prefix" -DZELTO_REQUIRED_VERSION=2.0 \
     >"$tmp/configure2.log" 2>&1; then
  fail "find_package(zelto_api 2.0) accepted version 1.0.5"
fi

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror "$consumer/flat_consumer.c" $(pkg-config --cflags --libs zelto_api) -o "$tmp/pc_flat"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Werror "$consumer/object_consumer.cpp" $(pkg-config --cflags --libs zelto_api_object) \
  -o "$tmp/pc_object"
for program in pc_flat pc_object; do
  LD_LIBRARY_PATH=$libdir "$tmp/$program" | grep -qx 'zelto_api 1.0.5' || fail "pkg-config $program"
done
echo "consumers built with CMake and pkg-config from $prefix"
