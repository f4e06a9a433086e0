"""Update packages for tests and campaigns: modules described by name,
their manifest, and the package built by the unit's own `upgpkg`."""

import collections
import json
import subprocess

# A raw module: its algorithm, A/B mode, sync/restore flag, the (device,
# offset) of part A and of part B (None without one), and its size.
Module = collections.namedtuple("Module", "name alg a_b_mode sr_flag part_a part_b size")


def manifest_entry(m, file=None):
    """The manifest's entry of a raw module; a backed-up one (A/B mode 2)
    keeps its whole size in part B."""
    entry = {"name": m.name, "file": file or m.name + ".bin", "alg": m.alg, "a_b_mode": m.a_b_mode,
             "sr_flag": m.sr_flag, "part_a": {"path": m.part_a[0], "offset": m.part_a[1]}}
    if m.part_b:
        entry["part_b"] = {"path": m.part_b[0], "offset": m.part_b[1]}
    if m.a_b_mode == 2:
        entry["backupSize"] = m.size
    return entry


def write_manifest(path, project, version, modules, platform="a5"):
    with open(path, "w") as f:
        json.dump({"platform": platform, "project": project, "version": version, "modules": modules},
                  f, indent=1)


def create(upgpkg, manifest, out):
    """`upgpkg create`: the package OUT from MANIFEST (its files beside it).
    Returns (ok, what upgpkg printed)."""
    res = subprocess.run([upgpkg, "create", "-o", out, manifest],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return res.returncode == 0, res.stdout.decode(errors="replace")
