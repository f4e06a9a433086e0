#!/usr/bin/python3
"""The interruption grid's hand on the board: runs beside the unit's programs
in one boot, waits for the moment of its cell and interrupts there.

    python3 grid_agent.py JSON

JSON: {"trigger": {"text": LINE, "flag": null|"continue"|"done",
"remark": null|TEXT} or null, "kind": KIND, "disk": IMAGE or null,
"quiet": SEC, "settle": SEC}.  The moment is the first line of the boot's
output holding LINE (then, with "flag", the flag record on NOR showing a
continue request, or the request cleared; with "remark", that remark in the
remote processor's record).  From the moment on the installing process is
held (SIGSTOP) while the interruption is made, then let go.
KIND: "cut" (the power: the board is armed to cut at the line POWER_OFF),
"pull", "kill" (the worker), "client" (the client killed; its guard starts
it again), "reset" (nothing to do at the moment: the remote processor has
lost the reset).  Afterwards the user's part: a pulled disk is plugged back,
a killed worker or a lost reset is answered by pulling and plugging the
disk.

The agent starts the update server itself once it watches (as the
platform would, stdin /dev/null): started before it, a quick OTA boot can
be over before a Python program is ready.  The boot ends as the unit ends it
(a reset, or the server's exit: this agent prints "server exit STATUS" and
leaves) or, when the unit has gone quiet for "quiet" seconds or the
moment lies "settle" seconds back, by a power cut: the agent prints
POWER_OFF and the board is armed to cut at that line.
"""

import ctypes
import json
import os
import select
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "sim"))
from hostlib import flag as flagrec  # noqa: E402

POWER_OFF = "grid-agent: power off now"
STATE = os.environ.get("BOARDSIM_STATE", "/run/boardsim/state")
BOOT = os.environ.get("BOARDSIM_BOOT", "0")
BOARDSIM = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "sim", "boardsim")
POLL = 0.05          # beside the file events, a look at least this often
IN_MODIFY = 0x2
PID_FILE = "/tmp/UpgPid.txt"
# What the manager prints once it has dealt with a remove event.
MANAGER_DONE = ("stopped", "not stopped", "nothing killed")


def say(text):
    sys.stdout.write("grid-agent: %s\n" % text)
    sys.stdout.flush()


class Follow:
    """A file that grows; text read from an offset on."""

    def __init__(self, path, start_at=None):
        self.path = path
        self.text = ""
        self.pos = 0
        self.start_at = start_at

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.pos)
                more = f.read()
        except OSError:
            return self.text
        if more:
            self.pos += len(more)
            self.text += more.decode(errors="replace")
            if self.start_at is not None:
                at = self.text.rfind(self.start_at)
                if at >= 0:
                    self.text = self.text[at:]
                    self.start_at = None
        return self.text


def flag_now():
    rec = flagrec.decode(flagrec.read(os.path.join(STATE, "mtd0.img")))
    return rec["magic"], rec["flag"], rec["state"]


def flag_holds(cond):
    magic, flag, state = flag_now()
    if cond is None:
        return True
    if magic != flagrec.MAGIC:
        return False
    return state == 2 if cond == "continue" else flag == 0


class Watch:
    """Wakes when a watched file is written (inotify), so the moment is
    seen within a fraction of a millisecond without a busy loop."""

    def __init__(self, paths):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        for p in paths:
            self.libc.inotify_add_watch(self.fd, p.encode(), IN_MODIFY)

    def wait(self, secs):
        if self.fd < 0:
            time.sleep(min(secs, POLL))
            return
        r, _, _ = select.select([self.fd], [], [], min(secs, POLL))
        if r:
            try:
                os.read(self.fd, 65536)
            except BlockingIOError:
                pass


