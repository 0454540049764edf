#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds small consumers from
# it: with find_package(zelto_api CONFIG) and with pkg-config, for the flat
# library from C and for the class library from C++.
#
#   check_install.sh <cmake> <build dir> <consumer source dir>
set -euo pipefail
cmake=$1 build=$2 consumer=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log"
libdir=$(dirname "$(find "$prefix" -name 'libzelto_api.so.1' | head -n 1)")
[ -d "$libdir" ] || { echo "FAIL: nothing installed" >&2; exit 1; }
[ -f "$prefix/include/zelto_api.h" ] && [ -f "$prefix/include/zelto_api.hpp" ] || { echo "FAIL: headers not installed" >&2; exit 1; }

"$cmake" -S "$consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/configure.log" \
  || { cat "$tmp/configure.log" >&2; exit 1; }
"$cmake" --build "$tmp/consumer" >"$tmp/build.log" || { cat "$tmp/build.log" >&2; exit 1; }
for program in flat_consumer object_consumer; do
  "$tmp/consumer/$program" | grep -qx 'zelto_api 1.0.5' || { echo "FAIL: CMake-built $program" >&2; exit 1; }
done

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror "$consumer/flat_consumer.c" $(pkg-config --cflags --libs zelto_api) -o "$tmp/pc_flat"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Werror "$consumer/object_consumer.cpp" $(pkg-config --cflags --libs zelto_api_object) \
  -o "$tmp/pc_object"
for program in pc_flat pc_object; do
  LD_LIBRARY_PATH=$libdir "$tmp/$program" | grep -qx 'zelto_api 1.0.5' || { echo "FAIL: pkg-config $program" >&2; exit 1; }
done
echo "install consumers built with CMake and pkg-config from $prefix"
