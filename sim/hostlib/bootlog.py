"""The boards' record of their boots (<state>/boots.log), one event a line:
`boot N start`, `boot N exit STATUS PROGRAM`, then how the boot ended
(`end`, `reset`, `cut`, `timeout`, and on the emulated unit `halt`); each
boot's output goes to <state>/boot-N.out."""

import collections
import os

NAME = "boots.log"

Event = collections.namedtuple("Event", "boot what detail")


def parse(line):
    """The event of one line, or None for a line that is not one."""
    words = line.split(" ", 3)
    if len(words) < 3 or words[0] != "boot" or not words[1].isdigit():
        return None
    return Event(int(words[1]), words[2], words[3] if len(words) > 3 else "")


def events(state):
    try:
        with open(os.path.join(state, NAME)) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    return [e for e in map(parse, lines) if e is not None]


def last_boot(state):
    """Number of the latest boot recorded (0: none yet)."""
    return max((e.boot for e in events(state)), default=0)


def append(state, boot, text):
    with open(os.path.join(state, NAME), "a") as f:
        f.write("boot %d %s\n" % (boot, text))


def exits(evs, boot):
    """(status, program) of the programs that ended in a boot, in order."""
    out = []
    for e in evs:
        if e.boot == boot and e.what == "exit":
            status, _, program = e.detail.partition(" ")
            out.append((status, program))
    return out


def output_path(state, boot):
    return os.path.join(state, "boot-%d.out" % boot)


def output(state, boot):
    """What a boot's programs printed ("" when nothing is there)."""
    try:
        with open(output_path(state, boot), errors="replace") as f:
            return f.read()
    except OSError:
        return ""
