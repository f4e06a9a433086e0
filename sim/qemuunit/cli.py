"""The command line of unitemu: run, ctl, setup, prepare."""

import argparse
import os
import shlex
import signal
import sys
import time

from board.cli import parse_display, parse_plug_at

from .guest import make_base_initramfs, setup
from .images import prepare_images
from .machine import Qmp, Unit, usb_plug, usb_pull
from .places import ENTRY, PROG, SIM_DIR, die


def run_main(args):
    if os.getpid() != 1:
        # The remote processor's peer asks for a reset with SIGUSR1 to PID 1:
        # the run is PID 1 of a PID namespace of its own.
        os.execvp("unshare", ["unshare", "--pid", "--fork", "--kill-child", sys.executable,
                              ENTRY] + sys.argv[1:])
    args.starts = [shlex.split(s) for s in args.start]
    args.file = [tuple(f.split(":", 1)) for f in args.file]
    if args.keys:
        if not os.path.isdir(args.keys):
            die("--keys %s: no such directory" % args.keys, 2)
        args.file += [(os.path.join(args.keys, n), "/etc/upgrade/keys/" + n)
                      for n in sorted(os.listdir(args.keys)) if n.endswith(".pem")]
    for f in args.file:
        # The start-up mounts tmpfs and devtmpfs over these.
        if len(f) != 2 or not f[1].startswith("/") or \
                any((f[1] + "/").startswith(d + "/") for d in ("/tmp", "/run", "/dev", "/proc", "/sys")):
            die("--file %s: expected HOST:GUEST with GUEST an absolute path outside "
                "/tmp, /run, /dev, /proc and /sys" % ":".join(f), 2)
    args.plug_at = [tuple(p) for p in args.plug_at]
    args.pull_at = [tuple(p) for p in args.pull_at]
    kernel, dtb = setup()
    state = os.path.realpath(args.state)
    prepare_images(state)
    base = os.path.join(state, "base.cpio")
    make_base_initramfs(os.path.realpath(args.bin), kernel, base)
    unit = Unit(args, state)

    def on_reset(_s, _f):
        unit.reset = True

    def on_term(_s, _f):
        unit.shutdown()
        os._exit(143)
    signal.signal(signal.SIGUSR1, on_reset)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_term)

    boots = args.boots or 1
    status = 0
    for i in range(boots):
        boot = unit.first + i
        unit.reset = False
        how, status = unit.boot(boot, kernel, dtb, base)
        if args.cmd:
            # CMD's part of the console: from the platform's start to its end.
            out = unit.console(boot)
            begin = out.find("unit: devices ready\n")
            body = out[begin + len("unit: devices ready\n"):] if begin >= 0 else out
            body = "\n".join(l for l in body.splitlines() if not l.startswith("unit: exit ")
                             and "reboot: Restarting" not in l)
            if body:
                print(body)
        if how != "reset":
            break
    os.unlink(base)
    return status


def ctl_main(args):
    qmp = Qmp(os.path.join(args.state, "qmp.sock"))
    try:
        if args.op == "plug":
            ident = "usbc%d" % int(time.time() * 1000 % 1000000)
            usb_plug(qmp, args.image, ident)
            print(ident)
        elif args.op == "pull":
            usb_pull(qmp, args.ident)
    finally:
        qmp.close()
    return 0


def main():
    p = argparse.ArgumentParser(prog=PROG, description="Emulated head unit under qemu-system-arm.")
    sub = p.add_subparsers(dest="command")
    sub.add_parser("setup", help="fetch and unpack the guest's Debian packages")
    sub.add_parser("prepare", help="make the disk images of a state directory").add_argument(
        "--state", required=True, metavar="DIR")
    r = sub.add_parser("run", help="boot the unit on a state directory")
    r.add_argument("--state", required=True, metavar="DIR")
    r.add_argument("--bin", default=os.path.join(os.path.dirname(SIM_DIR), "build-armhf", "bin"),
                   metavar="DIR", help="the armhf build's programs (default build-armhf/bin)")
    r.add_argument("--machine", choices=("ast2600", "virt"), default="ast2600",
                   help="ast2600: the SoC with NOR, MMC and USB (default); virt: the display "
                        "machine (virtio disks and GPU, NOR content in a simulated NAND)")
    r.add_argument("--display", type=parse_display, default="1280x720", metavar="WxH",
                   help="virt: the panel size (default 1280x720)")
    r.add_argument("--shot-every", type=float, default=0.5, metavar="SEC",
                   help="virt: how often the screen is dumped into <state>/screen (default 0.5)")
    r.add_argument("--boots", type=int, metavar="N")
    r.add_argument("--start", action="append", default=[], metavar="CMD")
    r.add_argument("--boot-timeout", type=float, metavar="SEC")
    r.add_argument("--plug-at", type=parse_plug_at, action="append", default=[],
                   metavar="SECONDS:IMAGE",
                   help="plug the USB disk IMAGE SECONDS after the start-up (first boot only)")
    r.add_argument("--pull-at", type=parse_plug_at, action="append", default=[],
                   metavar="SECONDS:IMAGE", help="pull that disk again SECONDS after the start-up")
    r.add_argument("--peer-arg", action="append", default=[], metavar="NAME=ARG")
    r.add_argument("--file", action="append", default=[], metavar="HOST:GUEST",
                   help="copy a host file into the guest for this run (not under /tmp, /run, /dev)")
    r.add_argument("--keys", metavar="DIR",
                   help="the unit's trust store: DIR's *.pem in /etc/upgrade/keys (each boot, from DIR)")
    r.add_argument("cmd", nargs=argparse.REMAINDER)
    ctl = sub.add_parser("ctl", help="plug or pull USB disks of the running unit")
    ctl.add_argument("--state", required=True, metavar="DIR")
    cs = ctl.add_subparsers(dest="op", required=True)
    cs.add_parser("plug").add_argument("image")
    cs.add_parser("pull").add_argument("ident")
    argv = sys.argv[1:]
    cmd = []
    if "--" in argv:
        i = argv.index("--")
        argv, cmd = argv[:i], argv[i + 1:]
    args = p.parse_args(argv)
    if args.command == "setup":
        setup()
        return 0
    if args.command == "prepare":
        prepare_images(os.path.realpath(args.state))
        return 0
    if args.command == "run":
        args.cmd = cmd
        return run_main(args)
    if args.command == "ctl":
        return ctl_main(args)
    p.print_help()
    return 2
