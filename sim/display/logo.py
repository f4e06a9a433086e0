#!/usr/bin/python3
"""The board's boot logo: a 632 x 110 picture in the unit's raw logo layout.

    logo.py OUT        writes the logo file (139 042 bytes)

Layout: pixel k (row-major) is the big-endian 32-bit word at byte 2k, its
low three bytes red, green, blue.  Neighbouring pixels share bytes: the blue
of pixel k is the red of pixel k + 1 (byte 2k + 3), so the picture is drawn
in colours whose red equals their blue (greys, greens, purples), and a colour
edge shows a one-pixel seam at most.
"""

import math
import sys

WIDTH, HEIGHT = 632, 110
SIZE = 2 * (WIDTH * (HEIGHT - 1) + WIDTH - 1) + 4

BLACK = (0, 0, 0)
GREEN = (0x20, 0xC8, 0x20)
LIGHT = (0xE8, 0xE8, 0xE8)
GREY = (0x60, 0x60, 0x60)


def ring_and_arrow(x, y):
    """An update emblem: a green ring around an upward arrow, left of centre."""
    cx, cy = 70, 55
    d = math.hypot(x - cx, y - cy)
    if 40 <= d <= 48:
        return GREEN
    if abs(x - cx) <= 6 and 38 <= y <= 80:
        return LIGHT
    if 22 <= y < 40 and abs(x - cx) <= (y - 22):
        return LIGHT
    return None


def bars(x, y):
    """Eight rising bars right of the emblem, light on dark."""
    for i in range(8):
        left = 150 + i * 58
        top = 90 - 9 * (i + 1)
        if left <= x < left + 44 and top <= y < 90:
            return LIGHT if i % 2 == 0 else GREEN
    if 150 <= x < 610 and 96 <= y < 100:
        return GREY
    return None


def pixel(x, y):
    return ring_and_arrow(x, y) or bars(x, y) or BLACK


def logo_bytes():
    out = bytearray(SIZE)
    out[0] = 0xFF
    prev_blue = None
    for k in range(WIDTH * HEIGHT):
        r, g, b = pixel(k % WIDTH, k // WIDTH)
        # Byte 2k+1 is this pixel's red and the previous pixel's blue: at an
        # edge both get the mean, which shows less than either colour.
        out[2 * k + 1] = r if prev_blue is None else (r + prev_blue) // 2
        out[2 * k + 2] = g
        out[2 * k + 3] = b
        prev_blue = b
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: logo.py OUT\n")
        return 2
    with open(sys.argv[1], "wb") as f:
        f.write(logo_bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
