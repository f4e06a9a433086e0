"""The upgrade flag record (libupgrade/UpgradeFlag.h): where it lies in the
NOR flash, its fields, and its codec.  tests/hostlib holds this layout
against the C++ record."""

import struct

MAGIC = 0x8148814
OFFSET = 0x370000          # in /dev/mtd0
ERASE_LEN = 0x10000        # the erase block that holds it
SIZE = 512

# The fields in order, little-endian as the unit stores it.  The record has
# no hidden padding (pad0 is a field), so each offset is the sum of the sizes
# before it; tests/hostlib holds both against the C++ record.
_LAYOUT = (("magic", "<I"), ("flag", "<I"), ("upgFile", "128s"), ("state", "B"), ("slot", "c"),
           ("pkgMd5", "16s"), ("pad0", "6s"), ("updBit", "<Q"), ("resBit", "<Q"),
           ("lastVersion", "64s"), ("securityVersion", "<I"), ("reserved", "268s"))


def _placed(layout):
    fields, off = {}, 0
    for name, fmt in layout:
        fields[name] = (off, fmt)
        off += struct.calcsize(fmt)
    assert off == SIZE, off
    return fields


# Field: (offset, struct format).
FIELDS = _placed(_LAYOUT)

FLAG_NONE, FLAG_USB, FLAG_OTA, FLAG_ROOTFS_SYNC = 0, 1, 2, 4
STATE_SUCCESS, STATE_FAILED, STATE_CONTINUE, STATE_UNSET = 0, 1, 2, 0xFF


def field_size(name):
    return struct.calcsize(FIELDS[name][1])


def _get(rec, name):
    off, fmt = FIELDS[name]
    return struct.unpack_from(fmt, rec, off)[0]


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("ascii", "replace")


def decode(rec):
    """The fields of a record as the scripts use them: texts up to their
    first NUL, the slot as a character.  Any 512 bytes decode; whether the
    record is valid is `window`'s question."""
    if len(rec) < SIZE:
        raise ValueError("a flag record is %d bytes, got %d" % (SIZE, len(rec)))
    return {"magic": _get(rec, "magic"), "flag": _get(rec, "flag"), "file": _text(_get(rec, "upgFile")),
            "state": _get(rec, "state"), "slot": _get(rec, "slot").decode("latin-1"),
            "pkgMd5": _get(rec, "pkgMd5"), "updBit": _get(rec, "updBit"), "resBit": _get(rec, "resBit"),
            "lastVersion": _text(_get(rec, "lastVersion"))}


def encode(flag=FLAG_NONE, upg_file="", state=STATE_UNSET, slot="a", upd_bit=0, res_bit=0,
           last_version="", pkg_md5=b""):
    """A valid record with these fields, every other byte 0: by default the
    record of a new unit (upgFlagFresh)."""
    rec = bytearray(SIZE)
    values = {"magic": MAGIC, "flag": flag, "upgFile": upg_file.encode(), "state": state,
              "slot": slot.encode("latin-1"), "pkgMd5": pkg_md5, "updBit": upd_bit, "resBit": res_bit,
              "lastVersion": last_version.encode()}
    for name, value in values.items():
        off, fmt = FIELDS[name]
        # Texts keep a terminating NUL, as the unit's readers expect.
        room = field_size(name) - (name in ("upgFile", "lastVersion"))
        if isinstance(value, bytes) and len(value) > room:
            raise ValueError("%s does not fit the record: %r" % (name, value))
        struct.pack_into(fmt, rec, off, value)
    return bytes(rec)


def is_valid(rec):
    return len(rec) >= SIZE and _get(rec, "magic") == MAGIC


def window(rec):
    """None for a record with its magic; else which side of the programming
    window a cut left it on (the magic is programmed last)."""
    if is_valid(rec):
        return None
    if rec == b"\xff" * SIZE:
        return "erased"
    if rec[:4] != b"\xff\xff\xff\xff":
        return "magic cut"
    return "body, no magic"


def read(flash_image):
    """The record from a NOR image (a state dir's mtd0.img, or /dev/mtd0)."""
    with open(flash_image, "rb") as f:
        f.seek(OFFSET)
        return f.read(SIZE)


def write(flash_image, rec):
    with open(flash_image, "r+b") as f:
        f.seek(OFFSET)
        f.write(rec)


def flash_image(size, erased=False):
    """A NOR image: all 0xFF, with the record of a new unit unless erased
    (or too small to hold it)."""
    img = bytearray(b"\xff" * size)
    if not erased and size >= OFFSET + SIZE:
        img[OFFSET:OFFSET + SIZE] = encode()
    return bytes(img)


def in_erase_block(offset):
    """Whether a NOR offset lies in the record's erase block."""
    return OFFSET <= offset < OFFSET + ERASE_LEN


def describe(f):
    """One line of decoded fields, as the main job prints the flag."""
    slot = f["slot"] if " " < f["slot"] < "\x7f" else "0x%02x" % ord(f["slot"])
    return "flag=%d file='%s' state=0x%02x slot=%s updBit=0x%x resBit=0x%x lastVersion='%s'" % (
        f["flag"], f["file"], f["state"], slot, f["updBit"], f["resBit"], f["lastVersion"])
