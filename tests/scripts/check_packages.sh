#!/usr/bin/env bash
# Builds the Debian packages from the build tree with cpack, checks their
# contents and dependencies, extracts them into a scratch root with dpkg -x and
# builds the small consumers against the extracted files (build_consumers.sh).
# Runs lintian on them when it is installed: no errors allowed.
#
#   check_packages.sh <cmake> <cpack> <build dir> <consumer dir> <source dir> <with cli: 0|1>
set -euo pipefail
cmake=$1 cpack=$2 build=$3 consumer=$4 source_dir=$5 with_cli=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
version=1.0.5
arch=$(dpkg --print-architecture)

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log" >&2; fail "cpack"; }
runtime=$tmp/out/libzelto-api1_${version}_${arch}.deb
dev=$tmp/out/libzelto-api-dev_${version}_${arch}.deb
tools=$tmp/out/zelto-tools_${version}_${arch}.deb
[ "$(find "$tmp/out" -maxdepth 1 -name '*.deb' | wc -l)" -eq 3 ] || { ls "$tmp/out" >&2; fail "not three packages"; }

# <package> <extended regex that some line of the file list must match>...
expect_files() {
  local deb=$1; shift
  dpkg-deb -c "$deb" | awk '{print $6, $7, $8}' | sed 's/ *$//' >"$tmp/list"
  for pattern in "$@"; do
    grep -Eq "$pattern" "$tmp/list" || { cat "$tmp/list" >&2; fail "$(basename "$deb") lacks $pattern"; }
  done
}
expect_files "$runtime" '/libzelto_api\.so\.1 -> libzelto_api\.so\.1\.0\.5$' '/libzelto_api\.so\.1\.0\.5$' \
  '/libzelto_api_object\.so\.1 -> libzelto_api_object\.so\.1\.0\.5$' '/libzelto_api_object\.so\.1\.0\.5$'
expect_files "$dev" '^\./usr/include/zelto_api\.h$' '^\./usr/include/zelto_api\.hpp$' \
  '/cmake/zelto_api/zelto_apiConfig\.cmake$' '/cmake/zelto_api/zelto_apiConfigVersion\.cmake$' \
  '/pkgconfig/zelto_api\.pc$' '/pkgconfig/zelto_api_object\.pc$' '/libzelto_api\.so -> libzelto_api\.so\.1$'
tool_files=('^\./usr/bin/zelto-sim$' '^\./usr/share/zelto/arm7\.dh$')
[ "$with_cli" = 1 ] && tool_files+=('^\./usr/bin/zelto-cli$')
expect_files "$tools" "${tool_files[@]}"
# Each library lives in exactly one package.
for deb in "$dev" "$tools"; do
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -q 'libzelto_api[a-z_]*\.so\.1' && fail "$(basename "$deb") holds a SONAME file"
done

# <package> <extended regex the Depends field must match>...
expect_depends() {
  local deb=$1; shift
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for pattern in "$@"; do
    [[ $depends =~ $pattern ]] || fail "$(basename "$deb") Depends '$depends' lacks $pattern"
  done
}
expect_depends "$runtime" '(^|, )libcjson1( |,|$)'
expect_depends "$dev" "(^|, )libzelto-api1 \(= $version\)" '(^|, )libcjson-dev(,|$)'
expect_depends "$tools" "(^|, )libzelto-api1 \(= $version\)" '(^|, )liborocos-kdl[0-9.]+ ' '(^|, )libcjson1 '

root=$tmp/root
for deb in "$runtime" "$dev" "$tools"; do dpkg -x "$deb" "$root"; done
# The libraries and development files are stripped and relocatable: nothing
# in them names the tree they were built from.
for deb in "$runtime" "$dev"; do
  rm -rf "$tmp/one" && dpkg -x "$deb" "$tmp/one"
  for dir in "$source_dir" "$build"; do
    if grep -rlF "$dir" "$tmp/one" >"$tmp/leaks"; then
      cat "$tmp/leaks" >&2
      fail "$(basename "$deb") names $dir"
    fi
  done
done
mkdir "$tmp/consumers"
bash "$(dirname "$0")/build_consumers.sh" "$cmake" "$root/usr" "$consumer" "$tmp/consumers" "$source_dir" "$build"

if command -v lintian >/dev/null; then
  lintian --fail-on error "$runtime" "$dev" "$tools" >"$tmp/lintian.log" 2>&1 \
    || { cat "$tmp/lintian.log" >&2; fail "lintian reports errors"; }
fi
echo "three packages built, extracted and used by the consumers"
