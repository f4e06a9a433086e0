"""One unit under qemu-system-arm: its peers, boots, USB disks and screen."""

import glob
import json
import os
import signal
import socket
import subprocess
import sys
import time

from board.peers import peer_extra_args, raw_pty
from board.places import PEERS
from hostlib import bootlog

from .guest import KVER, boot_config, make_boot_initramfs
from .images import NOR_MODEL
from .places import PROG, RESET_STATUS, SIM_DIR, TIMEOUT_STATUS

# Serial lines of the SoC: QEMU's -serial order is UART5 (the console), then
# UART1, UART2, UART3 = ttyS0, ttyS1, ttyS2 in the guest.
LINES = ["/dev/ttySS16", "/dev/rpmsg_css0", "/dev/rpmsg_rawdata"]


class Qmp:
    def __init__(self, path, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""
        self.events = []
        self.recv()                       # greeting
        self.cmd("qmp_capabilities")

    def recv(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("QMP connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def cmd(self, name, **args):
        msg = {"execute": name}
        if args:
            msg["arguments"] = args
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            r = self.recv()
            if "event" in r:
                self.events.append(r)
                continue
            if "error" in r:
                raise OSError("QMP %s: %s" % (name, r["error"].get("desc")))
            return r.get("return")

    def wait_event(self, name, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e["event"] == name:
                    self.events.remove(e)
                    return e
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                r = self.recv()
            except socket.timeout:
                return None
            if "event" in r:
                self.events.append(r)

    def close(self):
        self.sock.close()


def usb_plug(qmp, image, ident):
    qmp.cmd("blockdev-add", **{"driver": "raw", "node-name": ident,
                               "file": {"driver": "file", "filename": os.path.realpath(image)}})
    qmp.cmd("device_add", driver="usb-storage", id=ident, bus="usb-bus.1", drive=ident,
            removable=True)


def usb_pull(qmp, ident):
    qmp.cmd("device_del", id=ident)
    qmp.wait_event("DEVICE_DELETED", 10)
    qmp.cmd("blockdev-del", **{"node-name": ident})


class Unit:
    def __init__(self, args, state):
        self.args = args
        self.state = state
        self.qemu = None
        self.peers = []
        self.reset = False
        self.plugged = 0
        self.disks = {}                   # image -> QMP id of the disks plugged
        self.last_screen = None
        self.frames = len(glob.glob(os.path.join(state, "screen", "[0-9]*.png")))
        self.first = bootlog.last_boot(state) + 1     # the number of this run's first boot

    def start_peers(self, boot):
        extra = peer_extra_args(self.args.peer_arg)
        links = []
        for peer in PEERS:
            master, slave = raw_pty()
            links.append((peer["device"], os.ttyname(slave)))
            program = os.path.join(SIM_DIR, peer["program"])
            env = dict(os.environ, BOARDSIM_STATE=self.state, BOARDSIM_BOOT=str(boot),
                       BOARDSIM_PEER_NAME=peer["name"], BOARDSIM_PEER_DEVICE=peer["device"],
                       BOARDSIM_PEER_LOG=os.path.join(self.state, peer["name"] + ".log"))
            err = open(os.path.join(self.state, peer["name"] + ".err"), "ab")
            proc = subprocess.Popen([program] + extra.get(peer["name"], []), stdin=master,
                                    stdout=master, stderr=err, env=env, start_new_session=True)
            err.close()
            os.close(master)
            self.peers.append((proc, slave))
        return dict(links)

    def stop_peers(self):
        for proc, _ in self.peers:
            proc.send_signal(signal.SIGTERM)
        for proc, slave in self.peers:
            try:
                proc.wait(3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            os.close(slave)
        self.peers = []

    def qemu_argv(self, kernel, dtb, initrd, boot, lines):
        argv = ["nice", "qemu-system-arm", "-m", "1G", "-display", "none", "-nic", "none",
                "-no-reboot", "-kernel", os.path.join(kernel, "boot/vmlinuz-" + KVER),
                "-initrd", initrd,
                "-chardev", "file,id=console,path=boot-%d.out" % boot, "-serial", "chardev:console"]
        for i, dev in enumerate(LINES):
            argv += ["-chardev", "serial,id=line%d,path=%s" % (i, lines[dev])]
        if self.args.machine == "ast2600":
            argv += ["-M", "ast2600-evb,fmc-model=%s" % NOR_MODEL, "-dtb", dtb,
                     "-append", "console=ttyS4,115200n8 vmalloc=768M quiet",
                     "-drive", "file=mtd0.img,format=raw,if=mtd",
                     "-drive", "file=mmcblk0boot0.img,format=raw,if=sd,index=0",
                     "-drive", "file=mmcblk0boot1.img,format=raw,if=sd,index=1",
                     "-drive", "file=mmcblk0.img,format=raw,if=sd,index=2"]
            for i in range(len(LINES)):
                argv += ["-serial", "chardev:line%d" % i]
        else:
            # The display machine: virtio disks and display, a PCI UART card.
            argv += ["-M", "virt,highmem=off", "-cpu", "cortex-a7",
                     "-append", "console=ttyAMA0 quiet vt.global_cursor_default=0"]
            for name in ("mmcblk0", "mmcblk0boot0", "mmcblk0boot1"):
                argv += ["-drive", "file=%s.img,format=raw,if=none,id=%s" % (name, name),
                         "-device", "virtio-blk-pci,drive=%s" % name]
            argv += ["-device", "pci-serial-4x," + ",".join(
                "chardev%d=line%d" % (i + 1, i) for i in range(len(LINES)))]
            w, h = self.args.display.split("x")
            argv += ["-device", "virtio-gpu-pci,xres=%s,yres=%s" % (w, h)]
        argv += ["-qmp", "unix:qmp.sock,server=on,wait=off"]
        return argv

    def screendump(self, boot):
        """The picture on screen now, kept as the next PNG of the series when
        it differs from the last one."""
        screen = os.path.join(self.state, "screen")
        os.makedirs(screen, exist_ok=True)
        tmp = os.path.join(screen, "now.png")
        qmp = Qmp(os.path.join(self.state, "qmp.sock"))
        try:
            qmp.cmd("screendump", filename=tmp, format="png")
        finally:
            qmp.close()
        with open(tmp, "rb") as f:
            data = f.read()
        if data == self.last_screen:
            os.unlink(tmp)
            return
        self.last_screen = data
        self.frames += 1
        os.replace(tmp, os.path.join(screen, "%04d.png" % self.frames))

    def console(self, boot):
        try:
            with open(os.path.join(self.state, "boot-%d.out" % boot), "rb") as f:
                return f.read().decode(errors="replace").replace("\r", "")
        except FileNotFoundError:
            return ""

    def plug_due(self, boot, started, pending):
        """Plugs and pulls the disks whose time has come (counted from the
        moment the boot's programs start)."""
        if not pending:
            return started
        if started is None:
            if "unit: devices ready" not in self.console(boot):
                return None
            started = time.monotonic()
        while pending and time.monotonic() - started >= pending[0][0]:
            _, action, image = pending.pop(0)
            qmp = Qmp(os.path.join(self.state, "qmp.sock"))
            try:
                if action == "plug":
                    self.plugged += 1
                    ident = "usb%d" % self.plugged
                    usb_plug(qmp, image, ident)
                    self.disks[image] = ident
                elif image in self.disks:
                    ident = self.disks.pop(image)
                    usb_pull(qmp, ident)
                else:
                    continue
            finally:
                qmp.close()
            bootlog.append(self.state, boot, "%s %s %s" % (action, ident, image))
        return started

    def boot(self, boot, kernel, dtb, base):
        """One boot; returns (how it ended, status)."""
        initrd = os.path.join(self.state, "initrd.cpio")
        files = list(self.args.file)
        if self.args.machine == "virt":
            # No NOR on this machine: the flash image goes into a simulated
            # NAND at start-up (not written back).
            files.append((os.path.join(self.state, "mtd0.img"), "/etc/unit/mtd0.img"))
        make_boot_initramfs(base, initrd,
                            boot_config(boot, self.args.machine, self.args.starts, self.args.cmd),
                            files)
        bootlog.append(self.state, boot, "start")
        lines = self.start_peers(boot)
        err = open(os.path.join(self.state, "qemu.err"), "ab")
        self.qemu = subprocess.Popen(self.qemu_argv(kernel, dtb, initrd, boot, lines),
                                     cwd=self.state, stdin=subprocess.DEVNULL,
                                     stdout=err, stderr=err)
        err.close()
        deadline = time.monotonic() + self.args.boot_timeout if self.args.boot_timeout else None
        pending = []
        if boot == self.first:
            pending = [[t, "plug", i] for t, i in self.args.plug_at] + \
                      [[t, "pull", i] for t, i in self.args.pull_at]
            # A plug and a pull at the same time: the plug first.
            pending.sort(key=lambda e: (e[0], e[1] != "plug"))
        started = None
        how, status = "end", 0
        next_shot = 0.0
        while True:
            if self.reset:
                how, status = "reset", RESET_STATUS
                break
            if self.qemu.poll() is not None:
                out = self.console(boot)
                marks = [l for l in out.splitlines() if l.startswith("unit: exit ")]
                if marks:
                    status = int(marks[-1].split()[2])
                else:
                    how, status = "halt", 125
                break
            if deadline is not None and time.monotonic() > deadline:
                how, status = "timeout", TIMEOUT_STATUS
                break
            try:
                started = self.plug_due(boot, started, pending)
            except OSError as e:
                sys.stderr.write("%s: plug: %s\n" % (PROG, e))
                pending = []
            if self.args.machine == "virt" and time.monotonic() >= next_shot:
                next_shot = time.monotonic() + self.args.shot_every
                try:
                    self.screendump(boot)
                except OSError:
                    pass    # QMP not up yet, or the machine going down
            time.sleep(0.05)
        if self.qemu.poll() is None:
            # A reset: the machine stops where it is, nothing is flushed.
            self.qemu.kill()
        self.qemu.wait()
        self.qemu = None
        self.stop_peers()
        bootlog.append(self.state, boot, how)
        return how, status

    def shutdown(self):
        if self.qemu is not None and self.qemu.poll() is None:
            self.qemu.kill()
            self.qemu.wait()
        self.stop_peers()
