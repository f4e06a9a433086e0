"""Host-side checks of the virtual board: what only shows from outside a run
(state across runs, exit status, isolation, clean-up) and the cross-check of
the flash emulation with Debian's mtd-utils.  One ctest per test function
(tests/board/CMakeLists.txt)."""

import os
import re
import signal
import subprocess
import tempfile
import time

from boardhost import BOARDSIM, BIN, leftovers, lines, pixels, run, start, wait_for

MIB = 1 << 20


def at(path, offset, size=1):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def test_mtd_utils(work):
    info = run("--no-emmc", "--no-peers", "--", "mtd_debug", "info", "/dev/mtd0").stdout.splitlines()
    assert "mtd.type = MTD_NORFLASH" in info
    assert any(line.startswith("mtd.size = 4194304 ") for line in info), info
    assert any(line.startswith("mtd.erasesize = 65536 ") for line in info), info

    state, rec = os.path.join(work, "s"), os.path.join(work, "rec")
    board = ("--state", state, "--no-emmc", "--no-peers", "--")
    assert run(*board, "mtd_debug", "read", "/dev/mtd0", "0x370000", "512", rec).returncode == 0
    data = open(rec, "rb").read()
    assert len(data) == 512
    assert data[:8].hex() == "1488140800000000"         # the record's head
    assert data[136:138].hex() == "ff61"                 # state, slot

    assert run(*board, "flash_erase", "-q", "/dev/mtd0", "0x370000", "1").returncode == 0
    # flash_erase aligns by itself; mtd_debug hands the offset to MEMERASE.
    unaligned = run(*board, "mtd_debug", "erase", "/dev/mtd0", "0x360100", "0x10000", stderr=subprocess.DEVNULL)
    assert unaligned.returncode != 0, "erase at an unaligned offset succeeded"
    assert at(os.path.join(state, "mtd0.img"), 0x370000, 0x10000) == b"\xff" * 0x10000
    trace = lines(os.path.join(state, "mtd0.trace"))
    assert "erase 0x370000 0x10000 ok" in trace
    assert "erase 0x360100 0x10000 EINVAL" in trace


def test_state(work):
    state = os.path.join(work, "state")
    first = run("--state", state, "--", "sh", "-c", """
        printf "\\000" | dd of=/dev/mtd0 bs=1 seek=16 conv=notrunc status=none &&
        mkfs.ext4 -q -F /dev/mmcblk0p9 && mkdir -p /storage/ota_data &&
        mount /dev/mmcblk0p9 /storage/ota_data && echo kept > /storage/ota_data/f &&
        umount /storage/ota_data &&
        printf "\\124\\010\\001\\001\\136" > /dev/rpmsg_css0""")
    assert first.returncode == 0, "first boot"
    # The second boot sees what the first left, whatever the creation options.
    second = run("--state", state, "--flash-erased", "--", "sh", "-c", """
        od -An -tx1 -j16 -N1 /dev/mtd0; od -An -tx1 -j$((0x370000)) -N1 /dev/mtd0;
        mount /dev/mmcblk0p9 /mnt && cat /mnt/f && umount /mnt""")
    assert second.returncode == 0, "second boot"
    assert second.stdout.split() == ["00", "14", "kept"]
    assert "54 08 01 01 5e" in lines(os.path.join(state, "rproc_css0.log")), "peer record kept"
    # Without --state nothing is kept.
    assert run("--", "sh", "-c", "od -An -tx1 -j16 -N1 /dev/mtd0").stdout.split() == ["ff"]


def test_exit_status():
    for cmd, status in [("exit 7", 7), ("kill -9 $$", 137)]:
        assert run("--no-emmc", "--", "sh", "-c", cmd).returncode == status, cmd
    assert run("--no-emmc", "--", "true").returncode == 0
    assert run("--no-emmc", "--", "/nonexistent/cmd", stderr=subprocess.DEVNULL).returncode == 127
    quiet = run("--no-emmc", "--", "true", stderr=subprocess.STDOUT)
    assert quiet.stdout == "", "boardsim prints nothing"


