"""Command lines of the virtual board (sim/boardsim, docs/virtual-board.md)."""

import os

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
BOARDSIM = os.path.join(CHECKOUT, "sim", "boardsim")


def run_argv(state=None, bin_dir=None, boots=None, options=(), starts=(), cmd=None):
    """`boardsim run`: the state dir, the programs' folder, a sequence of
    boots, further board options, the programs the platform starts, CMD."""
    argv = [BOARDSIM, "run"]
    if state is not None:
        argv += ["--state", state]
    if bin_dir is not None:
        argv += ["--bin", bin_dir]
    if boots is not None:
        argv += ["--boots", str(boots)]
    argv += list(options)
    for start in starts:
        argv += ["--start", start]
    if cmd:
        argv += ["--"] + list(cmd)
    return argv


def mkdisk_argv(folder, out, size=None):
    """`boardsim mkdisk`: an ext4 USB disk with one partition holding FOLDER."""
    return [BOARDSIM, "mkdisk"] + (["--size", str(size)] if size is not None else []) + [folder, out]
