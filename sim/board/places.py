"""Fixed places of the virtual board, on the host and inside it, and its
tables."""

import os
import sys

from hostlib.devices import DECODER_DEV, MCU_DEV, RPROC_DEV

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

# The display: a DRM card emulated by the shim, its pictures in <state>/screen.
DISPLAY_DIR = RUN_DIR + "/display"
SCANOUT = DISPLAY_DIR + "/scanout"         # what is on screen, written by the shim
DISPLAY_SIZE = "1280x720"
LOGO_FILE = "/boot/logo.rgb"
KEYS_DIR = "/etc/upgrade/keys"             # the unit's trust store (--keys)

# Exit status when the remote processor resets the board (--on-reset halt, or
# the last of --boots), and when --boot-timeout ends a boot.
RESET_STATUS = 0
TIMEOUT_STATUS = 124

# Peers: programs standing in for chips on the far side of a device node.  Each
# gets a raw pty pair: the slave appears at `device` on the board, the peer
# runs with the master on its stdin/stdout.  Add a row to plug in a new peer.
PEERS = [
    {"name": "rproc_css0", "device": RPROC_DEV, "program": "peers/rproc_css0"},
    {"name": "mcu_ttySS16", "device": MCU_DEV, "program": "peers/mcu_ttySS16"},
    {"name": "decoder_rawdata", "device": DECODER_DEV, "program": "peers/decoder_rawdata"},
]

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
