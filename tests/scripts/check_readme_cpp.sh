#!/usr/bin/env bash
# Compiles the README's C++ client quick start against the headers and the
# flat library, so the sample cannot drift from the code.
#
#   check_readme_cpp.sh <c++ compiler> <README.md> <include dir> <libzelto_api> <scratch dir>
set -euo pipefail
cxx=$1 readme=$2 include=$3 library=$4 tmp=$5
mkdir -p "$tmp"
awk '/^## Quick start \(C\+\+ client layer\)/{in_section=1} in_section && /^```cpp/{grab=1; next}
     grab && /^```/{exit} grab{print}' "$readme" >"$tmp/readme_quickstart.cpp"
[ -s "$tmp/readme_quickstart.cpp" ] || { echo "no C++ client quick start in $readme" >&2; exit 1; }
"$cxx" -std=c++17 -Wall -Werror -Wno-unused-parameter -I"$include" "$tmp/readme_quickstart.cpp" "$library" \
  -o "$tmp/readme_quickstart"
echo "README C++ client quick start compiles"
