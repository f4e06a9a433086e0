"""The main job's packages: images made from this folder's manifests, built
with upgpkg, and the USB disk that carries one."""

import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tarfile

from hostlib import boardcmd, package
from hostlib.devices import MIB

# Image sizes per file name; --short makes the big ones small.
SIZES = {
    "logo.rgb": 512 * 1024, "kernel.img": 4 * MIB, "bootfs.img": 2 * MIB, "ramdisk.img": 1 * MIB,
    "recovery.img": 2 * MIB, "mcu.bin": 8 * 1024, "tp68xx.bin": 16 * 1024, "rootfs.img": 24 * MIB,
    "empty.bin": 0,
}
SHORT_SIZES = {"kernel.img": 1 * MIB, "bootfs.img": 1 * MIB, "rootfs.img": 4 * MIB, "recovery.img": 1 * MIB}


def md5(data):
    return hashlib.md5(data).hexdigest()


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
        ok, out = package.create(upgpkg, os.path.join(self.dir, "manifest.json"), self.path)
        if not ok:
            sys.exit("main job: upgpkg failed: " + out.strip())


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
    subprocess.run(boardcmd.mkdisk_argv(top, out, size), check=True)
    return sorted(list(decoys) + ["LumenoD3_HU_V9.9.9.bin/"])


