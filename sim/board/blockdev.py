"""Loop-backed block devices: the eMMC, its partitions and boot areas."""

import errno
import fcntl
import os
import stat
import struct
import time

from hostlib.devices import EMMC_BOOT_AREAS, EMMC_PARTS


class BlockDevices:
    """Board part: loop devices over the eMMC images and the USB disks."""

    def attach_loop(self, backing, offset=0, size=0):
        """Attach a loop device that detaches itself when we (or the last user
        after us) close it, so no exit path can leak it."""
        LOOP_CTL_GET_FREE = 0x4C82
        LOOP_CONFIGURE = 0x4C0A
        LO_FLAGS_AUTOCLEAR = 4
        # loop-control and the loop nodes live outside the board's /dev.
        if not os.path.exists("/run/boardsim/loop-control"):
            os.mknod("/run/boardsim/loop-control", 0o600 | stat.S_IFCHR, os.makedev(10, 237))
        ctl = os.open("/run/boardsim/loop-control", os.O_RDWR | os.O_CLOEXEC)
        try:
            for _ in range(50):
                n = fcntl.ioctl(ctl, LOOP_CTL_GET_FREE)
                node = "/run/boardsim/loop%d" % n
                if not os.path.exists(node):
                    os.mknod(node, 0o600 | stat.S_IFBLK, os.makedev(7, n))
                fd = os.open(node, os.O_RDWR | os.O_CLOEXEC)
                # struct loop_config: fd, block_size, loop_info64 (232 bytes), reserved
                info = bytearray(232)
                struct.pack_into("<QQ", info, 24, offset, size)   # lo_offset, lo_sizelimit
                struct.pack_into("<I", info, 52, LO_FLAGS_AUTOCLEAR)
                conf = struct.pack("<II", backing, 0) + bytes(info) + bytes(64)
                try:
                    fcntl.ioctl(fd, LOOP_CONFIGURE, conf)
                except OSError as e:
                    os.close(fd)
                    if e.errno == errno.EBUSY:   # raced with another board
                        continue
                    raise
                self.loops.append(fd)
                return n
            raise OSError(errno.EBUSY, "no free loop device")
        finally:
            os.close(ctl)

    def add_block_node(self, name, sysname):
        """Make /dev/<name> for the kernel block device <sysname>."""
        base = "/sys/class/block/" + sysname
        for _ in range(200):
            try:
                with open(base + "/dev") as f:
                    major, minor = (int(x) for x in f.read().split(":"))
                with open(base + "/size") as f:
                    sectors = int(f.read())
                break
            except OSError:
                time.sleep(0.005)
        else:
            raise OSError(errno.ENODEV, "%s did not appear" % sysname)
        os.mknod("/dev/" + name, 0o660 | stat.S_IFBLK, os.makedev(major, minor))
        self.block_devs[name] = (major, minor, sectors)

    def setup_emmc(self):
        disk = self.images["mmcblk0"]
        self.add_block_node("mmcblk0", "loop%d" % self.attach_loop(disk))
        for num, offset, size in EMMC_PARTS:
            n = self.attach_loop(disk, offset, self.cfg["emmc_part_size"] or size)
            self.add_block_node("mmcblk0p%d" % num, "loop%d" % n)
        # A loop device keeps its read-only flag after it is detached: one that
        # was a boot area of an earlier board must be writable again.
        for name in ["mmcblk0"] + ["mmcblk0p%d" % num for num, _, _ in EMMC_PARTS]:
            self.set_ro("/dev/" + name, False)
        for name in EMMC_BOOT_AREAS:
            n = self.attach_loop(self.images[name])
            self.add_block_node(name, "loop%d" % n)
            self.set_ro("/dev/" + name, True)

    def set_ro(self, dev, ro):
        BLKROSET = 0x125D
        fd = os.open(dev, os.O_RDONLY | os.O_CLOEXEC)
        try:
            fcntl.ioctl(fd, BLKROSET, struct.pack("i", 1 if ro else 0))
        finally:
            os.close(fd)
