"""Fixed places of the virtual board, on the host and inside it, and its
tables."""

import os
import sys

SIM_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
CHECKOUT = os.path.dirname(SIM_DIR)
PROG = "boardsim"
ENTRY = os.path.join(SIM_DIR, PROG)        # the board stage runs it again as `_init`

# Fixed places inside the board.
RUN_DIR = "/run/boardsim"
BOARD_CONF = RUN_DIR + "/board.conf"       # read by the shim
BOARD_STATE = RUN_DIR + "/state"           # the state directory, bind-mounted
COUNTERS = RUN_DIR + "/counters"           # fault-injection counters
SHIM_NAME = "libboardshim.so"
ARCH_DIRS = {"x86_64": "lib/x86_64-linux-gnu", "arm": "lib/arm-linux-gnueabihf"}

# NOR flash defaults and the flag record of a fresh board.
FLASH_SIZE = 4 << 20
ERASE_SIZE = 64 << 10
FLAG_OFFSET = 0x370000
FLAG_MAGIC = 0x8148814

# The display: a DRM card emulated by the shim, its pictures in <state>/screen.
DISPLAY_DIR = RUN_DIR + "/display"
SCANOUT = DISPLAY_DIR + "/scanout"         # what is on screen, written by the shim
DISPLAY_SIZE = "1280x720"
LOGO_FILE = "/boot/logo.rgb"

# Exit status when the remote processor resets the board (--on-reset halt, or
# the last of --boots), and when --boot-timeout ends a boot.
RESET_STATUS = 0
TIMEOUT_STATUS = 124

# Record of the boots of a state directory, one line per event.
BOOTS_LOG = "boots.log"

# Peers: programs standing in for chips on the far side of a device node.  Each
# gets a raw pty pair: the slave appears at `device` on the board, the peer
# runs with the master on its stdin/stdout.  Add a row to plug in a new peer.
PEERS = [
    {"name": "rproc_css0", "device": "/dev/rpmsg_css0", "program": "peers/rproc_css0"},
    {"name": "mcu_ttySS16", "device": "/dev/ttySS16", "program": "peers/mcu_ttySS16"},
    {"name": "decoder_rawdata", "device": "/dev/rpmsg_rawdata", "program": "peers/decoder_rawdata"},
]

# eMMC: the whole device is one sparse image; each partition is a loop device
# over its slice of that image (this kernel scans no partition tables), the
# boot areas are images of their own.
MIB = 1 << 20
EMMC_PARTS = [  # (number, offset, size) in the whole-device image
    (5, 16 * MIB, 1300 * MIB),      # root filesystem, slot A
    (6, 1316 * MIB, 1300 * MIB),    # root filesystem, slot B
    (9, 2616 * MIB, 300 * MIB),     # OTA data
]
EMMC_DISK_SIZE = 2916 * MIB
EMMC_BOOT_SIZE = 4 * MIB
EMMC_BOOT_AREAS = ["mmcblk0boot0", "mmcblk0boot1"]

# USB disks on the front port: a board daemon plugs and pulls them on request
# of `boardsim ctl` (socket in the state dir), sends the kernel's uevents and
# mounts them as the platform's automounter would.  The port's supply switch
# is a FIFO in the board's sysfs, read by the same daemon.
USB_SOCK = "usb.sock"                      # in the state dir
USB_PLUGGED = "usb.json"                   # disks that stay plugged across boots
USB_LOG = "usb.log"
VBUS_LOG = "vbus.log"
VBUS_ATTR = "/sys/devices/virtual/board_uio/SoC2FrontUSB_VBUS_EN/uio"
USB_MOUNT_ROOT = "/media"
USB_ENUM_DELAY = 0.5                       # power on -> disk back on the bus
USB_DEVPATH = "/devices/platform/soc/ehci-platform/usb1"
PART_TYPES = {"ext4": 0x83, "vfat": 0x0C}


def die(msg, status=125):
    sys.stderr.write("%s: %s\n" % (PROG, msg))
    sys.exit(status)
