"""What the pairs' reduction takes for one starting state (grid_unit.fingerprint)
and how it groups the singles (grid.Grid.reduce): two states may share a
fingerprint only where no program of the unit can tell them apart."""

import os
import subprocess
import sys
import types

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "scripts"))
import grid  # noqa: E402
import grid_unit as gu  # noqa: E402
import powercut as pc  # noqa: E402

P5 = pc.PARTS["/dev/mmcblk0p5"]


def make_state(d, files):
    """A state dir: the chips' images as sparse files, p5 an ext4 holding
    files (made now: its own UUID and times)."""
    os.makedirs(d)
    for img, size in (("mtd0.img", 4 << 20), ("mmcblk0boot0.img", 4 << 20),
                      ("mmcblk0boot1.img", 4 << 20), ("mmcblk0.img", P5 + pc.PART_SIZE)):
        with open(os.path.join(d, img), "wb") as f:
            f.truncate(size)
    tree = os.path.join(d + ".tree")
    os.makedirs(tree)
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    part = d + ".p5"
    subprocess.run(["mkfs.ext4", "-q", "-F", "-d", tree, part, "8M"], check=True)
    with open(part, "rb") as src, open(os.path.join(d, "mmcblk0.img"), "r+b") as dst:
        dst.seek(P5)
        dst.write(src.read())
    return d


@pytest.fixture
def two(tmp_path):
    files = {"version": b"7.7.7\n", "app.bin": bytes(range(256)) * 64}
    return [make_state(str(tmp_path / n), files) for n in ("a", "b")]


def test_same_files_in_new_filesystems_are_one_state(two):
    a, b = two
    assert subprocess.run(["cmp", "-s", a + ".p5", b + ".p5"]).returncode != 0  # UUIDs differ
    assert gu.fingerprint(a, "good") == gu.fingerprint(b, "good")


@pytest.mark.parametrize("change", [
    ("a file's byte", "mmcblk0.img", None),
    ("a byte beside the partition", "mmcblk0.img", 0x1000),
    ("a NOR byte", "mtd0.img", 0x370000),
    ("a boot area byte", "mmcblk0boot0.img", 0x1000),
])
def test_a_changed_byte_is_another_state(two, change):
    what, img, off = change
    a, b = two
    path = os.path.join(b, img)
    if off is None:
        # The file's data: the pattern is unique in the partition.
        with open(path, "rb") as f:
            f.seek(P5)
            off = P5 + f.read(pc.PART_SIZE).index(bytes(range(256)) * 4) + 5
    with open(path, "r+b") as f:
        f.seek(off)
        byte = f.read(1)
        f.seek(off)
        f.write(bytes([byte[0] ^ 1]))
    assert gu.fingerprint(a, "good") != gu.fingerprint(b, "good"), what


def test_written_zeros_read_as_a_hole_and_the_disk_counts(two):
    a, b = two
    with open(os.path.join(b, "mtd0.img"), "r+b") as f:
        f.seek(0x100000)
        f.write(bytes(0x20000))
    assert gu.fingerprint(a, "good") == gu.fingerprint(b, "good")
    assert gu.fingerprint(a, "good") != gu.fingerprint(a, "tampered")


