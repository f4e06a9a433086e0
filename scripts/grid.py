#!/usr/bin/python3
"""The interruption grid: every phase of an update x every interruption, on
the virtual board, each cell checked once the unit has settled.

    scripts/grid.sh [--reduced] [--pairs] [--only REGEX] [--jobs N] [--keep]

A reference package with a module of every kind (powercut.py's: NOR and eMMC
modules backed up, the eMMC one asking for a reboot), installed from a USB
disk or the OTA partition, and the same package with a decoder that fails
(so the backups are restored).  A phase is the moment a line of the
server's log shows (plus, for the waits for a reset, the flag on NOR); an
interruption hits it: power cut, disk pulled (and plugged back), worker
killed (then the disk pulled and plugged), client killed (its guard starts
it again), reset lost (the USB disk then pulled and plugged), package on the
disk replaced for the next boot (same header over tampered bytes, or a
foreign package with a wrong digest).  The unit boots until it settles (at
most MAX_BOOTS), then the invariant is checked (grid_unit.check).

Singles: every phase x every kind that applies.  --pairs adds, for every
single, every phase seen in the boot after its interruption x every kind:
the second interruption hits that boot.  --reduced: the cells of REDUCED, every
kind and every step of the update at least once.  Exit 1 when any cell ends outside the
invariant.
"""

import argparse
import concurrent.futures
import copy
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import powercut as pc          # noqa: E402
import grid_unit as gu         # noqa: E402

# (label, line, flag condition, boot): the boot of the reference update in
# which the line first shows (the full grid checks that against its
# reference runs); the restore and failure phases with the failing decoder.
PHASES = [
    ("check", "##### Verify package ...", None, 1),
    ("backup nor", "#### Backup Module(nor) ...", None, 1),
    ("write nor", "#### Backup Module(nor) Success!", None, 1),
    ("backup emmc", "#### Backup Module(emmc) ...", None, 1),
    ("write emmc", "#### Backup Module(emmc) Success!", None, 1),
    ("flag write (reboot)", "#### Module(emmc) request reboot!", None, 1),
    ("wait reset (reboot)", "#### Module(emmc) request reboot!", "continue", 1),
    ("continue check", "##### Continue update ...", None, 2),
    ("write boot", "name: boot", None, 2),
    ("write rootfs", "name: rootfs", None, 2),
    ("rootfs copy", "#### start sync module (rootfs) !", None, 2),
    ("write mcu", "name: mcu", None, 2),
    ("restore nor", "#### Restore module(nor) ...", None, 2),
    ("restore emmc", "#### Restore module(emmc) ...", None, 2),
    ("flag write (end)", "#### Update complete (success)!", None, 2),
    ("flag write (failed)", "#### Restore modules success!", None, 2),
    ("wait reset (end)", "#### Update complete (success)!", "done", 2),
    ("wait reset (failed)", "#### Restore modules success!", "done", 2),
]
KINDS = ["cut", "pull", "kill", "client", "reset", "tampered", "foreign"]
JOB_KINDS = {"usb": KINDS, "ota": ["cut", "client", "reset"]}
PACKAGES = {"ref": False, "decfail": True}

# Every kind of interruption and every step of the update (check, backup,
# write, restore, the flag at the reboot and at the end, the rootfs copy, the
# wait for the reset) at least once, each where it can break something:
# (job, package, phase, kind).
REDUCED = [
    ("ota", "ref", "check", "cut"),
    ("usb", "decfail", "backup nor", "pull"),
    ("ota", "decfail", "write nor", "client"),
    ("usb", "decfail", "backup emmc", "kill"),
    ("ota", "decfail", "write emmc", "cut"),
    ("ota", "ref", "flag write (reboot)", "cut"),
    ("usb", "ref", "wait reset (reboot)", "foreign"),
    ("usb", "ref", "write boot", "tampered"),
    ("usb", "ref", "rootfs copy", "pull"),
    ("usb", "decfail", "restore nor", "cut"),
    ("usb", "decfail", "restore emmc", "pull"),
    ("usb", "ref", "flag write (end)", "kill"),
    ("usb", "ref", "wait reset (end)", "reset"),
]


def applies(kind, phase):
    # Only a reset that was asked for can be lost.
    return kind != "reset" or phase.startswith("wait reset")


def step_of(phase, kind):
    label, text, flag, _ = next(p for p in PHASES if p[0] == phase)
    trig = {"text": text, "flag": flag}
    if kind == "reset":
        trig["remark"] = "reset lost"
    return {"phase": phase, "kind": kind, "trigger": trig}


def phases_in(out):
    return [p[0] for p in PHASES if p[1] in out]