class Boot:
    def __init__(self, cell):
        self.cell = cell
        self.watch = Watch([os.path.join(STATE, n) for n in (
            "boot-%s.out" % BOOT, "rproc_css0.log", "mtd0.img", "splashctl.log")
            if os.path.exists(os.path.join(STATE, n))])
        self.out = Follow(os.path.join(STATE, "boot-%s.out" % BOOT))
        self.rproc = Follow(os.path.join(STATE, "rproc_css0.log"), start_at="boot %s\n" % BOOT)
        self.last_size = 0
        self.last_change = time.monotonic()

    def start_server(self):
        self.server = subprocess.Popen(["upgrade_server"], stdin=subprocess.DEVNULL)

    def tick(self):
        """Leaves when the server has ended; notes when output last grew."""
        status = self.server.poll()
        if status is not None:
            say("server exit %d" % (status if status >= 0 else 128 - status))
            sys.exit(0)
        text = self.out.read()
        if len(text) != self.last_size:
            self.last_size = len(text)
            self.last_change = time.monotonic()
        return text

    def pause(self, secs=POLL):
        self.watch.wait(secs)

    def wait_trigger(self, trig):
        seen_at = None
        while True:
            text = self.tick()
            if seen_at is None:
                at = text.find(trig["text"])
                if at >= 0:
                    seen_at = at
            if seen_at is not None and flag_holds(trig.get("flag")):
                if not trig.get("remark") or trig["remark"] in self.rproc.read():
                    return
            if time.monotonic() - self.last_change > self.cell["quiet"]:
                return "quiet"
            self.pause()

    def wait_line(self, words, since, limit):
        """Waits (at most limit s) for a line after offset since holding one
        of words."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            text = self.tick()[since:]
            if any(w in text for w in words):
                return True
            self.pause(end - time.monotonic())
        return False


def ctl(*args):
    return subprocess.run([sys.executable, BOARDSIM, "ctl", "--state", STATE] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT).returncode == 0


def pull_and_plug(boot, disk):
    mark = len(boot.out.read())
    if not ctl("pull"):
        say("pull refused")
        return
    say("disk pulled")
    boot.wait_line(MANAGER_DONE, mark, 5)
    return mark


def plug(disk):
    if ctl("plug", disk):
        say("disk plugged back")


def worker_pid():
    try:
        with open(PID_FILE, "rb") as f:
            raw = f.read(4)
    except OSError:
        return None
    return struct.unpack("<i", raw)[0] if len(raw) == 4 else None


def pids_named(name):
    pids = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/comm" % d) as f:
                    if f.read().strip() == name:
                        pids.append(int(d))
            except OSError:
                pass
    return pids


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def splash_calls():
    try:
        with open(os.path.join(STATE, "splashctl.log")) as f:
            return len(f.read().splitlines())
    except OSError:
        return 0


def act(boot, kind, disk):
    """The interruption, with the installing process held still from the
    moment on (the USB worker, or the OTA server), so that it hits that
    moment and not one a few writes later."""
    held = []
    if kind in ("cut", "pull", "kill", "client"):
        pid = worker_pid() if disk else None
        held = [pid] if pid and pid > 1 else ([] if disk else pids_named("upgrade_server"))
        signal_all(held, signal.SIGSTOP)
        lines = boot.out.read().rstrip("\n").splitlines()
        say("held %s at: %s" % (held, lines[-1][:100] if lines else ""))
    if kind == "cut":
        print(POWER_OFF, flush=True)
        while True:
            time.sleep(1)
    elif kind == "pull":
        pull_and_plug(boot, disk)
        signal_all(held, signal.SIGCONT)
        plug(disk)
    elif kind == "kill":
        signal_all(held, signal.SIGKILL)
        say("worker %s killed" % held)
        pull_and_plug(boot, disk)
        plug(disk)
    elif kind == "client":
        before = splash_calls()
        pids = pids_named("upgrade_client")
        signal_all(pids, signal.SIGKILL)
        say("client killed %s" % pids)
        # Its guard starts it again; its start ends with a call of splashctl.
        end = time.monotonic() + 5
        while splash_calls() <= before and time.monotonic() < end:
            boot.tick()
            boot.pause()
        say("client started again" if splash_calls() > before else "client not started again")
        signal_all(held, signal.SIGCONT)
    elif kind == "reset":
        say("reset lost")
        if disk:
            pull_and_plug(boot, disk)
            plug(disk)


def main():
    cell = json.loads(sys.argv[1])
    boot = Boot(cell)
    boot.start_server()
    trig = cell.get("trigger")
    if trig:
        if boot.wait_trigger(trig) == "quiet":
            say("the moment did not come")
            trig = None
        else:
            act(boot, cell["kind"], cell.get("disk"))
    acted = time.monotonic()
    # The unit finishes the boot itself, or is switched off.
    while True:
        boot.tick()
        boot.pause()
        now = time.monotonic()
        if now - boot.last_change > cell["quiet"] or (trig and now - acted > cell["settle"]):
            say("power off (the unit %s)" % ("is quiet" if now - boot.last_change > cell["quiet"]
                                           else "did not end the boot"))
            print(POWER_OFF, flush=True)
            while True:
                time.sleep(1)


if __name__ == "__main__":
    main()
