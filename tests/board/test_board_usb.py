"""USB disks on the board's front port, seen from inside the board as the
unit sees them: uevents on netlink, /dev/sd* nodes, /proc/mounts; plugged and
pulled from the host with `boardsim ctl`, and the port's supply switch.  One
ctest per test function (tests/board/CMakeLists.txt)."""

import os
import re
import subprocess

from boardhost import boardsim, lines, run, running, start, wait_for

LISTEN = os.path.join(os.path.dirname(os.path.realpath(__file__)), "uevent_listen.py")
VBUS = "/sys/devices/virtual/board_uio/SoC2FrontUSB_VBUS_EN/uio"
# The USB disk lines of /proc/mounts: device and mount point.
USB_MOUNTS = 'grep "^/dev/sd" /proc/mounts | cut -d" " -f1,2'
PACKAGE = "LumenoD3_20240301.BIN"


def board(*args, **kw):
    return run("--no-emmc", "--no-peers", *args, **kw)


def board_bg(*args, **kw):
    return start("--no-emmc", "--no-peers", *args, stdout=None, **kw)


def ctl(state, *args, **kw):
    return boardsim("ctl", "--state", state, *args, **kw)


def events(path):
    """The listener's events, one "ACTION DEVNAME DEVTYPE" each."""
    return [line for line in lines(path) if not line.startswith("raw ")]


def make_disk(work, fs, name, *options):
    """A disk image with the one package file on it."""
    pkg = os.path.join(work, "pkg")
    os.makedirs(pkg, exist_ok=True)
    with open(os.path.join(pkg, PACKAGE), "w") as f:
        f.write("package\n")
    out = os.path.join(work, name)
    assert boardsim("mkdisk", "--fs", fs, "--size", "8MiB", *options, pkg, out).returncode == 0, "mkdisk " + fs
    return out


def read(state, name):
    """A file the board wrote, without its trailing newlines."""
    with open(os.path.join(state, name)) as f:
        return f.read().rstrip("\n")


def text(result):
    return result.stdout.rstrip("\n")


def test_plug_pull(work):
    """Plug and pull from the host while the unit runs: two add events
    (disk, partition) with the kernel's wording, the mount, then two remove
    events in the reverse order and neither mount nor nodes left."""
    disk = make_disk(work, "ext4", "d.img")
    s = os.path.join(work, "s")
    unit = board_bg("--state", s, "--", "sh", "-c", """
        python3 "$1" "$BOARDSIM_STATE/ready" 4 20 > "$BOARDSIM_STATE/ev" &
        w() { while [ ! -e "$BOARDSIM_STATE/$1" ]; do sleep 0.05; done; }
        w plugged; eval "$2" > "$BOARDSIM_STATE/m1"; cat /media/sda1/LumenoD3_20240301.BIN > "$BOARDSIM_STATE/f1"
        touch "$BOARDSIM_STATE/looked"
        w pulled; eval "$2" > "$BOARDSIM_STATE/m2"; ls /dev | grep "^sd" > "$BOARDSIM_STATE/n2"; ls /media > "$BOARDSIM_STATE/p2"
        wait""", "sh", LISTEN, USB_MOUNTS)
    with running(unit):
        assert wait_for(os.path.join(s, "ready"))
        assert text(ctl(s, "plug", disk)) == "sda", "name of the plugged disk"
        assert ctl(s, "plug", disk, stderr=subprocess.DEVNULL).returncode != 0, "the same disk plugged twice"
        assert text(ctl(s, "list")) == "sda %s /media/sda1" % disk
        open(os.path.join(s, "plugged"), "w").close()
        assert wait_for(os.path.join(s, "looked"))
        assert ctl(s, "pull", "sdz", stderr=subprocess.DEVNULL).returncode != 0, "pull of a disk not plugged"
        assert ctl(s, "pull", "sda").returncode == 0
        open(os.path.join(s, "pulled"), "w").close()
    assert unit.returncode == 0, "board"
    assert read(s, "m1") == "/dev/sda1 /media/sda1", "mount after the plug"
    assert read(s, "f1") == "package", "file on the disk"
    assert read(s, "m2") + read(s, "n2") + read(s, "p2") == "", "mounts, nodes and mount points after the pull"
    assert events(os.path.join(s, "ev")) == ["add sda disk", "add sda1 partition", "remove sda1 partition",
                                             "remove sda disk"]
    raw = [line for line in lines(os.path.join(s, "ev")) if line.startswith("raw ")]
    disk_add = re.escape("raw add@/devices/") + ".*" + re.escape("/block/sda|ACTION=add|DEVPATH=/devices/") + ".*" + \
        re.escape("/block/sda|SUBSYSTEM=block|MAJOR=8|MINOR=0|DEVNAME=sda|DEVTYPE=disk|") + r".*SEQNUM=[0-9].*\|"
    assert raw and re.fullmatch(disk_add, raw[0]), "uevent text: %s" % raw[:1]
    assert any(re.match(r"raw add@.*/block/sda/sda1\|.*\|DEVNAME=sda1\|DEVTYPE=partition\|.*PARTN=1\|", line)
               for line in raw), "partition uevent"
    assert read(s, "usb.json") == "[]", "plugged list after the pull"
    assert ctl(s, "list", stderr=subprocess.DEVNULL).returncode != 0, "ctl to a board that is down"