def test_ipc_private(work):
    def host_queues():
        out = subprocess.run(["ipcs", "-q"], stdout=subprocess.PIPE, text=True).stdout
        return sum(line.startswith("0x") for line in out.splitlines())

    # Board A creates a queue and waits; board B, running meanwhile, and the
    # host must not see it.
    a, b = os.path.join(work, "a"), os.path.join(work, "b")
    board_a = start("--no-emmc", "--no-peers", "--", "sh", "-c", f"""
        ipcmk -Q >/dev/null && touch {a} &&
        while [ ! -e {b} ]; do sleep 0.05; done;
        ipcs -q | grep -c '^0x'""")
    try:
        assert wait_for(a), "board A did not start"
        seen_b = run("--no-emmc", "--no-peers", "--", "sh", "-c", "ipcs -q | grep -c '^0x'").stdout.strip()
        host_before = host_queues()
    finally:
        open(b, "w").close()
        seen_a = board_a.communicate()[0].strip()
    assert seen_a == "1", "queue seen in its own board"
    assert seen_b == "0", "queue of a parallel board"
    assert host_queues() == host_before, "host queues"


def test_cleanup(work):
    # CMD fails with the eMMC mounted: nothing stays behind.
    c1 = os.path.join(work, "c1")
    failed = run("--state", c1, "--", "sh", "-c", """mkfs.ext4 -q -F /dev/mmcblk0p5 &&
        mount /dev/mmcblk0p5 /mnt && mount /dev/mmcblk0p6 /boot 2>/dev/null; exit 3""")
    assert failed.returncode == 3
    time.sleep(0.2)
    assert leftovers(c1) == 0, "loop devices/mounts after a failed CMD"

    # boardsim itself killed with SIGKILL while CMD holds a mount.
    c2, ready, scratch_file = (os.path.join(work, n) for n in ("c2", "ready", "scratch"))
    board = start("--state", c2, "--", "sh", "-c", f"""mkfs.ext4 -q -F /dev/mmcblk0p5 &&
        mount /dev/mmcblk0p5 /mnt && awk '$5 == "/tmp" {{ print $4 }}' /proc/self/mountinfo > {scratch_file} &&
        touch {ready} && sleep 60""", stdout=None)
    try:
        assert wait_for(ready), "board did not get ready"
        assert leftovers(c2) > 0, "no loop device seen while running"
    finally:
        board.kill()
        board.wait()
    assert wait_for(lambda: leftovers(c2) == 0, 5), "loop devices/mounts after SIGKILL of boardsim"
    survivors = subprocess.run(["pgrep", "-f", ready], stdout=subprocess.PIPE, text=True).stdout
    assert survivors == "", "board processes survived"
    # The next board sweeps the scratch dir the killed one could not remove.
    scratch = os.path.dirname(open(scratch_file).read().strip())
    assert scratch.startswith("/var/tmp/boardsim."), "scratch dir not found: " + scratch
    run("--no-emmc", "--no-peers", "--", "true")
    assert not os.path.exists(scratch), "stale scratch dir left"

    # SIGTERM reaches CMD; the board ends with its status.
    t = os.path.join(work, "t")
    board = start("--no-emmc", "--", "sh", "-c", f'trap "exit 9" TERM; touch {t}; while :; do sleep 0.05; done',
                  stdout=None)
    wait_for(t)
    board.send_signal(signal.SIGTERM)
    assert board.wait() == 9, "status after SIGTERM"


def test_flip_every(work):
    zero4 = os.path.join(work, "zero4")
    open(zero4, "wb").write(bytes(4))
    out = run("--state", os.path.join(work, "f"), "--no-emmc", "--no-peers", "--flip-bit", "0x10002:7", "--",
              "sh", "-c", f"""
        for i in 1 2; do
            flash_erase -q /dev/mtd0 0x10000 1 &&
            mtd_debug write /dev/mtd0 0x10000 4 {zero4} >/dev/null &&
            od -An -tx1 -j$((0x10000)) -N4 /dev/mtd0
        done""")
    assert out.returncode == 0
    assert ["".join(line.split()) for line in out.stdout.splitlines()] == ["00008000"] * 2, "every write flipped"


