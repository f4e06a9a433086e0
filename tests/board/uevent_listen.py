#!/usr/bin/python3
"""Listens on the board's kernel uevent socket (NETLINK_KOBJECT_UEVENT, group
1) as the unit's server does, and prints the events of USB disks:
    ACTION DEVNAME DEVTYPE
one a line, then the raw text of each (NULs as '|') on a line of its own
starting with "raw ".  Touches READY once bound, ends after COUNT such events
or SECONDS without one.
    uevent_listen.py READY COUNT SECONDS
"""
import socket
import sys

ready, count, secs = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 15)
s.bind((0, 1))
s.settimeout(secs)
open(ready, "w").close()
seen = 0
try:
    while seen < count:
        data = s.recv(8192)
        keys = dict(kv.split("=", 1) for kv in data.decode(errors="replace").split("\0")[1:] if "=" in kv)
        # Other boards' loop devices show up here too: only USB disks count.
        if keys.get("SUBSYSTEM") != "block" or not keys.get("DEVNAME", "").startswith("sd"):
            continue
        print(keys.get("ACTION"), keys.get("DEVNAME"), keys.get("DEVTYPE"))
        print("raw " + data.decode(errors="replace").replace("\0", "|"))
        sys.stdout.flush()
        seen += 1
except socket.timeout:
    pass
