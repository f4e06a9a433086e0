#!/usr/bin/python3
"""The main job: one virtual head unit updated the way the unit is, start to
end, watched and checked.  scripts/main-job.sh builds the programs and runs
this; see docs/main-job.md.

Every boot of the board starts what the platform starts: `upgrade_server`
and, under the process guard, `upgrade_client`; then `onboard.py`, which
stands for the platform's other programs (it prints the flag and makes the
next request once the unit is idle).  The story:

  boot 1   a fresh unit; an outside program asks for a USB update (flag 1)
  USB      a disk with the package and decoys is plugged a few seconds after
           the start; the update runs until a module asks for a reboot, the
           next boot continues, the slot switches, the unit resets
  OTA      the next package is downloaded to the OTA partition and asked
           for (flag 2); it installs over its own reset
  sync     a rootfs sync is asked for (flag 4); the server copies the slot
  last     the unit starts with no request

After each job every target is read back from the board's images and
compared with the package's image.  Exit status 0 only when every check
holds.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
CHECKOUT = os.path.dirname(os.path.dirname(HERE))
ONBOARD = os.path.join(HERE, "onboard.py")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(CHECKOUT, "sim"))
import screens  # noqa: E402
from hostlib import boardcmd, flag  # noqa: E402
from packages import Package, make_disk  # noqa: E402
from readback import SYNC_BYTES, ReadBack  # noqa: E402
from watch import FRAMES, Watch  # noqa: E402


PLUG_AT = 3.0                             # seconds after the start of the USB boot
BOOT_LIMIT = 120                          # a boot that takes longer is a failure


def sweep_stale_states(parent):
    """Removes the states of runs that were killed before they could."""
    for d in os.listdir(parent):
        if not d.startswith("main-job-state."):
            continue
        try:
            with open(os.path.join(parent, d, "mainjob.pid")) as f:
                os.kill(int(f.read()), 0)
        except ProcessLookupError:
            shutil.rmtree(os.path.join(parent, d), ignore_errors=True)
        except (OSError, ValueError):
            pass


def state_parent():
    """Where a throw-away board state goes: memory when there is room for
    the eMMC data the job writes (two rootfs copies of 1200 MiB into one
    slot), which spares the disk and halves the copies' time on a busy
    machine."""
    try:
        st = os.statvfs("/dev/shm")
        if st.f_bavail * st.f_frsize >= 4 << 30:
            return "/dev/shm"
    except OSError:
        pass
    return "/var/tmp"



class Stuck(Exception):
    """The story cannot go on."""


class MainJob(ReadBack):
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(args.build, "bin")
        self.out = os.path.abspath(args.keep or args.out or os.path.join(args.build, "main-job"))
        # Only a folder of an earlier run is emptied; anything else must be new.
        marker = os.path.join(self.out, ".main-job")
        if os.path.isdir(self.out) and os.listdir(self.out):
            if not os.path.exists(marker):
                sys.exit("main job: %s is not empty and not the folder of an earlier run" % self.out)
            shutil.rmtree(self.out)
        os.makedirs(self.out, exist_ok=True)
        open(marker, "w").close()
        if args.keep:
            self.state = os.path.join(self.out, "state")
            os.makedirs(self.state)
        else:
            parent = state_parent()
            sweep_stale_states(parent)
            self.state = tempfile.mkdtemp(prefix="main-job-state.", dir=parent)
            with open(os.path.join(self.state, "mainjob.pid"), "w") as f:
                f.write(str(os.getpid()))
        self.work = tempfile.mkdtemp(prefix="main-job-images.", dir="/var/tmp")
        self.t0 = time.monotonic()
        self.boot_jobs = {}                 # boot -> job
        self.job = "start"
        self.watch = Watch(self.state, self.t0, lambda n: self.boot_jobs.get(n, "?"))
        self.rows = []                      # (job, module, target, bytes, equal, seconds)
        self.checks = []                    # (what, ok)
        self.job_seconds = {}
        self.synced = None

    def say(self, text):
        self.watch.say(0, text)

    def check(self, what, ok):
        self.checks.append((what, bool(ok)))
        if not ok:
            self.say("CHECK FAILED: " + what)
        return ok

    def host_flag(self):
        return flag.decode(flag.read(os.path.join(self.state, "mtd0.img")))

    # ---- the board

    def run(self, boots, action, plug=None, hook=None):
        poweroff = os.path.join(self.state, "mainjob.poweroff")
        if os.path.exists(poweroff):
            os.unlink(poweroff)
        options = ["--boot-timeout", str(BOOT_LIMIT)] + (["--plug-at", "%g:%s" % (PLUG_AT, plug)] if plug else [])
        cmd = boardcmd.run_argv(self.state, self.bin, boots, options,
                                ["upgrade_server", "taskwarden upgrade_client"], ["python3", ONBOARD] + action)
        first = self.watch.boot + 1
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        try:
            return self.follow(proc, first, poweroff, hook)
        finally:
            if proc.poll() is None:     # stopped from outside: the board goes too
                proc.terminate()
                proc.wait()

    def follow(self, proc, first, poweroff, hook):
        stuck = None
        while True:
            done = proc.poll() is not None
            self.watch.poll()
            for n in range(first, self.watch.boot + 1):
                self.boot_jobs.setdefault(n, self.job)
            if done:
                break
            if hook:
                hook(poweroff)
            if not stuck and self.watch.seen(self.watch.boot, "is not built into this server"):
                stuck = "this server has no USB job"
                open(poweroff, "w").close()
            time.sleep(0.05)
        if not self.check("boardsim exits 0 (%s)" % self.job, proc.returncode == 0):
            self.say("boardsim exit status %d" % proc.returncode)
        if stuck:
            raise Stuck(stuck)
        return list(range(first, self.watch.boot + 1))

    # ---- the story

    def main(self):
        a = self.args
        self.say("main job on a fresh virtual board; pictures and records in " + self.out)
        self.say("making the images and two packages with upgpkg")
        usb = Package(os.path.join(HERE, "usb-package.json"), self.work, "LumenoD3_HU_V3.1.0.bin", 1, a.short)
        ota = Package(os.path.join(HERE, "ota-package.json"), self.work, "LumenoD3_HU_V3.2.0.bin", 2, a.short)
        for p in (usb, ota):
            p.build(os.path.join(self.bin, "upgpkg"))
            self.say("  %s: %d modules, %d bytes" % (os.path.basename(p.path), len(p.manifest["modules"]),
                                                   os.path.getsize(p.path)))
        disk = os.path.join(self.work, "usb-disk.img")
        decoys = make_disk(usb, self.work, disk)
        self.say("USB disk %s: %s and the decoys %s" % (os.path.basename(disk), os.path.basename(usb.path),
                                                        ", ".join(decoys)))

        try:
            return self.story(usb, ota, disk)
        except Stuck as e:
            self.check("the story goes on: " + str(e), False)
            return self.report(self.host_flag())

    def story(self, usb, ota, disk):
        a = self.args
        # Boot 1: a fresh unit, asked for a USB update.
        self.job = "start"
        if a.no_usb:
            self.run(1, ["ota", ota.path])
        else:
            self.run(1, ["usb"])
            self.check("the request reached the flag: flag 1", self.host_flag()["flag"] == 1)
        if not a.no_usb:
            boots = self.usb_job(usb, ota, disk)

        # The OTA job.
        self.job = "OTA"
        t = time.monotonic()
        started = time.time()
        slot = self.host_flag()["slot"]
        before = self.before(ota)
        boots = self.run(4, ["sync"])
        self.job_seconds["OTA"] = time.monotonic() - t
        self.story_checks("OTA", boots, ota, slot)
        self.read_back("OTA", ota, slot, started, before)

        # The rootfs-sync job: it ends without a reset; the unit is switched
        # off once the client shows the end.
        self.job = "sync"
        t = time.monotonic()
        slot = self.host_flag()["slot"]
        boots = self.run(1, [], hook=lambda off: self.sync_done(off))
        self.job_seconds["sync"] = time.monotonic() - t
        n = boots[0]
        self.check("sync boot: frames status 1, status 0, result 1",
                   self.watch.frames.get(n) == ["54 08 01 01 5e", "54 08 01 00 5d", "54 11 01 01 67"])
        s = self.watch.sync_seconds.get(n, [None, None])
        self.rows.append(("sync", "rootfs sync", self.slot_copy(slot), SYNC_BYTES, self.slots_equal(),
                          s[1] - s[0] if s[1] else None))

        self.job = "last"
        self.run(1, [])
        final = self.host_flag()
        self.check("sync: flag 0, state 0, slot switched, lastVersion kept",
                   final["flag"] == 0 and final["state"] == 0 and final["slot"] != slot
                   and final["lastVersion"] == ota.version)
        return self.report(final)

    def usb_job(self, usb, ota, disk):
        a = self.args
        self.job = "USB"
        t = time.monotonic()
        started = time.time()
        slot = self.host_flag()["slot"]
        before = self.before(usb)
        boots = []
        if a.pull_midway:
            self.pulled, self.aborted = None, False
            boots = self.run(6, [], plug=disk, hook=lambda off: self.pull_midway(disk, off))
            self.check("the pull aborted the update: the client got STAT_UPD_ABORT and STAT_USB_REMOVED",
                       self.aborted)
            f = self.host_flag()
            self.say("flag after the abort and the unit switched off: " + flag.describe(f))
            self.check("after the abort the flag still asks for a USB update", f["flag"] == 1)
            self.say("plugging the disk in again")
        boots += self.run(6, ["ota", ota.path], plug=disk)
        self.job_seconds["USB"] = time.monotonic() - t
        self.story_checks("USB", boots, usb, slot, reboot_module=True)
        self.read_back("USB", usb, slot, started, before)
        return boots

    def pull_midway(self, disk, poweroff):
        n = self.watch.boot
        if self.pulled is None and self.watch.seen(n, "#### start sync module"):
            self.say("pulling the USB disk in the middle of the rootfs module")
            # Statuses the client takes from now on are the pull's.
            self.pulled = (n, len(self.watch.client.get(n, [])))
            r = subprocess.run([boardcmd.BOARDSIM, "ctl", "--state", self.state, "pull", disk], capture_output=True, text=True)
            self.check("the disk could be pulled", r.returncode == 0)
        elif self.pulled is not None and not self.aborted:
            n, seen = self.pulled
            after = self.watch.client.get(n, [])[seen:]
            if 9 in after and 2 in after:
                self.aborted = True
                self.say("the update is aborted: switching the unit off")
                open(poweroff, "w").close()

    def sync_done(self, poweroff):
        n = self.watch.boot
        if self.synced != n and "54 11 01 01 67" in self.watch.frames.get(n, []) \
                and 16 in self.watch.client.get(n, []):
            self.synced = n
            time.sleep(0.5)               # the 100 % picture goes up in the same pass
            open(poweroff, "w").close()

    def flag_at(self, n):
        """The flag as boot n found it (onboard.py prints it).  A quick job
        may have rewritten it before onboard.py read it: then the server's
        own start line disagrees, and nothing but its request is known."""
        text = self.watch.flags.get(n, "")
        f = dict(re.findall(r"(\w+)=('[^']*'|\S+)", text))
        started = self.watch.server_flag.get(n)
        if started is not None and f.get("flag") != str(started):
            return {"flag": str(started)}
        return f

    def is_idle(self, n):
        return self.flag_at(n).get("flag") == "0"

    def after_flag(self, n):
        """The flag as boot n left it: the next boot found it."""
        return self.flag_at(n + 1)

    def story_checks(self, job, boots, pkg, slot, reboot_module=False):
        updates = [n for n in boots if self.watch.boots.get(n, {}).get("end") == "reset"]
        self.check("%s: the update boots end with the reset (%s)" % (job, updates), len(updates) >= 1)
        if reboot_module:
            self.check("%s: a module's reboot request, then continue mode in the next boot" % job,
                       len(updates) >= 2 and self.watch.seen(updates[0], "request reboot!")
                       and self.watch.seen(updates[-1], "##### Continue update ..."))
            mid = self.after_flag(updates[0])
            self.check("%s: after the module's reboot the flag holds state 2 (continue)" % job,
                       mid.get("state") == "0x02" and mid.get("flag") == "1")
        f = self.after_flag(updates[-1]) if updates else {}
        want_slot = "a" if slot == "b" else "b"
        self.check("%s: the next boot finds flag 0, state 0, slot %s, lastVersion %s" % (job, want_slot, pkg.version),
                   f.get("flag") == "0" and f.get("state") == "0x00" and f.get("slot") == want_slot
                   and f.get("lastVersion") == "'%s'" % pkg.version)
        self.check("%s: the client showed the success (100 %%)" % job,
                   13 in self.watch.client.get(updates[-1] if updates else 0, []))

    # ---- the end

    def report(self, final):
        w = self.watch
        print()
        print("==== summary")
        head = ("job", "module", "target", "bytes", "read back equals the package", "seconds")
        body = [(j, m, t, str(b), "yes" if ok else "NO", "%.1f" % s if s is not None else "-")
                for j, m, t, b, ok, s in self.rows]
        widths = [max(len(r[i]) for r in [head] + body) for i in range(len(head))]
        for r in [head] + body:
            print(" | ".join(c.ljust(widths[i]) for i, c in enumerate(r)).rstrip())
        for j, s in self.job_seconds.items():
            print("%s job: %.1f s over its boots" % (j, s))
        for j, m, t, b, ok, s in self.rows:
            self.check("%s %s read back equals the package" % (j, m), ok)

        print()
        print("==== the flag after every boot")
        for n in sorted(w.boots):
            after = w.flags.get(n + 1) or flag.describe(final)
            after = re.sub(r"magic=\S+ ", "", after)
            if n + 1 in w.flags and self.flag_at(n + 1) != dict(re.findall(r"(\w+)=('[^']*'|\S+)", w.flags[n + 1])):
                after = "flag=%s (the rest was read after boot %d's job had begun)" % (self.flag_at(n + 1)["flag"], n + 1)
            what = "idle" if self.is_idle(n) else self.boot_jobs.get(n, "")
            print("boot %-2d %-5s ended by %-6s -> %s" % (n, what, w.boots[n].get("end") or "?", after))
        print()
        print("==== remote-processor frames per boot")
        for n in sorted(w.boots):
            frames = w.frames.get(n, [])
            print("boot %-2d %s" % (n, ", ".join("%s (%s)" % (FRAMES.get(f, "?"), f) for f in frames) or "none"))

        print()
        print("==== progress screens")
        sheet = self.pictures()
        print("contact sheet: " + sheet if sheet else "no contact sheet")

        print()
        failed = [w for w, ok in self.checks if not ok]
        total = time.monotonic() - self.t0
        if failed:
            print("==== main job FAILED (%d of %d checks, %.1f s):" % (len(failed), len(self.checks), total))
            for what in failed:
                print("  " + what)
            return 1
        print("==== main job done: %d checks hold, %.1f s" % (len(self.checks), total))
        return 0

    def pictures(self):
        """The screen series per boot, read and tiled."""
        out = os.path.join(self.out, "screen")
        shutil.copytree(os.path.join(self.state, "screen"), out)
        # Each boot's client opens the display once: the opens split the series.
        sessions, cur = [], None
        with open(os.path.join(self.state, "card0.trace")) as f:
            for line in f:
                if line.startswith("open "):
                    cur = []
                    sessions.append(cur)
                m = re.match(r"frame \S*/(\d+)\.png", line)
                if m and cur is not None:
                    cur.append(int(m.group(1)))
        boots = sorted(self.watch.boots)
        if not self.check("one display session per boot (%d sessions, %d boots)" % (len(sessions), len(boots)),
                          len(sessions) == len(boots)):
            return None
        tiles = []
        for n, frames in zip(boots, sessions):
            job = self.boot_jobs.get(n, "")
            idle = self.is_idle(n)
            shown, last = [], None
            for k in frames:
                path = os.path.join(out, "%04d.png" % k)
                seen = self.watch.picture(path)
                if seen is None:
                    continue            # the buffer the display starts with
                layout, pct, seg = seen
                self.check("boot %d picture %04d: its percentage reads and agrees with the bar" % (n, k),
                           layout is not None and seg == min(pct, 100) // 10)
                shown.append((k, layout, pct))
                # The sheet: a job's boots, one picture per bar step.
                step = (layout, seg)
                if not idle and layout is not None and step != last:
                    tiles.append((path, "boot %d  %s  %s%d %%" % (n, job, "SYNC " if layout == "sync" else "", pct)))
                last = step
            print("boot %-2d %s" % (n, " ".join("%04d:%s%s%%" % (k, "S" if l == "sync" else "", p)
                                                for k, l, p in shown) or "-"))
        if not self.check("pictures of the jobs on screen", tiles):
            return None
        sheet = os.path.join(self.out, "contact-sheet.png")
        screens.contact_sheet(tiles, sheet)
        return sheet

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)
        if not self.args.keep:
            shutil.rmtree(self.state, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description="the main job on a fresh virtual board")
    p.add_argument("--build", required=True, help="build directory (programs in bin/, libupgrade in lib/)")
    p.add_argument("--keep", metavar="DIR", help="keep the board's state and the pictures in DIR")
    p.add_argument("--out", metavar="DIR", help="the pictures in DIR (default BUILD/main-job); the state is removed")
    p.add_argument("--pull-midway", action="store_true",
                   help="pull the USB disk in the middle of a large module, then plug it in again")
    p.add_argument("--short", action="store_true", help="smaller images (for the test suite)")
    p.add_argument("--no-usb", action="store_true", help="leave the USB job out (a server without it)")
    args = p.parse_args()
    # A stop (a test's time-out) still removes the board's state.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    job = MainJob(args)
    try:
        status = job.main()
    finally:
        job.cleanup()
    sys.exit(status)


if __name__ == "__main__":
    main()