def test_vbus(work):
    """The supply switch as the server drives it: one descriptor, '0', a
    second, '1'.  The disk goes with its remove events and comes back with
    add events and its mount; both writes are logged."""
    disk = make_disk(work, "ext4", "d.img")
    s = os.path.join(work, "s")
    out = board("--state", s, "--plug-at", "0:" + disk, "--", "sh", "-c", """
        while ! grep -q "^/dev/sda1 " /proc/mounts; do sleep 0.05; done
        python3 "$1" "$BOARDSIM_STATE/ready" 4 10 > "$BOARDSIM_STATE/ev" &
        while [ ! -e "$BOARDSIM_STATE/ready" ]; do sleep 0.05; done
        python3 -c "
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
os.write(fd, b\\"0\\")
time.sleep(1)
os.system(sys.argv[2] + \\" > \\" + sys.argv[3] + \\"/off\\")
os.write(fd, b\\"1\\")
os.close(fd)" "$3" "$2; ls /dev | grep ^sd" "$BOARDSIM_STATE"
        i=0; while ! grep -q "^/dev/sda1 " /proc/mounts && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
        eval "$2" > "$BOARDSIM_STATE/on"
        wait""", "sh", LISTEN, USB_MOUNTS, VBUS, stdout=None)
    assert out.returncode == 0, "board"
    assert read(s, "off") == "", "mounts and nodes with the supply off"
    assert read(s, "on") == "/dev/sda1 /media/sda1", "mount with the supply back"
    assert events(os.path.join(s, "ev")) == ["remove sda1 partition", "remove sda disk", "add sda disk",
                                             "add sda1 partition"]
    vbus = [line.split() for line in lines(os.path.join(s, "vbus.log"))]
    assert [v[1] for v in vbus] == ["0", "1"], vbus
    assert 0.9 <= float(vbus[1][0]) - float(vbus[0][0]) < 5, "vbus.log times: %s" % vbus


