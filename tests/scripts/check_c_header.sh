#!/usr/bin/env bash
# The flat headers (zelto_api.h and the additions beside it) compile as
# strict C99, and a C program using them links and runs against each library.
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
#include "zelto_command_only.h"
#include "zelto_confirmed.h"
#include "zelto_failure.h"
#include "zelto_reconnect.h"
#include "zelto_state_listener.h"
#include "zelto_interrupt.h"
#include "zelto_timeouts.h"
#include "zelto_reply_spin.h"

int main(void) {
    zelto_position_t position = {1.0, 2.0, 3.0};
    cJSON* json = zelto_position_to_json(&position);
    const char* version = zelto_get_api_version();
    zelto_failure_t failure;
    int ok = json != NULL && strcmp(version, ZELTO_API_VERSION) == 0 && zelto_init(NULL) == NULL &&
             zelto_init_command_only(NULL) == NULL && !zelto_interrupt_calls(NULL) && !zelto_set_reply_spin(NULL, 0) &&
             !zelto_set_zero_confirmed(NULL, ZELTO_ARM_LEFT) && zelto_get_failure(NULL, &failure) &&
             failure.kind == ZELTO_FAILURE_CONNECTION &&
             strcmp(zelto_failure_kind_name(failure.kind), "connection") == 0 &&
             zelto_add_state_listener(NULL, NULL, NULL) == 0 && !zelto_get_current_state_stamped(NULL, NULL, NULL) &&
             zelto_reconnect(NULL, 0) == NULL && !zelto_set_state_resume(NULL, 0);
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
