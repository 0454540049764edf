#!/usr/bin/env bash
# The first minute with the simulator: start it, then drive its left arm with
# zelto-cli.  Both programs must be on PATH (installed, or build/tools/sim and
# build/tools/cli added to it).  The simulator stops when the script ends.
set -euo pipefail

zelto-sim &              # serves 127.0.0.2, the tools' default address
sim=$!
trap "kill $sim" EXIT
for _ in $(seq 50); do   # wait, at most 5 s, until it answers
  zelto-cli info 2>/dev/null && break
  sleep 0.1
done

zelto-cli enable left
# Joint angles in radians; move-joint waits until the arm is there.
zelto-cli move-joint left 0 0.5 0 1.2 0 0.3 0
# Where that puts the tool: metres and radians.
zelto-cli forward-kinematics left 0 0.5 0 1.2 0 0.3 0
# Both arms, as the simulator streams them.
zelto-cli state
# The emergency stop halts the arm at once; releasing it lets the arm move again.
zelto-cli emergency-stop left
zelto-cli release-emergency-stop left
