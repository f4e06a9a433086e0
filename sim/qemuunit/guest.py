"""The guest's software: Debian's packages, the device tree, the initramfs."""

import glob
import os
import shlex
import shutil
import subprocess
import time

from board.host import board_logo

from .places import UNIT_DIR, die

CACHE = os.environ.get("UNITEMU_CACHE", "/var/tmp/unitemu")
KVER = "6.1.0-58-armmp"
# The guest's packages, unpacked per group.  e2fsprogs: the unit's
# mkfs.ext4 (busybox has none); tar: GNU tar, which finds a package's
# compression by itself (busybox's does not); dash as /bin/sh, the shell of
# system(): busybox's runs its own applets before anything on PATH.
PACKAGES = {
    "kernel": ["linux-image-%s:armhf" % KVER],
    "busybox": ["busybox-static:armhf"],
    "e2fs": ["e2fsprogs:armhf", "libext2fs2:armhf", "libcom-err2:armhf", "libblkid1:armhf",
             "libuuid1:armhf"],
    "tar": ["tar:armhf", "libacl1:armhf", "libselinux1:armhf", "libpcre2-8-0:armhf"],
    "dash": ["dash:armhf"],
}
TRIPLET = "arm-linux-gnueabihf"

# Drivers the unit's start-up loads, in order (their dependencies come along),
# per machine: the SoC with flash, MMC and USB; the display machine.
COMMON_MODULES = ["ext4", "vfat", "nls_cp437", "nls_iso8859-1", "crc32c_generic"]
MODULES = {
    "ast2600": ["spi-aspeed-smc", "spi-nor", "sdhci-of-aspeed", "ehci-platform", "usb-storage",
                "sd_mod"] + COMMON_MODULES,
    "virt": ["virtio_pci", "virtio_blk", "virtio_gpu"] + COMMON_MODULES,
}

# The unit's programs put into the guest, when the build has them.
PROGRAMS = ["upgrade_server", "upgrade_client", "upgflag_tool", "recovery_updater",
            "module_flasher", "taskwarden"]

# NOR: a 4 MiB m25p32 (uniform 64 KiB sectors) on the SoC's firmware SPI
# controller, without partitions: /dev/mtd0 is the whole chip.
# The device tree: the three UARTs enabled, the eMMC slot first among the
# MMC hosts, the SD slots without the board's regulators and write-protect
# inversion, the NOR without the BMC's partitions, no second SPI flash.
DTB_EDITS = [
    ["-t", "s", "/ahb/apb/serial@1e783000", "status", "okay"],
    ["-t", "s", "/ahb/apb/serial@1e78d000", "status", "okay"],
    ["-t", "s", "/ahb/apb/serial@1e78e000", "status", "okay"],
    ["-t", "s", "/aliases", "mmc0", "/ahb/apb/sdc@1e750000/sdhci@1e750100"],
    ["-t", "s", "/aliases", "mmc1", "/ahb/apb/sdc@1e740000/sdhci@1e740100"],
    ["-t", "s", "/aliases", "mmc2", "/ahb/apb/sdc@1e740000/sdhci@1e740200"],
    ["-t", "s", "/ahb/spi@1e630000", "status", "disabled"],
    ["-r", "/ahb/spi@1e620000/flash@0/partitions"],
] + [["-d", "/ahb/apb/sdc@1e740000/sdhci@%s" % s, p]
     for s in ("1e740100", "1e740200") for p in ("vmmc-supply", "vqmmc-supply", "sdhci,wp-inverted")]


def run_quiet(argv, **kw):
    res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if res.returncode != 0:
        die("%s failed: %s" % (" ".join(argv), res.stdout.decode(errors="replace").strip()))
    return res.stdout.decode(errors="replace")


# ---------------------------------------------------------------- setup


def pkg_dir(key):
    return os.path.join(CACHE, key)


