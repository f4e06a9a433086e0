"""Peers: programs standing in for the chips behind a device node."""

import fcntl
import os
import signal
import struct
import termios
import time
import tty

from .places import BOARD_STATE, PEERS, SIM_DIR
from .syscalls import kill_quietly


def peer_extra_args(items):
    """NAME=ARG items of --peer-arg: the extra arguments of each peer."""
    extra = {}
    for item in items:
        name, _, arg = item.partition("=")
        extra.setdefault(name, []).append(arg)
    return extra


def raw_pty():
    """A pty pair that passes every byte as it is, both ways, and echoes none."""
    master, slave = os.openpty()
    for fd in (master, slave):
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[3] &= ~(termios.ECHO | termios.ECHONL)
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return master, slave


class Peers:
    """Board part: a raw pty per peer, its program on the master side."""

    def start_peers(self):
        extra = peer_extra_args(self.cfg["peer_args"])
        for peer in PEERS:
            program = os.path.join(SIM_DIR, peer["program"])
            if not os.access(program, os.X_OK):
                continue
            master, slave = raw_pty()
            os.symlink(os.ttyname(slave), peer["device"])
            log = open(os.path.join(BOARD_STATE, peer["name"] + ".err"), "ab")
            env = dict(self.board_env(), BOARDSIM_PEER_NAME=peer["name"],
                       BOARDSIM_PEER_DEVICE=peer["device"],
                       BOARDSIM_PEER_LOG=os.path.join(BOARD_STATE, peer["name"] + ".log"))
            env.pop("LD_PRELOAD", None)
            pid = os.fork()
            if pid == 0:
                try:
                    os.setsid()
                    os.dup2(master, 0)
                    os.dup2(master, 1)
                    os.dup2(log.fileno(), 2)
                    os.closerange(3, 1024)
                    os.execve(program, [program] + extra.get(peer["name"], []), env)
                finally:
                    os._exit(127)
            log.close()
            # The slave is not held open: like the real device, a peer sees a
            # hang-up (EIO on the master) whenever no program has it open.
            # The master stays with us to see the backlog at shutdown.
            os.close(slave)
            self.peers.append((peer["name"], pid, master))

    def stop_peers(self):
        # Let each peer drain what the board wrote before it is stopped.
        FIONREAD = termios.FIONREAD
        deadline = time.monotonic() + 2.0
        for _, _, master in self.peers:
            while time.monotonic() < deadline:
                buf = fcntl.ioctl(master, FIONREAD, b"\0\0\0\0")
                if struct.unpack("i", buf)[0] == 0:
                    break
                time.sleep(0.01)
        for _, pid, _ in self.peers:
            kill_quietly(pid, signal.SIGTERM)
        deadline = time.monotonic() + 2.0
        pending = {pid for _, pid, _ in self.peers}
        while pending and time.monotonic() < deadline:
            for pid in list(pending):
                try:
                    done, _ = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    done = pid
                if done:
                    pending.discard(pid)
            time.sleep(0.01)
