"""Host commands for USB disks: make an image, plug and pull on a running board."""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys

from hostlib.devices import MIB

from .places import PART_TYPES, PROG, USB_SOCK, die


def mkdisk_main(args):
    if not os.path.isdir(args.dir):
        die("mkdisk: %s: no such directory" % args.dir, 2)
    start = 0 if args.raw else MIB
    if args.size < start + MIB:
        die("mkdisk: size too small", 2)
    fs_size = args.size - start
    fs = args.out + ".fs"
    try:
        with open(fs, "wb") as f:
            f.truncate(fs_size)
        if args.fs == "ext4":
            res = subprocess.run(["mkfs.ext4", "-q", "-F", "-d", args.dir, fs],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        else:
            res = subprocess.run(["mkfs.vfat", fs],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            names = sorted(os.listdir(args.dir))
            if res.returncode == 0 and names:
                env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
                res = subprocess.run(["mcopy", "-s", "-i", fs] +
                                     [os.path.join(args.dir, n) for n in names] + ["::/"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        if res.returncode != 0:
            die("mkdisk: %s" % res.stderr.decode(errors="replace").strip(), 1)
        with open(args.out + ".new", "wb") as out:
            if start:
                mbr = bytearray(512)
                struct.pack_into("<BBBBBBBBII", mbr, 446, 0, 0, 2, 0, PART_TYPES[args.fs],
                                 0xFE, 0xFF, 0xFF, start // 512, fs_size // 512)
                mbr[510:512] = b"\x55\xaa"
                out.write(mbr)
                out.truncate(start)
                out.seek(start)
            with open(fs, "rb") as f:
                shutil.copyfileobj(f, out, 1 << 20)
        os.replace(args.out + ".new", args.out)
    finally:
        for p in (fs, args.out + ".new"):
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass
    return 0


def ctl_main(args):
    if not args.op:
        die("usage: boardsim ctl --state DIR plug|pull|list ...", 2)
    req = {"op": args.op}
    fds = []
    if args.op == "plug":
        req["image"] = os.path.realpath(args.image)
        req["never_mount"] = args.never_mount
        try:
            fds = [os.open(req["image"], os.O_RDWR)]
        except OSError as e:
            die("ctl: %s: %s" % (args.image, e.strerror), 1)
    elif args.op == "pull" and args.which:
        req["which"] = os.path.realpath(args.which) if os.sep in args.which else args.which
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        # Relative to the state dir: a long path would not fit a socket address.
        os.chdir(args.state)
        s.connect(USB_SOCK)
        socket.send_fds(s, [json.dumps(req).encode()], fds)
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        reply = json.loads(data.decode())
    except (OSError, ValueError) as e:
        die("ctl: no running board at %s (%s)" % (args.state, e), 1)
    finally:
        for fd in fds:
            os.close(fd)
        s.close()
    if not reply.get("ok"):
        sys.stderr.write("%s: ctl: %s\n" % (PROG, reply.get("out")))
        return 1
    if reply.get("out"):
        print(reply["out"])
    return 0
