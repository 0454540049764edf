#!/usr/bin/env bash
# Compiles the README's C++ client quick start against the headers and the
# flat library, so the sample cannot drift from the code.  Given a simulator,
# it also runs the sample against it and interrupts it with SIGINT during its
# moves: its catch pattern must handle the interrupt (status 130, the
# message naming the stop), not let it escape (abort, status 134).
#
#   check_readme_cpp.sh <c++ compiler> <README.md> <include dir> <libzelto_api> <scratch dir> [<zelto-sim> <address>]
set -euo pipefail
cxx=$1 readme=$2 include=$3 library=$4 tmp=$5 sim=${6:-} address=${7:-}
mkdir -p "$tmp"
awk '/^## Quick start \(C\+\+ client layer\)/{in_section=1} in_section && /^```cpp/{grab=1; next}
     grab && /^```/{exit} grab{print}' "$readme" >"$tmp/readme_quickstart.cpp"
[ -s "$tmp/readme_quickstart.cpp" ] || { echo "no C++ client quick start in $readme" >&2; exit 1; }
if [ -n "$address" ]; then
  sed -i "s/\"127\.0\.0\.2\"/\"$address\"/" "$tmp/readme_quickstart.cpp"
fi
# A sanitized library needs a program built with its sanitizer to run in.
# shellcheck disable=SC2086  # a list of flags
"$cxx" -std=c++17 -Wall -Werror -Wno-unused-parameter ${ZELTO_SANITIZE_FLAGS:-} -I"$include" \
  "$tmp/readme_quickstart.cpp" "$library" \
  -Wl,-rpath,"$(dirname "$library")" -o "$tmp/readme_quickstart"
echo "README C++ client quick start compiles"
[ -n "$sim" ] || exit 0

"$sim" --address "$address" >/dev/null 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/$address/8080") 2>/dev/null && break
  sleep 0.05
done
"$tmp/readme_quickstart" 2>"$tmp/readme_quickstart.err" &
program=$!
sleep 0.7  # connected, and its first move under way
kill -INT "$program" || true  # ended already: its status says why
status=0
wait "$program" || status=$?
err=$(cat "$tmp/readme_quickstart.err")
if [ "$status" -ne 130 ] || [[ "$err" != interrupted* ]]; then
  echo "README C++ quick start under SIGINT: status $status, stderr: $err" >&2
  exit 1
fi
echo "README C++ client quick start handles Ctrl-C: $err"