def test_reset_halt(work):
    started = time.monotonic()
    halted = run("--no-emmc", "--on-reset", "halt", "--", "sh", "-c",
                 'printf "\\124\\005\\000\\131" > /dev/rpmsg_css0; sleep 30; exit 3')
    assert halted.returncode == 0, "status after a halting reset"
    assert time.monotonic() - started < 15, "reset did not halt the board"
    state = os.path.join(work, "r")
    logged = run("--state", state, "--no-emmc", "--", "sh", "-c", """
        printf "\\124\\005\\000\\131" > /dev/rpmsg_css0
        for i in $(seq 200); do
            grep -q "reset requested" "$BOARDSIM_STATE/rproc_css0.log" 2>/dev/null && break
            sleep 0.1
        done
        exit 3""")
    assert logged.returncode == 3, "reset only logged by default"
    assert lines(os.path.join(state, "rproc_css0.log"))[-1] == "reset requested"


def test_host_tmp():
    """A checkout, build or command under the host's /tmp stays reachable on
    the board, whose own /tmp is still private."""
    with tempfile.TemporaryDirectory(dir="/tmp", prefix="board_host_tmp.") as t:
        cmd = os.path.join(t, "cmd.sh")
        with open(cmd, "w") as f:
            f.write("#!/bin/sh\necho ran; touch /tmp/board_private_marker\n")
        os.chmod(cmd, 0o755)
        out = run("--no-emmc", "--no-peers", "--", cmd, cwd=t)
        assert out.returncode == 0
        assert out.stdout.rstrip("\n") == "ran"
        assert not os.path.exists(os.path.join(t, "..", "board_private_marker")), "board /tmp leaked to the host"
        assert leftovers(t) == 0


