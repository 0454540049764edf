#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the small consumers
# from it (build_consumers.sh).
#
#   check_install.sh <cmake> <build dir> <consumer source dir> <source dir>
set -euo pipefail
cmake=$1 build=$2 consumer=$3 source_dir=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"
bash "$(dirname "$0")/build_consumers.sh" "$cmake" "$tmp/prefix" "$consumer" "$tmp" "$source_dir" "$build"
