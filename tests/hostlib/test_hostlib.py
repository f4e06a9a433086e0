"""sim/hostlib against the unit's C++ definitions (printed by layout_dump)
and its own readers on small fixtures."""

import os
import subprocess
import sys

import pytest

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(CHECKOUT, "sim"))

from hostlib import bootlog, devices, flag  # noqa: E402


@pytest.fixture(scope="module")
def cpp():
    """The C++ side: constants, fields, records and devices."""
    program = os.environ.get("HOSTLIB_LAYOUT") or os.path.join(CHECKOUT, "build", "bin", "hostlib_layout")
    out = subprocess.run([program], stdout=subprocess.PIPE, check=True, text=True).stdout
    side = {"const": {}, "field": {}, "record": {}, "device": {}, "rproc": None}
    for line in out.splitlines():
        kind, name, *rest = line.split()
        if kind == "const":
            side["const"][name] = int(rest[0])
        elif kind == "field":
            side["field"][name] = (int(rest[0]), int(rest[1]))
        elif kind == "record":
            side["record"][name] = bytes.fromhex(rest[0])
        elif kind == "device":
            side["device"][name] = (rest[0], int(rest[1]), int(rest[2]))
        elif kind == "rproc":
            side["rproc"] = name
    return side


def test_flag_layout_is_the_cpp_record(cpp):
    assert {n: (off, flag.field_size(n)) for n, (off, _) in flag.FIELDS.items()} == cpp["field"]
    assert (flag.MAGIC, flag.OFFSET, flag.ERASE_LEN, flag.SIZE) == tuple(
        cpp["const"][k] for k in ("MAGIC", "OFFSET", "ERASE_LEN", "SIZE"))
    assert (flag.FLAG_USB, flag.FLAG_OTA, flag.FLAG_ROOTFS_SYNC) == tuple(
        cpp["const"][k] for k in ("FLAG_USB", "FLAG_OTA", "FLAG_ROOTFS_SYNC"))
    assert (flag.STATE_FAILED, flag.STATE_CONTINUE, flag.STATE_UNSET) == tuple(
        cpp["const"][k] for k in ("STATE_FAILED", "STATE_CONTINUE", "STATE_UNSET"))


def test_flag_codec_writes_and_reads_the_cpp_bytes(cpp):
    fresh, filled = cpp["record"]["fresh"], cpp["record"]["filled"]
    assert flag.encode() == fresh
    mine = flag.encode(flag=flag.FLAG_OTA, upg_file="p" * 127, state=flag.STATE_CONTINUE, slot="b",
                       upd_bit=0x8000000000000015, res_bit=0x0102030405060708, last_version="v" * 63,
                       pkg_md5=bytes(range(0xF0, 0x100)))
    assert mine == filled
    assert flag.decode(filled) == {
        "magic": flag.MAGIC, "flag": flag.FLAG_OTA, "file": "p" * 127, "state": flag.STATE_CONTINUE,
        "slot": "b", "pkgMd5": bytes(range(0xF0, 0x100)), "updBit": 0x8000000000000015,
        "resBit": 0x0102030405060708, "lastVersion": "v" * 63}
    # A new board's NOR: erased but for the fresh record.
    image = flag.flash_image(devices.FLASH_SIZE)
    assert image[flag.OFFSET:flag.OFFSET + flag.SIZE] == fresh
    assert set(image[:flag.OFFSET] + image[flag.OFFSET + flag.SIZE:]) == {0xFF}
    assert set(flag.flash_image(devices.FLASH_SIZE, erased=True)) == {0xFF}


def test_flag_texts_that_leave_no_terminator_are_refused():
    for kw in ({"upg_file": "p" * 128}, {"last_version": "v" * 64}, {"pkg_md5": bytes(17)}):
        with pytest.raises(ValueError):
            flag.encode(**kw)


@pytest.mark.parametrize("rec,expected", [
    (flag.encode(), None),
    (b"\xff" * 512, "erased"),
    (b"\xff" * 4 + flag.encode()[4:], "body, no magic"),          # cut before the magic
    (flag.encode()[:2] + b"\xff\xff" + flag.encode()[4:], "magic cut"),
])
def test_flag_window(rec, expected):
    assert flag.window(rec) == expected
    assert flag.is_valid(rec) == (expected is None)


def test_device_map_is_the_units(cpp):
    mine = {path: ("mtd" if path == "/dev/mtd0" else "block", size,
                   devices.ERASE_SIZE if path == "/dev/mtd0" else 0)
            for path, (_, _, size) in devices.DEVICES.items()}
    mine.update((path, ("char", 0, 0)) for path in devices.CHAR_DEVICES)
    assert mine == cpp["device"]
    assert devices.RPROC_DEV == cpp["rproc"]


def test_partitions_lie_inside_the_disk_apart():
    spans = sorted((off, off + size) for _, off, size in devices.EMMC_PARTS)
    assert all(a[1] <= b[0] for a, b in zip(spans, spans[1:]))
    assert spans[-1][1] <= devices.EMMC_DISK_SIZE
    for num, off, size in devices.EMMC_PARTS:
        assert devices.DEVICES["/dev/mmcblk0p%d" % num] == ("mmcblk0.img", off, size)


def test_device_reads_and_writes_land_in_the_image(tmp_path):
    # A partition's bytes lie at its offset in the whole-disk image.
    with open(tmp_path / "mmcblk0.img", "wb") as f:
        f.truncate(devices.EMMC_DISK_SIZE)
    devices.write_at(str(tmp_path), "/dev/mmcblk0p6", 10, b"abc")
    assert devices.read_at(str(tmp_path), "/dev/mmcblk0", 1316 * devices.MIB + 10, 3) == b"abc"
    with pytest.raises(ValueError):
        devices.image_at("/dev/mmcblk0p7")


def test_boot_log(tmp_path):
    (tmp_path / "boots.log").write_text(
        "boot 1 start\nboot 1 exit 0 upgrade_server\nboot 1 reset\n"
        "boot 2 start\nboot 2 plug usb1 /x/disk.img\nboot 2 exit 143 taskwarden\nnoise\nboot x start\n"
        "boot 2 cut\n")
    evs = bootlog.events(str(tmp_path))
    assert [(e.boot, e.what) for e in evs] == [(1, "start"), (1, "exit"), (1, "reset"), (2, "start"),
                                             (2, "plug"), (2, "exit"), (2, "cut")]
    assert bootlog.exits(evs, 2) == [("143", "taskwarden")]
    assert bootlog.last_boot(str(tmp_path)) == 2
    assert bootlog.last_boot(str(tmp_path / "none")) == 0
    bootlog.append(str(tmp_path), 3, "start")
    assert bootlog.last_boot(str(tmp_path)) == 3
    assert bootlog.output(str(tmp_path), 3) == ""


def test_struct_of_fields_covers_the_record():
    # No byte of the record is left out of a field or in two.
    covered = sorted((off, off + flag.field_size(n)) for n, (off, _) in flag.FIELDS.items())
    assert covered[0][0] == 0 and covered[-1][1] == flag.SIZE
    assert all(a[1] == b[0] for a, b in zip(covered, covered[1:]))
