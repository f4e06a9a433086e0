#!/usr/bin/python3
"""The interruption grid: every phase of an update x every interruption, on
the virtual board, each cell checked once the unit has settled.

    scripts/grid.sh [--reduced] [--pairs] [--only REGEX] [--jobs N] [--keep]
                    [--work DIR --resume [--report | --validate N]]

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
the second interruption hits that boot.  Those pairs are reduced (reduce()):
the boot after the first interruption depends only on the state the unit
starts it in (grid_unit.fingerprint) and on what hits it, so of the singles
that start it in the same state one stands for all (its pairs start from
its snapshot), and a single that starts it as the reference starts boot j
has the pairs of the singles of boot j.  --validate N runs N of the pairs
left out, from the first boot, beside the ones that stand for them.
--reduced: the cells of REDUCED, every kind and every step of the update at
least once.  Each cell is recorded as it ends (cells.jsonl in the work
dir); --resume skips the cells recorded there.  Exit 1 when any cell ends
outside the invariant.
"""

import argparse
import concurrent.futures
import copy
import fcntl
import json
import os
import random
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


RECORD = "cells.jsonl"
CONTINUED = " (continued)"
CHECKS = "validate.jsonl"


def load_records(path):
    out = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue      # the last line of a run stopped while writing it
                out[r["name"]] = r
    return out


