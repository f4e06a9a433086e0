#!/bin/sh
# Power-cut campaign over whole OTA updates on the virtual board (not part of
# the normal suite): scripts/powercut.sh N [--seed S] [--bin DIR] [--keep].
# Needs a native build (build/bin: upgrade_server, upgpkg; build/lib: the
# board's shim).  See docs/reliability.md.
exec nice python3 "$(dirname "$0")/powercut.py" "$@"
