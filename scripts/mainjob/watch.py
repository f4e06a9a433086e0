"""The main job's watch over a running board: its records followed as they
grow, a line printed per step."""

import os
import re
import time

import screens
from packages import md5

CLIENT_STATUS = {2: "USB disk removed", 3: "USB port reset", 4: "package info", 8: "update started",
                 9: "update ABORTED", 12: "update FAILED", 13: "update succeeded: 100 %",
                 14: "sync info", 15: "sync started", 16: "sync done: 100 %"}
FRAMES = {"54 08 01 01 5e": "status 1", "54 08 01 00 5d": "status 0", "54 05 00 59": "reset request",
          "54 11 01 01 67": "result 1"}


class Watch:
    """Follows the board's records while it runs and prints a line per step."""

    PRINT = [
        (r"UsbUpgProc Running", lambda m: "server: USB worker started"),
        (r"update (?:specified package|the newest package:|the package)\((.*)\)",
         lambda m: "server: package chosen: " + os.path.basename(m.group(1))),
        (r" #### update file (.*)", lambda m: "server: installing " + m.group(1)),
        (r"##### Verify package", lambda m: "server: checking the package (project, length, MD5)"),
        (r"##### Continue update \.\.\.", lambda m: "server: continue mode: the package the flag names"),
        (r"#### Backup Module\((.*)\) Success", lambda m: "server: module %s: old contents backed up" % m.group(1)),
        (r"#### Module\((.*)\) request reboot", lambda m: "server: module %s asks for a reboot" % m.group(1)),
        (r"#### start sync module \((.*)\)",
         lambda m: "server: module %s: copying 1200 MiB to the other slot" % m.group(1)),
        (r"#### Update complete \(success\)", lambda m: "server: update complete"),
        (r"#### Update Failed", lambda m: "server: UPDATE FAILED, restoring"),
        (r"#### Restore module\((.*)\) done", lambda m: "server: module %s restored" % m.group(1)),
        (r"#### start sync rootfs module", lambda m: "server: rootfs sync: copying 1200 MiB to the other slot"),
        (r"#### end sync rootfs module", lambda m: "server: rootfs sync done"),
        (r"client: recv cmd\((\d+)\)",
         lambda m: "screen: " + CLIENT_STATUS.get(int(m.group(1)), "status %s" % m.group(1))),
        (r"^mainjob: (.*)", lambda m: m.group(1)),
        (r"\[taskwarden\].*", lambda m: m.group(0).strip()),
        (r"\[ERROR\].*|not exist!$", lambda m: "server: " + m.group(0).strip()),
    ]

    def __init__(self, state, t0, job_of_boot):
        self.state, self.t0 = state, t0
        self.job_of_boot = job_of_boot      # callable: boot -> job name
        self.pos, self.part = {}, {}
        self.boot = 0
        self.boots = {}                     # boot -> {"end": .., "start": t, "exits": []}
        self.flags = {}                     # boot -> flag text printed by onboard.py at its start
        self.server_flag = {}               # boot -> the flag value the server started with
        self.frames = {}                    # boot -> remote-processor frames
        self.client = {}                    # boot -> status codes the client took
        self.modules = {}                   # (job, module) -> seconds of its completed write
        self.lines = {}                     # boot -> every line it printed
        self.current = {}                   # boot -> [module, start, kind]
        self.expect_name = {}               # boot -> a module record is being printed
        self.rproc_boot = 0
        self.sync_seconds = {}
        self.reader = screens.Reader()
        self.pictures = {}                  # digest of a PNG -> (layout, percent, segments), None: black
        self.next_picture = 1
        self.shown = None

    def now(self):
        return time.monotonic() - self.t0

    def say(self, boot, text):
        print("[%6.1fs] %s%s" % (self.now(), "boot %-2d " % boot if boot else "", text), flush=True)

    def new_lines(self, name):
        path = os.path.join(self.state, name)
        try:
            with open(path, "rb") as f:
                f.seek(self.pos.get(name, 0))
                data = f.read()
        except FileNotFoundError:
            return []
        self.pos[name] = self.pos.get(name, 0) + len(data)
        text = self.part.get(name, "") + data.decode("utf-8", "replace")
        lines = text.split("\n")
        self.part[name] = lines.pop()
        return lines

    def poll(self):
        for line in self.new_lines("boots.log"):
            m = re.match(r"boot (\d+) (\w+)(?: (.*))?", line)
            if not m:
                continue
            n, what, rest = int(m.group(1)), m.group(2), m.group(3)
            if what == "start":
                self.boot = n
                self.boots[n] = {"start": self.now(), "end": None, "exits": []}
                self.shown = None
                self.say(n, "---- starts: upgrade_server, taskwarden upgrade_client, onboard.py")
            elif what == "exit":
                self.boots.setdefault(n, {"exits": []})["exits"].append(rest)
                self.say(n, "%s exited with status %s" % (rest.split(" ", 1)[-1], rest.split(" ", 1)[0]))
            else:
                self.boot_output(n)
                self.close_module(n, "interrupted")
                self.boots.setdefault(n, {})["end"] = what
                self.say(n, {"reset": "---- ends: the remote processor resets the unit",
                             "end": "---- ends: the unit is switched off",
                             "timeout": "---- TIMED OUT"}.get(what, what))
        if self.boot:
            self.boot_output(self.boot)
        self.screen()
        for line in self.new_lines("usb.log"):
            f = line.split(" ", 2)
            if len(f) < 3 or f[1] not in ("plug", "pull", "mount", "remove"):
                continue
            if f[1] == "mount":
                self.say(self.boot, "USB: mount " + f[2])
            elif f[1] == "plug" and self.now() - self.boots.get(self.boot, {}).get("start", 0) < 1.0:
                # The board puts back at its start what was plugged before.
                self.say(self.boot, "USB: %s is still in the port" % os.path.basename(f[2]))
            else:
                self.say(self.boot, "USB: %s %s" % (f[1], os.path.basename(f[2].split(" ")[0])))
        for line in self.new_lines("vbus.log"):
            f = line.split(" ")
            if len(f) == 2 and f[1] in ("0", "1"):
                self.say(self.boot, "USB: the server switches the port's power %s" % ("off", "on")[int(f[1])])
        for line in self.new_lines("rproc_css0.log"):
            m = re.match(r"boot (\d+)$", line)
            if m:
                self.rproc_boot = int(m.group(1))
            elif line.startswith("54 "):
                self.frames.setdefault(self.rproc_boot, []).append(line.strip())
                self.say(self.rproc_boot, "remote processor: %s (%s)" % (FRAMES.get(line.strip(), "frame"),
                                                                         line.strip()))
            elif line and line != "reset requested":
                self.say(self.rproc_boot, "remote processor: " + line)

    def picture(self, path):
        """What a picture of the series shows; None for a black one, and
        an exception while the board is still writing it."""
        with open(path, "rb") as f:
            data = f.read()
        if not data.endswith(b"IEND\xaeB`\x82"):
            raise ValueError("incomplete")
        digest = md5(data)
        if digest not in self.pictures:     # a redrawn picture is the same file
            pic = screens.Picture(path)
            self.pictures[digest] = None if pic.black() else self.reader.read(pic)
        return self.pictures[digest]

    def screen(self):
        """Prints what the display shows whenever its percentage changes."""
        while True:
            path = os.path.join(self.state, "screen", "%04d.png" % self.next_picture)
            try:
                seen = self.picture(path)
            except (OSError, ValueError):
                return
            self.next_picture += 1
            if seen is not None and seen[:2] != self.shown:
                self.shown = seen[:2]
                layout, pct = self.shown
                self.say(self.boot, "display: %s" % ("unreadable picture" if layout is None else
                                                     "%s%d %%" % ("sync screen, " if layout == "sync" else
                                                                  "note screen, " if pct == 0 else "", pct)))

    def boot_output(self, n):
        for line in self.new_lines("boot-%d.out" % n):
            self.lines.setdefault(n, []).append(line)
            self.server_line(n, line)

    def close_module(self, n, how):
        """Ends the module in progress: how = "written", "failed" or
        "interrupted"; a written one keeps its seconds."""
        cur = self.current.pop(n, None)
        if not cur:
            return
        name, start, kind = cur
        secs = self.now() - start
        what = name if kind == "write" else name + " (to the other slot)"
        if how == "written":
            self.modules[(self.job_of_boot(n), what)] = secs
        self.say(n, "server: module %s %s (%.1f s)" % (what, how, secs))

    def server_line(self, n, line):
        # The record's lines come from the worker; other processes and
        # threads (client, uevent dumps) may print between them.
        if line == "Module Infomation:":
            self.expect_name[n] = True
        m = re.match(r"name: (.*)$", line)
        if m and self.expect_name.get(n):
            self.expect_name[n] = False
            self.close_module(n, "written")
            self.current[n] = [m.group(1), self.now(), "write"]
            return
        m = re.search(r"skip update module\((.*)\)", line)
        if m and self.current.get(n, [None])[0] == m.group(1):
            del self.current[n]
            self.say(n, "server: module %s: written before the reboot, skipped" % m.group(1))
            return
        if re.search(r"#### Update complete|request reboot!", line):
            self.close_module(n, "written")
        elif re.search(r"#### start sync module \((.*)\)", line):
            name = self.current.get(n, ["rootfs"])[0]
            self.close_module(n, "written")
            self.current[n] = [name, self.now(), "sync"]
        elif re.search(r"update module\(.*\) failed|Update Failed", line):
            self.close_module(n, "failed")
        elif "#### start sync rootfs module" in line:
            self.sync_seconds[n] = [self.now(), None]
        elif "#### end sync rootfs module" in line and n in self.sync_seconds:
            self.sync_seconds[n][1] = self.now()
        m = re.search(r"client: recv cmd\((\d+)\)", line)
        if m:
            self.client.setdefault(n, []).append(int(m.group(1)))
        m = re.match(r"mainjob: flag at boot \d+: (.*)", line)
        if m:
            self.flags[n] = m.group(1)
        m = re.search(r"\] magic\(0x[0-9a-f]+\) flag\(0x([0-9a-f]+)\)", line)
        if m:
            self.server_flag[n] = int(m.group(1), 16)
        for pattern, show in self.PRINT:
            m = re.search(pattern, line)
            if m:
                self.say(n, show(m))
                break

    def seen(self, n, text):
        return any(text in line for line in self.lines.get(n, []))


