#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the small consumers
# from it (build_consumers.sh).  Then moves the installed tree elsewhere and
# checks that the installed zelto-cli and the Python module still find the
# installed library on their own, through their $ORIGIN-relative RUNPATH:
# no LD_LIBRARY_PATH, no ldconfig.
#
#   check_install.sh <cmake> <build dir> <consumer source dir> <source dir>
#                    <with cli: 0|1> [<python> <module dir relative to the prefix>]
set -euo pipefail
cmake=$1 build=$2 consumer=$3 source_dir=$4 with_cli=$5 python=${6:-} python_dir=${7:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
check_dir=$(dirname "$0")

"$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"
bash "$check_dir/build_consumers.sh" "$cmake" "$tmp/prefix" "$consumer" "$tmp" "$source_dir" "$build"

moved=$tmp/moved/elsewhere
mkdir -p "$(dirname "$moved")"
mv "$tmp/prefix" "$moved"
unset LD_LIBRARY_PATH
if [ "$with_cli" = 1 ]; then
  cli=$moved/bin/zelto-cli
  runpath=$(readelf -d "$cli" | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]/\2/p')
  [[ $runpath == '$ORIGIN/'* ]] || fail "installed zelto-cli has RUNPATH '$runpath', not one relative to \$ORIGIN"
  "$cli" --help >"$tmp/help.txt" 2>&1 || { cat "$tmp/help.txt" >&2; fail "installed zelto-cli --help"; }
  grep -q '^Usage: zelto-cli' "$tmp/help.txt" || { cat "$tmp/help.txt" >&2; fail "zelto-cli --help printed no usage"; }
  echo "installed zelto-cli runs from a moved prefix (RUNPATH $runpath)"
fi
if [ -n "$python" ]; then
  (cd "$tmp" && PYTHONPATH="$moved/$python_dir" PYTHONDONTWRITEBYTECODE=1 \
    "$python" "$source_dir/tests/scripts/import_check.py" "$moved") >"$tmp/import.txt" 2>&1 \
    || { cat "$tmp/import.txt" >&2; fail "installed Python module"; }
  grep -q '^zelto 1\.0\.5 ' "$tmp/import.txt" || { cat "$tmp/import.txt" >&2; fail "installed module's version"; }
  cat "$tmp/import.txt"
fi