class Grid:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.unit = gu.Unit(os.path.abspath(args.bin), args.work)
        self.refs = {}
        self.ref_fps = {}
        self.ref_boots = {}
        self.done = 0
        self.record = os.path.join(args.work, CHECKS if args.validate else RECORD)
        self.recorded = load_records(os.path.join(args.work, RECORD)) if args.resume else {}
        self.snaps = os.path.join(args.work, "snap")

    def log(self, text):
        with self.lock:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()

    def run(self, name, job, pkg, plan, start=None, late=(), until=gu.MAX_BOOTS):
        """One cell; start: (boot, snapshot) to begin from, late: the phases
        overrun in the boots the snapshot stands for; until: the last boot
        run (a cell that has not settled by then is recorded as partial)."""
        if name in self.recorded:
            return self.recorded[name]
        if self.args.report or (self.args.validate and not name.startswith("check ")):
            return None       # the pairs run's own cells, not recorded yet
        unit = copy.copy(self.unit)
        unit.c = copy.copy(self.unit.c)
        # A single of a pairs run keeps the state its interruption left.
        (k, _), = plan.items() if len(plan) == 1 and self.args.pairs else ((None, None),)
        r = gu.Run(unit, job, PACKAGES[pkg], plan, name, snap_after=k,
                   snap_dir=os.path.join(self.snaps, gu.state_name(name)), start=start,
                   fingerprints=self.args.pairs)
        t0 = time.monotonic()
        boots = r.run(until)
        partial = not boots[-1]["how"].startswith("exit") and boots[-1]["no"] < gu.MAX_BOOTS
        if partial:
            outcome, bad, seen = "(first boots only)", [], {"modules": None, "backups": None}
        else:
            outcome, bad, seen = gu.check(unit, r.state, boots)
        # Where a moment was overrun, the cell is marked: it hit a later phase.
        late = list(late) + [b["step"]["phase"] for b in boots
                             if b.get("step") and landed(b["out"], b["step"]) is False]
        res = {"name": name, "job": job, "pkg": pkg, "plan": plan, "outcome": outcome, "bad": bad,
               "boots": [{"no": b["no"], "how": b["how"], "phases": phases_in(b["out"]), "acted": b.get("acted"), "secs": round(b["secs"], 1)} for b in boots],
               "modules": seen["modules"], "backups": seen["backups"], "late": late,
               "fps": r.fps, "end": gu.fingerprint(r.state, None) if r.fps and not partial else None,
               "partial": partial,
               "from": start[1] if start else None, "secs": round(time.monotonic() - t0, 1)}
        res = json.loads(json.dumps(res))     # as it reads back from the record
        with self.lock:
            with open(self.record, "a") as f:
                fcntl.flock(f, fcntl.LOCK_EX)
                f.write(json.dumps(res) + "\n")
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
        if None in refs:
            sys.exit("grid: the pairs run has not recorded its reference runs yet")
        for c, res in zip(combos, refs):
            self.check_reference(c, res)
            self.ref_fps[c] = res["fps"]
            self.ref_boots[c] = res["boots"]
        cells = REDUCED if self.args.reduced else self.singles()
        boot_of = {p[0]: p[3] for p in PHASES}
        plans = [(job, pkg, {boot_of[phase]: step_of(phase, kind)}) for job, pkg, phase, kind in cells]
        jobs = self.jobs_of(plans)
        if self.args.pairs and not (self.args.report or self.args.validate):
            # The singles of a later boot start where the reference's
            # uninterrupted boots left the unit.
            snaps = self.reference_snapshots(combos)
            jobs = [j + ((min(j[3]), snaps[(j[1], j[2])]),) if min(j[3]) == 2 and (j[1], j[2]) in snaps
                    else j + (None,) for j in jobs]
            # A single runs on past its interruption's boot only where its
            # group's phases in the next boot are wanted (reduce's need).
            jobs = [j + ((), min(j[3])) for j in jobs]
        results = [r for r in self.run_all(jobs) if r]
        red = None
        if self.args.pairs:
            red = self.reduce(results)
            results += [r for r in self.run_all(red["need"]) if r]
            red = self.reduce(results)
            print_reduction(red)
            if self.args.validate:
                results = self.validate(red)
            else:
                if not self.args.report:
                    self.drop_snapshots(red)
                ran = [r for r in self.run_all(red["runs"]) if r]
                print("pairs recorded: %d of the %d to run" % (len(ran), len(red["runs"])))
                results += ran
        secs = time.monotonic() - t0
        with open(os.path.join(self.args.work, "validate.json" if self.args.validate else "grid.json"), "w") as f:
            json.dump(results, f, indent=1)
        report(results, secs, red)
        return sum(1 for r in results if r["bad"])

    def reference_snapshots(self, combos):
        """The state each reference run's first boot leaves, where it is the
        one the recorded reference run started its boot 2 in."""
        def one(c):
            job, pkg = c
            snap = os.path.join(self.snaps, "reference-%s-%s-boot-1" % c)
            want = self.ref_fps[c].get("2")
            disk = "good" if job == "usb" else None
            if os.path.isdir(snap) and gu.fingerprint(snap, disk) == want:
                return snap
            unit = copy.copy(self.unit)
            unit.c = copy.copy(self.unit.c)
            r = gu.Run(unit, job, PACKAGES[pkg], {}, "reference %s %s boot 1" % c, snap_after=1,
                       snap_dir=snap, fingerprints=True)
            r.run(until=1)
            shutil.rmtree(r.state, ignore_errors=True)
            same = gu.fingerprint(snap, disk) == want
            self.log("reference %s %s: boot 1 again %s" % (job, pkg, "leaves the same state" if same else
                                                           "leaves another state: its singles of boot 2 run whole"))
            return snap if same else None
        with concurrent.futures.ThreadPoolExecutor(self.args.jobs) as ex:
            snaps = dict(zip(combos, ex.map(one, combos)))
        return {c: s_ for c, s_ in snaps.items() if s_}

    def reduce(self, results):
        """The pairs of the singles, grouped by the state the boot after the
        first interruption starts in: for each group, the pairs of one
        single to run (from its snapshot) and the rest that it stands for.
        need: the runs that show a group's phases in that boot (the rest of
        its first single, from the snapshot), to be run before its pairs."""
        by_name = {r["name"]: r for r in results}
        boot_of = {p[0]: p[3] for p in PHASES}
        red = {"enumerated": 0, "classes": {}, "covered": [], "runs": [], "skipped": [], "need": [],
               "same_start": [0, 0], "phases_differ": 0, "no_next": 0, "pending": 0}

        def next_phases(r, k):
            src = next_run(r, k)
            return [b for b in src["boots"] if b["no"] == k + 1][0]["phases"] if src else None

        def next_run(r, k):
            """The record that ran r's next boot: r's own, or its continuation."""
            for src in (r, by_name.get(r["name"] + CONTINUED)):
                if src and any(b["no"] == k + 1 for b in src["boots"]):
                    return src
            return None

        singles = []
        where = {}       # single: ("covered", j) or ("class", key)
        for r in results:
            if len(r["plan"]) != 1 or r["name"].startswith("reference") or r["name"].endswith(CONTINUED):
                continue
            (k, first), = r["plan"].items()
            k = int(k)
            job, pkg = r["job"], r["pkg"]
            if k > 1 and not r.get("from"):
                # Determinism of the boots before the interruption.
                red["same_start"][1] += 1
                red["same_start"][0] += r["fps"].get(str(k)) == self.ref_fps[(job, pkg)].get(str(k))
            if r["boots"][-1]["no"] == k and r["boots"][-1]["how"].startswith("exit"):
                red["no_next"] += 1     # settled in the boot of its interruption
                continue
            fp = r["fps"][str(k + 1)]
            same = [int(j) for j, f in sorted(self.ref_fps[(job, pkg)].items()) if f == fp]
            if same:
                where[r["name"]] = ("covered", same[0])
            else:
                key = json.dumps([job, pkg, k + 1, fp], sort_keys=True)
                where[r["name"]] = ("class", key)
                red["classes"].setdefault(key, []).append((r, next_phases(r, k)))
            singles.append((r, k, first))

        def settles(r, k):
            """The boot a single settles in, where known: its own record's,
            its continuation's, or that of what its next boot stands for."""
            src = r if not r.get("partial") else next_run(r, k)
            if src:
                return src["boots"][-1]["no"]
            w = where.get(r["name"])
            if w and w[0] == "covered":
                return self.ref_boots[(r["job"], r["pkg"])][-1]["no"] + (k + 1 - w[1])
            if w:
                known = [next_run(m, k) for m, _ in red["classes"][w[1]] if next_run(m, k)]
                return known[0]["boots"][-1]["no"] if known else None
            return None

        for r, k, first in singles:
            job, pkg = r["job"], r["pkg"]
            if where[r["name"]][0] != "covered":
                continue
            # The next boot starts as the reference's boot j: each pair is
            # the single of boot j with the same second interruption, run
            # later by the boots between (within the budget of boots).
            j = where[r["name"]][1]
            phases = next_phases(r, k)
            if phases is None:
                phases = [b for b in self.ref_boots[(job, pkg)] if b["no"] == j][0]["phases"]
            pairs = [(first, step_of(p, kind)) for p in phases for kind in JOB_KINDS[job] if applies(kind, p)]
            red["enumerated"] += len(pairs)
            for first_, s2 in pairs:
                single = by_name.get(self.cell_name(job, pkg, [s2]))
                end = settles(single, boot_of[s2["phase"]]) if single else None
                if single and boot_of[s2["phase"]] == j and end is not None and \
                        end + (k + 1 - j) <= gu.MAX_BOOTS:
                    red["skipped"].append({"pair": (job, pkg, k, first_, s2), "as": single["name"],
                                           "single": r["name"]})
                else:
                    red["runs"].append(self.pair_job(r, k, s2))
            red["covered"].append((r["name"], j, len(pairs)))
        for key, members in red["classes"].items():
            known = [m for m in members if m[1] is not None]
            rep, rep_phases = known[0] if known else members[0]
            k = int(next(iter(rep["plan"])))
            first = rep["plan"][str(k)]
            if rep_phases is None:
                red["need"].append((rep["name"] + CONTINUED, rep["job"], rep["pkg"], {k: first},
                                    (k + 1, self.snap_of(rep)), rep["late"]))
                red["pending"] += len(members)
                continue
            seen = list(rep_phases)
            for r, phases in known:
                if phases != rep_phases:
                    red["phases_differ"] += 1
                    seen += [p for p in phases if p not in seen]
            seconds = [step_of(p, kind) for p in seen for kind in JOB_KINDS[rep["job"]] if applies(kind, p)]
            red["enumerated"] += len(seconds) * len(members)
            for s2 in seconds:
                red["runs"].append(self.pair_job(rep, k, s2))
            for r, _ in members:
                if r is rep:
                    continue
                for s2 in seconds:
                    red["skipped"].append({"pair": (r["job"], r["pkg"], k, r["plan"][str(k)], s2),
                                           "as": self.cell_name(rep["job"], rep["pkg"], [first, s2]),
                                           "single": r["name"], "rep": rep["name"]})
        wanted = re.compile(self.args.only) if self.args.only else None
        # One pair of each starting state in turn: a run stopped early has
        # covered as many states as it could.
        groups = {}
        for j in red["runs"]:
            if wanted is None or wanted.search(j[0]):
                groups.setdefault(j[4][1], []).append(j)
        red["runs"] = [g[i] for i in range(max(map(len, groups.values()), default=0))
                       for g in groups.values() if i < len(g)]
        return red

    def snap_of(self, single):
        return os.path.join(self.snaps, gu.state_name(single["name"]))

    def pair_job(self, single, k, second):
        first = single["plan"][str(k)]
        name = self.cell_name(single["job"], single["pkg"], [first, second])
        return (name, single["job"], single["pkg"], {k: first, k + 1: second}, (k + 1, self.snap_of(single)),
                single["late"])

    def drop_snapshots(self, red):
        keep = {gu.state_name(members[0][0]["name"]) for members in red["classes"].values()}
        keep |= {os.path.basename(j[4][1]) for j in red["runs"]}
        if os.path.isdir(self.snaps):
            for n in os.listdir(self.snaps):
                if n not in keep:
                    shutil.rmtree(os.path.join(self.snaps, n), ignore_errors=True)

    def validate(self, red):
        """Pairs the reduction leaves out, run from the first boot, beside
        what stands for them (recorded by the pairs run, or run here)."""
        rng = random.Random(self.args.seed)
        # Half from groups of singles (a pair run from another single's
        # snapshot stands for them), half from the reference's boots (a
        # single stands for them), each from as many groups as there are.
        kinds = [{}, {}]
        for sk in red["skipped"]:
            kinds["rep" in sk].setdefault(sk.get("rep") or sk["as"], []).append(sk)
        order = []
        for groups in kinds:
            keys = sorted(groups)
            rng.shuffle(keys)
            rounds = []
            while any(groups[k_] for k_ in keys):
                for key in keys:
                    if groups[key]:
                        rounds.append(groups[key].pop(rng.randrange(len(groups[key]))))
            order.append(rounds)
        picks = [sk for pair in zip(order[1], order[0]) for sk in pair]
        picks += order[1][len(picks) // 2:] + order[0][len(picks) // 2:]
        picks = picks[:self.args.validate]
        rep_jobs = {j[0]: j for j in red["runs"]}
        jobs = []
        for sk in picks:
            job, pkg, k, first, s2 = sk["pair"]
            jobs.append(("check " + self.cell_name(job, pkg, [first, s2]), job, pkg, {k: first, k + 1: s2}))
            theirs = self.recorded.get(sk["as"])
            if theirs and not theirs.get("partial"):
                continue
            if sk["as"] in rep_jobs:
                j = rep_jobs[sk["as"]]
                jobs.append(("check " + j[0],) + j[1:])
            else:
                # A single recorded only to its interruption's boot: run whole.
                (k2, step), = theirs["plan"].items()
                jobs.append(("check " + sk["as"], job, pkg, {int(k2): step}))
        jobs = list({j[0]: j for j in jobs}.values())
        done = {j[0]: r for j, r in zip(jobs, self.run_all(jobs))}
        out = []
        for sk in picks:
            job, pkg, k, first, s2 = sk["pair"]
            mine = done["check " + self.cell_name(job, pkg, [first, s2])]
            theirs = done.get("check " + sk["as"]) or self.recorded[sk["as"]]
            mine["validates"] = {"as": sk["as"], "outcome": theirs["outcome"], "bad": theirs["bad"],
                                 "late": theirs["late"], "end_same": mine["end"] == theirs["end"],
                                 "end_differs": sorted(x for x in mine["end"] if mine["end"][x] != theirs["end"].get(x)),
                                 "start_same": mine["fps"].get(str(k + 1)) == theirs["fps"].get(str(k + 1))
                                 if len(theirs["plan"]) == 2 else
                                 mine["fps"].get(str(k + 1)) == theirs["fps"].get(str(min(int(x) for x in theirs["plan"])))}
            out.append(mine)
        return out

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
    if res.get("partial"):
        return "-"
    o = res["outcome"]
    s = SHORT.get(o, "P" if o.startswith("request pending") else "W" if o.startswith("flag without")
                  else "?")
    return s + ("!" if res["bad"] else "") + ("*" if res.get("late") else "")


def print_reduction(red):
    members = sum(len(m) for m in red["classes"].values())
    print("Pairs enumerated: %d, from %d singles with a boot after their interruption "
          "(%d more settled in it)" % (red["enumerated"], members + len(red["covered"]), red["no_next"]))
    print("  their next boot starts as the reference's: %d singles, %d pairs; of these %d pairs "
          "are singles already run, %d run" % (
              len(red["covered"]), sum(c[2] for c in red["covered"]),
              sum(1 for s in red["skipped"] if "rep" not in s),
              sum(c[2] for c in red["covered"]) - sum(1 for s in red["skipped"] if "rep" not in s)))
    print("  other starting states (classes): %d, of %d singles" % (len(red["classes"]), members))
    print("  pairs to run: %d; pairs skipped: %d; singles whose group waits for its next boot's "
          "phases: %d" % (len(red["runs"]), len(red["skipped"]), red["pending"]))
    print("  singles of boot 2 that ran boot 1 and started boot 2 as the reference: %d of %d; classes whose singles "
          "saw other phases in it: %d" % (red["same_start"][0], red["same_start"][1], red["phases_differ"]))
    sys.stdout.flush()


def report(results, secs, red=None):
    checks = [r for r in results if r.get("validates")]
    if checks:
        report_checks(checks, secs)
        return
    singles = [r for r in results if len(r["plan"]) == 1]
    pairs = [r for r in results if len(r["plan"]) == 2]
    print("Interruption grid: %d cells (%d single, %d pairs), %.0f s" % (
        len(results), len(singles), len(pairs), secs))
    print()
    print("C complete, F failed and restored, P request still pending, W flag without magic, "
          "? other; ! outside the invariant; * the interruption came after its phase had ended, or never; "
          "- run only to its interruption's boot (a pairs run's single that others stand for)")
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


def report_checks(checks, secs):
    print("Validation: %d pairs left out by the reduction, run from the first boot, %.0f s" % (len(checks), secs))
    print()
    print("| pair | stands for it | outcome (its / the pair's) | same start | same end state |")
    print("|---|---|---|:-:|:-:|")
    same = 0
    for r in checks:
        v = r["validates"]
        ok = v["outcome"] == r["outcome"] and bool(v["bad"]) == bool(r["bad"])
        same += ok and v["end_same"]
        print("| %s | %s | %s%s | %s | %s |" % (
            r["name"][6:], v["as"], short(dict(v, outcome=v["outcome"])),
            "" if ok else " / **%s**" % short(r), "yes" if v["start_same"] else "no",
            "yes" if v["end_same"] else "no: " + ", ".join(v["end_differs"])))
    print()
    print("same outcome and end state: %d of %d" % (same, len(checks)))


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
    p.add_argument("--resume", action="store_true", help="in the work dir given, skip the cells recorded")
    p.add_argument("--validate", type=int, metavar="N", default=0,
                   help="with --pairs --resume: run N pairs the reduction leaves out, from the first boot")
    p.add_argument("--report", action="store_true",
                   help="with --resume: only the table of the cells recorded, nothing run")
    p.add_argument("--seed", type=int, default=1, help="which pairs --validate picks")
    args = p.parse_args()
    for prog in ("upgrade_server", "upgrade_client", "taskwarden", "upgpkg"):
        if not os.access(os.path.join(args.bin, prog), os.X_OK):
            sys.exit("grid: %s/%s missing: build first" % (args.bin, prog))
    if args.validate and not (args.pairs and args.resume and args.work):
        sys.exit("grid: --validate needs --pairs --resume --work DIR")
    if args.work is None:
        args.work = tempfile.mkdtemp(prefix="grid.", dir="/var/tmp")
    elif args.resume:
        os.makedirs(args.work, exist_ok=True)
    else:
        # A work dir of an earlier grid run (the test's) is made anew.
        if os.path.isdir(os.path.join(args.work, "template-ota")):
            shutil.rmtree(args.work)
        os.makedirs(args.work, exist_ok=False)
    sys.stderr.write("grid: work directory %s\n" % args.work)
    failures = Grid(args).main()
    if failures == 0 and not args.keep and not args.pairs:
        shutil.rmtree(args.work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
