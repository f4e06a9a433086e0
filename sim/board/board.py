"""Board stage: the mounts, devices and environment of one boot."""

import fcntl
import os
import shutil
import signal
import socket
import stat
import struct
import sys

from hostlib.devices import EMMC_BOOT_AREAS

from .blockdev import BlockDevices
from .display import Display
from .faults import PowerCut
from .peers import Peers
from .places import (ARCH_DIRS, BOARD_CONF, BOARD_STATE, CHECKOUT, COUNTERS, KEYS_DIR, PROG, RUN_DIR,
                     SHIM_NAME, USB_MOUNT_ROOT, USB_SOCK, VBUS_ATTR)
from .syscalls import (MNT_DETACH, MS_BIND, MS_MOVE, MS_NODEV, MS_NOEXEC, MS_NOSUID, MS_PRIVATE, MS_REC,
                       kill_quietly, mount, umount)
from .usb import load_plugged


class Board(BlockDevices, Peers, Display, PowerCut):
    def __init__(self, cfg):
        self.cfg = cfg
        self.state = cfg["state"]
        self.loops = []          # open loop device fds, autoclear on last close
        self.images = {}         # eMMC image name -> open backing fd
        self.block_devs = {}     # board name -> (major, minor, size)
        self.peers = []          # (name, pid, master fd)
        self.cmd_pid = None
        self.programs = {}       # pid -> name of what the board started

    # -- mounts

    def setup_mounts(self):
        mount(None, "/", None, MS_REC | MS_PRIVATE)
        # /run first: our fixed places live there.
        mount("boardsim-run", "/run", "tmpfs", MS_NOSUID, "mode=755")
        os.makedirs(BOARD_STATE)
        mount(self.state, BOARD_STATE, None, MS_BIND)
        for arch, path in self.cfg["shims"].items():
            d = os.path.join(RUN_DIR, ARCH_DIRS[arch])
            os.makedirs(d)
            shutil.copyfile(path, os.path.join(d, SHIM_NAME))
        self.private_tmp()
        for d in ("/storage", "/boot", "/mnt", "/media"):
            if os.path.isdir(d):
                mount("board" + d.replace("/", "-"), d, "tmpfs", MS_NOSUID | MS_NODEV, "mode=755")
        # A sysfs of our own shows the board's network namespace.
        mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)

    def host_tmp_paths(self):
        """Host paths the run needs that live under /tmp (a checkout or a
        build there, the command, the working dir): the board's private /tmp
        would hide them.  Nested ones are covered by their parent."""
        want = [CHECKOUT, self.cfg["bin"], self.cfg["cwd"]]
        for argv in self.cfg["starts"] + ([self.cfg["cmd"]] if self.cfg["cmd"] else []):
            if os.path.isabs(argv[0]):
                want.append(os.path.dirname(argv[0]))
        paths = sorted({os.path.realpath(p) for p in want
                        if os.path.realpath(p).startswith("/tmp/") and os.path.isdir(p)})
        kept = []
        for p in paths:
            if not any(p == k or p.startswith(k + "/") for k in kept):
                kept.append(p)
        return kept

    def private_tmp(self):
        keep = self.host_tmp_paths()
        host_tmp = os.path.join(RUN_DIR, "host-tmp")
        if keep:
            os.makedirs(host_tmp)
            mount("/tmp", host_tmp, None, MS_BIND | MS_REC)
        mount(os.path.join(self.cfg["scratch"], "tmp"), "/tmp", None, MS_BIND)
        for p in keep:
            os.makedirs(p, exist_ok=True)
            mount(host_tmp + p[len("/tmp"):], p, None, MS_BIND | MS_REC)
        if keep:
            umount(host_tmp, MNT_DETACH)
            os.rmdir(host_tmp)

    def shadow_dir(self, path):
        """Replace the sysfs directory `path` with a writable tmpfs that still
        shows the original entries, so the board can add its own."""
        stage = os.path.join(RUN_DIR, "shadow" + path.replace("/", "_"))
        os.makedirs(stage)
        mount("board-sys", stage, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755")
        for name in os.listdir(path):
            src = os.path.join(path, name)
            dst = os.path.join(stage, name)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            elif os.path.isdir(src):
                os.mkdir(dst)
                mount(src, dst, None, MS_BIND | MS_REC)
            else:
                open(dst, "w").close()
                mount(src, dst, None, MS_BIND)
        mount(stage, path, None, MS_MOVE)
        os.rmdir(stage) if os.path.isdir(stage) and not os.listdir(stage) else None

    def write_attr(self, path, value, mode=0o644):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(value)
        os.chmod(path, mode)

    # -- /dev

    def setup_dev(self):
        mount("board-dev", "/dev", "tmpfs", MS_NOSUID, "mode=755")
        for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7),
                                   ("random", 1, 8), ("urandom", 1, 9), ("tty", 5, 0),
                                   ("fuse", 10, 229)):
            os.mknod("/dev/" + name, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            os.chmod("/dev/" + name, 0o666)
        os.mkdir("/dev/pts")
        mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=620")
        os.symlink("pts/ptmx", "/dev/ptmx")
        os.mkdir("/dev/shm")
        mount("board-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
        os.mkdir("/dev/mqueue")
        mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, "/dev/" + name)

    # -- NOR flash

    def setup_mtd(self):
        cfg = self.cfg
        os.mknod("/dev/mtd0", 0o600 | stat.S_IFCHR, os.makedev(90, 0))
        image = os.path.join(BOARD_STATE, "mtd0.img")
        trace = os.path.join(BOARD_STATE, "mtd0.trace")
        with open(COUNTERS, "wb") as f:
            f.write(b"\0" * 64)
        lines = [
            "mtd0.image " + image,
            "mtd0.size %d" % cfg["flash_size"],
            "mtd0.erasesize %d" % cfg["erase_size"],
            "mtd0.trace " + trace,
            "counters " + COUNTERS,
        ]
        if cfg["fail_erase"]:
            lines.append("fail_erase " + ",".join(str(n) for n in cfg["fail_erase"]))
        if cfg["fail_write"]:
            lines.append("fail_write " + ",".join(str(n) for n in cfg["fail_write"]))
        if cfg["flip"]:
            lines.append("flip %d %d %d" % tuple(cfg["flip"]))
        if cfg["cut_nor_byte"] is not None:
            lines.append("cut_nor_bytes %d" % cfg["cut_nor_byte"])
        if cfg["sleep_max"] is not None:
            lines.append("sleep_max %d" % cfg["sleep_max"])
        if cfg["sleep_cut_from"] is not None:
            lines.append("sleep_cut_from %d" % cfg["sleep_cut_from"])
        lines.append("sleep_trace " + os.path.join(BOARD_STATE, "sleeps"))
        self.conf_lines = lines
        # What mtd-utils read through libmtd.
        self.shadow_dir("/sys/class")
        d = "/sys/class/mtd/mtd0"
        attrs = {
            "dev": "90:0", "name": "nor0", "type": "nor", "size": cfg["flash_size"],
            "erasesize": cfg["erase_size"], "writesize": 1, "subpagesize": 1,
            "oobsize": 0, "oobavail": 0, "numeraseregions": 0, "flags": "0xc00",
            "bad_blocks": 0, "bbt_blocks": 0, "ecc_strength": 0, "bitflip_threshold": 0,
        }
        for k, v in attrs.items():
            self.write_attr(os.path.join(d, k), "%s\n" % v, 0o444)

    def setup_vbus(self):
        """The front port's supply switch.  A FIFO the USB daemon keeps open,
        so every write of the unit's programs reaches it byte for byte, at
        any file offset, as the store of a sysfs attribute does."""
        self.shadow_dir("/sys/devices/virtual")
        os.makedirs(os.path.dirname(VBUS_ATTR))
        os.mkfifo(VBUS_ATTR, 0o644)
        self.vbus_fd = os.open(VBUS_ATTR, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)

    def setup_sys_block(self):
        self.shadow_dir("/sys/block")
        for name, (major, minor, sectors) in self.block_devs.items():
            d = "/sys/block/" + name
            self.write_attr(d + "/dev", "%d:%d\n" % (major, minor), 0o444)
            self.write_attr(d + "/size", "%d\n" % sectors, 0o444)
            if name in EMMC_BOOT_AREAS:
                self.write_attr(d + "/force_ro", "1\n")
                self.conf_lines.append("force_ro %s/force_ro /dev/%s" % (d, name))

    # -- run

    def board_env(self):
        env = dict(os.environ)
        env["PATH"] = (self.cfg["bin"] + ":" + RUN_DIR + "/bin:" +
                       env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"))
        preload = RUN_DIR + "/$LIB/" + SHIM_NAME
        env["LD_PRELOAD"] = preload + (" " + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
        # Sanitized programs would refuse to start behind a preloaded library.
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        env["BOARDSIM_STATE"] = BOARD_STATE
        env["BOARDSIM_TRACE"] = BOARD_STATE + "/mtd0.trace"
        env["BOARDSIM_BOOT"] = str(self.cfg["boot"])
        env["TMPDIR"] = "/tmp"
        return env

    def loopback_up(self):
        SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 1
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            req = struct.pack("16sh14x", b"lo", 0)
            flags = struct.unpack("16sh14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
            fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh14x", b"lo", flags | IFF_UP))
        finally:
            s.close()

    def open_images(self):
        """Open the eMMC images by their host paths while those are still
        reachable (a state dir under /tmp is hidden once the board's /tmp is
        mounted); losetup on the host then names the real files."""
        self.cache_ctl = None
        self.emmc_cut_reached = False
        if self.cfg["emmc"]:
            base = self.cfg["emmc_dir"] or self.state
            if self.cfg["emmc_dir"]:
                # Before the images are opened: a boot ends what is left of
                # the last one's power-on in the cache.
                self.cache_ctl = os.open(os.path.join(base, ".control"), os.O_WRONLY | os.O_CLOEXEC)
                self.cache_command("boot %d" % self.cfg["boot"])
            for name in ["mmcblk0"] + EMMC_BOOT_AREAS:
                path = os.path.join(base, name + ".img")
                self.images[name] = os.open(path, os.O_RDWR | os.O_CLOEXEC)
            if self.cfg["emmc_dir"]:
                if self.cfg["cut_emmc_byte"] is not None:
                    self.cut_fifo = os.open(self.cfg["emmc_cut_fifo"], os.O_RDWR | os.O_CLOEXEC)
                    self.cache_command("arm %d" % self.cfg["cut_emmc_byte"])
        # USB disks still plugged from the last boot, and those to plug later.
        self.usb_images = {}
        wanted = [d["image"] for d in load_plugged(self.state)] + [i for _, i in self.cfg["plug_at"]]
        for image in wanted:
            if image not in self.usb_images:
                try:
                    self.usb_images[image] = os.open(image, os.O_RDWR | os.O_CLOEXEC)
                except OSError as e:
                    sys.stderr.write("%s: USB disk %s: %s\n" % (PROG, image, e.strerror))

    def setup(self):
        self.open_images()
        self.setup_mounts()
        self.setup_dev()
        self.setup_mtd()
        self.setup_display()
        if self.cfg["emmc"]:
            self.setup_emmc()
        self.setup_sys_block()
        self.setup_vbus()
        if self.cfg.get("keys"):
            self.setup_keys(self.cfg["keys"])
        with open(BOARD_CONF, "w") as f:
            f.write("\n".join(self.conf_lines) + "\n")
        self.loopback_up()
        socket.sethostname("headunit")

    def setup_keys(self, keys):
        """The unit's trust store: /etc of the host, shadowed so the board can
        add /etc/upgrade/keys, and DIR bound there (read-write: the unit's own)."""
        self.shadow_dir("/etc")
        os.makedirs(KEYS_DIR, exist_ok=True)
        mount(keys, KEYS_DIR, None, MS_BIND)

    def cache_command(self, text):
        if self.cache_ctl is not None:
            os.write(self.cache_ctl, text.encode())

    def teardown(self):
        # Nothing but us may hold the board's mounts or devices any more.
        kill_quietly(-1, signal.SIGKILL)
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                break
        # Unmount what lives on the eMMC (a board program may have left it
        # mounted), so closing our loop fds detaches them right away.
        ours = {"%d:%d" % (ma, mi) for ma, mi, _ in self.block_devs.values()}
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split() for line in f]
        for fields in reversed(mounts):
            point = fields[4].replace("\\040", " ")
            if fields[2] in ours or point.startswith(USB_MOUNT_ROOT + "/"):
                umount(point, MNT_DETACH)
        # The read-only flag outlives the detach: leave the pool writable.
        for fd in self.loops:
            try:
                fcntl.ioctl(fd, 0x125D, struct.pack("i", 0))   # BLKROSET
            except OSError:
                pass
        for fd in self.loops + list(self.images.values()):
            os.close(fd)
        if self.cache_ctl is not None:
            os.close(self.cache_ctl)
        # No one answers on the control socket any more.
        try:
            os.unlink(os.path.join(BOARD_STATE, USB_SOCK))
        except OSError:
            pass
