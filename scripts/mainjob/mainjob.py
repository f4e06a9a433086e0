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
import hashlib
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
CHECKOUT = os.path.dirname(os.path.dirname(HERE))
BOARDSIM = os.path.join(CHECKOUT, "sim", "boardsim")
ONBOARD = os.path.join(HERE, "onboard.py")
sys.path.insert(0, HERE)
import screens  # noqa: E402

MIB = 1 << 20
FLAG_OFFSET = 0x370000
SYNC_BYTES = 0x4B000000                   # what a rootfs copy moves
# Where the board keeps each device (docs/virtual-board.md).
DEVICES = {
    "/dev/mtd0": ("mtd0.img", 0),
    "/dev/mmcblk0": ("mmcblk0.img", 0),
    "/dev/mmcblk0p5": ("mmcblk0.img", 16 * MIB),
    "/dev/mmcblk0p6": ("mmcblk0.img", 1316 * MIB),
    "/dev/mmcblk0p9": ("mmcblk0.img", 2616 * MIB),
    "/dev/mmcblk0boot0": ("mmcblk0boot0.img", 0),
    "/dev/mmcblk0boot1": ("mmcblk0boot1.img", 0),
}
PEER_DEVICES = {"/dev/ttySS16": "mcu_ttySS16", "/dev/rpmsg_rawdata": "decoder_rawdata"}
PLUG_AT = 3.0                             # seconds after the start of the USB boot
BOOT_LIMIT = 120                          # a boot that takes longer is a failure

# Image sizes per file name; --short makes the big ones small.
SIZES = {
    "logo.rgb": 512 * 1024, "kernel.img": 4 * MIB, "bootfs.img": 2 * MIB, "ramdisk.img": 1 * MIB,
    "recovery.img": 2 * MIB, "mcu.bin": 8 * 1024, "tp68xx.bin": 16 * 1024, "rootfs.img": 24 * MIB,
    "empty.bin": 0,
}
SHORT_SIZES = {"kernel.img": 1 * MIB, "bootfs.img": 1 * MIB, "rootfs.img": 4 * MIB, "recovery.img": 1 * MIB}

CLIENT_STATUS = {2: "USB disk removed", 3: "USB port reset", 4: "package info", 8: "update started",
                 9: "update ABORTED", 12: "update FAILED", 13: "update succeeded: 100 %",
                 14: "sync info", 15: "sync started", 16: "sync done: 100 %"}
FRAMES = {"54 08 01 01 5e": "status 1", "54 08 01 00 5d": "status 0", "54 05 00 59": "reset request",
          "54 11 01 01 67": "result 1"}


def md5(data):
    return hashlib.md5(data).hexdigest()


def read_at(path, offset, size):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def decode_flag(rec):
    def text(b):
        return b.split(b"\0", 1)[0].decode("ascii", "replace")
    return {"magic": struct.unpack_from("<I", rec, 0)[0], "flag": struct.unpack_from("<I", rec, 4)[0],
            "file": text(rec[8:136]), "state": rec[136], "slot": chr(rec[137]),
            "updBit": struct.unpack_from("<Q", rec, 160)[0], "resBit": struct.unpack_from("<Q", rec, 168)[0],
            "lastVersion": text(rec[176:240])}


def flag_text(f):
    return "flag=%d file='%s' state=0x%02x slot=%s updBit=0x%x resBit=0x%x lastVersion='%s'" % (
        f["flag"], f["file"], f["state"], f["slot"], f["updBit"], f["resBit"], f["lastVersion"])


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


# ---------------------------------------------------------------- packages

