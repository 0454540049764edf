#!/usr/bin/env bash
# Configures the source tree with only the libraries' own dependencies
# visible: every optional package is hidden from CMake (and libFuzzer from the
# compiler check).  The configure must succeed, report each skipped part with
# the Debian package it misses, and build and install both libraries with
# their CMake package and pkg-config files, which the consumers then use.  The
# same configure with ZELTO_REQUIRE_ALL=ON must fail, naming a package.
#
#   check_minimal_configure.sh <cmake> <source dir> <generator> <C compiler> <C++ compiler>
set -euo pipefail
cmake=$1 source_dir=$2 generator=$3 cc=$4 cxx=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

hidden=(GTest benchmark CLI11 orocos_kdl Eigen3 pybind11 Python Python3 Doxygen)
arguments=(-G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DZELTO_LIBFUZZER_LINKS=OFF)
for package in "${hidden[@]}"; do arguments+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON"); done

"$cmake" -S "$source_dir" -B "$tmp/build" "${arguments[@]}" >"$tmp/configure.log" 2>&1 \
  || { cat "$tmp/configure.log" >&2; fail "configure with only the libraries' dependencies"; }

# <extended regex of the part's status text> <package that its line must name>
expected=(
  "tests" libgtest-dev
  "simulator zelto-sim" liborocos-kdl-dev
  "simulator zelto-sim" libeigen3-dev
  "simulator zelto-sim" libcli11-dev
  "command-line tool zelto-cli" libcli11-dev
  "benchmarks" libbenchmark-dev
  "Python module zelto" pybind11-dev
  "[^:]*(docs|documentation|API reference)[^:]*" doxygen
)
while [ ${#expected[@]} -gt 0 ]; do
  part=${expected[0]} package=${expected[1]}
  expected=("${expected[@]:2}")
  line=$(grep -E -- "^-- zelto: $part skipped: missing " "$tmp/configure.log" || true)
  [[ " ${line#*missing } " =~ [\ ,]$package[,\ ] ]] \
    || { cat "$tmp/configure.log" >&2; fail "no status line says '$part' is skipped for $package"; }
done
# libFuzzer needs clang: with another compiler the part is off, with clang it misses the runtime.
grep -Eq -- '^-- zelto: fuzz targets (not built \(ZELTO_FUZZ=OFF; they need clang|skipped: missing libclang-rt)' \
  "$tmp/configure.log" || { cat "$tmp/configure.log" >&2; fail "no status line for the fuzz targets"; }
grep -qx -- '-- zelto: building the libraries zelto_api and zelto_api_object' "$tmp/configure.log" \
  || { cat "$tmp/configure.log" >&2; fail "the summary names more than the libraries"; }

"$cmake" --build "$tmp/build" -j2 >"$tmp/build.log" 2>&1 || { tail -n 40 "$tmp/build.log" >&2; fail "minimal build"; }
for library in libzelto_api libzelto_api_object; do
  [ -n "$(find "$tmp/build" -name "$library.so.1.0.5" -print -quit)" ] || fail "$library.so.1.0.5 was not built"
done
[ -z "$(find "$tmp/build" -type f \( -name zelto-sim -o -name zelto-cli \) -print -quit)" ] || fail "a skipped tool was built"

"$cmake" --install "$tmp/build" --prefix "$tmp/prefix" >"$tmp/install.log"
mkdir "$tmp/consumers"
bash "$(dirname "$0")/build_consumers.sh" "$cmake" "$tmp/prefix" "$source_dir/tests/scripts/consumer" \
  "$tmp/consumers" "$source_dir" "$tmp/build"

if "$cmake" -S "$source_dir" -B "$tmp/strict" "${arguments[@]}" -DZELTO_REQUIRE_ALL=ON >"$tmp/strict.log" 2>&1; then
  fail "ZELTO_REQUIRE_ALL=ON accepted missing packages"
fi
# CMake wraps the error text; joined up it names the first part's packages.
tr -s '\n ' '  ' <"$tmp/strict.log" | grep -Eq 'cannot be built: missing [a-z0-9, -]*(lib[a-z0-9-]+-dev|doxygen|python3)' \
  || { cat "$tmp/strict.log" >&2; fail "ZELTO_REQUIRE_ALL=ON failed without naming the missing package"; }
echo "minimal configure: both libraries built and installed, every optional part reported as skipped"
