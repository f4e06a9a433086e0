"""The unit under the interruption grid: its packages and disks, one cell run
boot by boot with the agent on the board, and the check of where it settled.

The package, the starting images and the image helpers are the power-cut
campaign's (powercut.py): one module of every kind, NOR and eMMC modules
backed up, the eMMC module asking for a reboot.
"""

import hashlib
import json
import os
import pickle
import re
import shutil
import subprocess
import time

import powercut as pc

HERE = os.path.dirname(os.path.realpath(__file__))
AGENT = os.path.join(HERE, "grid_agent.py")
MAX_BOOTS = 6
BOOT_TIMEOUT = 120
# Seconds without a line before a stuck boot is switched off, per job: the
# USB job's quiet stretches are its one-second waits.
QUIET = {"ota": 3, "usb": 6}
SETTLE = 60          # longest a boot may run on after its interruption
SETTLE_RESET = 10    # after a lost reset: room for a second install to show
DISK_NAME = "usb-disk.img"
NOR_SIZE = 0x100000          # fills 0x100000.., its backup 0x200000..
EMMC_SIZE = 3 << 20          # below its backup at 12 MiB
DEC_FAILS = ["--peer-arg", "decoder_rawdata=fail=always"]
AGENT_POWER_OFF = "grid-agent: power off now"
# What one boot leaves for the next that the unit or a peer can read: the
# chips' images and the peers' received images (the rest of a state dir is
# records: logs, traces, screens, the peers' reports).  The disk is laid
# anew at every boot start (Run.place_disk): which one stands for it.
IMAGES = ("mtd0.img", "mmcblk0.img", "mmcblk0boot0.img", "mmcblk0boot1.img")
PEERS = ("mcu_ttySS16", "decoder_rawdata")
SAVED = "unit.pickle"


class Unit:
    """Package, templates and disks, made once per grid run."""

    def __init__(self, bin_dir, work):
        self.work = work
        args = type("Args", (), {"seed": 1, "bin": bin_dir, "work": work, "usb_share": 1.0,
                                 "keep": True})()
        self.c = pc.Campaign(args)
        saved = os.path.join(work, SAVED)
        if os.path.exists(saved):
            # A resumed run keeps its package: a new one has another digest
            # (the tar's times), which the snapshots' flags would not name.
            with open(saved, "rb") as f:
                kept = pickle.load(f)
            for k in ("mods", "new", "old", "pkg", "module_names"):
                setattr(self.c, k, kept[k])
            self.mods = self.c.mods
            self.pkg_bytes = kept["pkg_bytes"]
            self.disks = kept["disks"]
            return
        # The campaign's modules, the backed-up ones larger: their backup,
        # write and restore must last longer than the agent takes to hold
        # the unit (a millisecond or two on a loaded host).
        self.c.mods = [m[:6] + (size,) for m, size in
                       zip(self.c.mods, (NOR_SIZE, EMMC_SIZE, None, None)) if size] + self.c.mods[2:]
        self.c.make_package()
        self.c.make_template()
        self.mods = self.c.mods
        with open(self.c.pkg, "rb") as f:
            self.pkg_bytes = f.read()
        self.disks = {"good": os.path.join(work, "usb-disk.img"),
                      "tampered": self.make_disk("tampered", self.tampered()),
                      "foreign": self.make_disk("foreign", self.foreign())}
        with open(saved + ".new", "wb") as f:
            pickle.dump({"mods": self.c.mods, "new": self.c.new, "old": self.c.old, "pkg": self.c.pkg,
                         "module_names": self.c.module_names, "pkg_bytes": self.pkg_bytes,
                         "disks": self.disks}, f)
        os.rename(saved + ".new", saved)

    def tampered(self):
        """The same header (digest, version, records) over other module
        bytes: one byte of the boot-area module changed."""
        data = bytearray(self.pkg_bytes)
        at = data.find(self.c.new["boot"]) + len(self.c.new["boot"]) // 2
        data[at] ^= 0x5A
        return bytes(data)

    def foreign(self):
        """Another package with a wrong digest, whose only record backs up
        the NOR boot loader area onto the start of the eMMC."""
        d = os.path.join(self.work, "foreign")
        os.makedirs(d)
        with open(os.path.join(d, "x.bin"), "wb") as f:
            f.write(b"\xa5" * 0x10000)
        man = {"platform": "a5", "project": "LumenoD3-powercut", "version": "6.6.6",
               "modules": [{"name": "x", "file": "x.bin", "alg": "NORFLASH", "a_b_mode": 2,
                            "sr_flag": 0, "part_a": {"path": "/dev/mtd0", "offset": 0},
                            "part_b": {"path": "/dev/mmcblk0", "offset": 0},
                            "backupSize": 0x10000}]}
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump(man, f)
        out = os.path.join(d, "pkg.bin")
        res = pc.run([os.path.join(self.c.bin, "upgpkg"), "create", "-o", out,
                      os.path.join(d, "manifest.json")])
        if res.returncode != 0:
            raise SystemExit("grid: upgpkg create failed:\n" + res.stdout.decode(errors="replace"))
        with open(out, "rb") as f:
            data = bytearray(f.read())
        data[-100] ^= 0xFF
        return bytes(data)

    def make_disk(self, name, pkg):
        d = os.path.join(self.work, "disk-" + name)
        os.makedirs(d)
        with open(os.path.join(d, "update.bin"), "wb") as f:
            f.write(pkg)
        img = os.path.join(self.work, "usb-disk-%s.img" % name)
        res = pc.run([pc.BOARDSIM, "mkdisk", d, img])
        if res.returncode != 0:
            raise SystemExit("grid: mkdisk failed:\n" + res.stdout.decode(errors="replace"))
        return img

    def fresh_state(self, job, name):
        self.c.job = job
        return self.c.fresh_state(name)


