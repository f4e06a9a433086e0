"""The unit's device map (libupgrade/UnitDevices.h) and where the virtual
board keeps each device in a state directory (docs/virtual-board.md).
tests/hostlib holds the map against the C++ one."""

import os

MIB = 1 << 20

FLASH_SIZE = 4 * MIB       # /dev/mtd0, NOR
ERASE_SIZE = 64 << 10

# eMMC: one whole-device image; each partition a slice of it (number,
# offset, size); the boot areas images of their own.
EMMC_DISK_SIZE = 2916 * MIB
EMMC_PARTS = [
    (5, 16 * MIB, 1300 * MIB),      # root filesystem, slot A
    (6, 1316 * MIB, 1300 * MIB),    # root filesystem, slot B
    (9, 2616 * MIB, 300 * MIB),     # OTA data
]
EMMC_BOOT_SIZE = 4 * MIB
EMMC_BOOT_AREAS = ["mmcblk0boot0", "mmcblk0boot1"]

# The chips behind serial lines: the microcontroller, the video decoder, and
# the remote processor (not a package target).
MCU_DEV = "/dev/ttySS16"
DECODER_DEV = "/dev/rpmsg_rawdata"
RPROC_DEV = "/dev/rpmsg_css0"
CHAR_DEVICES = [MCU_DEV, DECODER_DEV]

# Block and flash targets: path -> (image in the state dir, offset there, size).
DEVICES = {"/dev/mtd0": ("mtd0.img", 0, FLASH_SIZE),
           "/dev/mmcblk0": ("mmcblk0.img", 0, EMMC_DISK_SIZE)}
DEVICES.update(("/dev/mmcblk0p%d" % n, ("mmcblk0.img", off, size)) for n, off, size in EMMC_PARTS)
DEVICES.update(("/dev/" + name, (name + ".img", 0, EMMC_BOOT_SIZE)) for name in EMMC_BOOT_AREAS)


def image_at(dev):
    """(image file, base offset) of a device path."""
    try:
        image, base, _ = DEVICES[dev]
    except KeyError:
        raise ValueError("not a device of the board: %s" % dev)
    return image, base


def read_at(state, dev, off, n):
    image, base = image_at(dev)
    with open(os.path.join(state, image), "rb") as f:
        f.seek(base + off)
        return f.read(n)


def write_at(state, dev, off, data):
    image, base = image_at(dev)
    with open(os.path.join(state, image), "r+b") as f:
        f.seek(base + off)
        f.write(data)


def new_image(path, size, data=b""):
    """Make a device image unless it is there: DATA, then holes up to SIZE.
    Whole or not at all, so a killed run leaves no half image behind."""
    if os.path.exists(path):
        return False
    with open(path + ".new", "wb") as f:
        f.write(data)
        f.truncate(size)
    os.replace(path + ".new", path)
    return True


def new_emmc_boot_areas(state):
    for name in EMMC_BOOT_AREAS:
        new_image(os.path.join(state, name + ".img"), EMMC_BOOT_SIZE)
