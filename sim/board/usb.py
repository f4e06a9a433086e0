"""The front USB port: disks on the bus, uevents, automounter, supply switch."""

import errno
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

from .places import (BOARD_STATE, PROG, USB_DEVPATH, USB_ENUM_DELAY, USB_LOG, USB_MOUNT_ROOT, USB_PLUGGED,
                     USB_SOCK, VBUS_LOG)
from .syscalls import MNT_DETACH, MS_NODEV, MS_NOSUID, mount, umount


def load_plugged(state):
    """The disks plugged into the front port, kept in the state dir so that a
    disk stays plugged across a reset until it is pulled."""
    try:
        with open(os.path.join(state, USB_PLUGGED)) as f:
            disks = json.load(f)
        return [d for d in disks if isinstance(d, dict) and isinstance(d.get("image"), str)]
    except (OSError, ValueError):
        return []


def disk_layout(fd):
    """(offset, size) of the first partition of an MBR disk, or None for a
    disk without a partition table (a filesystem over the whole disk)."""
    head = os.pread(fd, 512, 0)
    if len(head) < 512 or head[510:512] != b"\x55\xaa":
        return None
    # A FAT boot sector carries the same signature: a jump and "FAT" mark it.
    if head[0] in (0xEB, 0xE9) and (head[54:57] == b"FAT" or head[82:85] == b"FAT"):
        return None
    ptype, = struct.unpack_from("<B", head, 446 + 4)
    start, count = struct.unpack_from("<II", head, 446 + 8)
    if ptype == 0 or count == 0:
        return None
    return start * 512, count * 512


class UsbDisk:
    def __init__(self, image, fd, never_mount):
        self.image = image
        self.fd = fd
        self.never_mount = never_mount
        self.name = None          # sdX while on the bus
        self.usbdev = 0           # device number on the bus, new at each attach
        self.loops = []           # loop fds of the disk and its partition
        self.mount_point = None

    def release(self):
        """Its nodes go and its loop devices close; the image stays open."""
        for node in (self.name + "1", self.name) if self.name else ():
            try:
                os.unlink("/dev/" + node)
            except FileNotFoundError:
                pass
        for fd in self.loops:
            os.close(fd)


