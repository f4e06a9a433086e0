"""The power-cut campaign's verdicts: a run's outcome, and where its cut fell."""

import os

from hostlib import flag
from hostlib.devices import image_at, read_at

from powercut_images import changed_ranges, read_file
from powercut_setup import MAX_BOOTS, PART_SIZE, ROOTFS_MOD, VERSION, run


# The flag as the campaign and the grid read it.
parse_flag = flag.decode
flag_window = flag.window


def flag_record(state):
    return flag.read(os.path.join(state, "mtd0.img"))


class Judge:
    """Campaign part: the end state of a run against what the unit allows."""

    # ------------------------------------------------------------ judging

    def judge(self, state, boots):
        problems = []
        rec = flag_record(state)
        window = flag_window(rec)
        f = parse_flag(rec)
        if boots[-1]["how"] in ("reset", "cut", "timeout"):
            problems.append("the unit did not settle within %d boots" % MAX_BOOTS)
        raw_new = all(read_at(state, *m.part_a, m.size) == self.new[m.name] for m in self.modules()
                      if m.a_b_mode != 1)
        rootfs_new = read_at(state, "/dev/mmcblk0p6", 0, ROOTFS_MOD.size) == self.new["rootfs"]
        if window:
            outcome = "window: " + window
            if not boots[-1]["how"] == "exit 1":
                problems.append("flag without magic but the server did not stop at it")
        elif f["flag"] == 0 and f["state"] == 0:
            outcome = "complete"
            if f["slot"] != "b" or f["lastVersion"] != VERSION:
                problems.append("success recorded with slot %r, version %r" % (f["slot"], f["lastVersion"]))
            if not (raw_new and rootfs_new):
                problems.append("success recorded but a module is not its new content")
            for peer, name in (("mcu_ttySS16", "mcu.bin"), ("decoder_rawdata", "dec.bin")):
                if read_file(os.path.join(state, peer, "image.bin")) != \
                        read_file(os.path.join(self.work, "pkgdata", name)):
                    problems.append("success recorded but %s does not hold the new image" % peer)
            if self.tar_version(state) != VERSION:
                problems.append("success recorded but the tar's files are not on the partition")
        elif f["flag"] == 0 and f["state"] == 1:
            outcome = "failed, state 1"
            if f["slot"] != "a":
                problems.append("failure recorded with the slot changed to %r" % f["slot"])
            # A failure restores what it backed up: no new module beside old ones.
            for m in self.modules():
                if m.a_b_mode == 2 and read_at(state, *m.part_a, m.size) != self.old[m.name]:
                    problems.append("failure recorded but backed-up module %s is not restored" % m.name)
        else:
            outcome = "other flag"
            problems.append("flag %#x state %#x slot %r" % (f["flag"], f["state"], f["slot"]))
        for m in self.modules():
            if m.a_b_mode == 2:
                now = read_at(state, *m.part_a, m.size)
                if now not in (self.old[m.name], self.new[m.name]):
                    problems.append("backed-up module %s is neither old nor new" % m.name)
        allowed = self.targets()
        for img, ranges in allowed.items():
            bad = changed_ranges(os.path.join(self.template, img), os.path.join(state, img), ranges)
            if bad:
                problems.append("%s changed outside the targets at %#x" % (img, bad[0]))
        return {"outcome": outcome, "problems": problems, "flag": f}

    def tar_version(self, state):
        """etc/version as the tar left it on partition 5 (read with debugfs)."""
        part = os.path.join(state, "p5.ext4")
        img, base = image_at("/dev/mmcblk0p5")
        with open(os.path.join(state, img), "rb") as f, open(part, "wb") as out:
            f.seek(base)
            out.write(f.read(PART_SIZE))
        res = run(["debugfs", "-R", "cat /etc/version", part])
        os.unlink(part)
        return res.stdout.decode(errors="replace").split("\n")[-2].strip() if res.returncode == 0 else None

    # ------------------------------------------------------------ where the cut fell

    @staticmethod
    def phase_of_text(text, with_line=False):
        """Where the server was by its log so far (and the line that began it)."""
        current = "start"
        module = None
        info = False
        began = None
        for line in text.splitlines():
            before = current
            if "#### Verify package" in line:
                current = "verify"
            elif "##### Continue update ..." in line or "skip update module(" in line:
                current = "continue"
            elif line.startswith("Module Infomation:"):
                info = True
            elif info and line.startswith("name: "):
                info = False
                module = line[6:].strip()
                current = "write " + module
            elif "#### Backup Module(" in line and line.rstrip().endswith("..."):
                current = "backup " + (module or "?")
            elif "#### Backup Module(" in line and "Success" in line:
                # The backup is recorded in the flag before part A is touched.
                current = "flag write (backup record %s)" % (module or "?")
            elif "#### Backup Module(" in line and "kept from the interrupted run" in line:
                current = "write " + (module or "?")
            elif "#### start sync module" in line:
                current = "sync"
            elif "request reboot!" in line:
                current = "flag write (reboot request)"
            elif "#### Update complete (success)!" in line:
                current = "flag write (end)"
            elif "#### Update Failed" in line:
                current = "flag write (before restore)"
            elif "#### Restore modules" in line:
                current = "restore"
            if current != before:
                began = line
        return (current, began) if with_line else current

    def phase(self, boot, kind, cut_op):
        current = self.phase_of_text(boot["out"])
        # A flag write that got done: the cut fell in what follows (the
        # status frame, the wait and the reset request).
        if current.startswith("flag write") and kind == "time":
            if flag_window(boot["flag_after_cut"]) is None:
                after = parse_flag(boot["flag_after_cut"])
                if (current.endswith("(end)") and after["flag"] == 0) or \
                        (current.endswith("request)") and after["state"] == 2):
                    current = "reboot" + (" (module)" if current.endswith("request)") else " (end)")
                elif current.startswith("flag write (backup record ") and after["state"] == 2 and \
                        current[26:-1] in self.module_names and \
                        after["resBit"] & (1 << self.module_names.index(current[26:-1])):
                    current = "write " + current[26:-1]
                elif current == "flag write (before restore)" and after["state"] == 2 and \
                        after["updBit"] & after["resBit"] == 0:
                    current = "restore"
        # Nothing is logged between the backup's record and part A's write.
        if current.startswith("flag write (backup record ") and \
                (kind == "emmc" or (cut_op is not None and
                                    not flag.in_erase_block(cut_op[1]))):
            current = "write " + current[26:-1]
        if cut_op is not None:
            what, off = cut_op
            where = "flag" if flag.in_erase_block(off) else "module"
            current += " [NOR %s, %s]" % (what, where)
        elif kind == "emmc":
            current += " [eMMC write]"
        return current

