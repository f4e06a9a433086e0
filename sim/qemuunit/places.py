"""Where the emulated unit's files are, and how a run ends."""

import os
import sys

SIM_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
UNIT_DIR = os.path.join(SIM_DIR, "unit")
PROG = "unitemu"
ENTRY = os.path.join(UNIT_DIR, PROG)        # run again as PID 1 of a PID namespace
RESET_STATUS = 0
TIMEOUT_STATUS = 124


def die(msg, status=125):
    sys.stderr.write("%s: %s\n" % (PROG, msg))
    sys.exit(status)

