#!/usr/bin/python3
"""Power-cut campaign: N OTA updates on the virtual board, each cut once.

    scripts/powercut.sh N [--seed S] [--bin DIR] [--keep] [--work DIR]

One package holds a NOR module (backed up), an eMMC module (backed up, asks
for a reboot), a boot-area module, a root filesystem (A/B, copied to the
other slot), a format, a tar, a microcontroller and a decoder module.  The
board's eMMC has a volatile write cache: a cut loses every eMMC write not yet
flushed (or, drawn per run, half of the cached units).  A reference run
without a cut records each boot's length, its NOR erases and programs and its
eMMC bytes; each of the N runs then cuts the power once, at a random moment of
a boot (every process of the board killed at once), inside a random NOR
erase/program at a random byte or at a random byte of the eMMC writes, boots
again as often as the unit asks (at most MAX_BOOTS), and checks the end
state:

  - the flag record is valid, or in the window the format allows (no magic:
    erased, or programmed up to but not including the magic);
  - the update completed (flag 0, state 0, slot toggled, every raw module
    new), or it failed with state 1 and the slot kept;
  - no byte outside the package's targets changed (NOR, eMMC, boot areas);
  - each backed-up module is its old or its new content.

Prints a table: where the cut fell x outcome.  Exit 1 when any run has an
outcome outside those.  Seeded: the same N and seed cut at the same places.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "sim"))

from hostlib import boardcmd, bootlog, flag  # noqa: E402

# Also what the grid (grid.py, grid_unit.py) takes from here.
from hostlib.devices import read_at  # noqa: E402,F401
from powercut_images import changed_ranges, data_extents, outside, read_file  # noqa: E402,F401
from powercut_judge import Judge, flag_record, flag_window, parse_flag  # noqa: E402,F401
from powercut_setup import (BOARDSIM, BOOT_MOD, CHECKOUT, EMMC_CACHE, EMMC_MOD, MAX_BOOTS,  # noqa: E402,F401
                            NOR_MOD, PART_SIZE, PARTS, ROOTFS_MOD, VERSION, Setup, log, run)


class Campaign(Setup, Judge):
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.work = args.work
        self.rng = random.Random(args.seed)
        self.job = "ota"
        self.refs = {}
        self.mods = [NOR_MOD, EMMC_MOD, BOOT_MOD, ROOTFS_MOD]
        self.new = {}
        self.old = {}

    @property
    def template(self):
        return os.path.join(self.work, "template-" + self.job)

    def sleep_max(self):
        # The USB job paces its waits for the disk with sleep(1): those stay.
        return "1" if self.job == "usb" else "0"

    def board_argv(self, state):
        """Every board of the campaign: its eMMC cache, small partitions and
        the job's sleeps."""
        return self.board_cmd(state, [])

    def board_cmd(self, state, extra, starts=(), cmd=None):
        return boardcmd.run_argv(state, self.bin, options=["--emmc-cache", EMMC_CACHE, "--emmc-part-size",
                                                           str(PART_SIZE), "--sleep-max", self.sleep_max()]
                                 + extra, starts=starts, cmd=cmd)

    def board(self, state, extra, cmd=None, start=None, timeout=300):
        argv = self.board_cmd(state, extra, [start] if start else [], cmd)
        t0 = time.monotonic()
        res = subprocess.run(["timeout", str(timeout)] + argv,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return res.returncode, res.stdout.decode(errors="replace"), time.monotonic() - t0

    # ------------------------------------------------------------ one run

    def watched_boot(self, state):
        """A boot without a cut whose log is followed as it grows: when each
        phase began, in seconds from the server's first line."""
        out = bootlog.output_path(state, bootlog.last_boot(state) + 1)
        argv = self.board_cmd(state, ["--boots", "1"], ["upgrade_server"])
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        timeline = []
        first = None
        while True:
            done = proc.poll() is not None
            now = time.monotonic() - t0
            text = read_file(out)
            if text:
                if first is None:
                    first = now
                label, line = self.phase_of_text(text.decode(errors="replace"), True)
                if not timeline or timeline[-1][0] != label:
                    timeline.append((label, now - first, line))
            if done:
                break
            time.sleep(0.01)
        secs = time.monotonic() - t0
        if first is not None:
            timeline.append(("end", secs - first, None))
        return proc.returncode, secs, timeline

    def boot(self, state, cut, watch=False):
        """One boot of the unit; cut: None or board options.  How it ended
        (reset, cut, or the server's exit status), its output and time."""
        trace = os.path.join(state, "mtd0.trace")
        mark = os.path.getsize(trace) if os.path.exists(trace) else 0
        cache_log = os.path.join(state, "emmccache.log")
        cache_mark = os.path.getsize(cache_log) if os.path.exists(cache_log) else 0
        if watch:
            rc, secs, timeline = self.watched_boot(state)
        else:
            rc, _, secs = self.board(state, ["--boots", "1"] + (cut or []),
                                     start="upgrade_server", timeout=180)
            timeline = None
        events = bootlog.events(state)
        boot_no, how = events[-1].boot, events[-1].what
        if how == "end":
            exits = bootlog.exits(events, boot_no)
            how = "exit " + (exits[0][0] if exits else "?")
        if rc == 124:
            how = "timeout"
        text = bootlog.output(state, boot_no)
        # No trace if the cut came before anything opened the NOR flash.
        ops = []
        if os.path.exists(trace):
            with open(trace) as f:
                f.seek(mark)
                ops = [l.split() for l in f.read().splitlines()]
        # The eMMC cache's account of this boot: bytes written, units lost.
        emmc_bytes, lost = 0, 0
        with open(cache_log) as f:
            f.seek(cache_mark)
            for line in f.read().splitlines():
                words = line.split()
                if line.startswith("unmounted: "):
                    emmc_bytes = int(words[1])
                elif line.startswith("cut: "):
                    lost += int(words[-2])
        return {"how": how, "out": text, "secs": secs, "no": boot_no, "ops": ops, "timeline": timeline,
                "emmc_bytes": emmc_bytes, "emmc_lost": lost}

    def run_boots(self, state, cut_boot=None, cut=None, watch=False):
        boots = []
        for k in range(1, MAX_BOOTS + 1):
            b = self.boot(state, cut if k == cut_boot else None, watch)
            if k == cut_boot:
                b["flag_after_cut"] = flag_record(state)
            boots.append(b)
            if b["how"] not in ("reset", "cut"):
                break
        return boots

    # ------------------------------------------------------------ reference

    def reference(self):
        s = self.fresh_state("reference-" + self.job)
        t0 = time.monotonic()
        boots = self.run_boots(s, watch=True)
        verdict = self.judge(s, boots)
        if verdict["outcome"] != "complete":
            sys.exit("powercut: the run without a cut does not complete: %s\n%s" %
                     (verdict, "\n".join(b["out"] for b in boots)))
        self.ref = self.refs[self.job] = []
        for b in boots:
            ops = []
            for op in b["ops"]:
                if op[0] in ("erase", "write") and op[-1] == "ok":
                    ops.append((op[0], int(op[1], 16), int(op[2], 16)))
            self.ref.append({"timeline": b["timeline"] or [("start", 0.0, None), ("end", 0.1, None)],
                             "ops": ops, "how": b["how"], "emmc_bytes": b["emmc_bytes"]})
        log("reference (%s): %d boots (%s), %.1f s; NOR operations per boot %s, eMMC bytes %s" % (
            self.job.upper(), len(boots), ", ".join(b["how"] for b in boots), time.monotonic() - t0,
            [len(r["ops"]) for r in self.ref], [r["emmc_bytes"] for r in self.ref]))
        for k, r in enumerate(self.ref, 1):
            log("  boot %d: %s" % (k, ", ".join("%s %.2f" % p[:2] for p in r["timeline"])))
        shutil.rmtree(s, ignore_errors=True)

    # ------------------------------------------------------------ the campaign

    def plan(self, i):
        """The cut of run i: (boot, board options, kind, description)."""
        k, opts, kind, desc = self.plan_cut()
        # What the eMMC's cache held at the cut: all lost, or half of it kept.
        keep = self.rng.choice((0, 50))
        return k, opts + ["--cut-emmc-keep", str(keep), "--cut-seed", str(i)], kind, \
            "%s, eMMC cache %d%% kept" % (desc, keep)

    def plan_cut(self):
        rng = self.rng
        cut_boots = [k for k, r in enumerate(self.ref, 1) if r["how"] == "reset"]
        roll = rng.random()
        if roll < 0.2:
            # A byte of the eMMC writes: the cut falls inside a write of an
            # eMMC module, a boot area, the format, the tar or the sync.
            weights = [self.ref[k - 1]["emmc_bytes"] for k in cut_boots]
            k = rng.choices(cut_boots, weights)[0]
            n = rng.randrange(self.ref[k - 1]["emmc_bytes"])
            return k, ["--cut-emmc-byte", str(n)], "emmc", "boot %d, eMMC byte %d" % (k, n)
        if roll < 0.6:
            # A phase of the reference run, then a moment inside it (the
            # phases are of very different lengths; a moment drawn over the
            # whole boot would nearly always fall into the long ones).  The
            # moment counts from the log line that began the phase, as long
            # as the reference took from there to the next phase.
            spans = [(k, r["timeline"][j], r["timeline"][j + 1][1])
                     for k, r in enumerate(self.ref, 1) if k in cut_boots
                     for j in range(len(r["timeline"]) - 1)]
            k, (label, lo, line), hi = rng.choice(spans)
            t = round(rng.uniform(0.0, hi - lo), 3)
            opts = ["--cut-at", str(t)]
            if line:
                opts += ["--cut-after", line]
            return k, opts, "time", "boot %d, %.3f s into %s" % (k, t, label)
        if roll < 0.85:
            weights = [len(self.ref[k - 1]["ops"]) for k in cut_boots]
            k = rng.choices(cut_boots, weights)[0]
            ops = self.ref[k - 1]["ops"]
            j = rng.randrange(len(ops))
        else:
            # A flag erase or program, the program twice as often.
            picks = [(k, j) for k in cut_boots for j, op in enumerate(self.ref[k - 1]["ops"])
                     if flag.in_erase_block(op[1])]
            progs = [p for p in picks if self.ref[p[0] - 1]["ops"][p[1]][0] == "write"]
            k, j = rng.choice(progs if rng.random() < 0.67 and progs else picks)
            ops = self.ref[k - 1]["ops"]
        before = sum(op[2] for op in ops[:j])
        n = before + rng.randrange(ops[j][2])
        return k, ["--cut-nor-byte", str(n)], "nor", "boot %d, NOR %s %#x+%#x at byte %d" % (
            k, ops[j][0], ops[j][1], ops[j][2], n - before)

    def campaign(self, n):
        rows = {}
        runs = []
        failures = 0
        windows = 0
        t0 = time.monotonic()
        redrawn = 0
        lost_runs, lost_units = 0, 0
        for i in range(1, n + 1):
            while True:
                if self.args.usb_share > 0:
                    self.job = "usb" if self.rng.random() < self.args.usb_share else "ota"
                    self.ref = self.refs[self.job]
                k, opts, kind, desc = self.plan(i)
                s = self.fresh_state("run-%03d" % i)
                boots = self.run_boots(s, k, opts)
                cutb = boots[k - 1] if len(boots) >= k else None
                if cutb is not None and cutb["how"] == "cut":
                    break
                # The boot ended before the cut time: no cut, drawn again.
                redrawn += 1
            cut_op = None
            for op in cutb["ops"]:
                if op[0].startswith("cut-"):
                    cut_op = (op[0][4:], int(op[1], 16))
            phase = self.phase(cutb, kind, cut_op)
            if self.job == "usb":
                phase = "USB: " + phase
            verdict = self.judge(s, boots)
            outcome = verdict["outcome"]
            if verdict["problems"]:
                outcome = "BUG: " + "; ".join(verdict["problems"])
                failures += 1
            if outcome.startswith("window"):
                windows += 1
            rows.setdefault(phase, {}).setdefault(outcome, 0)
            rows[phase][outcome] += 1
            if cutb["emmc_lost"]:
                lost_runs += 1
                lost_units += cutb["emmc_lost"]
            runs.append({"run": i, "cut": desc, "phase": phase, "outcome": outcome,
                         "boots": [b["how"] for b in boots], "emmc_units_lost": cutb["emmc_lost"]})
            log("run %3d: %-40s -> %-42s %s  [%s]" % (i, desc, phase, outcome,
                                                     " ".join(b["how"] for b in boots)))
            if not verdict["problems"] and not self.args.keep:
                shutil.rmtree(s, ignore_errors=True)
        secs = time.monotonic() - t0
        with open(os.path.join(self.work, "runs.json"), "w") as f:
            json.dump(runs, f, indent=1)
        self.table(rows, n, secs, windows, failures)
        print("cut times drawn again because the boot had ended before them: %d" % redrawn)
        print("eMMC writes lost at the cut (4 KiB units that had reached the eMMC's cache, not flushed): "
              "%d units in %d runs" % (lost_units, lost_runs))
        return failures

    def table(self, rows, n, secs, windows, failures):
        outcomes = sorted({o for r in rows.values() for o in r})
        print("Power-cut campaign: %d runs, seed %d, %.0f s (%.1f s a run)" % (
            n, self.args.seed, secs, secs / max(1, n)))
        print()
        print("| where the cut fell | " + " | ".join(outcomes) + " | total |")
        print("|---|" + "---:|" * (len(outcomes) + 1))

        def order(p):
            usb = p.startswith("USB: ")
            q = p[5:] if usb else p
            keys = ["start", "verify", "backup", "write", "sync", "continue", "flag write", "reboot",
                    "restore", "no cut"]
            for i, k in enumerate(keys):
                if q.startswith(k):
                    mod = q.split()[1] if k in ("backup", "write") else ""
                    idx = self.module_names.index(mod) if mod in self.module_names else 0
                    return (usb, i, idx, p)
            return (usb, len(keys), 0, p)
        totals = {o: 0 for o in outcomes}
        for phase in sorted(rows, key=order):
            cells = [rows[phase].get(o, 0) for o in outcomes]
            for o, c in zip(outcomes, cells):
                totals[o] += c
            print("| %s | %s | %d |" % (phase, " | ".join(str(c) if c else "" for c in cells), sum(cells)))
        print("| **total** | %s | %d |" % (" | ".join(str(totals[o]) for o in outcomes), n))
        print()
        print("flag window (no magic after the last boot): %d of %d runs" % (windows, n))
        print("outcomes outside the allowed ones: %d" % failures)


def main():
    p = argparse.ArgumentParser(prog="powercut.sh", description=__doc__.split("\n")[0])
    p.add_argument("n", type=int, help="number of cut runs (the campaign asks for 100 or more)")
    p.add_argument("--seed", type=int, default=17)
    p.add_argument("--bin", default=os.path.join(CHECKOUT, "build", "bin"))
    p.add_argument("--work", help="work directory (default: a new one under /var/tmp)")
    p.add_argument("--keep", action="store_true", help="keep the state of every run")
    p.add_argument("--usb-share", type=float, default=0.0, metavar="F",
                   help="share of the runs that update from a USB disk instead of OTA (0..1)")
    args = p.parse_args()
    if args.n < 1:
        p.error("N must be at least 1")
    for prog in ("upgrade_server", "upgpkg"):
        if not os.access(os.path.join(args.bin, prog), os.X_OK):
            sys.exit("powercut: %s/%s missing: build first (ninja -C build)" % (args.bin, prog))
    if args.work is None:
        import tempfile
        args.work = tempfile.mkdtemp(prefix="powercut.", dir="/var/tmp")
    else:
        os.makedirs(args.work, exist_ok=False)
    log("powercut: work directory %s" % args.work)
    c = Campaign(args)
    c.make_package()
    c.make_template()
    c.reference()
    if args.usb_share > 0:
        c.job = "usb"
        c.reference()
        c.job = "ota"
        c.ref = c.refs["ota"]
    failures = c.campaign(args.n)
    if failures == 0 and not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
