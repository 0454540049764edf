#!/usr/bin/env bash
# The flat header compiles as strict C99, and a C program using it links and
# runs against each library.
#
#   check_c_header.sh <C compiler> <include dir> <library file>...
set -euo pipefail
cc=$1 include_dir=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/program.c" <<'C'
#include <stdio.h>
#include <string.h>
#include "zelto_api.h"

int main(void) {
    zelto_position_t position = {1.0, 2.0, 3.0};
    cJSON* json = zelto_position_to_json(&position);
    const char* version = zelto_get_api_version();
    int ok = json != NULL && strcmp(version, ZELTO_API_VERSION) == 0 && zelto_init(NULL) == NULL;
    cJSON_Delete(json);
    printf("%s\n", version);
    return ok ? 0 : 1;
}
C
cflags=$(pkg-config --cflags libcjson 2>/dev/null || true)
for lib in "$@"; do
  # shellcheck disable=SC2086
  "$cc" -std=c99 -pedantic -Wall -Wextra -Werror -I"$include_dir" $cflags "$tmp/program.c" "$lib" -lcjson \
    -o "$tmp/program"
  LD_LIBRARY_PATH="$(dirname "$lib")" "$tmp/program" | grep -qx '1.0.5' || { echo "FAIL: program against $lib" >&2; exit 1; }
  echo "ok: $(basename "$lib")"
done
