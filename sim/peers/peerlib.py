"""Shared machinery of the peer simulators: the pty master, options, the
report in the state directory and a byte-stream reader.

A peer talks to the unit through the master side of a pty whose slave the
unit opens at its fixed device path.  The unit opens and closes the device
once per update; while no slave is open, reads of the master fail with EIO,
so the peer waits and retries.
"""

import argparse
import errno
import fcntl
import hashlib
import os
import select
import struct
import sys
import termios
import time
import tty

# Not in Python's termios module; the generic Linux ioctl numbers.
TIOCGPTN = getattr(termios, "TIOCGPTN", 0x80045430)
TIOCVHANGUP = getattr(termios, "TIOCVHANGUP", 0x5437)


class Peer:
    def __init__(self, name, fd, state_dir, opts):
        self.name = name
        self.fd = fd
        self.opts = opts
        # The board names the peer after its device; the records live in
        # <state>/<name>/, the log where the board asks for it.
        self.dir = os.path.join(state_dir, os.environ.get("BOARDSIM_PEER_NAME", name))
        os.makedirs(self.dir, exist_ok=True)
        self.buf = bytearray()
        self.base_opts = dict(opts)
        # Set when the unit closed the device: the next start is a new update.
        self.hangup = False
        self.options_stamp = None
        self.logf = open(os.environ.get("BOARDSIM_PEER_LOG") or os.path.join(self.dir, "peer.log"), "a", buffering=1)
        self.set_raw()
        self.log("started, options %s" % sorted(opts.items()))

    def set_raw(self):
        try:
            # Raw line discipline for the pair: the unit's side sees every
            # byte unchanged even before (or without) its own line set-up.
            tty.setraw(self.fd)
            attrs = termios.tcgetattr(self.fd)
            attrs[3] &= ~(termios.ECHO | termios.ECHONL)
            termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        except OSError as e:
            self.log("setraw failed: %s" % e)

    def log(self, text):
        self.logf.write("%.3f %s\n" % (time.monotonic(), text))

    def reload_options(self):
        """Options from the command line, overridden by <state>/<peer>/options
        (KEY[=VALUE] items, whitespace or comma separated) if that file
        exists: a test sets a misbehaviour there before it starts an update."""
        opts = dict(self.base_opts)
        path = os.path.join(self.dir, "options")
        try:
            stamp = os.stat(path).st_mtime_ns
            with open(path) as f:
                opts.update(parse_opts(f.read().replace("\n", ",").replace(" ", ",").split(",")))
        except FileNotFoundError:
            stamp = None
        if opts != self.opts:
            self.log("options now %s" % sorted(opts.items()))
        self.opts = opts
        self.options_stamp = stamp

    def options_changed(self):
        """True when the options file was written since it was last read:
        the test prepared a new update."""
        try:
            stamp = os.stat(os.path.join(self.dir, "options")).st_mtime_ns
        except FileNotFoundError:
            stamp = None
        return stamp != self.options_stamp

    def opt(self, key, default=None):
        return self.opts.get(key, default)

    def opt_int(self, key, default):
        """A number option; given without a value it takes its default."""
        v = self.opts.get(key)
        return default if v is None or v == "" else int(v, 0)

    # -- transport ---------------------------------------------------------

    def fill(self, timeout):
        """Read what is available into the stream buffer, waiting at most
        timeout seconds (None: forever).  Returns False on time-out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                r, _, _ = select.select([self.fd], [], [], left)
            except InterruptedError:
                continue
            if not r:
                return False
            try:
                data = os.read(self.fd, 4096)
            except OSError as e:
                if e.errno in (errno.EIO, errno.EAGAIN):
                    # No slave open right now: the unit is between updates.
                    if e.errno == errno.EIO and not self.hangup:
                        self.hangup = True
                        self.buf.clear()
                        self.log("device closed by the unit")
                    time.sleep(0.05)
                    if deadline is not None and time.monotonic() >= deadline:
                        return False
                    continue
                raise
            if not data:
                time.sleep(0.05)
                continue
            self.buf += data
            return True

    def take(self, n, timeout=None):
        """n bytes from the stream, or None on time-out."""
        while len(self.buf) < n:
            if not self.fill(timeout):
                return None
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def write(self, data, pause=0.0):
        split = self.opts.get("split")
        if split is not None and len(data) > 1:
            # A line that delivers a message in two parts: the unit's
            # first read brings only the head.
            cut = min(max(1, self.opt_int("split", 4)), len(data) - 1)
            os.write(self.fd, data[:cut])
            time.sleep(self.opt_int("split_gap", 30) / 1000.0)
            os.write(self.fd, data[cut:])
            self.log("sent %s | %s" % (data[:cut].hex(), data[cut:24].hex()))
        else:
            os.write(self.fd, data)
            self.log("sent %s" % data[:24].hex())
        if pause:
            # Frames on a pty are a byte stream: a pause keeps one frame per
            # read on the unit's side.
            time.sleep(pause)

    def hang_up(self):
        """Hang up the line as a peer that went away would: the unit's reads
        return 0 (end of file) and its writes fail until it opens the device
        again.  The master stays open, so the next open works as before."""
        try:
            ptn = struct.unpack("I", fcntl.ioctl(self.fd, TIOCGPTN, b"\0\0\0\0"))[0]
            slave = os.open("/dev/pts/%d" % ptn, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                fcntl.ioctl(slave, TIOCVHANGUP)
            finally:
                os.close(slave)
        except OSError as e:
            self.log("hang-up failed: %s" % e)
            return
        # The hang-up resets the line to its defaults: raw again for the
        # next update.
        self.set_raw()
        self.buf.clear()
        self.log("line hung up")

    # -- report -----------------------------------------------------------

    def report(self, run, announced, image, covered, status, **extra):
        """Keep the image received in this run and one line of its result."""
        complete = announced is not None and covered == announced
        path = os.path.join(self.dir, "image.bin")
        with open(path, "wb") as f:
            f.write(bytes(image))
        md5 = hashlib.md5(bytes(image)).hexdigest()
        fields = {
            "run": run,
            "announced": -1 if announced is None else announced,
            "received": covered,
            "match": 1 if complete else 0,
            "status": status,
            "md5": md5,
        }
        fields.update(extra)
        line = " ".join("%s=%s" % (k, v) for k, v in fields.items())
        with open(os.path.join(self.dir, "report"), "a") as f:
            f.write(line + "\n")
        self.log("report: " + line)
        self.log("image %s announced size: %s" % ("matches" if complete else "does NOT match", fields["announced"]))


def parse_opts(items):
    opts = {}
    for part in items:
        part = part.strip()
        if not part:
            continue
        k, _, v = part.partition("=")
        opts[k.strip()] = v.strip()
    return opts


def parse_args(name, description):
    p = argparse.ArgumentParser(prog=name, description=description)
    src = p.add_mutually_exclusive_group()
    src.add_argument("--fd", type=int, help="pty master descriptor (default: standard input, as the board starts peers)")
    src.add_argument("--master", help="path of the pty master to open")
    p.add_argument("--state", default=os.environ.get("BOARDSIM_STATE", "/tmp"),
                   help="directory for the received image and the report")
    p.add_argument("--opt", action="append", default=[], metavar="KEY[=VALUE]",
                   help="misbehaviour option, may be repeated or comma-separated")
    p.add_argument("opts", nargs="*", metavar="KEY[=VALUE]", help="more options")
    a = p.parse_args()
    opts = parse_opts(",".join(a.opt + a.opts).split(","))
    if a.master:
        fd = os.open(a.master, os.O_RDWR | os.O_NOCTTY)
    else:
        fd = a.fd if a.fd is not None else sys.stdin.fileno()
    return fd, a.state, opts


class Run:
    """What the peer knows about one run of the update sequence."""

    def __init__(self, number):
        self.number = number
        self.starts = 0
        self.size = None
        self.image = None
        self.got = None  # one flag byte per image byte received
        self.requests = 0
