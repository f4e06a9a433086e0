#!/usr/bin/python3
"""An 8-bit RGB PNG of the board's screen series as the screen tests read
pictures: width and height (32-bit little-endian), then the RGB rows.
    png_rgb.py IN.png OUT
"""
import struct
import sys

from PIL import Image

with Image.open(sys.argv[1]) as img:
    if img.mode != "RGB":
        sys.exit("%s: %s, not 8-bit RGB" % (sys.argv[1], img.mode))
    with open(sys.argv[2], "wb") as out:
        out.write(struct.pack("<II", *img.size))
        out.write(img.tobytes())