def test_setup_error():
    for args in (["--bin", BIN, "--no-emmc", "--erase-size", "3000"], ["--bin", "/nonexistent"]):
        out = subprocess.run([BOARDSIM, "run"] + args + ["--", "true"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        assert out.returncode != 0, args
        assert any(line.startswith("boardsim: ") for line in out.stdout.splitlines()), out.stdout


def test_display(work):
    # libdrm's own modetest sees one connected panel with one 1280x720 mode.
    out = run("--no-emmc", "--no-peers", "--", "modetest", "-D", "/dev/dri/card0", "-c").stdout
    assert sum("connected" in line for line in out.splitlines()) == 1, out
    assert re.search(r"^  #0 1280x720 60\.00 1280 ", out, re.M), out
    out = run("--no-emmc", "--no-peers", "--display", "800x480", "--", "modetest", "-D", "/dev/dri/card0", "-c").stdout
    assert re.search(r"^  #0 800x480 ", out, re.M), out
    assert run("--display", "12x", stderr=subprocess.DEVNULL).returncode != 0, "--display 12x accepted"

    # modetest's own picture through dumb buffers, AddFB2 and SetCrtc; the
    # series goes on across boots of one state dir.
    state = os.path.join(work, "display")
    screen = os.path.join(state, "screen")
    for _ in range(2):
        run("--state", state, "--no-emmc", "--no-peers", "--", "modetest", "-D", "/dev/dri/card0",
            "-s", "33:1280x720", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert sorted(os.listdir(screen)) == ["0001.png", "0002.png"]
    size, first = pixels(os.path.join(screen, "0001.png"))
    assert size == (1280, 720)
    assert pixels(os.path.join(screen, "0002.png")) == (size, first), "same pattern twice"
    assert any(re.fullmatch(r"setcrtc 0x[0-9a-f]* ok", line) for line in lines(os.path.join(state, "card0.trace")))

    # On request: the picture on screen now equals the last one of the series.
    now = os.path.join(work, "now.png")
    shot = run("--state", state, "--no-emmc", "--no-peers", "--", "sh", "-c", """
        upgrade_client >/dev/null 2>&1 & pid=$!
        for i in $(seq 100); do [ -e "$BOARDSIM_STATE/screen/0005.png" ] && break; sleep 0.1; done
        sleep 0.3
        "$1" screenshot "$2"; kill $pid""", "sh", BOARDSIM, now)
    assert shot.returncode == 0, "screenshot"
    assert pixels(now) == pixels(os.path.join(screen, "0005.png")), "screenshot"
    assert "splashctl -s" in lines(os.path.join(state, "splashctl.log"))
    nothing = run("--no-emmc", "--no-peers", "--", BOARDSIM, "screenshot", "/dev/null", stderr=subprocess.STDOUT)
    assert nothing.returncode != 0, "screenshot of nothing"
    assert re.search(r"^boardsim: nothing on screen", nothing.stdout, re.M), nothing.stdout


# Writes of FILE at OFFSET of DEV that bypass the page cache and never ask
# for a flush (dd's oflag=direct ends with one).
DIRECT = """import mmap, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_DIRECT)
data = open(sys.argv[3], "rb").read()
buf = mmap.mmap(-1, 65536)
for pos in range(0, len(data), 65536):
    chunk = data[pos:pos + 65536]
    buf.seek(0)
    buf.write(chunk)
    os.pwritev(fd, [memoryview(buf)[:len(chunk)]], int(sys.argv[2]) + pos)"""


def test_emmc_cache(work):
    """The eMMC's write cache: a cut loses what was not flushed (in the
    kernel's page cache or in the eMMC's cache), keeps what was, and can fall
    at a given byte of the eMMC's writes."""
    b = os.path.join(work, "b")
    open(b, "wb").write(b"B" * 4096)
    p5_unit = 16 * MIB + 4096          # unit 1 of mmcblk0p5
    # 4 KiB units: A flushed; B in the eMMC's cache; C in the page cache.
    # The cut follows the line written after them, however slow the host.
    state = os.path.join(work, "s")
    cut = run("--state", state, "--boots", "1", "--emmc-cache", "1MiB", "--cut-after", "units written",
              "--cut-at", "0", "--no-peers", "--", "sh", "-c", """
        printf A | dd of=/dev/mmcblk0 bs=4096 seek=1 conv=notrunc,fsync status=none &&
        python3 -c "$1" /dev/mmcblk0 8192 "$2" &&
        printf C | dd of=/dev/mmcblk0p5 bs=4096 seek=1 conv=notrunc status=none && echo units written && sleep 30""",
              "sh", DIRECT, b)
    assert cut.returncode == 0, "cut run"
    assert any(line.endswith(" cut") for line in lines(os.path.join(state, "boots.log"))), "no cut recorded"
    img = os.path.join(state, "mmcblk0.img")
    assert (at(img, 4096), at(img, 8192), at(img, p5_unit)) == (b"A", b"\0", b"\0"), \
        "flushed, cached and page-cache units after the cut"
    # B, and C too if the host's writeback (or a sync() of a test beside us)
    # moved it on before the cut: each lost either way.
    cache_log = lines(os.path.join(state, "emmccache.log"))
    assert any(re.fullmatch(r"cut: ([12]) units in the cache, 0 kept, \1 lost", line) for line in cache_log), cache_log

    # Without a cut the cache drains at the end of the run.
    clean = os.path.join(work, "t")
    out = run("--state", clean, "--emmc-cache", "1MiB", "--no-peers", "--", "sh", "-c", """
        python3 -c "$1" /dev/mmcblk0 8192 "$2" &&
        printf C | dd of=/dev/mmcblk0p5 bs=4096 seek=1 conv=notrunc status=none""", "sh", DIRECT, b)
    assert out.returncode == 0, "clean run"
    img = os.path.join(clean, "mmcblk0.img")
    assert (at(img, 8192), at(img, p5_unit)) == (b"B", b"C"), "cached and page-cache units without a cut"

    # A cut at byte 300000 of the writes, every cached unit kept: exactly the
    # first 300000 bytes of the data reach the partition.
    data = os.urandom(MIB)
    data_file = os.path.join(work, "data")
    open(data_file, "wb").write(data)
    for keep in (100, 0):
        state = os.path.join(work, "u%d" % keep)
        out = run("--state", state, "--emmc-cache", "4MiB", "--cut-emmc-byte", "300000", "--cut-emmc-keep", keep,
                  "--no-peers", "--", "sh", "-c", 'python3 -c "$1" /dev/mmcblk0p9 0 "$2"; echo survived',
                  "sh", DIRECT, data_file)
        assert out.returncode == 0, "byte cut run, keep %d" % keep
        assert "survived" not in out.stdout, "the program outlived the cut (keep %d)" % keep
        p9 = at(os.path.join(state, "mmcblk0.img"), 2616 * MIB, MIB)
        if keep == 100:
            assert p9[:300000] == data[:300000], "data up to the cut"
            assert not p9[300000:].strip(b"\0"), "nothing after the cut byte"
        else:
            assert not p9.strip(b"\0"), "a cut keeping nothing"
