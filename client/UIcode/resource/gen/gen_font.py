#!/usr/bin/python3
"""Renders the built-in lattice font Arial_32B from Debian's free fonts.

Each glyph is FreeType's anti-aliased alpha mask, placed on a common baseline
in a 32-row box and run-length encoded as (alpha, count) pairs. Glyphs are
keyed by their UTF-8 bytes packed first-byte-most-significant and sorted.

Usage: gen_font.py OUTPUT.cpp
"""
import sys

FONT_NAME = "Arial_32B"
HEIGHT = 32
# Row index of the first row below the baseline: rows 0..25 are above it.
BASELINE = 26

# Pinned source faces: (path, face index in a collection, Debian package).
LIBERATION = ("/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf", 0, "fonts-liberation2")
DEVANAGARI = ("/usr/share/fonts/truetype/noto/NotoSansDevanagari-Bold.ttf", 0, "fonts-noto-core")
THAI = ("/usr/share/fonts/truetype/noto/NotoSansThai-Bold.ttf", 0, "fonts-noto-core")
# Face 2 of the collection is the simplified-Chinese one (it also has Hangul).
CJK = ("/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", 2, "fonts-noto-cjk")

# Pixel sizes per source.  The glyph widths are to run from 6 to 29: the
# Latin face at 27 px gives 6 (the apostrophe) to 26, and the ideographs,
# as wide as their size, give 29 at 29 px.  Devanagari and Thai take the
# largest size at which every glyph's ink fits the box on the baseline.
SOURCES = [
    (LIBERATION, 27, " !#%'()+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"),
    (LIBERATION, 27, "\u0101\u0392\u03AC\u03BF\u03C1\u03C2\u0422\u0432\u0438\u043A\u043B\u043E\u043F\u0440\u04E9"),
    (DEVANAGARI, 24, "\u0915\u0916\u0924\u092A\u0930\u0935\u0936\u093E\u0940\u0947\u094D"),
    (THAI, 23, "\u0E04\u0E07\u0E21\u0E27\u0E2A\u0E32\u0E39"),
    (CJK, 29, "\u53F7\u540D\u59D3\u756A\u7A31\uC131"),
]


def fail(text):
    sys.stderr.write("gen_font: %s\n" % text)
    sys.exit(2)


def utf8_code(ch):
    code = 0
    for b in ch.encode("utf-8"):
        code = (code << 8) | b
    return code


def render(face, ch):
    import freetype
    if face.get_char_index(ord(ch)) == 0:
        fail("U+%04X is missing from %s" % (ord(ch), face.family_name.decode()))
    face.load_char(ch, freetype.FT_LOAD_RENDER | freetype.FT_LOAD_TARGET_LIGHT)
    g = face.glyph
    bm = g.bitmap
    if bm.pixel_mode != freetype.FT_PIXEL_MODE_GRAY:
        fail("U+%04X did not render as a grey mask" % ord(ch))
    advance = (g.advance.x + 32) >> 6
    left, top, w, h = g.bitmap_left, g.bitmap_top, bm.width, bm.rows
    buf = bm.buffer
    ink = [[buf[r * bm.pitch + c] for c in range(w)] for r in range(h)]

    if advance == 0:
        # A mark that combines with the character before it: with no shaping
        # it stands on its own, ink framed by one blank column on each side.
        x0 = left - 1
        width = w + 2
    else:
        # Ink that overhangs the advance widens the cell rather than being cut.
        x0 = min(0, left)
        width = max(advance, left + w) - x0
    if not 1 <= width <= 255:
        fail("U+%04X has width %d" % (ord(ch), width))

    cell = [[0] * width for _ in range(HEIGHT)]
    for r in range(h):
        row = BASELINE - top + r
        for c in range(w):
            a = ink[r][c]
            if a == 0:
                continue
            if not 0 <= row < HEIGHT:
                fail("U+%04X ink at row %d leaves the %d-row box" % (ord(ch), row, HEIGHT))
            cell[row][left - x0 + c] = a
    return width, cell


def encode(width, cell):
    pixels = [a for row in cell for a in row]
    assert len(pixels) == width * HEIGHT
    pairs = []
    i = 0
    while i < len(pixels):
        a = pixels[i]
        n = 1
        while i + n < len(pixels) and pixels[i + n] == a and n < 255:
            n += 1
        pairs.append((a, n))
        i += n
    return pairs


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: gen_font.py OUTPUT.cpp\n")
        return 2
    import os
    for (path, _, package), _, _ in SOURCES:
        if not os.path.isfile(path):
            fail("font file %s is missing (install the Debian package %s)" % (path, package))
    try:
        import freetype
    except ImportError:
        fail("python3-freetype is not installed (Debian package python3-freetype)")

    faces = {}
    glyphs = []
    for (path, index, _), size, chars in SOURCES:
        key = (path, index, size)
        if key not in faces:
            face = freetype.Face(path, index)
            face.set_pixel_sizes(0, size)
            faces[key] = face
        for ch in chars:
            width, cell = render(faces[key], ch)
            glyphs.append((utf8_code(ch), ord(ch), width, encode(width, cell)))
    glyphs.sort(key=lambda g: g[0])
    codes = [g[0] for g in glyphs]
    if len(set(codes)) != len(codes):
        fail("a character is listed twice")

    out = []
    out.append("// Lattice font %s: %d glyphs, %d rows, rendered by" % (FONT_NAME, len(glyphs), HEIGHT))
    out.append("// client/UIcode/resource/gen/gen_font.py from:")
    seen = []
    for (path, index, package), size, _ in SOURCES:
        line = "//   %s (face %d, %d px, Debian %s)" % (path, index, size, package)
        if line not in seen:
            seen.append(line)
            out.append(line)
    out.append("// Generated file: regenerate with the build target regen_font_%s." % FONT_NAME)
    out.append('#include "resource/fonts.h"')
    out.append("")
    for code, cp, width, pairs in glyphs:
        out.append("// U+%04X, %d pixels wide" % (cp, width))
        out.append("static const unsigned char _%X[] = {" % code)
        flat = ["0x%02x, %d," % p for p in pairs]
        for i in range(0, len(flat), 8):
            out.append("    " + " ".join(flat[i:i + 8]))
        out.append("};")
    out.append("")
    out.append("static const LATTICE lattice_array[] = {")
    for code, cp, width, _ in glyphs:
        out.append("    {0x%X, %d, _%X}," % (code, width, code))
    out.append("};")
    out.append("")
    out.append("const FONT_INFO %s = {%d, %d, lattice_array};" % (FONT_NAME, HEIGHT, len(glyphs)))
    data = "\n".join(out) + "\n"
    with open(argv[1], "w", encoding="ascii", newline="\n") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
