"""The command line: options, their checks, and the dispatch to each command."""

import argparse
import os
import sys

from .disktools import ctl_main, mkdisk_main
from .display import screenshot_main
from .host import host_main
from .init import init_main
from hostlib.devices import ERASE_SIZE, FLASH_SIZE

from .places import DISPLAY_SIZE, PROG


def parse_size(text):
    t = text.strip().lower()
    mult = 1
    for suffix, m in (("kib", 1 << 10), ("mib", 1 << 20), ("k", 1 << 10), ("m", 1 << 20)):
        if t.endswith(suffix):
            t, mult = t[: -len(suffix)], m
            break
    try:
        return int(t, 0) * mult
    except ValueError:
        raise argparse.ArgumentTypeError("not a size: %r" % text)


def parse_counts(text):
    try:
        vals = [int(v, 0) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError("not a list of counts: %r" % text)
    if not vals or any(v < 1 for v in vals):
        raise argparse.ArgumentTypeError("counts start at 1: %r" % text)
    return vals


def parse_flip(text):
    parts = text.split(":")
    try:
        off = int(parts[0], 0)
        bit = int(parts[1], 0)
        nth = int(parts[2], 0) if len(parts) > 2 and parts[2] not in ("", "*") else 0
    except (ValueError, IndexError):
        raise argparse.ArgumentTypeError("expected OFFSET:BIT[:N], got %r" % text)
    if len(parts) > 3 or not 0 <= bit <= 7 or off < 0 or nth < 0:
        raise argparse.ArgumentTypeError("expected OFFSET:BIT[:N], got %r" % text)
    return [off, bit, nth]


def parse_display(text):
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("expected WIDTHxHEIGHT, got %r" % text)
    if not (1 <= w <= 8192 and 1 <= h <= 8192):
        raise argparse.ArgumentTypeError("display size out of range: %r" % text)
    return "%dx%d" % (w, h)


def parse_plug_at(text):
    secs, sep, image = text.partition(":")
    try:
        t = float(secs)
    except ValueError:
        t = -1
    if not sep or not image or not t >= 0:
        raise argparse.ArgumentTypeError("expected SECONDS:IMAGE, got %r" % text)
    return [t, os.path.realpath(image)]


def build_parser():
    p = argparse.ArgumentParser(prog=PROG, description="Virtual head-unit board.")
    sub = p.add_subparsers(dest="command")
    r = sub.add_parser("run", help="boot a board and run CMD on it",
                       usage="%(prog)s [options] -- CMD [ARGS...]")
    r.add_argument("--state", metavar="DIR",
                   help="keep the board's flash, eMMC and peer records in DIR across runs "
                        "(default: a temporary directory removed at exit)")
    r.add_argument("--bin", metavar="DIR",
                   help="put DIR first on PATH (default: <checkout>/build/bin)")
    r.add_argument("--shim", metavar="FILE", action="append", default=[],
                   help="use this shim library (its architecture is read from the file); "
                        "repeat for native and armhf")
    r.add_argument("--flash-size", type=parse_size, default=FLASH_SIZE, metavar="BYTES",
                   help="NOR flash size (default 4MiB; only when the image is created)")
    r.add_argument("--erase-size", type=parse_size, default=ERASE_SIZE, metavar="BYTES",
                   help="NOR erase block size (default 64KiB)")
    r.add_argument("--flash-erased", action="store_true",
                   help="a new flash image is all 0xFF (no flag record)")
    r.add_argument("--fail-erase", type=parse_counts, metavar="N[,N...]", default=[],
                   help="the Nth MEMERASE request of the run fails with EIO")
    r.add_argument("--fail-write", type=parse_counts, metavar="N[,N...]", default=[],
                   help="the Nth write to the flash of the run fails with EIO")
    r.add_argument("--flip-bit", type=parse_flip, metavar="OFFSET:BIT[:N]",
                   help="flip bit BIT of the byte at OFFSET as the Nth write covering OFFSET "
                        "stores it (every such write when N is omitted)")
    r.add_argument("--no-emmc", action="store_true",
                   help="no eMMC devices (saves the loop devices)")
    r.add_argument("--on-reset", choices=("log", "halt"),
                   help="single boot: what a reset request to the remote processor does: only "
                        "logged (default), or the board halts and boardsim exits with status 0")
    r.add_argument("--boots", type=int, metavar="N",
                   help="run up to N boots on the state dir: a reset request ends the boot "
                        "(every process killed at once) and starts the next one; each boot's "
                        "output goes to <state>/boot-<number>.out")
    r.add_argument("--start", action="append", default=[], metavar="CMD",
                   help="program the platform starts at every boot (a command line, split "
                        "like a shell would, run without a shell); repeatable")
    r.add_argument("--boot-timeout", type=float, metavar="SEC",
                   help="a boot still running after SEC seconds is ended and ends the sequence "
                        "(status 124)")
    r.add_argument("--cut-at", type=float, metavar="SEC",
                   help="power cut SEC seconds after the programs of the cut boot start: "
                        "every process killed at once; with --boots the next boot follows")
    r.add_argument("--cut-nor-byte", type=int, metavar="N",
                   help="power cut inside the NOR erase or program that would take the "
                        "board past N bytes erased or programmed in the cut boot")
    r.add_argument("--cut-after", metavar="TEXT",
                   help="--cut-at counts from the first line of the cut boot's output that "
                        "holds TEXT (with --boots; no cut when none does)")
    r.add_argument("--cut-boot", type=int, default=1, metavar="K",
                   help="the boot of this run (from 1) that the --cut-* options apply to")
    r.add_argument("--emmc-cache", metavar="BYTES", type=parse_size,
                   help="the eMMC has a volatile write cache of BYTES: writes wait there "
                        "until a flush, and a power cut loses them")
    r.add_argument("--cut-emmc-byte", metavar="N", type=int,
                   help="power cut when the eMMC has taken N bytes of writes in the cut boot "
                        "(needs --emmc-cache)")
    r.add_argument("--cut-emmc-keep", type=int, default=0, metavar="PERCENT",
                   help="share of the unflushed units in the eMMC's cache that reach the "
                        "flash at a cut (default 0), drawn by --cut-seed")
    r.add_argument("--cut-seed", type=int, default=0, metavar="S",
                   help="seed of the draw of --cut-emmc-keep")
    r.add_argument("--sleep-max", type=int, metavar="SEC",
                   help="sleep() of the board's programs lasts at most SEC seconds")
    r.add_argument("--sleep-cut-from", type=int, metavar="SEC",
                   help="sleep() of SEC seconds or more returns at once")
    r.add_argument("--emmc-part-size", type=parse_size, metavar="BYTES",
                   help="eMMC partitions 5, 6 and 9 are BYTES long (same offsets)")
    r.add_argument("--keys", metavar="DIR",
                   help="show DIR as the unit's trust store /etc/upgrade/keys (signed packages only)")
    r.add_argument("--no-peers", action="store_true", help="start no peer programs")
    r.add_argument("--peer-arg", action="append", default=[], metavar="NAME=ARG",
                   help="pass ARG to the peer NAME (repeatable)")
    r.add_argument("--display", type=parse_display, default=DISPLAY_SIZE, metavar="WxH",
                   help="panel size of /dev/dri/card0 (default %s)" % DISPLAY_SIZE)
    r.add_argument("--no-screen-series", action="store_true",
                   help="write no PNG of what goes on screen (for timing the display)")
    r.add_argument("--plug-at", type=parse_plug_at, action="append", default=[],
                   metavar="SECONDS:IMAGE",
                   help="plug the USB disk IMAGE into the front port SECONDS after the "
                        "start of the boot's programs (repeatable; first boot of --boots only)")
    r.add_argument("--never-mount", action="append", default=[], metavar="IMAGE",
                   help="the platform never mounts the USB disk IMAGE (its uevents are "
                        "still sent; repeatable)")
    r.add_argument("cmd", nargs=argparse.REMAINDER, help="command to run on the board")
    mk = sub.add_parser("mkdisk", help="make a USB disk image (one partition) from a folder")
    mk.add_argument("--fs", choices=("vfat", "ext4"), default="ext4")
    mk.add_argument("--size", type=parse_size, default=16 << 20, metavar="BYTES",
                    help="size of the whole disk (default 16MiB)")
    mk.add_argument("--raw", action="store_true",
                    help="no partition table: the filesystem fills the disk")
    mk.add_argument("dir", metavar="DIR")
    mk.add_argument("out", metavar="OUT.img")
    ctl = sub.add_parser("ctl", help="plug or pull USB disks of a running board")
    ctl.add_argument("--state", metavar="DIR", required=True, help="the running board's state dir")
    cs = ctl.add_subparsers(dest="op")
    pl = cs.add_parser("plug", help="plug IMAGE into the front port; prints the disk's name")
    pl.add_argument("--never-mount", action="store_true",
                    help="the platform never mounts this disk")
    pl.add_argument("image", metavar="IMAGE")
    pu = cs.add_parser("pull", help="pull a disk (by name or image; default: all)")
    pu.add_argument("which", nargs="?", metavar="NAME|IMAGE")
    cs.add_parser("list", help="the plugged disks, one a line: NAME IMAGE STATE")
    shot = sub.add_parser("screenshot", help="on the board: write the picture on screen as a PNG")
    shot.add_argument("out", metavar="OUT.png")
    sub.add_parser("_init", add_help=False).add_argument("config")
    return p


def main():
    parser = build_parser()
    argv = sys.argv[1:]
    # Everything after the first "--" is the command, untouched by argparse.
    if "--" in argv:
        i = argv.index("--")
        args = parser.parse_args(argv[:i])
        if args.command == "run":
            args.cmd = argv[i:]
    else:
        args = parser.parse_args(argv)
        if args.command == "run" and args.cmd:
            args.cmd = ["?"] + args.cmd   # stray words: a usage error
    if args.command == "run":
        sys.exit(host_main(args))
    if args.command == "_init":
        sys.exit(init_main(args.config))
    if args.command == "screenshot":
        sys.exit(screenshot_main(args.out))
    if args.command == "mkdisk":
        sys.exit(mkdisk_main(args))
    if args.command == "ctl":
        sys.exit(ctl_main(args))
    parser.print_help()
    sys.exit(2)
