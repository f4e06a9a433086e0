#!/bin/sh
# Sets up, builds, and runs the main job on a fresh virtual board: two boots
# of one unit sharing a state directory.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

./scripts/setup.sh
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja >/dev/null
ninja -C "$ROOT/build" -j "$(nproc)"

STATE=$(mktemp -d /var/tmp/unit-state.XXXXXX)
trap 'rm -rf "$STATE"' EXIT
BOARD="$ROOT/sim/boardsim run --state $STATE --bin $ROOT/build/bin"

echo "==== boot 1: the flag of a fresh unit, then switch to slot b"
$BOARD -- sh -c 'upgflag_tool get && upgflag_tool setpart b'
echo "==== boot 2: the flag after the switch"
$BOARD -- upgflag_tool get
