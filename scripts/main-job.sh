#!/bin/sh
# Sets up, builds, and runs the main job: one fresh virtual head unit taken
# through a USB update (with a module's reboot and continue mode), an OTA
# update and a rootfs sync, every boot started as the platform starts the
# unit; every target read back and compared with its package, the progress
# screens kept as pictures and one contact sheet.  See docs/main-job.md.
#   --keep DIR      keep the board's state and the pictures in DIR
#   --pull-midway   pull the USB disk in the middle of a large module, show
#                   the abort, plug it in again, show the completed update
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

BUILD=${UPG_BUILD_DIR:-$ROOT/build}   # another build directory, if wanted

./scripts/setup.sh
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" -j "$(nproc)" upgrade_server upgrade_client taskwarden upgpkg upgrade_request boardshim
exec /usr/bin/python3 "$ROOT/scripts/mainjob/mainjob.py" --build "$BUILD" "$@"
