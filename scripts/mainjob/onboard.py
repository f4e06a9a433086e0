#!/usr/bin/python3
"""The main job's hand on the board: started by the board in every boot
after the unit's programs.

It prints the upgrade flag as it finds it (one line, "mainjob: flag
..."), then waits for one of:
- the server ends (the board records its exit in boots.log): the flag held
  no request, so it does what the platform's other programs would do next
  (ACTION), then ends, and with it the boot (the unit is switched off);
- the host switches the unit off (the file POWEROFF appears in the state
  directory), or the unit resets (which ends this process with the rest).
The flag it prints is not what it decides by: a quick job may have
finished before this process has read it.

ACTION: nothing, "usb" (ask for a USB update), "ota PACKAGE" (download the
package to the OTA partition and ask for it), "sync" (ask for a rootfs
sync).  Requests go through the library's exported set_upgrade_flag
(`upgrade_request`, sim/platform/), as an outside program makes them.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))), "sim"))
from hostlib import bootlog, flag  # noqa: E402

POWEROFF = "mainjob.poweroff"
OTA_MOUNT = "/tmp/ota-download"
SCANOUT = "/run/boardsim/display/scanout"


def say(text):
    sys.stdout.write("mainjob: %s\n" % text)
    sys.stdout.flush()


def request(*args):
    r = subprocess.run(["upgrade_request"] + list(args), stdout=subprocess.PIPE, text=True)
    if r.returncode != 0:
        say("the request failed: upgrade_request %s" % " ".join(args))
        sys.exit(1)
    say("requested: " + r.stdout.strip())


def download(package):
    """Puts the package where the OTA job looks for it."""
    os.makedirs(OTA_MOUNT, exist_ok=True)
    name = os.path.basename(package)
    if subprocess.run(["mount", "/dev/mmcblk0p9", OTA_MOUNT], stderr=subprocess.DEVNULL).returncode != 0:
        # A unit that has never had its data partition formatted.
        say("the OTA partition has no filesystem yet: formatting it")
        if subprocess.run(["mkfs.ext4", "-q", "-F", "/dev/mmcblk0p9"]).returncode != 0:
            say("OTA download failed: cannot format /dev/mmcblk0p9")
            sys.exit(1)
        subprocess.run(["mount", "/dev/mmcblk0p9", OTA_MOUNT])
    steps = [["mkdir", "-p", OTA_MOUNT + "/slave"],
             ["cp", package, OTA_MOUNT + "/slave/" + name], ["umount", OTA_MOUNT]]
    for step in steps:
        if subprocess.run(step).returncode != 0:
            say("OTA download failed at: %s" % " ".join(step))
            sys.exit(1)
    say("downloaded %s to /dev/mmcblk0p9 slave/" % name)
    return name


def client_on_screen(timeout=5.0):
    """Waits until the progress screen shows its first picture, so that
    every boot's pictures start with the client's own (the host counts the
    boots' pictures by the display's opens)."""
    end = time.monotonic() + timeout
    while not os.path.exists(SCANOUT) and time.monotonic() < end:
        time.sleep(0.05)
    time.sleep(0.3)


def server_ended(state, boot):
    """The board's own record that upgrade_server ended in this boot."""
    if not boot.isdigit():
        return False
    return any(program == "upgrade_server" for _, program in bootlog.exits(bootlog.events(state), int(boot)))


def main():
    action = sys.argv[1:]
    state = os.environ.get("BOARDSIM_STATE", "/run/boardsim/state")
    boot = os.environ.get("BOARDSIM_BOOT", "?")
    f = flag.decode(flag.read("/dev/mtd0"))
    say("flag at boot %s: magic=0x%x %s" % (boot, f["magic"], flag.describe(f)))
    poweroff = os.path.join(state, POWEROFF)
    while not os.path.exists(poweroff) and not server_ended(state, boot):
        time.sleep(0.05)
    if not os.path.exists(poweroff):
        if action[:1] == ["usb"]:
            request("usb")
        elif action[:1] == ["ota"] and len(action) == 2:
            request("ota", download(action[1]))
        elif action[:1] == ["sync"]:
            request("sync")
        client_on_screen()
        say("switching the unit off")
        return 0
    os.unlink(poweroff)
    say("switching the unit off")
    return 0


if __name__ == "__main__":
    sys.exit(main())