def test_a_filesystem_left_mounted_counts_by_its_bytes(two):
    a, _ = two
    dev = "%s?offset=%d" % (os.path.join(a, "mmcblk0.img"), P5)
    assert gu.fs_digest(os.path.join(a, "mmcblk0.img"), P5)
    subprocess.run(["debugfs", "-w", "-R", "feature needs_recovery", dev],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert gu.fs_digest(os.path.join(a, "mmcblk0.img"), P5) is None
    assert "/dev/mmcblk0p5" not in gu.fingerprint(a, "good")


def single(name, fps, next_phases, boots=None):
    """A single's record as the grid keeps it: its boots, the phases of the
    one after its interruption, the fingerprints at each boot's start."""
    kind, phase = name.split(": ")[1].split(" @ ")
    k = dict((q[0], q[3]) for q in grid.PHASES)[phase]
    boots = boots or k + 1
    fps = dict({str(n): "END" for n in range(1, boots + 1)}, **fps)
    return {"name": name, "job": "usb", "pkg": "ref", "late": [],
            "plan": {str(k): grid.step_of(phase, kind)}, "fps": fps,
            "boots": [{"no": n, "how": "exit 255" if n == boots else "reset",
                       "phases": next_phases if n == k + 1 else []} for n in range(1, boots + 1)]}


def test_reduce_groups_by_the_next_boots_start():
    g = grid.Grid.__new__(grid.Grid)
    g.args = types.SimpleNamespace(only=None)
    g.snaps = "/snap"
    g.ref_fps = {("usb", "ref"): {"1": "R1", "2": "R2", "3": "R3"}}
    g.ref_boots = {("usb", "ref"): [{"no": n, "phases": []} for n in (1, 2, 3)]}
    nxt = ["continue check", "write boot"]
    results = [
        single("usb ref: cut @ write nor", {"2": "X"}, ["check"]),
        single("usb ref: pull @ write nor", {"2": "X"}, ["check"]),
        single("usb ref: kill @ write nor", {"2": "Y"}, ["check"]),
        # The next boot starts as the reference's boot 2: the singles of boot 2.
        single("usb ref: cut @ wait reset (reboot)", {"2": "R2"}, nxt),
        # As the reference's boot 1, a boot later: a single that needed all
        # its boots has no room left, so that pair is run.
        single("usb ref: cut @ check", {"2": "R1"}, ["check"]),
        single("usb ref: cut @ continue check", {"3": "R2"}, nxt),
    ] + [single("usb ref: %s @ %s" % (kind, p), {}, [], boots=6 if (p, kind) == ("check", "pull") else None)
         for p in ["check", "continue check", "write boot"] for kind in grid.KINDS
         if grid.applies(kind, p) and kind != "cut" or (p, kind) == ("write boot", "cut")]
    red = g.reduce(results)
    classes = [[m[0]["name"] for m in ms] for ms in red["classes"].values() if ms[0][1]]
    assert sorted(classes) == [["usb ref: cut @ write nor", "usb ref: pull @ write nor"],
                               ["usb ref: kill @ write nor"]]
    kinds = [k for k in grid.KINDS if k != "reset"]
    # write nor's two classes: their pairs once each; the pair that would be
    # check's longest single a boot later is run.
    assert sorted(j[0] for j in red["runs"]) == sorted(
        ["usb ref: %s @ write nor / %s @ check" % (f, k) for f in ("cut", "kill") for k in kinds] +
        ["usb ref: cut @ check / pull @ check"])
    assert all(j[4] == (2, "/snap/usb-ref-cut-write-nor") for j in red["runs"] if "cut @ write nor" in j[0])
    skipped = {}
    for s in red["skipped"]:
        skipped.setdefault(s["single"], []).append(s["as"])
    assert skipped["usb ref: pull @ write nor"] == ["usb ref: cut @ write nor / %s @ check" % k for k in kinds]
    assert sorted(skipped["usb ref: cut @ wait reset (reboot)"]) == sorted(
        "usb ref: %s @ %s" % (k, p) for p in nxt for k in kinds)
    assert len(skipped["usb ref: cut @ continue check"]) == 2 * len(kinds)
    assert len(skipped["usb ref: cut @ check"]) == len(kinds) - 1
    assert red["enumerated"] == 3 * len(kinds) + 2 * len(kinds) + len(kinds) + 2 * len(kinds)
    assert red["same_start"][1] == len(kinds) * 2


def test_a_group_of_singles_run_only_to_their_interruption_waits_for_one_continued():
    g = grid.Grid.__new__(grid.Grid)
    g.args = types.SimpleNamespace(only=None)
    g.snaps = "/snap"
    g.ref_fps = {("usb", "ref"): {"1": "R1", "2": "R2"}}
    g.ref_boots = {("usb", "ref"): [{"no": 1, "phases": ["check"]}, {"no": 2, "phases": ["write boot"]}]}
    cut, pull, kill = (dict(single("usb ref: %s @ write nor" % k, {"2": "X"}, [], boots=1), partial=True)
                       for k in ("cut", "pull", "kill"))
    for r in (cut, pull, kill):
        r["boots"][-1]["how"] = "cut"
    # Settled state of the reference's boot 2 needs no continuation: its phases are the reference's.
    kill["fps"]["2"] = "R2"
    red = g.reduce([cut, pull, kill])
    assert [(j[0], j[3], j[4]) for j in red["need"]] == [
        ("usb ref: cut @ write nor (continued)", {1: cut["plan"]["1"]}, (2, "/snap/usb-ref-cut-write-nor"))]
    assert red["pending"] == 2 and red["enumerated"] == len(grid.KINDS) - 1
    # No single of boot 2 recorded to stand for its pairs: they are run.
    assert sorted(j[0] for j in red["runs"]) == sorted(
        "usb ref: kill @ write nor / %s @ write boot" % k for k in grid.KINDS if k != "reset")
    cont = dict(single("usb ref: cut @ write nor", {}, ["check"]), name="usb ref: cut @ write nor (continued)")
    red = g.reduce([cut, pull, kill, cont])
    assert not red["need"] and len(red["runs"]) == 2 * (len(grid.KINDS) - 1)
    assert {s["rep"] for s in red["skipped"] if "rep" in s} == {"usb ref: cut @ write nor"}