class UsbPort:
    """The board's front USB port: disks on the bus, their uevents, the
    platform's automounter and the supply switch."""

    def __init__(self, board):
        self.board = board
        self.state = BOARD_STATE
        self.disks = []
        self.powered = True
        self.seqnum = 1000
        self.usbdev = 1
        self.power_on_at = None
        self.never = set(board.cfg["never_mount"])
        self.nl = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 15)  # NETLINK_KOBJECT_UEVENT
        self.nl.bind((0, 0))

    def log(self, text):
        with open(os.path.join(self.state, USB_LOG), "a") as f:
            f.write("%.3f %s\n" % (time.time(), text))

    def save(self):
        path = os.path.join(self.state, USB_PLUGGED)
        with open(path + ".new", "w") as f:
            json.dump([{"image": d.image, "never_mount": d.never_mount} for d in self.disks], f)
        os.replace(path + ".new", path)

    # -- uevents, as the kernel words them

    def uevent(self, action, devpath, keys):
        self.seqnum += 1
        items = ["%s@%s" % (action, devpath), "ACTION=" + action, "DEVPATH=" + devpath]
        items += ["%s=%s" % kv for kv in keys] + ["SEQNUM=%d" % self.seqnum]
        msg = b"\0".join(i.encode() for i in items) + b"\0"
        self.nl.sendto(msg, (0, 1))

    def disk_events(self, disk, action):
        idx = ord(disk.name[2]) - ord("a")
        usb = "%s/1-%d" % (USB_DEVPATH, idx + 1)
        blk = "%s/1-%d:1.0/host%d/target%d:0:0/%d:0:0:0/block/%s" % (
            usb, idx + 1, disk.usbdev, disk.usbdev, disk.usbdev, disk.name)
        usb_keys = [("SUBSYSTEM", "usb"), ("MAJOR", "189"), ("MINOR", str(disk.usbdev - 1)),
                    ("DEVNAME", "bus/usb/001/%03d" % disk.usbdev), ("DEVTYPE", "usb_device"),
                    ("PRODUCT", "781/5567/100"), ("TYPE", "0/0/0"), ("BUSNUM", "001"),
                    ("DEVNUM", "%03d" % disk.usbdev)]
        disk_keys = [("SUBSYSTEM", "block"), ("MAJOR", "8"), ("MINOR", str(16 * idx)),
                     ("DEVNAME", disk.name), ("DEVTYPE", "disk"), ("DISKSEQ", str(10 + disk.usbdev))]
        part = []
        if len(disk.loops) > 1:
            part = [(blk + "/" + disk.name + "1",
                     [("SUBSYSTEM", "block"), ("MAJOR", "8"), ("MINOR", str(16 * idx + 1)),
                      ("DEVNAME", disk.name + "1"), ("DEVTYPE", "partition"),
                      ("DISKSEQ", str(10 + disk.usbdev)), ("PARTN", "1")])]
        seq = [(usb, usb_keys), (blk, disk_keys)] + part
        if action == "remove":
            seq.reverse()
        for devpath, keys in seq:
            self.uevent(action, devpath, keys)

    # -- the bus

    def attach(self, disk):
        """The disk appears: nodes, add events, the automounter."""
        used = {d.name for d in self.disks if d.name}
        disk.name = next("sd" + c for c in "abcdefghijklmnopqrstuvwxyz" if "sd" + c not in used)
        disk.usbdev = self.usbdev = self.usbdev + 1
        layout = disk_layout(disk.fd)
        b = self.board
        n = b.attach_loop(disk.fd)
        disk.loops = [b.loops.pop()]
        b.add_block_node(disk.name, "loop%d" % n)
        nodes = [disk.name]
        if layout:
            n = b.attach_loop(disk.fd, layout[0], layout[1])
            disk.loops.append(b.loops.pop())
            b.add_block_node(disk.name + "1", "loop%d" % n)
            nodes.append(disk.name + "1")
        # A loop device may still carry the read-only flag of an earlier board.
        for node in nodes:
            b.set_ro("/dev/" + node, False)
        self.disk_events(disk, "add")
        self.log("add %s %s" % (disk.name, disk.image))
        if disk.never_mount or disk.image in self.never:
            self.log("never mounted %s" % nodes[-1])
            return
        self.automount(disk, nodes[-1])

    def automount(self, disk, node):
        dev = "/dev/" + node
        point = os.path.join(USB_MOUNT_ROOT, node)
        os.makedirs(point, exist_ok=True)
        with open(dev, "rb") as f:
            sb = f.read(2048)
        if len(sb) >= 1082 and sb[1080:1082] == b"\x53\xef":
            kinds = ["ext4"]
        else:
            kinds = ["vfat"]
        for kind in kinds:
            try:
                if kind == "vfat" and "vfat" not in open("/proc/filesystems").read():
                    # This kernel has no FAT: the FUSE one stands in.
                    res = subprocess.run(["fusefat", "-o", "rw+,subtype=vfat,fsname=" + dev, dev, point],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    # fusefat says 0 even when the mount failed.
                    with open("/proc/self/mountinfo") as f:
                        if not any(line.split()[4] == point for line in f):
                            raise OSError(errno.EIO, res.stderr.decode(errors="replace").strip()
                                          or "fusefat failed")
                else:
                    mount(dev, point, kind, MS_NOSUID | MS_NODEV)
                disk.mount_point = point
                self.log("mount %s %s %s" % (dev, point, kind))
                return
            except OSError as e:
                self.log("mount %s failed: %s" % (dev, e))
        os.rmdir(point)

    def detach(self, disk):
        """The disk goes away: lazy unmount, nodes gone, remove events."""
        if disk.mount_point:
            umount(disk.mount_point, MNT_DETACH)
            try:
                os.rmdir(disk.mount_point)
            except OSError:
                pass
            self.log("umount %s" % disk.mount_point)
            disk.mount_point = None
        disk.release()
        self.disk_events(disk, "remove")
        self.log("remove %s %s" % (disk.name, disk.image))
        disk.loops = []
        disk.name = None

    def plug(self, image, fd, never_mount):
        if any(d.image == image for d in self.disks):
            os.close(fd)
            raise OSError(errno.EBUSY, "%s is plugged already" % image)
        disk = UsbDisk(image, fd, never_mount)
        self.disks.append(disk)
        self.save()
        self.log("plug %s" % image)
        if self.powered and self.power_on_at is None:
            try:
                self.bring_up(disk)
            except OSError:
                self.disks.remove(disk)
                os.close(fd)
                self.save()
                raise
        return disk

    def bring_up(self, disk):
        try:
            self.attach(disk)
        except OSError as e:
            # Half on the bus helps no one: take back what was set up.
            self.log("add %s failed: %s" % (disk.image, e))
            disk.release()
            disk.loops = []
            disk.name = None
            raise

    def pull(self, which):
        gone = [d for d in self.disks if which in (None, d.name, d.image)]
        if not gone:
            raise OSError(errno.ENOENT, "no such disk: %s" % which)
        for disk in gone:
            if disk.name:
                self.detach(disk)
            os.close(disk.fd)
            self.disks.remove(disk)
            self.log("pull %s" % disk.image)
        self.save()
        return gone

    def vbus(self, data):
        for ch in data:
            c = chr(ch)
            if c in "\n\r\t ":
                continue
            with open(os.path.join(self.state, VBUS_LOG), "a") as f:
                f.write("%.3f %s\n" % (time.time(), c if c in "01" else "invalid 0x%02x" % ch))
            if c == "0" and self.powered:
                self.powered = False
                self.power_on_at = None
                for disk in self.disks:
                    if disk.name:
                        self.detach(disk)
            elif c == "1" and not self.powered:
                self.powered = True
                self.power_on_at = time.monotonic() + USB_ENUM_DELAY

    def tick(self):
        if self.power_on_at is not None and time.monotonic() >= self.power_on_at:
            self.power_on_at = None
            for disk in self.disks:
                if not disk.name:
                    try:
                        self.bring_up(disk)
                    except OSError:
                        pass

    # -- control connections

    def serve(self, conn):
        try:
            conn.settimeout(5)
            data, fds, _, _ = socket.recv_fds(conn, 4096, 1)
            req = json.loads(data.decode())
            op = req.get("op")
            if op == "plug":
                if not fds:
                    raise OSError(errno.EINVAL, "no image descriptor")
                disk = self.plug(str(req["image"]), fds.pop(), bool(req.get("never_mount")))
                reply = {"ok": True, "out": disk.name or "(no power)"}
            elif op == "pull":
                gone = self.pull(req.get("which"))
                reply = {"ok": True, "out": "\n".join(d.image for d in gone)}
            elif op == "list":
                reply = {"ok": True, "out": "\n".join(
                    "%s %s %s" % (d.name or "-", d.image, d.mount_point or
                                  ("unmounted" if d.name else "unpowered")) for d in self.disks)}
            else:
                raise OSError(errno.EINVAL, "unknown request")
        except (OSError, ValueError, KeyError) as e:
            reply = {"ok": False, "out": getattr(e, "strerror", None) or str(e)}
        for fd in fds:
            os.close(fd)
        try:
            conn.sendall(json.dumps(reply).encode() + b"\n")
        except OSError:
            pass
        conn.close()

    def run(self, ready_fd):
        images = self.board.usb_images
        for d in load_plugged(self.state):
            if d["image"] in images and not any(x.image == d["image"] for x in self.disks):
                self.plug(d["image"], os.dup(images[d["image"]]), bool(d.get("never_mount")))
        self.save()
        path = os.path.join(self.state, USB_SOCK)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(path)
        srv.listen(8)
        os.write(ready_fd, b"1")
        os.close(ready_fd)
        start = time.monotonic()
        schedule = [(start + t, image) for t, image in self.board.cfg["plug_at"]]
        vbus_fd = self.board.vbus_fd
        while True:
            now = time.monotonic()
            for due, image in [s for s in schedule if s[0] <= now]:
                schedule.remove((due, image))
                if any(d.image == image for d in self.disks):
                    self.log("plug-at %s: plugged already" % image)
                elif image in images:
                    try:
                        self.plug(image, os.dup(images[image]), False)
                    except OSError as e:
                        self.log("plug-at %s: %s" % (image, e))
            self.tick()
            waits = [s[0] for s in schedule]
            if self.power_on_at is not None:
                waits.append(self.power_on_at)
            timeout = max(0.0, min(waits) - time.monotonic()) if waits else None
            readable, _, _ = select.select([srv, vbus_fd], [], [], timeout)
            if vbus_fd in readable:
                try:
                    self.vbus(os.read(vbus_fd, 4096))
                except BlockingIOError:
                    pass
                except OSError as e:
                    self.log("supply switch: %s" % e)
            if srv in readable:
                conn, _ = srv.accept()
                self.serve(conn)


def start_usb_daemon(board):
    """Fork the port's daemon; return once the disks of the last boot are
    back on the bus and the control socket listens."""
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(rd)
            for s in (signal.SIGUSR1, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal.signal(s, signal.SIG_DFL)
            UsbPort(board).run(wr)
        except Exception as e:   # noqa: any failure ends the daemon with a line
            sys.stderr.write("%s: USB port: %s\n" % (PROG, e))
        finally:
            os._exit(code)
    os.close(wr)
    ok = os.read(rd, 1)
    os.close(rd)
    if ok != b"1":
        raise OSError(errno.EIO, "the USB daemon did not start")
    return pid
