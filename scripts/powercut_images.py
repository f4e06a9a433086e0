"""The power-cut campaign's comparisons of the board's sparse images."""

import os

from hostlib.devices import MIB


def data_extents(path):
    """Ranges of a sparse file that hold data."""
    out = []
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            out.append((start, end))
            pos = end
    finally:
        os.close(fd)
    return out


def changed_ranges(a, b, allowed):
    """Byte ranges where files a and b differ outside the allowed ranges."""
    ext = sorted(data_extents(a) + data_extents(b))
    bad = []
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for start, end in ext:
            pos = start
            while pos < end:
                n = min(MIB, end - pos)
                fa.seek(pos)
                fb.seek(pos)
                da, db = fa.read(n), fb.read(n)
                if da != db:
                    # Only the stretches outside the allowed ranges are
                    # compared byte by byte, and only when they differ.
                    for lo, hi in outside(pos, pos + min(len(da), len(db)), allowed):
                        sa, sb = da[lo - pos:hi - pos], db[lo - pos:hi - pos]
                        if sa != sb:
                            bad.append(lo + next(i for i in range(len(sa)) if sa[i] != sb[i]))
                            break
                    if len(da) != len(db):
                        bad.append(pos + min(len(da), len(db)))
                pos += n
    return bad


def outside(start, end, allowed):
    """The parts of [start, end) outside every allowed range."""
    parts = [(start, end)]
    for lo, hi in allowed:
        parts = [q for a, b in parts for q in ((a, min(b, lo)), (max(a, hi), b)) if q[0] < q[1]]
    return parts


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None

