"""Host stage: prepares the state directory, finds the shims, and runs
one board after the other under `unshare`."""

import hashlib
import json
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from hostlib import bootlog, devices, flag
from hostlib.devices import EMMC_PARTS, MIB

from .emmccache import start_emmc_cache
from .places import CHECKOUT, ENTRY, SHIM_NAME, SIM_DIR, die
from .syscalls import STOP_SIGNALS, kill_quietly, set_pdeathsig


def elf_arch(path):
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    machine = struct.unpack_from("<H", head, 18)[0]
    return {0x3E: "x86_64", 0x28: "arm"}.get(machine)


def compile_shim(compiler, arch):
    """Last resort: build the shim from source into a cache keyed by its hash."""
    shim_dir = os.path.join(SIM_DIR, "shim")
    names = sorted(n for n in os.listdir(shim_dir) if n.endswith((".c", ".h")))
    if not shutil.which(compiler):
        return None
    h = hashlib.sha1(compiler.encode())
    for n in names:
        with open(os.path.join(shim_dir, n), "rb") as f:
            h.update(n.encode() + b"\0" + f.read())
    digest = h.hexdigest()[:16]
    out_dir = "/var/tmp/boardsim-shim"
    out = os.path.join(out_dir, "%s-%s.so" % (arch, digest))
    if os.path.exists(out):
        return out
    os.makedirs(out_dir, exist_ok=True)
    tmp = "%s.%d" % (out, os.getpid())
    src = [os.path.join(shim_dir, n) for n in names if n.endswith(".c")]
    res = subprocess.run([compiler, "-std=gnu11", "-O2", "-fPIC", "-shared", "-Wall", "-o", tmp]
                         + src + ["-ldl", "-lz"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if res.returncode != 0:
        sys.stderr.write(res.stderr.decode(errors="replace"))
        return None
    os.replace(tmp, out)
    return out


def find_shims(args):
    found = {}
    for path in args.shim:
        arch = elf_arch(path)
        if not arch:
            die("--shim %s: not a readable x86_64 or ARM shared object" % path)
        found.setdefault(arch, os.path.realpath(path))
    candidates = [os.path.join(args.bin, "..", "lib", SHIM_NAME),
                  os.path.join(CHECKOUT, "build", "lib", SHIM_NAME),
                  os.path.join(CHECKOUT, "build-armhf", "lib", SHIM_NAME)]
    for path in candidates:
        arch = elf_arch(path)
        if arch:
            found.setdefault(arch, os.path.realpath(path))
    if "x86_64" not in found:
        path = compile_shim("cc", "x86_64")
        if not path:
            die("no native %s found (build sim/ or pass --shim)" % SHIM_NAME)
        found["x86_64"] = path
    if "arm" not in found:
        path = compile_shim("arm-linux-gnueabihf-gcc", "arm")
        if path:
            found["arm"] = path
    return found


def prepare_state(args, state):
    os.makedirs(state, exist_ok=True)
    flash = os.path.join(state, "mtd0.img")
    if not os.path.exists(flash):
        devices.new_image(flash, args.flash_size, flag.flash_image(args.flash_size, args.flash_erased))
    size = os.path.getsize(flash)
    es = args.erase_size
    if es <= 0 or es & (es - 1) or size % es:
        die("erase size %d does not divide the flash size %d" % (es, size))
    if not args.no_emmc:
        prepare_emmc(state)
    return size


def prepare_emmc(state):
    devices.new_image(os.path.join(state, "mmcblk0.img"), devices.EMMC_DISK_SIZE)
    devices.new_emmc_boot_areas(state)


SCRATCH_ROOT = "/var/tmp"


def board_logo():
    """The logo file made by sim/display/logo.py, cached by the script's hash
    (drawing it takes longer than booting a board)."""
    script = os.path.join(SIM_DIR, "display", "logo.py")
    with open(script, "rb") as f:
        digest = hashlib.sha1(f.read()).hexdigest()[:16]
    out_dir = "/var/tmp/boardsim-shim"
    out = os.path.join(out_dir, "logo-%s.rgb" % digest)
    if not os.path.exists(out):
        os.makedirs(out_dir, exist_ok=True)
        tmp = "%s.%d" % (out, os.getpid())
        res = subprocess.run([sys.executable, script, tmp])
        if res.returncode != 0:
            die("cannot make the board's logo with %s" % script)
        os.replace(tmp, out)
    return out


def process_identity(pid):
    """pid and start time: survives no reuse of the pid."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return "%d %s" % (pid, fields[19])
    except (OSError, IndexError):
        return ""


def sweep_stale_scratch():
    """Remove scratch dirs of boards whose boardsim was killed outright."""
    try:
        names = [n for n in os.listdir(SCRATCH_ROOT) if n.startswith("boardsim.")]
    except OSError:
        return
    for name in names:
        path = os.path.join(SCRATCH_ROOT, name)
        try:
            with open(os.path.join(path, "owner")) as f:
                owner = f.read()
            if process_identity(int(owner.split()[0])) == owner:
                continue
        except FileNotFoundError:
            try:
                # Being set up, or left by an old boardsim: only when old.
                if time.time() - os.stat(path).st_mtime < 86400:
                    continue
            except OSError:
                continue
        except (OSError, ValueError, IndexError):
            continue
        shutil.rmtree(path, ignore_errors=True)


def parse_starts(items):
    starts = []
    for item in items:
        try:
            argv = shlex.split(item)
        except ValueError as e:
            die("--start %r: %s" % (item, e), 2)
        if not argv:
            die("--start: empty command", 2)
        starts.append(argv)
    return starts


def host_main(args):
    cmd = args.cmd[1:] if args.cmd and args.cmd[0] == "--" else []
    starts = parse_starts(args.start)
    if (args.cmd and args.cmd[0] != "--") or not (cmd or starts):
        die("usage: boardsim run [options] [--start CMD]... [-- CMD [ARGS...]]", 2)
    if args.boots is not None and args.boots < 1:
        die("--boots %d: at least one boot" % args.boots, 2)
    if args.boots is not None and args.on_reset:
        die("--on-reset is for a single boot; with --boots a reset starts the next boot", 2)
    if args.boot_timeout is not None and args.boot_timeout <= 0:
        die("--boot-timeout must be positive", 2)
    if (args.cut_at is not None and args.cut_at < 0) or (args.cut_nor_byte is not None and args.cut_nor_byte < 0):
        die("--cut-at and --cut-nor-byte must not be negative", 2)
    if args.cut_boot < 1:
        die("--cut-boot counts from 1", 2)
    if args.cut_emmc_byte is not None and (args.cut_emmc_byte < 0 or args.emmc_cache is None):
        die("--cut-emmc-byte takes a count of bytes and needs --emmc-cache", 2)
    if not 0 <= args.cut_emmc_keep <= 100:
        die("--cut-emmc-keep is a percentage", 2)
    if args.emmc_cache is not None and (args.no_emmc or args.emmc_cache < 4096):
        die("--emmc-cache needs the eMMC and at least 4KiB", 2)
    if args.sleep_max is not None and args.sleep_max < 0:
        die("--sleep-max must not be negative", 2)
    if args.sleep_cut_from is not None and args.sleep_cut_from < 1:
        die("--sleep-cut-from must be at least 1", 2)
    if args.emmc_part_size is not None and not MIB <= args.emmc_part_size <= min(p[2] for p in EMMC_PARTS):
        die("--emmc-part-size must lie between 1MiB and the smallest partition", 2)
    if args.bin is None:
        args.bin = os.path.join(CHECKOUT, "build", "bin")
    elif not os.path.isdir(args.bin):
        die("--bin %s: no such directory" % args.bin)
    bin_dir = os.path.abspath(args.bin)
    for _, image in args.plug_at:
        if not os.path.isfile(image):
            die("--plug-at %s: no such image" % image)
    if args.keys is not None and not os.path.isdir(args.keys):
        die("--keys %s: no such directory" % args.keys)
    shims = find_shims(args)

    sweep_stale_scratch()
    scratch = tempfile.mkdtemp(prefix="boardsim.", dir=SCRATCH_ROOT)
    with open(os.path.join(scratch, "owner"), "w") as f:
        f.write(process_identity(os.getpid()))
    try:
        state = os.path.abspath(args.state) if args.state else os.path.join(scratch, "state")
        flash_size = prepare_state(args, state)
        config = {
            "cmd": cmd,
            "starts": starts,
            "bin": bin_dir,
            "state": state,
            "scratch": scratch,
            "shims": shims,
            "flash_size": flash_size,
            "erase_size": args.erase_size,
            "fail_erase": args.fail_erase,
            "fail_write": args.fail_write,
            "flip": args.flip_bit,
            "sleep_max": args.sleep_max,
            "sleep_cut_from": args.sleep_cut_from,
            "emmc_part_size": args.emmc_part_size,
            "emmc": not args.no_emmc,
            "emmc_dir": None,
            "cut_emmc_keep": args.cut_emmc_keep,
            "cut_seed": args.cut_seed,
            "on_reset": "reboot" if args.boots is not None else (args.on_reset or "log"),
            "boot_out": args.boots is not None,
            "boot_timeout": args.boot_timeout,
            "peers": not args.no_peers,
            "peer_args": args.peer_arg,
            "display": args.display,
            "screen_series": not args.no_screen_series,
            "logo": board_logo(),
            "plug_at": sorted(args.plug_at, key=lambda p: p[0]),
            "never_mount": [os.path.realpath(p) for p in args.never_mount],
            "cwd": os.getcwd(),
            "keys": os.path.abspath(args.keys) if args.keys else None,
        }
        cache = None
        if args.emmc_cache is not None:
            cache = start_emmc_cache(args.emmc_cache, bin_dir, state, scratch)
            config["emmc_dir"] = cache.mountpoint
            config["emmc_cut_fifo"] = cache.fifo
            config["emmc_resume_fifo"] = cache.resume
        # Hide the board's private mount points on the host: they must exist
        # as directories to be mounted over.
        for d in ("/storage",):
            os.makedirs(d, exist_ok=True)
        conf_path = os.path.join(scratch, "board.json")
        end_path = os.path.join(scratch, "end")
        rc = 0
        for index in range(1, (args.boots or 1) + 1):
            cut = index == args.cut_boot
            config["cut_at"] = args.cut_at if cut else None
            config["cut_after"] = args.cut_after if cut else None
            config["cut_nor_byte"] = args.cut_nor_byte if cut else None
            config["cut_emmc_byte"] = args.cut_emmc_byte if cut else None
            # Every boot finds an empty /tmp, as the unit's tmpfs would be.
            tmp = os.path.join(scratch, "tmp")
            shutil.rmtree(tmp, ignore_errors=True)
            os.makedirs(tmp)
            os.chmod(tmp, 0o1777)
            config["boot"] = bootlog.last_boot(state) + 1
            with open(conf_path, "w") as f:
                json.dump(config, f)
            try:
                os.unlink(end_path)
            except FileNotFoundError:
                pass
            rc = run_unshare(conf_path)
            try:
                with open(end_path) as f:
                    end = f.read().strip()
            except FileNotFoundError:
                end = "end"
            if end not in ("reset", "cut") or args.boots is None:
                break
            # The disks it plugged stay plugged (usb.json); later boots plug none.
            config["plug_at"] = []
        return rc
    finally:
        if cache is not None:
            cache.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def run_unshare(conf_path):
    argv = ["unshare", "--mount", "--ipc", "--net", "--pid", "--uts", "--fork",
            "--kill-child", "--mount-proc", "--propagation", "private",
            sys.executable, ENTRY, "_init", conf_path]
    child = subprocess.Popen(argv, preexec_fn=set_pdeathsig)

    def forward(signum, _frame):
        # To the board's init, which hands it to CMD and then stops the board;
        # unshare itself would just die of it.
        target = child.pid
        try:
            with open("/proc/%d/task/%d/children" % (child.pid, child.pid)) as f:
                kids = f.read().split()
            if kids:
                target = int(kids[0])
        except OSError:
            pass
        kill_quietly(target, signum)
    for s in STOP_SIGNALS:
        signal.signal(s, forward)
    while True:
        try:
            rc = child.wait()
            break
        except InterruptedError:
            continue
    if rc < 0:
        return 128 - rc
    return rc
