"""The virtual board driven from the host, for the host-side board tests:
the board's command (BOARDSIM) and the programs it runs (UPG_BIN_DIR) come
from ctest's environment."""

import contextlib
import os
import subprocess
import time

from PIL import Image

BOARDSIM = os.environ.get("BOARDSIM", "")
BIN = os.environ.get("UPG_BIN_DIR", "")


def boardsim(*args, **kw):
    """boardsim with ARGS; its standard output kept as text."""
    kw.setdefault("stdout", subprocess.PIPE)
    return subprocess.run([BOARDSIM] + [str(a) for a in args], text=True, **kw)


def run(*args, **kw):
    """One run of a board: boardsim run --bin BIN ARGS."""
    return boardsim("run", "--bin", BIN, *args, **kw)


def start(*args, **kw):
    """A board run in the background; its standard output as a pipe
    unless the caller says otherwise."""
    kw.setdefault("stdout", subprocess.PIPE)
    return subprocess.Popen([BOARDSIM, "run", "--bin", BIN] + [str(a) for a in args], text=True, **kw)


@contextlib.contextmanager
def running(board):
    """A board started in the background: killed when the block fails,
    waited for in any case (its status in board.returncode)."""
    try:
        yield board
    except BaseException:
        board.kill()
        raise
    finally:
        board.wait()


def wait_for(what, seconds=10.0):
    """Polls WHAT (a path or a callable) until it holds; whether it does."""
    ok = (lambda: os.path.exists(what)) if isinstance(what, (str, os.PathLike)) else what
    end = time.monotonic() + seconds
    while not ok() and time.monotonic() < end:
        time.sleep(0.05)
    return ok()


def leftovers(path):
    """Loop devices and mounts on the host that still refer to PATH."""
    losetup = subprocess.run(["losetup", "-a"], stdout=subprocess.PIPE, text=True).stdout
    with open("/proc/mounts") as f:
        mounts = f.read()
    return sum(str(path) in line for line in (losetup + mounts).splitlines())


def lines(path):
    with open(path) as f:
        return f.read().splitlines()


def pixels(png):
    """Size and RGB bytes of a picture, whatever filters and zlib level its
    writer used."""
    with Image.open(png) as img:
        return img.size, img.convert("RGB").tobytes()
