"""The display: /dev/dri/card0 set up for the shim, and screenshots."""

import os
import shutil
import stat
import struct
import sys

from .places import BOARD_STATE, COUNTERS, DISPLAY_DIR, LOGO_FILE, PROG, RUN_DIR, SCANOUT, SIM_DIR


class Display:
    """Board part: the DRM card the shim emulates, and the logo."""

    def setup_display(self):
        os.makedirs("/dev/dri")
        os.mknod("/dev/dri/card0", 0o660 | stat.S_IFCHR, os.makedev(226, 0))
        os.makedirs(DISPLAY_DIR)
        screen = os.path.join(BOARD_STATE, "screen")
        os.makedirs(screen, exist_ok=True)
        # The series goes on across boots of one state dir.
        last = 0
        for name in os.listdir(screen):
            if name.endswith(".png") and name[:-4].isdigit():
                last = max(last, int(name[:-4]))
        with open(COUNTERS, "r+b") as f:
            f.seek(12)                       # shared_counters.frames
            f.write(struct.pack("<I", last))
        if self.cfg["screen_series"]:
            self.conf_lines.append("display.screen " + screen)
        self.conf_lines += [
            "display.size " + self.cfg["display"],
            "display.scanout " + SCANOUT,
            "display.trace " + os.path.join(BOARD_STATE, "card0.trace"),
        ]
        shutil.copyfile(self.cfg["logo"], LOGO_FILE)
        # The splash screen's control program: a stand-in that records calls.
        bin_dir = os.path.join(RUN_DIR, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.join(SIM_DIR, "display", "splashctl"), os.path.join(bin_dir, "splashctl"))


def screenshot_main(out):
    """On the board: the picture on screen now, from the buffer the display
    scans out (recorded by the shim at every SetCrtc and page flip)."""
    try:
        with open(SCANOUT) as f:
            pid, fd, width, height, pitch, x0, y0 = (int(v) for v in f.read().split())
        with open("/proc/%d/fd/%d" % (pid, fd), "rb") as f:
            mem = f.read()
    except (OSError, ValueError) as e:
        sys.stderr.write("%s: nothing on screen (%s)\n" % (PROG, e))
        return 1
    if width < 1 or height < 1 or x0 < 0 or y0 < 0:
        sys.stderr.write("%s: nothing on screen (a %dx%d picture)\n" % (PROG, width, height))
        return 1
    rows = []
    for y in range(height):
        start = (y + y0) * pitch + 4 * x0
        px = mem[start:start + 4 * width]
        if len(px) < 4 * width:
            sys.stderr.write("%s: the buffer on screen is too small\n" % PROG)
            return 1
        rows.append(px)
    from PIL import Image   # only here: every other command starts without it
    # The scanout holds XRGB8888 words, little-endian: B, G, R, X in memory.
    Image.frombytes("RGB", (width, height), b"".join(rows), "raw", "BGRX").save(out, "PNG")
    return 0