def landed(out, step):
    """Whether the interruption hit its phase: the last phase line before the
    agent held the unit is the step's (a wait for the reset shares its line
    with the flag write).  None where the moment is not a line (lost reset)."""
    if step["kind"] == "reset":
        return None if "grid-agent: reset lost" in out else False
    at = out.find("grid-agent: held")
    if at < 0:
        return False     # the moment never came: no interruption at all
    last = None
    for line in out[:at].splitlines():
        for label, text, _, _ in PHASES:
            if text in line:
                last = text
                break
    return last == step["trigger"]["text"]


class Grid:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.unit = gu.Unit(os.path.abspath(args.bin), args.work)
        self.refs = {}
        self.done = 0

    def log(self, text):
        with self.lock:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()

    def run(self, name, job, pkg, plan):
        unit = copy.copy(self.unit)
        unit.c = copy.copy(self.unit.c)
        r = gu.Run(unit, job, PACKAGES[pkg], plan, name)
        t0 = time.monotonic()
        boots = r.run()
        outcome, bad, seen = gu.check(unit, r.state, boots)
        # Where a moment was overrun, the cell is marked: it hit a later phase.
        late = [b["step"]["phase"] for b in boots if b.get("step") and landed(b["out"], b["step"]) is False]
        res = {"name": name, "job": job, "pkg": pkg, "plan": plan, "outcome": outcome, "bad": bad,
               "boots": [{"how": b["how"], "phases": phases_in(b["out"]), "acted": b.get("acted"), "secs": round(b["secs"], 1)} for b in boots],
               "modules": seen["modules"], "backups": seen["backups"], "late": late,
               "secs": round(time.monotonic() - t0, 1)}
        with self.lock:
            self.done += 1
        self.log("%-62s %-28s %s%s  [%s] %.0f s%s" % (
            name, outcome, "LATE " if late else "", "OUTSIDE: " + "; ".join(bad) if bad else "ok",
            " ".join("%s:%.1f" % (b["how"], b["secs"]) for b in boots), res["secs"],
            "" if not bad or self.args.keep else "  (state kept)"))
        if not bad and not self.args.keep:
            shutil.rmtree(r.state, ignore_errors=True)
        return res

    def singles(self):
        cells = []
        for job in ("usb", "ota"):
            for pkg in PACKAGES:
                for phase in self.refs[(job, pkg)]:
                    for kind in JOB_KINDS[job]:
                        if applies(kind, phase):
                            cells.append((job, pkg, phase, kind))
        return cells

    def cell_name(self, job, pkg, steps):
        return "%s %s: %s" % (job, pkg, " / ".join("%s @ %s" % (s["kind"], s["phase"]) for s in steps))

    def jobs_of(self, cells):
        wanted = re.compile(self.args.only) if self.args.only else None
        out = []
        for job, pkg, plan in cells:
            name = self.cell_name(job, pkg, [plan[k] for k in sorted(plan)])
            if wanted is None or wanted.search(name):
                out.append((name, job, pkg, plan))
        return out

    def run_all(self, jobs):
        with concurrent.futures.ThreadPoolExecutor(self.args.jobs) as ex:
            futs = [ex.submit(self.run, *j) for j in jobs]
            return [f.result() for f in futs]

    def main(self):
        t0 = time.monotonic()
        # The reduced grid trusts the boots of PHASES; the full one checks
        # them first.
        combos = [] if self.args.reduced else [(j, p) for j in ("usb", "ota") for p in PACKAGES]
        refs = self.run_all([("reference %s %s" % c, c[0], c[1], {}) for c in combos])
        for c, res in zip(combos, refs):
            self.check_reference(c, res)
        cells = REDUCED if self.args.reduced else self.singles()
        boot_of = {p[0]: p[3] for p in PHASES}
        plans = [(job, pkg, {boot_of[phase]: step_of(phase, kind)}) for job, pkg, phase, kind in cells]
        results = self.run_all(self.jobs_of(plans))
        if self.args.pairs:
            pairs = []
            for res in results:
                (k, first), = res["plan"].items()
                if len(res["boots"]) <= k:
                    continue
                for phase in res["boots"][k]["phases"]:
                    for kind in JOB_KINDS[res["job"]]:
                        if applies(kind, phase):
                            pairs.append((res["job"], res["pkg"], {k: first, k + 1: step_of(phase, kind)}))
            self.log("grid: %d pairs" % len(pairs))
            results += self.run_all(self.jobs_of(pairs))
        secs = time.monotonic() - t0
        with open(os.path.join(self.args.work, "grid.json"), "w") as f:
            json.dump(results, f, indent=1)
        report(results, secs)
        return sum(1 for r in results if r["bad"])

    def check_reference(self, combo, res):
        job, pkg = combo
        want = "failed" if PACKAGES[pkg] else "complete"
        if res["outcome"] != want or res["bad"]:
            sys.exit("grid: the reference %s %s ends %s %s, not %s" % (
                job, pkg, res["outcome"], res["bad"], want))
        where = {}
        for k, b in enumerate(res["boots"], 1):
            for p in b["phases"]:
                where.setdefault(p, k)
        for label, _, _, boot in PHASES:
            if where.get(label, boot) != boot:
                sys.exit("grid: %s shows in boot %d of the reference %s %s, not %d" % (
                    label, where[label], job, pkg, boot))
        self.refs[combo] = where


