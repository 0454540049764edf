#!/usr/bin/env bash
# Both libraries export exactly their public interface: every ZELTO_API
# function of the flat headers (zelto_api.h and the headers of additions
# beside it) and the three data symbols; the object library adds the methods
# of zelto::ZeltoApi and nothing else.  Also checks the dynamic
# dependencies, SONAMEs and versioned file names.
#
#   check_exports.sh <zelto_api.hpp> <libzelto_api file> <libzelto_api_object file> <flat header>...
set -euo pipefail
class_header=$1 flat_lib=$2 object_lib=$3
shift 3
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Declarations start a line with ZELTO_API; the name is the identifier just
# before the first parenthesis.
cat "$@" | grep -E '^ZELTO_API ' | sed -E 's/\(.*//' | grep -oE '[A-Za-z_][A-Za-z0-9_]*$' >"$tmp/flat_names"
printf '%s\n' gHandleList gUdpSockets rwlock >>"$tmp/flat_names"
sort -u -o "$tmp/flat_names" "$tmp/flat_names"
[ "$(wc -l <"$tmp/flat_names")" -gt 100 ] || fail "only $(wc -l <"$tmp/flat_names") names read from $*"

# Method names declared in the class header (comment lines skipped), plus
# the constructor and destructor.
{
  grep -vE '^\s*(\*|/)' "$class_header" | grep -oE '\bzelto_[a-z0-9_]+\(' | tr -d '('
  printf '%s\n' ZeltoApi '~ZeltoApi'
} | sort -u >"$tmp/method_names"

exported() { nm -D --defined-only "$1" | awk 'NF == 3 { print $3 }' | sed 's/@.*//' | sort -u; }

exported "$flat_lib" >"$tmp/flat_exports"
if ! diff -u "$tmp/flat_names" "$tmp/flat_exports" >"$tmp/diff"; then
  fail "libzelto_api exports differ from the headers (- missing, + extra):"; cat "$tmp/diff" >&2
fi
grep -q 'ZeltoApi' "$tmp/flat_exports" && fail "libzelto_api exports a class symbol"

exported "$object_lib" >"$tmp/object_exports"
grep -v '^_Z' "$tmp/object_exports" >"$tmp/object_plain" || true
if ! diff -u "$tmp/flat_names" "$tmp/object_plain" >"$tmp/diff"; then
  fail "libzelto_api_object plain exports differ from the headers:"; cat "$tmp/diff" >&2
fi
grep '^_Z' "$tmp/object_exports" | c++filt >"$tmp/object_cxx" || true
grep -v '^zelto::ZeltoApi::' "$tmp/object_cxx" >"$tmp/stray" && { fail "libzelto_api_object exports C++ symbols outside the class:"; cat "$tmp/stray" >&2; }
sed -E 's/^zelto::ZeltoApi::([~A-Za-z0-9_]+)[[(].*/\1/' "$tmp/object_cxx" | sort -u >"$tmp/method_exports"
if ! diff -u "$tmp/method_names" "$tmp/method_exports" >"$tmp/diff"; then
  fail "exported class methods differ from the class header:"; cat "$tmp/diff" >&2
fi

readelf -d "$object_lib" | grep -E '\(NEEDED\).*\[libzelto_api\.so' && fail "libzelto_api_object links against libzelto_api"

for lib in "$flat_lib" "$object_lib"; do
  base=$(basename "$lib")
  stem=${base%%.so*}
  [ "$base" = "$stem.so.1.0.5" ] || fail "$base is not named $stem.so.1.0.5"
  soname=$(readelf -d "$lib" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')
  [ "$soname" = "$stem.so.1" ] || fail "$base has SONAME '$soname', not $stem.so.1"
  dir=$(dirname "$lib")
  [ -L "$dir/$stem.so.1" ] && [ -L "$dir/$stem.so" ] || fail "$stem.so.1 or $stem.so link missing"
done

[ $status -eq 0 ] && echo "exports: $(wc -l <"$tmp/flat_names") flat names, $(wc -l <"$tmp/method_names") class methods"
exit $status
