"""Reads the board's screen series back: which layout a picture shows, its
percentage and its bar, and tiles the pictures into one contact sheet.

The percentage is read by drawing every candidate line ("... 0%" to
"... 100%") with the client's own font, as the client places it, and taking
the one that matches the picture pixel for pixel; the bar is read at its
segments.  A picture whose line matches no candidate reads as None.
"""

import os
import re

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.realpath(__file__))
CHECKOUT = os.path.dirname(os.path.dirname(HERE))
FONT_SOURCE = os.path.join(CHECKOUT, "client", "UIcode", "resource", "Arial_32B.cpp")

FONT_HEIGHT = 32
TEXT = 0xEF          # the client's text colour, 0xefefef, blended on black
SEGMENT = 0xEC       # green of a lit bar segment: the core keeps 6 bits of it
# fonts-liberation2, which the set-up installs for the font generator.
LABEL_FONT = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"
LINES = {
    # layout: (text before the number, rows above the bar's base)
    "note": ("Software version : Updating ... ", 45),
    "sync": ("Infotainment System is updating (2/2):", 65),
}


def load_font(path=FONT_SOURCE):
    """Glyphs of the built-in font: code point -> (width, rows of alphas)."""
    text = open(path).read()
    glyphs = {}
    for m in re.finditer(r"// U\+([0-9A-F]+), (\d+) pixels wide\s*static const unsigned char \w+\[\] = \{([^}]*)\}",
                         text):
        code, width = int(m.group(1), 16), int(m.group(2))
        nums = [int(v, 0) for v in m.group(3).replace("\n", " ").split(",") if v.strip()]
        alphas = []
        for i in range(0, len(nums) - 1, 2):
            alphas.extend([nums[i]] * (nums[i + 1] or 256))
        rows = [alphas[r * width:(r + 1) * width] for r in range(FONT_HEIGHT)]
        glyphs[code] = (width, rows)
    return glyphs


class Picture:
    def __init__(self, path):
        with Image.open(path) as img:
            if img.mode != "RGB":
                raise ValueError("%s: not 8-bit RGB" % path)
            self.w, self.h = img.size
            data = img.tobytes()
        stride = 3 * self.w
        self.rows = [data[r * stride:(r + 1) * stride] for r in range(self.h)]

    def green(self, x, y):
        return self.rows[y][3 * x + 1]

    def black(self):
        return all(not any(r) for r in self.rows)


class Reader:
    def __init__(self):
        self.glyphs = load_font()
        self.cache = {}

    def _line(self, text, width):
        """Green values of a centred line of text, one list per row."""
        tw = sum(self.glyphs[ord(c)][0] if ord(c) in self.glyphs else FONT_HEIGHT for c in text)
        x = (width - tw) // 2 if tw < width else 0
        rows = [[0] * width for _ in range(FONT_HEIGHT)]
        for c in text:
            gw, grows = self.glyphs.get(ord(c), (FONT_HEIGHT, None))
            if grows:
                for r in range(FONT_HEIGHT):
                    for col, a in enumerate(grows[r]):
                        if a and 0 <= x + col < width:
                            rows[r][x + col] = ((TEXT * a) >> 8) & 0xFC
            x += gw
        return rows

    def read(self, pic):
        """(layout, percent, segments) of a picture; layout None when its
        line matches no candidate."""
        base = pic.h * 75 // 100
        segments = 0
        x0 = (pic.w - 645) // 2
        for i in range(10):
            if pic.green(x0 + 65 * i + 30, base - 28) == SEGMENT:
                segments += 1
        for layout, (prefix, above) in LINES.items():
            top = base - above - FONT_HEIGHT
            seen = [pic.rows[top + r][1::3] for r in range(FONT_HEIGHT)]
            # The bar tells the tens: those candidates first.
            for p in list(range(10 * segments, 10 * segments + 10)) + list(range(101)):
                key = (layout, p, pic.w)
                if key not in self.cache:
                    self.cache[key] = [bytes(r) for r in self._line("%s%d%%" % (prefix, p), pic.w)]
                if self.cache[key] == seen:
                    return layout, p, segments
        return None, None, segments


def contact_sheet(tiles, out, columns=6):
    """tiles: [(png path, label)] in time order -> one PNG: each picture at a
    quarter of 1280x720 on a dark cell, its label centred below."""
    tw, th, pad, label_h = 320, 180, 6, 20
    cw, ch = tw + 2 * pad, th + 2 * pad + label_h
    cols = min(columns, len(tiles))
    rows = (len(tiles) + columns - 1) // columns
    sheet = Image.new("RGB", (cw * cols, ch * rows), "#202020")
    draw = ImageDraw.Draw(sheet)
    font = ImageFont.truetype(LABEL_FONT, 14)
    for i, (path, label) in enumerate(tiles):
        x, y = (i % columns) * cw, (i // columns) * ch
        with Image.open(path) as img:
            pic = img.convert("RGB")
        pic.thumbnail((tw, th), Image.LANCZOS)
        sheet.paste(pic, (x + pad + (tw - pic.width) // 2, y + pad + (th - pic.height) // 2))
        draw.text((x + cw // 2, y + pad + th + pad), label, fill="#f0f0f0", font=font, anchor="mt")
    sheet.save(out)
