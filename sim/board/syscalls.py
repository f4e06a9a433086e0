"""The few system calls Python has no wrapper for."""

import ctypes
import ctypes.util
import os
import signal

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]

MS_RDONLY = 1
MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
MS_REMOUNT = 32
MS_BIND = 4096
MS_MOVE = 8192
MS_REC = 16384
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
PR_SET_PDEATHSIG = 1


def mount(src, target, fstype=None, flags=0, data=None):
    def b(s):
        return s.encode() if s is not None else None
    if _libc.mount(b(src), b(target), b(fstype), flags, b(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (src, target, os.strerror(e)))


def umount(target, flags=0):
    return _libc.umount2(target.encode(), flags) == 0


def set_pdeathsig():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


# What stops a board from outside: handed on to what runs on it.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def kill_quietly(pid, signum):
    """A signal to a process that may have ended already."""
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass
