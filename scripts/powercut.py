#!/usr/bin/python3
"""Power-cut campaign: N OTA updates on the virtual board, each cut once.

    scripts/powercut.sh N [--seed S] [--bin DIR] [--keep] [--work DIR]

One package holds a NOR module (backed up), an eMMC module (backed up, asks
for a reboot), a boot-area module, a root filesystem (A/B, copied to the
other slot), a format, a tar, a microcontroller and a decoder module.  The
board's eMMC has a volatile write cache: a cut loses every eMMC write not yet
flushed (or, drawn per run, half of the cached units).  A reference run
without a cut records each boot's length, its NOR erases and programs and its
eMMC bytes; each of the N runs then cuts the power once, at a random moment of
a boot (every process of the board killed at once), inside a random NOR
erase/program at a random byte or at a random byte of the eMMC writes, boots
again as often as the unit asks (at most MAX_BOOTS), and checks the end
state:

  - the flag record is valid, or in the window the format allows (no magic:
    erased, or programmed up to but not including the magic);
  - the update completed (flag 0, state 0, slot toggled, every raw module
    new), or it failed with state 1 and the slot kept;
  - no byte outside the package's targets changed (NOR, eMMC, boot areas);
  - each backed-up module is its old or its new content.

Prints a table: where the cut fell x outcome.  Exit 1 when any run has an
outcome outside those.  Seeded: the same N and seed cut at the same places.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
CHECKOUT = os.path.dirname(HERE)
BOARDSIM = os.path.join(CHECKOUT, "sim", "boardsim")

MIB = 1 << 20
FLAG_OFF = 0x370000
FLAG_BLOCK = 0x10000
MAGIC = 0x8148814
PART_SIZE = 8 * MIB
# Partition offsets in mmcblk0.img (docs/virtual-board.md); sizes are PART_SIZE.
PARTS = {"/dev/mmcblk0p5": 16 * MIB, "/dev/mmcblk0p6": 1316 * MIB, "/dev/mmcblk0p9": 2616 * MIB}
ERASE = 0x10000
MAX_BOOTS = 8
EMMC_CACHE = "4MiB"
PKG_NAME = "pkg.bin"
VERSION = "7.7.7"

# Raw modules: (name, alg, a_b_mode, sr_flag, part A (path, off), part B, size).
NOR_MOD = ("nor", "NORFLASH", 2, 0, ("/dev/mtd0", 0x100000), ("/dev/mtd0", 0x200000), 0x8000)
EMMC_MOD = ("emmc", "MMCBLK", 2, 2, ("/dev/mmcblk0", 8 * MIB), ("/dev/mmcblk0", 12 * MIB), 200 * 1024)
BOOT_MOD = ("boot", "MMCBLKBOOT0", 0, 0, ("/dev/mmcblk0boot0", 0x1000), None, 64 * 1024)
ROOTFS_MOD = ("rootfs", "MMCBLK", 1, 0, ("/dev/mmcblk0p5", 0), ("/dev/mmcblk0p6", 0), 1 * MIB)


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


# ---------------------------------------------------------------- images

def image_at(dev):
    """(image file, base offset) of a device path."""
    if dev == "/dev/mtd0":
        return "mtd0.img", 0
    if dev == "/dev/mmcblk0":
        return "mmcblk0.img", 0
    if dev in PARTS:
        return "mmcblk0.img", PARTS[dev]
    if dev.startswith("/dev/mmcblk0boot"):
        return dev[5:] + ".img", 0
    raise ValueError(dev)


def read_at(state, dev, off, n):
    img, base = image_at(dev)
    with open(os.path.join(state, img), "rb") as f:
        f.seek(base + off)
        return f.read(n)


def write_at(state, dev, off, data):
    img, base = image_at(dev)
    with open(os.path.join(state, img), "r+b") as f:
        f.seek(base + off)
        f.write(data)


def data_extents(path):
    """Ranges of a sparse file that hold data."""
    out = []
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            out.append((start, end))
            pos = end
    finally:
        os.close(fd)
    return out


def changed_ranges(a, b, allowed):
    """Byte ranges where files a and b differ outside the allowed ranges."""
    ext = sorted(data_extents(a) + data_extents(b))
    bad = []
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for start, end in ext:
            pos = start
            while pos < end:
                n = min(MIB, end - pos)
                fa.seek(pos)
                fb.seek(pos)
                da, db = fa.read(n), fb.read(n)
                if da != db:
                    # Only the stretches outside the allowed ranges are
                    # compared byte by byte, and only when they differ.
                    for lo, hi in outside(pos, pos + min(len(da), len(db)), allowed):
                        sa, sb = da[lo - pos:hi - pos], db[lo - pos:hi - pos]
                        if sa != sb:
                            bad.append(lo + next(i for i in range(len(sa)) if sa[i] != sb[i]))
                            break
                    if len(da) != len(db):
                        bad.append(pos + min(len(da), len(db)))
                pos += n
    return bad


def outside(start, end, allowed):
    """The parts of [start, end) outside every allowed range."""
    parts = [(start, end)]
    for lo, hi in allowed:
        parts = [q for a, b in parts for q in ((a, min(b, lo)), (max(a, hi), b)) if q[0] < q[1]]
    return parts


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def flag_record(state):
    return read_at(state, "/dev/mtd0", FLAG_OFF, 512)


def flag_bytes(flag, upg_file, state_byte, slot):
    rec = bytearray(512)
    struct.pack_into("<II", rec, 0, MAGIC, flag)
    name = upg_file.encode()
    rec[8:8 + len(name)] = name
    rec[136] = state_byte
    rec[137] = ord(slot)
    return bytes(rec)


def parse_flag(rec):
    magic, flag = struct.unpack_from("<II", rec, 0)
    return {"magic": magic, "flag": flag, "state": rec[136], "slot": chr(rec[137]),
            "updBit": struct.unpack_from("<Q", rec, 160)[0],
            "resBit": struct.unpack_from("<Q", rec, 168)[0],
            "lastVersion": rec[176:240].split(b"\0")[0].decode(errors="replace")}


def flag_window(rec):
    """None for a record with its magic; else which side of the window."""
    if struct.unpack_from("<I", rec, 0)[0] == MAGIC:
        return None
    if rec == b"\xff" * 512:
        return "erased"
    if rec[:4] != b"\xff\xff\xff\xff":
        return "magic cut"
    return "body, no magic"


# ---------------------------------------------------------------- the package

class Campaign:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.work = args.work
        self.rng = random.Random(args.seed)
        self.job = "ota"
        self.refs = {}
        self.mods = [NOR_MOD, EMMC_MOD, BOOT_MOD, ROOTFS_MOD]
        self.new = {}
        self.old = {}

    @property
    def template(self):
        return os.path.join(self.work, "template-" + self.job)

    def sleep_max(self):
        # The USB job paces its waits for the disk with sleep(1): those stay.
        return "1" if self.job == "usb" else "0"

    def board_argv(self, state):
        """Every board of the campaign: its eMMC cache, small partitions and
        the job's sleeps."""
        return [BOARDSIM, "run", "--state", state, "--bin", self.bin, "--emmc-cache", EMMC_CACHE,
                "--emmc-part-size", str(PART_SIZE), "--sleep-max", self.sleep_max()]

    def board(self, state, extra, cmd=None, start=None, timeout=300):
        argv = self.board_argv(state) + extra
        if start:
            argv += ["--start", start]
        if cmd:
            argv += ["--"] + cmd
        t0 = time.monotonic()
        res = subprocess.run(["timeout", str(timeout)] + argv,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return res.returncode, res.stdout.decode(errors="replace"), time.monotonic() - t0

    def make_package(self):
        d = os.path.join(self.work, "pkgdata")
        os.makedirs(d)
        rnd = random.Random(1234)
        mods = []
        for name, alg, ab, sr, pa, pb, size in self.mods:
            data = bytes(rnd.getrandbits(8) for _ in range(size))
            self.new[name] = data
            self.old[name] = bytes(rnd.getrandbits(8) for _ in range(size))
            with open(os.path.join(d, name + ".bin"), "wb") as f:
                f.write(data)
            m = {"name": name, "file": name + ".bin", "alg": alg, "a_b_mode": ab, "sr_flag": sr,
                 "part_a": {"path": pa[0], "offset": pa[1]}}
            if pb:
                m["part_b"] = {"path": pb[0], "offset": pb[1]}
            if ab == 2:
                m["backupSize"] = size
            mods.append(m)
        # The format and the tar land on the slot the root filesystem was
        # copied to; the chips get images of their own.
        open(os.path.join(d, "empty.bin"), "wb").close()
        tree = os.path.join(d, "tree")
        os.makedirs(os.path.join(tree, "etc"))
        with open(os.path.join(tree, "etc", "version"), "w") as f:
            f.write(VERSION + "\n")
        with open(os.path.join(tree, "app.bin"), "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(64 * 1024)))
        with tarfile.open(os.path.join(d, "app.tar.gz"), "w:gz") as t:
            t.add(tree, arcname=".")
        for name, size in (("mcu.bin", 3000), ("dec.bin", 2500)):
            with open(os.path.join(d, name), "wb") as f:
                f.write(bytes(rnd.getrandbits(8) for _ in range(size)))
        mods += [
            {"name": "fmt", "file": "empty.bin", "alg": "FS_FORMAT",
             "part_a": {"path": "/dev/mmcblk0p5"}},
            {"name": "tar", "file": "app.tar.gz", "alg": "FILESYSTEM",
             "part_a": {"path": "/dev/mmcblk0p5"}},
            {"name": "mcu", "file": "mcu.bin", "alg": "REMOTE_MCU",
             "part_a": {"path": "/dev/ttySS16"}},
            {"name": "dec", "file": "dec.bin", "alg": "DECODER_TP68XX",
             "part_a": {"path": "/dev/rpmsg_rawdata"}},
        ]
        manifest = {"platform": "a5", "project": "LumenoD3-powercut", "version": VERSION,
                    "modules": mods}
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump(manifest, f, indent=1)
        self.pkg = os.path.join(self.work, PKG_NAME)
        res = run([os.path.join(self.bin, "upgpkg"), "create", "-o", self.pkg,
                   os.path.join(d, "manifest.json")])
        if res.returncode != 0:
            sys.exit("powercut: upgpkg create failed:\n" + res.stdout.decode(errors="replace"))
        self.module_names = [m["name"] for m in mods]

    def targets(self):
        """Byte ranges (per image) the update may change."""
        allowed = {"mtd0.img": [(FLAG_OFF, FLAG_OFF + FLAG_BLOCK)], "mmcblk0.img": [],
                   "mmcblk0boot0.img": [], "mmcblk0boot1.img": []}
        for name, alg, ab, sr, pa, pb, size in self.mods:
            parts = [pa] + ([pb] if pb else [])
            for dev, off in parts:
                img, base = image_at(dev)
                lo, hi = base + off, base + off + size
                if dev == "/dev/mtd0":   # the erase takes whole blocks
                    lo, hi = lo - lo % ERASE, -(-hi // ERASE) * ERASE
                allowed[img].append((lo, hi))
        # The root filesystem copy, the format and the tar take whole
        # partitions; the OTA partition is mounted (its superblock changes).
        for dev in PARTS:
            allowed["mmcblk0.img"].append((PARTS[dev], PARTS[dev] + PART_SIZE))
        return allowed

    def make_template(self):
        t = os.path.join(self.work, "template-ota")
        os.makedirs(t)
        step = os.path.join(self.work, "place.sh")
        with open(step, "w") as f:
            f.write("set -e\nmkfs.ext4 -q -F /dev/mmcblk0p9\nmkdir -p /tmp/ota\n"
                    "mount /dev/mmcblk0p9 /tmp/ota\nmkdir -p /tmp/ota/slave\n"
                    "cp '%s' /tmp/ota/slave/%s\numount /tmp/ota\n" % (self.pkg, PKG_NAME))
        rc, out, _ = self.board(t, ["--no-peers"], cmd=["sh", step])
        if rc != 0:
            sys.exit("powercut: placing the package failed:\n" + out)
        for name, alg, ab, sr, pa, pb, size in self.mods:
            write_at(t, pa[0], pa[1], self.old[name])
        write_at(t, "/dev/mtd0", FLAG_OFF, flag_bytes(2, PKG_NAME, 0xFF, "a"))
        if self.args.usb_share > 0:
            # The same start with a USB request and the package on a disk
            # plugged in front (it stays plugged across boots).
            u = os.path.join(self.work, "template-usb")
            os.makedirs(u)
            for n in os.listdir(t):
                if n.endswith(".img"):
                    subprocess.run(["cp", "--sparse=always", os.path.join(t, n), u], check=True)
            write_at(u, "/dev/mtd0", FLAG_OFF, flag_bytes(1, "", 0xFF, "a"))
            d = os.path.join(self.work, "usbdisk")
            os.makedirs(d)
            shutil.copyfile(self.pkg, os.path.join(d, "update.bin"))
            res = run([BOARDSIM, "mkdisk", d, os.path.join(self.work, "usb-disk.img")])
            if res.returncode != 0:
                sys.exit("powercut: mkdisk failed:\n" + res.stdout.decode(errors="replace"))
        # Records of the set-up run are not the campaign's.
        for n in os.listdir(t):
            if not n.endswith(".img"):
                p = os.path.join(t, n)
                shutil.rmtree(p) if os.path.isdir(p) else os.unlink(p)

    def fresh_state(self, name):
        s = os.path.join(self.work, name)
        shutil.rmtree(s, ignore_errors=True)
        os.makedirs(s)
        for n in os.listdir(self.template):
            subprocess.run(["cp", "--sparse=always", os.path.join(self.template, n), s], check=True)
        if self.job == "usb":
            disk = os.path.join(s, "usb-disk.img")
            shutil.copyfile(os.path.join(self.work, "usb-disk.img"), disk)
            with open(os.path.join(s, "usb.json"), "w") as f:
                json.dump([{"image": disk, "never_mount": False}], f)
        return s

    # ------------------------------------------------------------ one run

    def watched_boot(self, state):
        """A boot without a cut whose log is followed as it grows: when each
        phase began, in seconds from the server's first line."""
        try:
            with open(os.path.join(state, "boots.log")) as f:
                no = sum(1 for l in f if l.split()[2:3] == ["start"]) + 1
        except OSError:
            no = 1
        out = os.path.join(state, "boot-%d.out" % no)
        argv = self.board_argv(state) + ["--boots", "1", "--start", "upgrade_server"]
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        timeline = []
        first = None
        while True:
            done = proc.poll() is not None
            now = time.monotonic() - t0
            text = read_file(out)
            if text:
                if first is None:
                    first = now
                label, line = self.phase_of_text(text.decode(errors="replace"), True)
                if not timeline or timeline[-1][0] != label:
                    timeline.append((label, now - first, line))
            if done:
                break
            time.sleep(0.01)
        secs = time.monotonic() - t0
        if first is not None:
            timeline.append(("end", secs - first, None))
        return proc.returncode, secs, timeline

    def boot(self, state, cut, watch=False):
        """One boot of the unit; cut: None or board options.  How it ended
        (reset, cut, or the server's exit status), its output and time."""
        trace = os.path.join(state, "mtd0.trace")
        mark = os.path.getsize(trace) if os.path.exists(trace) else 0
        cache_log = os.path.join(state, "emmccache.log")
        cache_mark = os.path.getsize(cache_log) if os.path.exists(cache_log) else 0
        if watch:
            rc, secs, timeline = self.watched_boot(state)
        else:
            rc, _, secs = self.board(state, ["--boots", "1"] + (cut or []),
                                     start="upgrade_server", timeout=180)
            timeline = None
        with open(os.path.join(state, "boots.log")) as f:
            lines = f.read().split("\n")
        last = [l for l in lines if l.startswith("boot ")][-1].split()
        boot_no = int(last[1])
        how = last[2]
        if how == "end":
            exits = [l.split()[3] for l in lines if l.startswith("boot %d exit " % boot_no)]
            how = "exit " + (exits[0] if exits else "?")
        if rc == 124:
            how = "timeout"
        try:
            with open(os.path.join(state, "boot-%d.out" % boot_no), errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        # No trace if the cut came before anything opened the NOR flash.
        ops = []
        if os.path.exists(trace):
            with open(trace) as f:
                f.seek(mark)
                ops = [l.split() for l in f.read().splitlines()]
        # The eMMC cache's account of this boot: bytes written, units lost.
        emmc_bytes, lost = 0, 0
        with open(cache_log) as f:
            f.seek(cache_mark)
            for line in f.read().splitlines():
                words = line.split()
                if line.startswith("unmounted: "):
                    emmc_bytes = int(words[1])
                elif line.startswith("cut: "):
                    lost += int(words[-2])
        return {"how": how, "out": text, "secs": secs, "no": boot_no, "ops": ops, "timeline": timeline,
                "emmc_bytes": emmc_bytes, "emmc_lost": lost}

    def run_boots(self, state, cut_boot=None, cut=None, watch=False):
        boots = []
        for k in range(1, MAX_BOOTS + 1):
            b = self.boot(state, cut if k == cut_boot else None, watch)
            if k == cut_boot:
                b["flag_after_cut"] = flag_record(state)
            boots.append(b)
            if b["how"] not in ("reset", "cut"):
                break
        return boots

    # ------------------------------------------------------------ reference

    def reference(self):
        s = self.fresh_state("reference-" + self.job)
        t0 = time.monotonic()
        boots = self.run_boots(s, watch=True)
        verdict = self.judge(s, boots)
        if verdict["outcome"] != "complete":
            sys.exit("powercut: the run without a cut does not complete: %s\n%s" %
                     (verdict, "\n".join(b["out"] for b in boots)))
        self.ref = self.refs[self.job] = []
        for b in boots:
            ops = []
            for op in b["ops"]:
                if op[0] in ("erase", "write") and op[-1] == "ok":
                    ops.append((op[0], int(op[1], 16), int(op[2], 16)))
            self.ref.append({"timeline": b["timeline"] or [("start", 0.0, None), ("end", 0.1, None)],
                             "ops": ops, "how": b["how"], "emmc_bytes": b["emmc_bytes"]})
        log("reference (%s): %d boots (%s), %.1f s; NOR operations per boot %s, eMMC bytes %s" % (
            self.job.upper(), len(boots), ", ".join(b["how"] for b in boots), time.monotonic() - t0,
            [len(r["ops"]) for r in self.ref], [r["emmc_bytes"] for r in self.ref]))
        for k, r in enumerate(self.ref, 1):
            log("  boot %d: %s" % (k, ", ".join("%s %.2f" % p[:2] for p in r["timeline"])))
        shutil.rmtree(s, ignore_errors=True)

    # ------------------------------------------------------------ judging

    def judge(self, state, boots):
        problems = []
        rec = flag_record(state)
        window = flag_window(rec)
        f = parse_flag(rec)
        if boots[-1]["how"] in ("reset", "cut", "timeout"):
            problems.append("the unit did not settle within %d boots" % MAX_BOOTS)
        raw_new = all(read_at(state, m[4][0], m[4][1], m[6]) == self.new[m[0]] for m in self.mods
                      if m[2] != 1)
        rootfs_new = read_at(state, "/dev/mmcblk0p6", 0, ROOTFS_MOD[6]) == self.new["rootfs"]
        if window:
            outcome = "window: " + window
            if not boots[-1]["how"] == "exit 1":
                problems.append("flag without magic but the server did not stop at it")
        elif f["flag"] == 0 and f["state"] == 0:
            outcome = "complete"
            if f["slot"] != "b" or f["lastVersion"] != VERSION:
                problems.append("success recorded with slot %r, version %r" % (f["slot"], f["lastVersion"]))
            if not (raw_new and rootfs_new):
                problems.append("success recorded but a module is not its new content")
            for peer, name in (("mcu_ttySS16", "mcu.bin"), ("decoder_rawdata", "dec.bin")):
                if read_file(os.path.join(state, peer, "image.bin")) != \
                        read_file(os.path.join(self.work, "pkgdata", name)):
                    problems.append("success recorded but %s does not hold the new image" % peer)
            if self.tar_version(state) != VERSION:
                problems.append("success recorded but the tar's files are not on the partition")
        elif f["flag"] == 0 and f["state"] == 1:
            outcome = "failed, state 1"
            if f["slot"] != "a":
                problems.append("failure recorded with the slot changed to %r" % f["slot"])
            # A failure restores what it backed up: no new module beside old ones.
            for name, alg, ab, sr, pa, pb, size in self.mods:
                if ab == 2 and read_at(state, pa[0], pa[1], size) != self.old[name]:
                    problems.append("failure recorded but backed-up module %s is not restored" % name)
        else:
            outcome = "other flag"
            problems.append("flag %#x state %#x slot %r" % (f["flag"], f["state"], f["slot"]))
        for name, alg, ab, sr, pa, pb, size in self.mods:
            if ab == 2:
                now = read_at(state, pa[0], pa[1], size)
                if now not in (self.old[name], self.new[name]):
                    problems.append("backed-up module %s is neither old nor new" % name)
        allowed = self.targets()
        for img, ranges in allowed.items():
            bad = changed_ranges(os.path.join(self.template, img), os.path.join(state, img), ranges)
            if bad:
                problems.append("%s changed outside the targets at %#x" % (img, bad[0]))
        return {"outcome": outcome, "problems": problems, "flag": f}

    def tar_version(self, state):
        """etc/version as the tar left it on partition 5 (read with debugfs)."""
        part = os.path.join(state, "p5.ext4")
        img, base = image_at("/dev/mmcblk0p5")
        with open(os.path.join(state, img), "rb") as f, open(part, "wb") as out:
            f.seek(base)
            out.write(f.read(PART_SIZE))
        res = run(["debugfs", "-R", "cat /etc/version", part])
        os.unlink(part)
        return res.stdout.decode(errors="replace").split("\n")[-2].strip() if res.returncode == 0 else None

    # ------------------------------------------------------------ where the cut fell

    @staticmethod
    def phase_of_text(text, with_line=False):
        """Where the server was by its log so far (and the line that began it)."""
        current = "start"
        module = None
        info = False
        began = None
        for line in text.splitlines():
            before = current
            if "#### Verify package" in line:
                current = "verify"
            elif "##### Continue update ..." in line or "skip update module(" in line:
                current = "continue"
            elif line.startswith("Module Infomation:"):
                info = True
            elif info and line.startswith("name: "):
                info = False
                module = line[6:].strip()
                current = "write " + module
            elif "#### Backup Module(" in line and line.rstrip().endswith("..."):
                current = "backup " + (module or "?")
            elif "#### Backup Module(" in line and "Success" in line:
                # The backup is recorded in the flag before part A is touched.
                current = "flag write (backup record %s)" % (module or "?")
            elif "#### Backup Module(" in line and "kept from the interrupted run" in line:
                current = "write " + (module or "?")
            elif "#### start sync module" in line:
                current = "sync"
            elif "request reboot!" in line:
                current = "flag write (reboot request)"
            elif "#### Update complete (success)!" in line:
                current = "flag write (end)"
            elif "#### Update Failed" in line:
                current = "flag write (before restore)"
            elif "#### Restore modules" in line:
                current = "restore"
            if current != before:
                began = line
        return (current, began) if with_line else current

    def phase(self, boot, kind, cut_op):
        current = self.phase_of_text(boot["out"])
        # A flag write that got done: the cut fell in what follows (the
        # status frame, the wait and the reset request).
        if current.startswith("flag write") and kind == "time":
            if flag_window(boot["flag_after_cut"]) is None:
                after = parse_flag(boot["flag_after_cut"])
                if (current.endswith("(end)") and after["flag"] == 0) or \
                        (current.endswith("request)") and after["state"] == 2):
                    current = "reboot" + (" (module)" if current.endswith("request)") else " (end)")
                elif current.startswith("flag write (backup record ") and after["state"] == 2 and \
                        current[26:-1] in self.module_names and \
                        after["resBit"] & (1 << self.module_names.index(current[26:-1])):
                    current = "write " + current[26:-1]
                elif current == "flag write (before restore)" and after["state"] == 2 and \
                        after["updBit"] & after["resBit"] == 0:
                    current = "restore"
        # Nothing is logged between the backup's record and part A's write.
        if current.startswith("flag write (backup record ") and \
                (kind == "emmc" or (cut_op is not None and
                                    not FLAG_OFF <= cut_op[1] < FLAG_OFF + FLAG_BLOCK)):
            current = "write " + current[26:-1]
        if cut_op is not None:
            what, off = cut_op
            where = "flag" if FLAG_OFF <= off < FLAG_OFF + FLAG_BLOCK else "module"
            current += " [NOR %s, %s]" % (what, where)
        elif kind == "emmc":
            current += " [eMMC write]"
        return current

    # ------------------------------------------------------------ the campaign

    def plan(self, i):
        """The cut of run i: (boot, board options, kind, description)."""
        k, opts, kind, desc = self.plan_cut()
        # What the eMMC's cache held at the cut: all lost, or half of it kept.
        keep = self.rng.choice((0, 50))
        return k, opts + ["--cut-emmc-keep", str(keep), "--cut-seed", str(i)], kind, \
            "%s, eMMC cache %d%% kept" % (desc, keep)

    def plan_cut(self):
        rng = self.rng
        cut_boots = [k for k, r in enumerate(self.ref, 1) if r["how"] == "reset"]
        roll = rng.random()
        if roll < 0.2:
            # A byte of the eMMC writes: the cut falls inside a write of an
            # eMMC module, a boot area, the format, the tar or the sync.
            weights = [self.ref[k - 1]["emmc_bytes"] for k in cut_boots]
            k = rng.choices(cut_boots, weights)[0]
            n = rng.randrange(self.ref[k - 1]["emmc_bytes"])
            return k, ["--cut-emmc-byte", str(n)], "emmc", "boot %d, eMMC byte %d" % (k, n)
        if roll < 0.6:
            # A phase of the reference run, then a moment inside it (the
            # phases are of very different lengths; a moment drawn over the
            # whole boot would nearly always fall into the long ones).  The
            # moment counts from the log line that began the phase, as long
            # as the reference took from there to the next phase.
            spans = [(k, r["timeline"][j], r["timeline"][j + 1][1])
                     for k, r in enumerate(self.ref, 1) if k in cut_boots
                     for j in range(len(r["timeline"]) - 1)]
            k, (label, lo, line), hi = rng.choice(spans)
            t = round(rng.uniform(0.0, hi - lo), 3)
            opts = ["--cut-at", str(t)]
            if line:
                opts += ["--cut-after", line]
            return k, opts, "time", "boot %d, %.3f s into %s" % (k, t, label)
        if roll < 0.85:
            weights = [len(self.ref[k - 1]["ops"]) for k in cut_boots]
            k = rng.choices(cut_boots, weights)[0]
            ops = self.ref[k - 1]["ops"]
            j = rng.randrange(len(ops))
        else:
            # A flag erase or program, the program twice as often.
            picks = [(k, j) for k in cut_boots for j, op in enumerate(self.ref[k - 1]["ops"])
                     if FLAG_OFF <= op[1] < FLAG_OFF + FLAG_BLOCK]
            progs = [p for p in picks if self.ref[p[0] - 1]["ops"][p[1]][0] == "write"]
            k, j = rng.choice(progs if rng.random() < 0.67 and progs else picks)
            ops = self.ref[k - 1]["ops"]
        before = sum(op[2] for op in ops[:j])
        n = before + rng.randrange(ops[j][2])
        return k, ["--cut-nor-byte", str(n)], "nor", "boot %d, NOR %s %#x+%#x at byte %d" % (
            k, ops[j][0], ops[j][1], ops[j][2], n - before)

    def campaign(self, n):
        rows = {}
        runs = []
        failures = 0
        windows = 0
        t0 = time.monotonic()
        redrawn = 0
        lost_runs, lost_units = 0, 0
        for i in range(1, n + 1):
            while True:
                if self.args.usb_share > 0:
                    self.job = "usb" if self.rng.random() < self.args.usb_share else "ota"
                    self.ref = self.refs[self.job]
                k, opts, kind, desc = self.plan(i)
                s = self.fresh_state("run-%03d" % i)
                boots = self.run_boots(s, k, opts)
                cutb = boots[k - 1] if len(boots) >= k else None
                if cutb is not None and cutb["how"] == "cut":
                    break
                # The boot ended before the cut time: no cut, drawn again.
                redrawn += 1
            cut_op = None
            for op in cutb["ops"]:
                if op[0].startswith("cut-"):
                    cut_op = (op[0][4:], int(op[1], 16))
            phase = self.phase(cutb, kind, cut_op)
            if self.job == "usb":
                phase = "USB: " + phase
            verdict = self.judge(s, boots)
            outcome = verdict["outcome"]
            if verdict["problems"]:
                outcome = "BUG: " + "; ".join(verdict["problems"])
                failures += 1
            if outcome.startswith("window"):
                windows += 1
            rows.setdefault(phase, {}).setdefault(outcome, 0)
            rows[phase][outcome] += 1
            if cutb["emmc_lost"]:
                lost_runs += 1
                lost_units += cutb["emmc_lost"]
            runs.append({"run": i, "cut": desc, "phase": phase, "outcome": outcome,
                         "boots": [b["how"] for b in boots], "emmc_units_lost": cutb["emmc_lost"]})
            log("run %3d: %-40s -> %-42s %s  [%s]" % (i, desc, phase, outcome,
                                                     " ".join(b["how"] for b in boots)))
            if not verdict["problems"] and not self.args.keep:
                shutil.rmtree(s, ignore_errors=True)
        secs = time.monotonic() - t0
        with open(os.path.join(self.work, "runs.json"), "w") as f:
            json.dump(runs, f, indent=1)
        self.table(rows, n, secs, windows, failures)
        print("cut times drawn again because the boot had ended before them: %d" % redrawn)
        print("eMMC writes lost at the cut (4 KiB units that had reached the eMMC's cache, not flushed): "
              "%d units in %d runs" % (lost_units, lost_runs))
        return failures

    def table(self, rows, n, secs, windows, failures):
        outcomes = sorted({o for r in rows.values() for o in r})
        print("Power-cut campaign: %d runs, seed %d, %.0f s (%.1f s a run)" % (
            n, self.args.seed, secs, secs / max(1, n)))
        print()
        print("| where the cut fell | " + " | ".join(outcomes) + " | total |")
        print("|---|" + "---:|" * (len(outcomes) + 1))

        def order(p):
            usb = p.startswith("USB: ")
            q = p[5:] if usb else p
            keys = ["start", "verify", "backup", "write", "sync", "continue", "flag write", "reboot",
                    "restore", "no cut"]
            for i, k in enumerate(keys):
                if q.startswith(k):
                    mod = q.split()[1] if k in ("backup", "write") else ""
                    idx = self.module_names.index(mod) if mod in self.module_names else 0
                    return (usb, i, idx, p)
            return (usb, len(keys), 0, p)
        totals = {o: 0 for o in outcomes}
        for phase in sorted(rows, key=order):
            cells = [rows[phase].get(o, 0) for o in outcomes]
            for o, c in zip(outcomes, cells):
                totals[o] += c
            print("| %s | %s | %d |" % (phase, " | ".join(str(c) if c else "" for c in cells), sum(cells)))
        print("| **total** | %s | %d |" % (" | ".join(str(totals[o]) for o in outcomes), n))
        print()
        print("flag window (no magic after the last boot): %d of %d runs" % (windows, n))
        print("outcomes outside the allowed ones: %d" % failures)


def main():
    p = argparse.ArgumentParser(prog="powercut.sh", description=__doc__.split("\n")[0])
    p.add_argument("n", type=int, help="number of cut runs (the campaign asks for 100 or more)")
    p.add_argument("--seed", type=int, default=17)
    p.add_argument("--bin", default=os.path.join(CHECKOUT, "build", "bin"))
    p.add_argument("--work", help="work directory (default: a new one under /var/tmp)")
    p.add_argument("--keep", action="store_true", help="keep the state of every run")
    p.add_argument("--usb-share", type=float, default=0.0, metavar="F",
                   help="share of the runs that update from a USB disk instead of OTA (0..1)")
    args = p.parse_args()
    if args.n < 1:
        p.error("N must be at least 1")
    for prog in ("upgrade_server", "upgpkg"):
        if not os.access(os.path.join(args.bin, prog), os.X_OK):
            sys.exit("powercut: %s/%s missing: build first (ninja -C build)" % (args.bin, prog))
    if args.work is None:
        import tempfile
        args.work = tempfile.mkdtemp(prefix="powercut.", dir="/var/tmp")
    else:
        os.makedirs(args.work, exist_ok=False)
    log("powercut: work directory %s" % args.work)
    c = Campaign(args)
    c.make_package()
    c.make_template()
    c.reference()
    if args.usb_share > 0:
        c.job = "usb"
        c.reference()
        c.job = "ota"
        c.ref = c.refs["ota"]
    failures = c.campaign(args.n)
    if failures == 0 and not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