def state_name(name):
    return re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-")


def copy_state(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    subprocess.run(["cp", "-a", "--sparse=always", src, dst], check=True)


class Run:
    """One cell: boots on a state dir until the unit settles.  With
    snap_after, the state as boot snap_after left it is kept in snap_dir;
    with start (boot number, snapshot dir), the cell starts from a snapshot,
    the boots before it as that snapshot's cell ran them."""

    def __init__(self, unit, job, late_fail, plan, name, snap_after=None, snap_dir=None, start=None,
                 fingerprints=False):
        self.u = unit
        self.job = job
        self.late_fail = late_fail
        self.plan = plan      # {boot number: interruption}, see grid.py
        self.snap_after = snap_after
        self.snap_dir = snap_dir
        self.first = 1
        if start:
            self.first, snap = start
            self.state = os.path.join(unit.work, state_name(name))
            copy_state(snap, self.state)
        else:
            self.state = unit.fresh_state(job, state_name(name))
        self.boots = []
        self.fps = {}         # boot number: fingerprint at its start
        self.fingerprints = fingerprints

    def place_disk(self, which):
        """The disk in the front port at the start of a boot (a pulled one is
        plugged back)."""
        disk = os.path.join(self.state, DISK_NAME)
        subprocess.run(["cp", "--sparse=always", self.u.disks[which], disk], check=True)
        with open(os.path.join(self.state, "usb.json"), "w") as f:
            json.dump([{"image": disk, "never_mount": False}], f)

    def boot(self, step):
        self.u.c.job = self.job
        argv = self.u.c.board_argv(self.state) + [
            "--boots", "1", "--no-screen-series", "--boot-timeout", str(BOOT_TIMEOUT),
            "--start", "taskwarden upgrade_client"]
        if self.late_fail:
            argv += DEC_FAILS
        cell = {"trigger": None, "kind": "none", "quiet": QUIET[self.job], "settle": SETTLE,
                "disk": os.path.join(self.state, DISK_NAME) if self.job == "usb" else None}
        if step:
            cell["trigger"] = step["trigger"]
            kind = step["kind"]
            # A replaced package: the power goes at the moment, the next boot
            # finds the other package.
            cell["kind"] = "cut" if kind in ("tampered", "foreign") else kind
            if kind == "reset":
                argv += ["--peer-arg", "rproc_css0=lose-reset"]
                cell["settle"] = SETTLE_RESET
        # The agent holds the unit at the moment and has the board cut there.
        argv += ["--cut-after", AGENT_POWER_OFF, "--cut-at", "0"]
        argv += ["--", "python3", AGENT, json.dumps(cell)]
        t0 = time.monotonic()
        res = subprocess.run(["timeout", str(BOOT_TIMEOUT + 30)] + argv,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        secs = time.monotonic() - t0
        return self.record(res.returncode, secs, step)

    def record(self, rc, secs, step):
        with open(os.path.join(self.state, "boots.log")) as f:
            lines = [l for l in f.read().split("\n") if l.startswith("boot ")]
        boot_no = int(lines[-1].split()[1])
        ends = [l.split()[2] for l in lines if l.split()[1] == str(boot_no)]
        try:
            with open(os.path.join(self.state, "boot-%d.out" % boot_no), errors="replace") as f:
                out = f.read()
        except OSError:
            out = ""
        how = ends[-1] if ends else "?"
        server = [l.split()[-1] for l in out.splitlines() if l.startswith("grid-agent: server exit ")]
        if server:
            how = "exit " + server[0]
        elif rc == 124 or how == "timeout":
            how = "timeout"
        elif how == "cut" and "grid-agent: power off (" in out:
            how = "off"     # stuck, switched off
        b = {"no": boot_no, "how": how, "secs": secs, "out": out, "step": step}
        if step:
            b["acted"] = [l[12:] for l in out.splitlines() if l.startswith("grid-agent: ")]
        self.boots.append(b)
        return b

    def run(self, until=MAX_BOOTS):
        """The boots (at most up to boot until); with fingerprints, what
        each starts from."""
        swap_in = {}
        for k, step in self.plan.items():
            if step["kind"] in ("tampered", "foreign"):
                swap_in[k + 1] = step["kind"]
        for k in range(self.first, until + 1):
            disk = None
            if self.job == "usb":
                disk = swap_in.get(k, "good")
                self.place_disk(disk)
            if self.fingerprints:
                self.fps[k] = fingerprint(self.state, disk)
            b = self.boot(self.plan.get(k))
            if k == self.snap_after:
                copy_state(self.state, self.snap_dir)
            later = any(j > k for j in self.plan)
            if b["how"].startswith("exit") and not later:
                break
        else:
            if self.fingerprints and until < MAX_BOOTS:
                # Where the next boot would start.
                self.fps[until + 1] = fingerprint(self.state, swap_in.get(until + 1, "good")
                                                  if self.job == "usb" else None)
        return self.boots


def fingerprint(state, disk):
    """Digests of what a boot can read of the earlier ones (IMAGES, PEERS,
    the disk in the port), each image over its blocks that hold any nonzero
    byte (a hole and written zeros read alike).  A partition of the eMMC
    that holds a sound, cleanly unmounted ext4 counts by its files
    (fs_digest): formatting, a tar and each mount write times, a random
    UUID and checksums over it, which no program of the unit reads."""
    fp = {"disk": disk}
    for img in IMAGES:
        path = os.path.join(state, img)
        if img == "mmcblk0.img":
            fs = {}
            for dev, base in sorted(pc.PARTS.items(), key=lambda d: d[1]):
                fs[dev] = fs_digest(path, base)
            skip = [(pc.PARTS[d], pc.PARTS[d] + pc.PART_SIZE) for d in fs if fs[d]]
            spans = [q for s_, e in pc.data_extents(path) for q in pc.outside(s_, e, skip)]
            fp[img] = image_digest(path, spans)
            fp.update({d: v for d, v in fs.items() if v})
        else:
            fp[img] = image_digest(path)
    for peer in PEERS:
        d = os.path.join(state, peer)
        h = hashlib.sha256()
        for n in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if n != "report":
                h.update(n.encode() + b"\0" + (pc.read_file(os.path.join(d, n)) or b"") + b"\0")
        fp[peer] = h.hexdigest()[:16]
    return fp


BLOCK = 1 << 16


def image_digest(path, ranges=None):
    """The image's digest, or only the byte ranges given."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        spans = ranges if ranges is not None else pc.data_extents(path)
        for start, end in spans:
            pos = start
            while pos < end:
                f.seek(pos)
                data = f.read(min(BLOCK - pos % BLOCK, end - pos))
                if not data:
                    break
                if data.count(0) != len(data):
                    h.update(b"%x:" % pos + data)
                pos += len(data)
    return h.hexdigest()[:16]


FS_KEEP = ("Filesystem features:", "Filesystem state:", "Inode count:", "Block count:",
           "Block size:", "Filesystem volume name:", "Default mount options:", "Errors behavior:")


def fs_digest(image, base):
    """Digest of the ext4 at byte base of image by its layout and its files
    (names, modes, owners, sizes, contents, link targets), or None when it is
    no ext4 that e2fsck passes as cleanly unmounted (then its bytes count)."""
    dev = "%s?offset=%d" % (image, base)
    head = subprocess.run(["dumpe2fs", "-h", dev], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    text = head.stdout.decode(errors="replace")
    if head.returncode != 0 or "needs_recovery" in text or not re.search(r"state:\s+clean\n", text):
        return None
    if subprocess.run(["e2fsck", "-fn", dev], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return None
    h = hashlib.sha256()
    for line in text.splitlines():
        if line.startswith(FS_KEEP):
            h.update(line.encode() + b"\n")
    out = os.path.join(os.path.dirname(image), ".fs-%d" % base)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    try:
        if subprocess.run(["debugfs", "-R", "rdump / " + out, dev], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            return None
        for top, dirs, files in os.walk(out):
            dirs.sort()
            for n in sorted(dirs + files):
                p = os.path.join(top, n)
                st = os.lstat(p)
                h.update(b"%s %o %d %d %d\n" % (os.path.relpath(p, out).encode(), st.st_mode,
                                                 st.st_uid, st.st_gid, st.st_size))
                if os.path.islink(p):
                    h.update(os.readlink(p).encode())
                elif os.path.isfile(p):
                    h.update(pc.read_file(p) or b"")
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return h.hexdigest()[:16]


# ---------------------------------------------------------------- the check

def check(unit, state, boots):
    """Where the unit settled and every way it breaks the invariant."""
    c = unit.c
    c.job = "usb" if os.path.exists(os.path.join(state, DISK_NAME)) else "ota"
    bad = []
    rec = pc.flag_record(state)
    f = pc.parse_flag(rec)
    window = pc.flag_window(rec)
    settled = boots[-1]["how"].startswith("exit")
    if not settled:
        bad.append("did not settle by boot %d" % boots[-1]["no"])
    a = {}
    b = {}
    for name, alg, ab, sr, pa, pb, size in unit.mods:
        a[name] = state_of(pc.read_at(state, pa[0], pa[1], size), c, name)
        if ab == 2:
            b[name] = state_of(pc.read_at(state, pb[0], pb[1], size), c, name)
    # The root filesystem goes to the slot not running (p6 from slot 'a'):
    # its old content is what that slot held before.
    size = pc.ROOTFS_MOD[6]
    now = pc.read_at(state, "/dev/mmcblk0p6", 0, size)
    a["rootfs"] = "new" if now == c.new["rootfs"] else \
        "old" if now == pc.read_at(c.template, "/dev/mmcblk0p6", 0, size) else "mixed"
    if window:
        outcome = "flag without magic (%s)" % window
        bad.append(outcome)
    elif f["flag"] != 0:
        outcome = "request pending (flag %d, state %#x)" % (f["flag"], f["state"])
        if f["state"] == 2 and bytes(rec[138:154]) != unit.pkg_bytes[208:224]:
            bad.append("continue state for another package")
    elif f["state"] == 0:
        outcome = "complete"
        if f["slot"] != "b" or f["lastVersion"] != pc.VERSION:
            bad.append("success with slot %r version %r" % (f["slot"], f["lastVersion"]))
        olds = [n for n, s in a.items() if s != "new"]
        if olds:
            bad.append("success recorded, not new: " + ", ".join(olds))
        for peer, fname in (("mcu_ttySS16", "mcu.bin"), ("decoder_rawdata", "dec.bin")):
            if pc.read_file(os.path.join(state, peer, "image.bin")) != \
                    pc.read_file(os.path.join(unit.work, "pkgdata", fname)):
                bad.append("success recorded, %s not new" % peer)
    elif f["state"] == 1:
        outcome = "failed"
        if f["slot"] != "a":
            bad.append("failure with slot %r" % f["slot"])
        for n in b:
            if a[n] != "old":
                bad.append("failure recorded, backed-up %s is %s" % (n, a[n]))
    else:
        outcome = "flag %d state %#x" % (f["flag"], f["state"])
        bad.append("flag cleared with state %#x" % f["state"])
    for n, s in a.items():
        if s == "mixed" and not (outcome.startswith("request pending") and b.get(n) == "old"):
            bad.append("%s neither old nor new%s" % (n, "" if n not in b else
                                                     ", backup " + b[n]))
    for img, ranges in c.targets().items():
        where = pc.changed_ranges(os.path.join(c.template, img), os.path.join(state, img), ranges)
        if where:
            bad.append("%s changed outside the targets at %#x" % (img, where[0]))
    return outcome, bad, {"modules": a, "backups": b, "flag": f}


def state_of(data, c, name):
    if data == c.new[name]:
        return "new"
    if data == c.old[name]:
        return "old"
    return "mixed"