class Package:
    """A package built from a manifest of this folder, its images made here."""

    def __init__(self, manifest, work, name, seed, short):
        self.dir = os.path.join(work, os.path.splitext(os.path.basename(manifest))[0])
        os.makedirs(os.path.join(self.dir, "images"), exist_ok=True)
        with open(manifest) as f:
            self.manifest = json.load(f)
        rnd = random.Random(seed)
        self.data = {}
        for m in self.manifest["modules"]:
            path = os.path.join(self.dir, m["file"])
            base = os.path.basename(m["file"])
            if base.endswith(".tar.gz"):
                self.tree = os.path.join(self.dir, "tree-" + m["name"])
                make_tree(self.tree, rnd, self.manifest["app_ver"])
                with tarfile.open(path, "w:gz") as t:
                    t.add(self.tree, arcname=".")
            else:
                size = (SHORT_SIZES if short else {}).get(base, SIZES[base])
                with open(path, "wb") as f:
                    f.write(rnd.randbytes(size))
            with open(path, "rb") as f:
                self.data[m["name"]] = f.read()
        with open(os.path.join(self.dir, "manifest.json"), "w") as f:
            json.dump(self.manifest, f, indent=1)
        self.path = os.path.join(work, name)
        self.version = self.manifest["version"]

    def build(self, upgpkg):
        r = subprocess.run([upgpkg, "create", "-o", self.path, os.path.join(self.dir, "manifest.json")],
                           capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("main job: upgpkg failed: " + r.stderr.strip())


def make_tree(root, rnd, version):
    shutil.rmtree(root, ignore_errors=True)
    for d in ("etc", "bin", "lib", "share/maps"):
        os.makedirs(os.path.join(root, d))
    with open(os.path.join(root, "etc", "version"), "w") as f:
        f.write(version + "\n")
    for rel, size in (("bin/navi", 300000), ("bin/media", 120000), ("lib/libhmi.so", 200000),
                      ("share/maps/tiles.db", 400000)):
        with open(os.path.join(root, rel), "wb") as f:
            f.write(rnd.randbytes(size))


def tree_digest(root):
    out = {}
    for d, _, files in os.walk(root):
        for n in files:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = md5(f.read())
    return out


def make_disk(pkg, work, out):
    """A USB disk: the package and files the package search must pass over."""
    top = os.path.join(work, "usb-disk")
    os.makedirs(top)
    shutil.copy(pkg.path, top)
    rnd = random.Random(7)
    decoys = {"LumenoD3_HU_V3.9.9.diff.bin": 70000,    # newer, but a difference package
              "LumenoD3_HU_V2.0.0.bin": 90000,         # older
              "LumenoD3_HU_notes.txt": 500,            # no package ending
              "update.bin": 60000}                     # only when nothing else is there
    for name, size in decoys.items():
        with open(os.path.join(top, name), "wb") as f:
            f.write(rnd.randbytes(size))
    os.makedirs(os.path.join(top, "LumenoD3_HU_V9.9.9.bin"))   # a directory
    size = (os.path.getsize(pkg.path) + 16 * MIB) // MIB * MIB
    subprocess.run([BOARDSIM, "mkdisk", "--size", str(size), top, out], check=True)
    return sorted(list(decoys) + ["LumenoD3_HU_V9.9.9.bin/"])


# ---------------------------------------------------------------- watching

class Watch:
    """Follows the board's records while it runs and prints a line per step."""

    PRINT = [
        (r"UsbUpgProc Running", lambda m: "server: USB worker started"),
        (r"update (?:specified package|the newest package:|the package)\((.*)\)",
         lambda m: "server: package chosen: " + os.path.basename(m.group(1))),
        (r" #### update file (.*)", lambda m: "server: installing " + m.group(1)),
        (r"##### Verify package", lambda m: "server: checking the package (project, length, MD5)"),
        (r"##### Continue update \.\.\.", lambda m: "server: continue mode: the package the flag names"),
        (r"#### Backup Module\((.*)\) Success", lambda m: "server: module %s: old contents backed up" % m.group(1)),
        (r"#### Module\((.*)\) request reboot", lambda m: "server: module %s asks for a reboot" % m.group(1)),
        (r"#### start sync module \((.*)\)",
         lambda m: "server: module %s: copying 1200 MiB to the other slot" % m.group(1)),
        (r"#### Update complete \(success\)", lambda m: "server: update complete"),
        (r"#### Update Failed", lambda m: "server: UPDATE FAILED, restoring"),
        (r"#### Restore module\((.*)\) done", lambda m: "server: module %s restored" % m.group(1)),
        (r"#### start sync rootfs module", lambda m: "server: rootfs sync: copying 1200 MiB to the other slot"),
        (r"#### end sync rootfs module", lambda m: "server: rootfs sync done"),
        (r"client: recv cmd\((\d+)\)",
         lambda m: "screen: " + CLIENT_STATUS.get(int(m.group(1)), "status %s" % m.group(1))),
        (r"^mainjob: (.*)", lambda m: m.group(1)),
        (r"\[taskwarden\].*", lambda m: m.group(0).strip()),
        (r"\[ERROR\].*|not exist!$", lambda m: "server: " + m.group(0).strip()),
    ]

    def __init__(self, state, t0, job_of_boot):
        self.state, self.t0 = state, t0
        self.job_of_boot = job_of_boot      # callable: boot -> job name
        self.pos, self.part = {}, {}
        self.boot = 0
        self.boots = {}                     # boot -> {"end": .., "start": t, "exits": []}
        self.flags = {}                     # boot -> flag text printed by onboard.py at its start
        self.server_flag = {}               # boot -> the flag value the server started with
        self.frames = {}                    # boot -> remote-processor frames
        self.client = {}                    # boot -> status codes the client took
        self.modules = {}                   # (job, module) -> seconds of its completed write
        self.lines = {}                     # boot -> every line it printed
        self.current = {}                   # boot -> [module, start, kind]
        self.expect_name = {}               # boot -> a module record is being printed
        self.rproc_boot = 0
        self.sync_seconds = {}
        self.reader = screens.Reader()
        self.pictures = {}                  # digest of a PNG -> (layout, percent, segments), None: black
        self.next_picture = 1
        self.shown = None

    def now(self):
        return time.monotonic() - self.t0

    def say(self, boot, text):
        print("[%6.1fs] %s%s" % (self.now(), "boot %-2d " % boot if boot else "", text), flush=True)

    def new_lines(self, name):
        path = os.path.join(self.state, name)
        try:
            with open(path, "rb") as f:
                f.seek(self.pos.get(name, 0))
                data = f.read()
        except FileNotFoundError:
            return []
        self.pos[name] = self.pos.get(name, 0) + len(data)
        text = self.part.get(name, "") + data.decode("utf-8", "replace")
        lines = text.split("\n")
        self.part[name] = lines.pop()
        return lines

    def poll(self):
        for line in self.new_lines("boots.log"):
            m = re.match(r"boot (\d+) (\w+)(?: (.*))?", line)
            if not m:
                continue
            n, what, rest = int(m.group(1)), m.group(2), m.group(3)
            if what == "start":
                self.boot = n
                self.boots[n] = {"start": self.now(), "end": None, "exits": []}
                self.shown = None
                self.say(n, "---- starts: upgrade_server, taskwarden upgrade_client, onboard.py")
            elif what == "exit":
                self.boots.setdefault(n, {"exits": []})["exits"].append(rest)
                self.say(n, "%s exited with status %s" % (rest.split(" ", 1)[-1], rest.split(" ", 1)[0]))
            else:
                self.boot_output(n)
                self.close_module(n, "interrupted")
                self.boots.setdefault(n, {})["end"] = what
                self.say(n, {"reset": "---- ends: the remote processor resets the unit",
                             "end": "---- ends: the unit is switched off",
                             "timeout": "---- TIMED OUT"}.get(what, what))
        if self.boot:
            self.boot_output(self.boot)
        self.screen()
        for line in self.new_lines("usb.log"):
            f = line.split(" ", 2)
            if len(f) < 3 or f[1] not in ("plug", "pull", "mount", "remove"):
                continue
            if f[1] == "mount":
                self.say(self.boot, "USB: mount " + f[2])
            elif f[1] == "plug" and self.now() - self.boots.get(self.boot, {}).get("start", 0) < 1.0:
                # The board puts back at its start what was plugged before.
                self.say(self.boot, "USB: %s is still in the port" % os.path.basename(f[2]))
            else:
                self.say(self.boot, "USB: %s %s" % (f[1], os.path.basename(f[2].split(" ")[0])))
        for line in self.new_lines("vbus.log"):
            f = line.split(" ")
            if len(f) == 2 and f[1] in ("0", "1"):
                self.say(self.boot, "USB: the server switches the port's power %s" % ("off", "on")[int(f[1])])
        for line in self.new_lines("rproc_css0.log"):
            m = re.match(r"boot (\d+)$", line)
            if m:
                self.rproc_boot = int(m.group(1))
            elif line.startswith("54 "):
                self.frames.setdefault(self.rproc_boot, []).append(line.strip())
                self.say(self.rproc_boot, "remote processor: %s (%s)" % (FRAMES.get(line.strip(), "frame"),
                                                                         line.strip()))
            elif line and line != "reset requested":
                self.say(self.rproc_boot, "remote processor: " + line)

    def picture(self, path):
        """What a picture of the series shows; None for a black one, and
        an exception while the board is still writing it."""
        with open(path, "rb") as f:
            data = f.read()
        if not data.endswith(b"IEND\xaeB`\x82"):
            raise ValueError("incomplete")
        digest = md5(data)
        if digest not in self.pictures:     # a redrawn picture is the same file
            pic = screens.Picture(path)
            self.pictures[digest] = None if pic.black() else self.reader.read(pic)
        return self.pictures[digest]

    def screen(self):
        """Prints what the display shows whenever its percentage changes."""
        while True:
            path = os.path.join(self.state, "screen", "%04d.png" % self.next_picture)
            try:
                seen = self.picture(path)
            except (OSError, ValueError):
                return
            self.next_picture += 1
            if seen is not None and seen[:2] != self.shown:
                self.shown = seen[:2]
                layout, pct = self.shown
                self.say(self.boot, "display: %s" % ("unreadable picture" if layout is None else
                                                     "%s%d %%" % ("sync screen, " if layout == "sync" else
                                                                  "note screen, " if pct == 0 else "", pct)))

    def boot_output(self, n):
        for line in self.new_lines("boot-%d.out" % n):
            self.lines.setdefault(n, []).append(line)
            self.server_line(n, line)

    def close_module(self, n, how):
        """Ends the module in progress: how = "written", "failed" or
        "interrupted"; a written one keeps its seconds."""
        cur = self.current.pop(n, None)
        if not cur:
            return
        name, start, kind = cur
        secs = self.now() - start
        what = name if kind == "write" else name + " (to the other slot)"
        if how == "written":
            self.modules[(self.job_of_boot(n), what)] = secs
        self.say(n, "server: module %s %s (%.1f s)" % (what, how, secs))

    def server_line(self, n, line):
        # The record's lines come from the worker; other processes and
        # threads (client, uevent dumps) may print between them.
        if line == "Module Infomation:":
            self.expect_name[n] = True
        m = re.match(r"name: (.*)$", line)
        if m and self.expect_name.get(n):
            self.expect_name[n] = False
            self.close_module(n, "written")
            self.current[n] = [m.group(1), self.now(), "write"]
            return
        m = re.search(r"skip update module\((.*)\)", line)
        if m and self.current.get(n, [None])[0] == m.group(1):
            del self.current[n]
            self.say(n, "server: module %s: written before the reboot, skipped" % m.group(1))
            return
        if re.search(r"#### Update complete|request reboot!", line):
            self.close_module(n, "written")
        elif re.search(r"#### start sync module \((.*)\)", line):
            name = self.current.get(n, ["rootfs"])[0]
            self.close_module(n, "written")
            self.current[n] = [name, self.now(), "sync"]
        elif re.search(r"update module\(.*\) failed|Update Failed", line):
            self.close_module(n, "failed")
        elif "#### start sync rootfs module" in line:
            self.sync_seconds[n] = [self.now(), None]
        elif "#### end sync rootfs module" in line and n in self.sync_seconds:
            self.sync_seconds[n][1] = self.now()
        m = re.search(r"client: recv cmd\((\d+)\)", line)
        if m:
            self.client.setdefault(n, []).append(int(m.group(1)))
        m = re.match(r"mainjob: flag at boot \d+: (.*)", line)
        if m:
            self.flags[n] = m.group(1)
        m = re.search(r"\] magic\(0x[0-9a-f]+\) flag\(0x([0-9a-f]+)\)", line)
        if m:
            self.server_flag[n] = int(m.group(1), 16)
        for pattern, show in self.PRINT:
            m = re.search(pattern, line)
            if m:
                self.say(n, show(m))
                break

    def seen(self, n, text):
        return any(text in line for line in self.lines.get(n, []))


# ---------------------------------------------------------------- the job

class Stuck(Exception):
    """The story cannot go on."""


class MainJob:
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
        return decode_flag(read_at(os.path.join(self.state, "mtd0.img"), FLAG_OFFSET, 512))

    # ---- the board

    def run(self, boots, action, plug=None, hook=None):
        poweroff = os.path.join(self.state, "mainjob.poweroff")
        if os.path.exists(poweroff):
            os.unlink(poweroff)
        cmd = [BOARDSIM, "run", "--state", self.state, "--bin", self.bin, "--boots", str(boots),
               "--boot-timeout", str(BOOT_LIMIT),
               "--start", "upgrade_server", "--start", "taskwarden upgrade_client"]
        if plug:
            cmd += ["--plug-at", "%g:%s" % (PLUG_AT, plug)]
        cmd += ["--", "python3", ONBOARD] + action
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

    # ---- read-back

    def device(self, path, offset, size):
        image, base = DEVICES[path]
        return read_at(os.path.join(self.state, image), base + offset, size)

    def read_back(self, job, pkg, slot, started, before):
        """One row per module: what its target holds now against its image."""
        for m in pkg.manifest["modules"]:
            name, data = m["name"], pkg.data[m["name"]]
            part = m["part_b"] if m.get("a_b_mode") == 1 and slot != "b" else m["part_a"]
            path, offset = part["path"], int(str(part.get("offset", 0)), 0)
            alg = part.get("alg", m["alg"])
            secs = self.watch.modules.get((job, name))
            if alg in ("NORFLASH", "MMCBLK", "MMCBLKBOOT0", "MMCBLKBOOT1"):
                target = path + ("@0x%x" % offset if offset else "")
                ok = md5(self.device(path, offset, len(data))) == md5(data)
            elif alg in ("REMOTE_MCU", "DECODER_TP68XX"):
                peer = PEER_DEVICES[path]
                target = "%s (peer %s)" % (path, peer)
                try:
                    got = open(os.path.join(self.state, peer, "image.bin"), "rb").read()
                except OSError:
                    got = b""
                ok = got == data
            elif alg == "FS_FORMAT":
                target = path + " (ext4 made)"
                sb = self.device(path, 1024, 1024)
                ok = struct.unpack_from("<H", sb, 56)[0] == 0xEF53 and \
                    struct.unpack_from("<I", sb, 264)[0] >= int(started) - 1
            elif alg == "FILESYSTEM":
                target = path + " (files)"
                ok = self.files_on(path) == tree_digest(pkg.tree)
            else:
                target, ok = path, False
            self.rows.append((job, name, target, len(data), ok, secs))
            if m.get("a_b_mode") == 2:
                b = m["part_b"]
                size = int(str(m["backupSize"]), 0)
                old = before[(m["part_a"]["path"], int(str(m["part_a"].get("offset", 0)), 0), size)]
                got = self.device(b["path"], int(str(b.get("offset", 0)), 0), size)
                self.rows.append((job, name + " (backup)", "%s@0x%x" % (b["path"], int(str(b["offset"]), 0)),
                                  size, got == old, None))
            if name.startswith("rootfs"):
                self.rows.append((job, name + " (to the other slot)", self.slot_copy(slot),
                                  SYNC_BYTES, self.slots_equal(), self.watch.modules.get(
                                      (job, name + " (to the other slot)"))))

    def before(self, pkg):
        """What the backup areas' sources hold before a job."""
        out = {}
        for m in pkg.manifest["modules"]:
            if m.get("a_b_mode") == 2:
                a = m["part_a"]
                key = (a["path"], int(str(a.get("offset", 0)), 0), int(str(m["backupSize"]), 0))
                out[key] = self.device(*key)
        return out

    @staticmethod
    def slot_copy(slot):
        return "/dev/mmcblk0p5 -> p6" if slot == "b" else "/dev/mmcblk0p6 -> p5"

    def slots_equal(self):
        img = os.path.join(self.state, "mmcblk0.img")
        r = subprocess.run(["cmp", "-s", "-n", str(SYNC_BYTES), "-i",
                            "%d:%d" % (DEVICES["/dev/mmcblk0p5"][1], DEVICES["/dev/mmcblk0p6"][1]), img, img])
        return r.returncode == 0

    def files_on(self, path):
        image, base = DEVICES[path]
        dump = tempfile.mkdtemp(prefix="files.", dir=self.work)
        subprocess.run(["debugfs", "-R", "rdump / " + dump, "%s?offset=%d" % (os.path.join(self.state, image), base)],
                       capture_output=True)
        found = tree_digest(dump)
        shutil.rmtree(dump)
        return {k: v for k, v in found.items() if not k.startswith(("lost+found", "slave/"))}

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
            self.say("flag after the abort and the unit switched off: " + flag_text(f))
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
            r = subprocess.run([BOARDSIM, "ctl", "--state", self.state, "pull", disk], capture_output=True, text=True)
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
            after = w.flags.get(n + 1) or flag_text(final)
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
