#!/usr/bin/env bash
# Builds the Debian packages from the build tree with cpack, checks their
# contents and dependencies and that no file in them carries a RUNPATH,
# extracts them into a scratch root with dpkg -x, builds the small consumers
# against the extracted files (build_consumers.sh) and imports the Python
# module from there.  Runs lintian on them when asked: no errors allowed.
#
#   check_packages.sh <cmake> <cpack> <build dir> <consumer dir> <source dir> <with cli: 0|1>
#                     <lintian: 0|1> [<python>]
set -euo pipefail
cmake=$1 cpack=$2 build=$3 consumer=$4 source_dir=$5 with_cli=$6 with_lintian=$7 python=${8:-}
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
debs=("$runtime" "$dev" "$tools")
if [ -n "$python" ]; then
  python_deb=$tmp/out/python3-zelto_${version}_${arch}.deb
  debs+=("$python_deb")
fi
[ "$(find "$tmp/out" -maxdepth 1 -name '*.deb' | wc -l)" -eq ${#debs[@]} ] \
  || { ls "$tmp/out" >&2; fail "not the ${#debs[@]} packages ${debs[*]##*/}"; }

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
if [ -n "$python" ]; then
  expect_files "$python_deb" '^\./usr/lib/python3/dist-packages/zelto/__init__\.py$' \
    '^\./usr/lib/python3/dist-packages/zelto/_zelto\.cpython-[^/]*\.so$' '^\./usr/lib/python3/dist-packages/zelto/py\.typed$'
fi
# Each library lives in exactly one package.
for deb in "${debs[@]:1}"; do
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
[ -z "$python" ] || expect_depends "$python_deb" "(^|, )libzelto-api1 \(= $version\)" '(^|, )python3 \(>= 3\.[0-9]+~\)'

root=$tmp/root
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
# Installed to /usr the libraries are on the system's search path: Debian
# forbids a RUNPATH, and none is needed.
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  search_path=$(readelf -d "$file" | grep -E '\((RUNPATH|RPATH)\)' || true)
  [ -z "$search_path" ] || fail "${file#"$root"} carries $search_path"
done < <(find "$root" -type f -print0)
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

if [ -n "$python" ]; then
  # The extracted root stands in for /usr: the loader is pointed at its
  # libraries, and the module must come from there.
  (cd "$tmp" && LD_LIBRARY_PATH="$(dirname "$(find "$root" -name libzelto_api.so.1 | head -n 1)")" \
    PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
    "$python" "$source_dir/tests/scripts/import_check.py" "$root") >"$tmp/import.txt" 2>&1 \
    || { cat "$tmp/import.txt" >&2; fail "python3-zelto's module"; }
  grep -q "^zelto $version " "$tmp/import.txt" || { cat "$tmp/import.txt" >&2; fail "python3-zelto's module version"; }
  cat "$tmp/import.txt"
fi

if [ "$with_lintian" = 1 ]; then
  lintian --fail-on error "${debs[@]}" >"$tmp/lintian.log" 2>&1 \
    || { cat "$tmp/lintian.log" >&2; fail "lintian reports errors"; }
fi
echo "${#debs[@]} packages built, extracted and used by the consumers"
