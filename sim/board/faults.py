"""Power cuts: when they come, and what the unit and its eMMC lose."""

import os
import signal
import threading
import time

from .syscalls import kill_quietly


def cut_later(delay, after, out_path):
    """The power cut of --cut-at: `delay` seconds from now, or from the first
    output line holding `after` (followed every 2 ms)."""
    if after:
        if not out_path:
            return
        want = after.encode()
        while True:
            try:
                with open(out_path, "rb") as f:
                    if any(want in line for line in f):
                        break
            except OSError:
                pass
            time.sleep(0.002)
    time.sleep(delay)
    cut_now()


def cut_now():
    """To the main thread itself: a signal the kernel hands to another of our
    threads would not interrupt the main thread's wait for the programs, and
    the cut would come only when one of them ends."""
    signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR2)


def cut_on_fifo(board):
    """The power cut of --cut-emmc-byte: the eMMC cache says when."""
    try:
        if os.read(board.cut_fifo, 1):
            board.emmc_cut_reached = True
            cut_now()
    except OSError:
        pass


class PowerCut:
    """Board part: the unit going down at a cut, and its eMMC cache."""
    def cache_cut(self):
        """The eMMC loses its cache.  After kill_unit: a write of the unit
        that reached the eMMC before the cut must not end while the unit can
        still act on it."""
        keep, seed = self.cfg["cut_emmc_keep"], self.cfg["cut_seed"]
        if self.emmc_cut_reached:
            # The cache holds that write until it hears from us.
            fd = os.open(self.cfg["emmc_resume_fifo"], os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            try:
                os.write(fd, b"%d %d\n" % (keep, seed))
            finally:
                os.close(fd)
        else:
            self.cache_command("cut %d %d" % (keep, seed))

    def kill_unit(self):
        """The unit goes down at once, as a reset does: every process but the
        peers (chips of their own) is killed where it stands, nothing it did
        not flush itself is flushed.  Stopping everyone first means no fork
        slips through while we go over the list."""
        peers = {pid for _, pid, _ in self.peers}
        kill_quietly(-1, signal.SIGSTOP)
        for name in os.listdir("/proc"):
            if name.isdigit() and int(name) != os.getpid() and int(name) not in peers:
                kill_quietly(int(name), signal.SIGKILL)
        for pid in peers:
            kill_quietly(pid, signal.SIGCONT)