def test_never_mount(work):
    """A disk the platform never mounts (the run option names it; the second
    board gets the same from ctl): its events all the same, no mount."""
    disk = make_disk(work, "ext4", "d.img")
    s = os.path.join(work, "s")
    unit = board_bg("--state", s, "--never-mount", disk, "--", "sh", "-c", """
        python3 "$1" "$BOARDSIM_STATE/ready" 2 10 > "$BOARDSIM_STATE/ev"
        eval "$2" > "$BOARDSIM_STATE/m"; ls /dev | grep ^sd > "$BOARDSIM_STATE/n"
        """, "sh", LISTEN, USB_MOUNTS)
    with running(unit):
        assert wait_for(os.path.join(s, "ready"))
        assert ctl(s, "plug", disk).returncode == 0
    assert unit.returncode == 0, "board"
    assert events(os.path.join(s, "ev")) == ["add sda disk", "add sda1 partition"]
    assert read(s, "m") == "", "mounts"
    assert read(s, "n").split() == ["sda", "sda1"], "nodes"

    s2 = os.path.join(work, "s2")
    unit = board_bg("--state", s2, "--", "sh", "-c", """while [ ! -e "$BOARDSIM_STATE/go" ]; do sleep 0.05; done
        eval "$1" > "$BOARDSIM_STATE/m"
        """, "sh", USB_MOUNTS)
    try:
        assert wait_for(os.path.join(s2, "usb.sock"))
        assert ctl(s2, "plug", "--never-mount", disk).returncode == 0
        assert text(ctl(s2, "list")) == "sda %s unmounted" % disk
    finally:
        open(os.path.join(s2, "go"), "w").close()
        status = unit.wait()
    assert status == 0, "board"
    assert read(s2, "m") == "", "mounts after ctl plug --never-mount"


def test_reboot(work):
    """A disk stays plugged across a reset until it is pulled; a plug
    scheduled for a disk that is still in does not plug it twice."""
    disk = make_disk(work, "ext4", "d.img")
    s = os.path.join(work, "s")
    first = board("--state", s, "--plug-at", "0:" + disk, "--", "sh", "-c",
                  'while ! grep -q "^/dev/sda1 " /proc/mounts; do sleep 0.05; done')
    assert first.returncode == 0, "boot 1"
    # The board ended with the disk mounted: nothing of it is left on the host.
    losetup = subprocess.run(["losetup", "-a"], stdout=subprocess.PIPE, text=True).stdout
    assert disk not in losetup + open("/proc/mounts").read(), "loop devices or mounts left"
    second = board("--state", s, "--plug-at", "0.2:" + disk, "--", "sh", "-c",
                   'eval "$1"; sleep 0.5; ls /dev | grep ^sd', "sh", USB_MOUNTS)
    assert second.stdout.split() == ["/dev/sda1", "/media/sda1", "sda", "sda1"], "boot 2: disk still in at start"
    unit = board_bg("--state", s, "--", "sh", "-c", 'while [ ! -e "$BOARDSIM_STATE/go" ]; do sleep 0.05; done')
    try:
        assert wait_for(os.path.join(s, "usb.sock"))
        assert ctl(s, "pull").returncode == 0, "pull"
    finally:
        open(os.path.join(s, "go"), "w").close()
        unit.wait()
    fourth = board("--state", s, "--", "sh", "-c", 'eval "$1"; ls /dev | grep ^sd', "sh", USB_MOUNTS)
    assert text(fourth) == "", "boot 4: pulled disk stays out"


def test_mkdisk(work):
    """The image kinds mkdisk makes: vfat with a partition table (served by
    the FUSE FAT driver on this kernel), ext4 over the whole disk (no
    partition)."""
    vfat = make_disk(work, "vfat", "v.img")
    raw = make_disk(work, "ext4", "r.img", "--raw")
    with open(vfat, "rb") as f:
        f.seek(510)
        assert f.read(2) == b"\x55\xaa", "partition table"
    out = board("--state", os.path.join(work, "s"), "--plug-at", "0:" + vfat, "--plug-at", "0:" + raw, "--",
                "sh", "-c", """
        i=0; while [ "$(grep -c "^/dev/sd" /proc/mounts)" -lt 2 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
        eval "$1" | sort; cat /media/*/LumenoD3_20240301.BIN""", "sh", USB_MOUNTS)
    usb_log = os.path.join(work, "s", "usb.log")
    assert out.stdout.split() == ["/dev/sda1", "/media/sda1", "/dev/sdb", "/media/sdb", "package", "package"], \
        open(usb_log).read() if os.path.exists(usb_log) else out.stdout