def setup():
    """Debian's packages for the guest, downloaded and unpacked once."""
    os.makedirs(CACHE, exist_ok=True)
    for key, pkgs in PACKAGES.items():
        out = pkg_dir(key)
        if os.path.exists(os.path.join(out, ".done")):
            continue
        dl = os.path.join(CACHE, "deb-" + key)
        shutil.rmtree(dl, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(dl)
        run_quiet(["apt-get", "download"] + pkgs, cwd=dl)
        debs = glob.glob(os.path.join(dl, "*.deb"))
        if len(debs) != len(pkgs):
            die("apt-get download %s gave %d files" % (" ".join(pkgs), len(debs)))
        for deb in debs:
            run_quiet(["dpkg-deb", "-x", deb, out])
        if key == "kernel":
            # The unpacked package has no modules.dep.
            run_quiet(["depmod", "-b", out, KVER])
        open(os.path.join(out, ".done"), "w").close()
        shutil.rmtree(dl)
    kernel = pkg_dir("kernel")
    dtb = os.path.join(CACHE, "unit.dtb")
    shutil.copyfile(os.path.join(kernel, "usr/lib/linux-image-%s/aspeed-ast2600-evb.dtb" % KVER), dtb + ".new")
    for edit in DTB_EDITS:
        n = 2 if edit[0] == "-t" else 1      # the options, then the file
        run_quiet(["fdtput"] + edit[:n] + [dtb + ".new"] + edit[n:])
    os.replace(dtb + ".new", dtb)
    return kernel, dtb


# ---------------------------------------------------------------- initramfs


def elf_needed(path):
    out = subprocess.run(["%s-readelf" % TRIPLET, "-d", path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout.decode()
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines() if "(NEEDED)" in line]


def find_lib(name, dirs):
    for d in dirs:
        p = os.path.join(d, name)
        if os.path.exists(p):
            return p
    return None


def make_base_initramfs(bin_dir, kernel, out):
    """busybox, the unit's programs with their libraries, the drivers and the
    start-up scripts, as one uncompressed cpio archive."""
    root = out + ".d"
    shutil.rmtree(root, ignore_errors=True)
    for d in ("bin", "sbin", "lib", "usr/bin", "etc/unit"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(os.path.join(pkg_dir("busybox"), "bin/busybox"), os.path.join(root, "bin"))
    shutil.copy(os.path.join(UNIT_DIR, "init"), os.path.join(root, "init"))
    for f in ("vbus", "automount"):
        shutil.copy(os.path.join(UNIT_DIR, f), os.path.join(root, "etc/unit", f))
    shutil.copy(os.path.join(UNIT_DIR, "mdev.conf"), os.path.join(root, "etc/mdev.conf"))
    for machine, mods in MODULES.items():
        with open(os.path.join(root, "etc/unit/modules-" + machine), "w") as f:
            f.write("\n".join(mods) + "\n")
    os.makedirs(os.path.join(root, "boot"))
    shutil.copy(board_logo(), os.path.join(root, "boot/logo.rgb"))

    e2fs = pkg_dir("e2fs")
    lib_dirs = [os.path.join(os.path.dirname(bin_dir), "lib"), os.path.join(e2fs, "lib", TRIPLET),
                os.path.join(e2fs, "usr/lib", TRIPLET), "/usr/lib/" + TRIPLET, "/lib/" + TRIPLET]
    shutil.copy(os.path.join(e2fs, "sbin/mke2fs"), os.path.join(root, "sbin/mke2fs"))
    shutil.copy(os.path.join(e2fs, "etc/mke2fs.conf"), os.path.join(root, "etc/mke2fs.conf"))
    os.symlink("mke2fs", os.path.join(root, "sbin/mkfs.ext4"))
    tar = pkg_dir("tar")
    lib_dirs += [os.path.join(tar, "lib", TRIPLET), os.path.join(tar, "usr/lib", TRIPLET)]
    shutil.copy(os.path.join(tar, "bin/tar"), os.path.join(root, "usr/bin/tar"))
    shutil.copy(os.path.join(pkg_dir("dash"), "bin/dash"), os.path.join(root, "bin/dash"))
    os.symlink("dash", os.path.join(root, "bin/sh"))
    todo = [os.path.join(root, "sbin/mke2fs"), os.path.join(root, "usr/bin/tar"),
            os.path.join(root, "bin/dash")]
    for p in PROGRAMS:
        src = os.path.join(bin_dir, p)
        if os.path.exists(src):
            dst = os.path.join(root, "usr/bin", p)
            run_quiet(["%s-strip" % TRIPLET, "-o", dst, src])
            todo.append(dst)
    if len(todo) == 3:
        die("no program of the unit in %s" % bin_dir)
    done = set()
    while todo:
        for name in elf_needed(todo.pop()):
            if name in done:
                continue
            done.add(name)
            src = find_lib(name, lib_dirs)
            if src is None:
                die("library %s not found for the guest" % name)
            dst = os.path.join(root, "lib", name)
            run_quiet(["%s-strip" % TRIPLET, "--strip-unneeded", "-o", dst, os.path.realpath(src)])
            todo.append(dst)
    loader = "/lib/ld-linux-armhf.so.3"
    shutil.copy(os.path.realpath(loader), os.path.join(root, "lib", os.path.basename(loader)))

    mod_root = os.path.join(kernel, "lib/modules", KVER)
    for m in sorted(set(sum(MODULES.values(), ["nandsim"]))):
        deps = run_quiet(["modprobe", "-d", kernel, "-S", KVER, "--show-depends", m])
        for line in deps.splitlines():
            words = line.split()
            if len(words) >= 2 and words[0] == "insmod":
                rel = os.path.relpath(words[1], kernel)
                dst = os.path.join(root, rel)
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copy(words[1], dst)
    for f in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
        shutil.copy(os.path.join(mod_root, f), os.path.join(root, "lib/modules", KVER, f))
    run_quiet(["depmod", "-b", root, KVER])
    write_cpio(root, out)
    shutil.rmtree(root)


def write_cpio(root, out):
    names = subprocess.run(["find", "."], cwd=root, stdout=subprocess.PIPE, check=True).stdout
    with open(out + ".new", "wb") as f:
        subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "--owner", "0:0"], cwd=root,
                       input=names, stdout=f, check=True)
    os.replace(out + ".new", out)


def boot_config(boot, machine, starts, cmd):
    """/etc/unit/boot.conf of one boot: its number, the machine, and the
    programs the platform starts (and the command, whose end ends the boot)."""
    lines = ["UNIT_BOOT=%d" % boot, "UNIT_MACHINE=%s" % machine, "UNIT_TIME=%d" % time.time(),
             "export UNIT_BOOT", "unit_programs() {"]
    for words in starts:
        lines.append("    %s </dev/null &" % " ".join(shlex.quote(w) for w in words))
    if cmd:
        lines.append("    %s" % " ".join(shlex.quote(w) for w in cmd))
        lines.append('    echo "unit: exit $?"')
        lines.append("    sync")
        lines.append("    reboot -f")
    else:
        lines.append("    while :; do sleep 3600; done")
    lines.append("}")
    return "\n".join(lines) + "\n"


def make_boot_initramfs(base, out, conf, files):
    root = out + ".d"
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "etc/unit"))
    with open(os.path.join(root, "etc/unit/boot.conf"), "w") as f:
        f.write(conf)
    for host, guest in files:
        dst = os.path.join(root, guest.lstrip("/"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy(host, dst)
    write_cpio(root, out + ".boot")
    shutil.rmtree(root)
    # The kernel unpacks concatenated archives one after the other.
    with open(out, "wb") as f:
        for part in (base, out + ".boot"):
            with open(part, "rb") as p:
                shutil.copyfileobj(p, f, 1 << 20)
    os.unlink(out + ".boot")
