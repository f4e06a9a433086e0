#!/bin/sh
# The interruption grid on the virtual board (docs/reliability.md):
# scripts/grid.sh [--reduced] [--pairs] [--only REGEX] [--jobs N] [--keep]
#   [--work DIR --resume [--report | --validate N]].
# Needs a native build (build/bin: upgrade_server, upgrade_client,
# taskwarden, upgpkg; build/lib: the board's shim).
exec nice /usr/bin/python3 "$(dirname "$0")/grid.py" "$@"
