"""The eMMC's volatile write cache, a FUSE daemon under the loop devices."""

import os
import subprocess
import sys
import time

from hostlib.devices import EMMC_BOOT_AREAS

from .places import CHECKOUT, die
from .syscalls import MNT_DETACH, set_pdeathsig, umount


class EmmcCache:
    """The eMMC's write cache: a FUSE daemon (sim/emmccache) serving the
    state's eMMC images, under the board's loop devices."""

    def __init__(self, proc, mountpoint, fifo, resume):
        self.proc = proc
        self.mountpoint = mountpoint
        self.fifo = fifo
        self.resume = resume

    # The daemon ends once the last loop device lets go of its files, which
    # the kernel may do some time after the run's processes are gone; on a
    # busy host that has taken more than 10 s.  A daemon still there after
    # this long is stuck, and what it cached is lost.
    STOP_BOUND = 120

    def stop(self):
        # The daemon writes its cache back and ends when it is unmounted.
        umount(self.mountpoint, MNT_DETACH)
        try:
            self.proc.wait(timeout=self.STOP_BOUND)
        except subprocess.TimeoutExpired:
            sys.stderr.write("boardsim: the eMMC cache did not end %d s after its unmount: killed, "
                             "its cached units lost\n" % self.STOP_BOUND)
            self.proc.kill()
            self.proc.wait()


def start_emmc_cache(size, bin_dir, state, scratch):
    program = None
    for d in (bin_dir, os.path.join(CHECKOUT, "build", "bin")):
        if os.access(os.path.join(d, "emmccache"), os.X_OK):
            program = os.path.join(d, "emmccache")
            break
    if program is None:
        die("--emmc-cache: no emmccache program found (build sim/)")
    mountpoint = os.path.join(scratch, "emmc")
    fifo = os.path.join(scratch, "emmc-cut")
    resume = os.path.join(scratch, "emmc-resume")
    os.makedirs(mountpoint)
    os.mkfifo(fifo, 0o600)
    os.mkfifo(resume, 0o600)
    names = [n + ".img" for n in ["mmcblk0"] + EMMC_BOOT_AREAS]
    proc = subprocess.Popen([program, "--cache", str(size), "--cut-fifo", fifo, "--resume-fifo", resume,
                             "--log", os.path.join(state, "emmccache.log"), state, mountpoint] + names,
                            preexec_fn=set_pdeathsig)
    cache = EmmcCache(proc, mountpoint, fifo, resume)
    deadline = time.monotonic() + 10
    while not os.path.exists(os.path.join(mountpoint, ".control")):
        if proc.poll() is not None or time.monotonic() > deadline:
            cache.stop()
            die("--emmc-cache: the eMMC cache did not start")
        time.sleep(0.01)
    return cache
