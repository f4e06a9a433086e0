"""The disk images of a state directory: NOR and the eMMC with its table."""

import os
import subprocess

from hostlib import devices, flag
from hostlib.devices import EMMC_PARTS

from .places import die

NOR_MODEL = "m25p32"
NOR_SIZE = devices.FLASH_SIZE

# eMMC user area: an SD card in the eMMC slot; its size must be a power of two
# for QEMU.  Partitions as on the virtual board, in a GPT.
EMMC_SIZE = 4 << 30
SECTOR = 512


def prepare_images(state):
    os.makedirs(state, exist_ok=True)
    nor = os.path.join(state, "mtd0.img")
    devices.new_image(nor, NOR_SIZE, flag.flash_image(NOR_SIZE))
    if os.path.getsize(nor) != NOR_SIZE:
        die("%s: the emulated NOR is %d bytes" % (nor, NOR_SIZE))
    disk = os.path.join(state, "mmcblk0.img")
    if not os.path.exists(disk):
        with open(disk + ".new", "wb") as f:
            f.truncate(EMMC_SIZE)
        table = "label: gpt\n" + "".join(
            "p%d : start=%d, size=%d\n" % (n, off // SECTOR, size // SECTOR)
            for n, off, size in EMMC_PARTS)
        subprocess.run(["sfdisk", "-q", disk + ".new"], input=table.encode(),
                       stdout=subprocess.DEVNULL, check=True)
        os.replace(disk + ".new", disk)
    devices.new_emmc_boot_areas(state)
