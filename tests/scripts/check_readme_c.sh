#!/usr/bin/env bash
# Compiles the README's C quick start as C99 with warnings as errors, as a
# reader following it would.
#
#   check_readme_c.sh <c compiler> <README.md> <include dir> <cJSON cflags> <libzelto_api> <scratch dir>
set -euo pipefail
cc=$1 readme=$2 include=$3 cjson_cflags=$4 library=$5 tmp=$6
mkdir -p "$tmp"
awk '/^## Quick start \(C\)$/{in_section=1} in_section && /^```c$/{grab=1; next}
     grab && /^```/{exit} grab{print}' "$readme" >"$tmp/quickstart.c"
[ -s "$tmp/quickstart.c" ] || { echo "no C quick start in $readme" >&2; exit 1; }
# shellcheck disable=SC2086  # the cJSON flags are a list
"$cc" -std=c99 -Wall -Wextra -Werror -I"$include" $cjson_cflags "$tmp/quickstart.c" "$library" -o "$tmp/quickstart"
echo "README C quick start compiles"
