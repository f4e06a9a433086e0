"""The power-cut campaign's package, its start states and what an update may
change (powercut.py)."""

import json
import os
import random
import shutil
import subprocess
import sys
import tarfile

from hostlib import boardcmd, flag, package
from hostlib.devices import DECODER_DEV, DEVICES, ERASE_SIZE, MCU_DEV, MIB, image_at, write_at
from hostlib.package import Module

BOARDSIM = boardcmd.BOARDSIM
CHECKOUT = boardcmd.CHECKOUT
PART_SIZE = 8 * MIB
# The partitions a run's board has, each PART_SIZE long at its usual offset.
PARTS = {dev: DEVICES[dev][1] for dev in ("/dev/mmcblk0p5", "/dev/mmcblk0p6", "/dev/mmcblk0p9")}
MAX_BOOTS = 8
EMMC_CACHE = "4MiB"
PKG_NAME = "pkg.bin"
VERSION = "7.7.7"

# The raw modules, every kind of target and backup.
NOR_MOD = Module("nor", "NORFLASH", 2, 0, ("/dev/mtd0", 0x100000), ("/dev/mtd0", 0x200000), 0x8000)
EMMC_MOD = Module("emmc", "MMCBLK", 2, 2, ("/dev/mmcblk0", 8 * MIB), ("/dev/mmcblk0", 12 * MIB), 200 * 1024)
BOOT_MOD = Module("boot", "MMCBLKBOOT0", 0, 0, ("/dev/mmcblk0boot0", 0x1000), None, 64 * 1024)
ROOTFS_MOD = Module("rootfs", "MMCBLK", 1, 0, ("/dev/mmcblk0p5", 0), ("/dev/mmcblk0p6", 0), 1 * MIB)


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


class Setup:
    """Campaign part: the package, the template states, the allowed changes."""

    def modules(self):
        # self.mods may hold plain 7-tuples (the grid resizes the modules).
        return [Module(*m) for m in self.mods]

    def make_package(self):
        d = os.path.join(self.work, "pkgdata")
        os.makedirs(d)
        rnd = random.Random(1234)
        mods = []
        for m in self.modules():
            data = bytes(rnd.getrandbits(8) for _ in range(m.size))
            self.new[m.name] = data
            self.old[m.name] = bytes(rnd.getrandbits(8) for _ in range(m.size))
            with open(os.path.join(d, m.name + ".bin"), "wb") as f:
                f.write(data)
            mods.append(package.manifest_entry(m))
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
             "part_a": {"path": MCU_DEV}},
            {"name": "dec", "file": "dec.bin", "alg": "DECODER_TP68XX",
             "part_a": {"path": DECODER_DEV}},
        ]
        manifest = os.path.join(d, "manifest.json")
        package.write_manifest(manifest, "LumenoD3-powercut", VERSION, mods)
        self.pkg = os.path.join(self.work, PKG_NAME)
        ok, out = package.create(os.path.join(self.bin, "upgpkg"), manifest, self.pkg)
        if not ok:
            sys.exit("powercut: upgpkg create failed:\n" + out)
        self.module_names = [m["name"] for m in mods]

    def targets(self):
        """Byte ranges (per image) the update may change."""
        allowed = {"mtd0.img": [(flag.OFFSET, flag.OFFSET + flag.ERASE_LEN)], "mmcblk0.img": [],
                   "mmcblk0boot0.img": [], "mmcblk0boot1.img": []}
        for m in self.modules():
            for dev, off in [m.part_a] + ([m.part_b] if m.part_b else []):
                img, base = image_at(dev)
                lo, hi = base + off, base + off + m.size
                if dev == "/dev/mtd0":   # the erase takes whole blocks
                    lo, hi = lo - lo % ERASE_SIZE, -(-hi // ERASE_SIZE) * ERASE_SIZE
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
        for m in self.modules():
            write_at(t, *m.part_a, self.old[m.name])
        write_at(t, "/dev/mtd0", flag.OFFSET, flag.encode(flag=flag.FLAG_OTA, upg_file=PKG_NAME))
        if self.args.usb_share > 0:
            # The same start with a USB request and the package on a disk
            # plugged in front (it stays plugged across boots).
            u = os.path.join(self.work, "template-usb")
            os.makedirs(u)
            for n in os.listdir(t):
                if n.endswith(".img"):
                    subprocess.run(["cp", "--sparse=always", os.path.join(t, n), u], check=True)
            write_at(u, "/dev/mtd0", flag.OFFSET, flag.encode(flag=flag.FLAG_USB))
            d = os.path.join(self.work, "usbdisk")
            os.makedirs(d)
            shutil.copyfile(self.pkg, os.path.join(d, "update.bin"))
            res = run(boardcmd.mkdisk_argv(d, os.path.join(self.work, "usb-disk.img")))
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