SHORT = {"complete": "C", "failed": "F"}


def short(res):
    o = res["outcome"]
    s = SHORT.get(o, "P" if o.startswith("request pending") else "W" if o.startswith("flag without")
                  else "?")
    return s + ("!" if res["bad"] else "") + ("*" if res.get("late") else "")


def report(results, secs):
    singles = [r for r in results if len(r["plan"]) == 1]
    pairs = [r for r in results if len(r["plan"]) == 2]
    print("Interruption grid: %d cells (%d single, %d pairs), %.0f s" % (
        len(results), len(singles), len(pairs), secs))
    print()
    print("C complete, F failed and restored, P request still pending, W flag without magic, "
          "? other; ! outside the invariant; * the interruption came after its phase had ended, or never")
    for job in ("usb", "ota"):
        for pkg in PACKAGES:
            rows = {}
            for r in singles:
                if r["job"] == job and r["pkg"] == pkg:
                    step = list(r["plan"].values())[0]
                    rows.setdefault(step["phase"], {})[step["kind"]] = short(r)
            if not rows:
                continue
            kinds = [k for k in KINDS if any(k in v for v in rows.values())]
            print()
            print("%s, %s package" % (job.upper(), "reference" if pkg == "ref" else "decoder fails"))
            print()
            print("| phase | " + " | ".join(kinds) + " |")
            print("|---|" + ":-:|" * len(kinds))
            for p in [p[0] for p in PHASES if p[0] in rows]:
                print("| %s | %s |" % (p, " | ".join(rows[p].get(k, "") for k in kinds)))
    if pairs:
        print()
        print("Pairs: first interruption x outcome")
        counts = {}
        for r in pairs:
            first = list(r["plan"].values())[0]["kind"]
            counts.setdefault(first, {}).setdefault(short(r), 0)
            counts[first][short(r)] += 1
        outs = sorted({o for c in counts.values() for o in c})
        print()
        print("| first | " + " | ".join(outs) + " |")
        print("|---|" + "---:|" * len(outs))
        for k in KINDS:
            if k in counts:
                print("| %s | %s |" % (k, " | ".join(str(counts[k].get(o, "")) for o in outs)))
    bad = [r for r in results if r["bad"]]
    print()
    print("outside the invariant: %d of %d cells" % (len(bad), len(results)))
    for r in bad:
        print("- %s -> %s: %s [boots: %s]%s" % (
            r["name"], r["outcome"], "; ".join(r["bad"]), " ".join(b["how"] for b in r["boots"]),
            " (came late: %s)" % held_at(r) if r.get("late") else ""))
    late = [r for r in results if r.get("late")]
    print("interruptions that came after their phase had ended, or never: %d" % len(late))


def held_at(res):
    for b in res["boots"]:
        for a in b["acted"] or []:
            if a.startswith("held"):
                return a.split(" at: ", 1)[-1].strip()
    return "?"


def main():
    p = argparse.ArgumentParser(prog="grid.sh", description=__doc__.split("\n")[0])
    p.add_argument("--reduced", action="store_true", help="every kind and every step once (REDUCED)")
    p.add_argument("--pairs", action="store_true", help="add every pair in consecutive boots")
    p.add_argument("--only", metavar="REGEX", help="only the cells whose name matches")
    p.add_argument("--jobs", type=int, default=1, help="cells run at once")
    p.add_argument("--bin", default=os.path.join(pc.CHECKOUT, "build", "bin"))
    p.add_argument("--work", help="work directory (default: a new one under /var/tmp)")
    p.add_argument("--keep", action="store_true", help="keep every cell's state")
    args = p.parse_args()
    for prog in ("upgrade_server", "upgrade_client", "taskwarden", "upgpkg"):
        if not os.access(os.path.join(args.bin, prog), os.X_OK):
            sys.exit("grid: %s/%s missing: build first" % (args.bin, prog))
    if args.work is None:
        args.work = tempfile.mkdtemp(prefix="grid.", dir="/var/tmp")
    else:
        # A work dir of an earlier grid run (the test's) is made anew.
        if os.path.isdir(os.path.join(args.work, "template-ota")):
            shutil.rmtree(args.work)
        os.makedirs(args.work, exist_ok=False)
    sys.stderr.write("grid: work directory %s\n" % args.work)
    failures = Grid(args).main()
    if failures == 0 and not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
