// Draws every glyph of the built-in font, plus sample lines in each script, on
// a 1280 x 720 display and writes it as a BMP, for judging the rendering.
// Usage: glyph_sheet [OUTPUT.bmp]   (default glyph_sheet.bmp)
#include <cstdio>
#include <vector>

#include "core/api.h"
#include "core/display.h"
#include "core/word.h"
#include "resource/fonts.h"

// The same size serves as both display and surface size, so the surface covers the whole
// framebuffer.
static const int WIDTH = 1280;
static const int HEIGHT = 720;

// Compares packed UTF-8 codes, not code points: every 2-byte code lies below 0xE00000 and falls in
// the second band, while 3- and 4-byte codes are split by their lead bytes.
static unsigned int script_color(unsigned int code)
{
    if (code < 0x80)
        return 0xffefefef;  // ASCII
    if (code < 0xE00000)
        return 0xff01b8aa;  // Latin extended, Greek, Cyrillic
    if (code < 0xE0A500)
        return 0xfff0a030;  // Devanagari
    if (code < 0xE0B900)
        return 0xff70c0ff;  // Thai
    return 0xffff7080;      // CJK and Hangul
}

int main(int argc, char** argv)
{
    const char* out = argc > 1 ? argv[1] : "glyph_sheet.bmp";
    // One unsigned int per pixel to match the 4 colour bytes given to the display; the vector
    // starts zeroed.
    std::vector<unsigned int> fb(static_cast<size_t>(WIDTH) * HEIGHT);
    c_display display(fb.data(), WIDTH, HEIGHT, WIDTH, HEIGHT, 4, 1);
    c_surface* s = display.alloc_surface(reinterpret_cast<void*>(1), Z_ORDER_LEVEL_0);
    if (!s) {
        fprintf(stderr, "glyph_sheet: no surface\n");
        return 1;
    }
    s->set_active(true);
    s->fill_rect(0, 0, WIDTH - 1, HEIGHT - 1, 0xff101418, Z_ORDER_LEVEL_0);

    const FONT_INFO* font = &Arial_32B;
    // Background 0 has alpha 0, so only glyph pixels are drawn over the fill.
    c_word::draw_string(s, Z_ORDER_LEVEL_0, "Arial_32B: 121 glyphs, baseline guides in grey", 20, 8, font,
                        0xffefefef, 0);

    // Every glyph in a cell, with the baseline (first row below it: 24) and
    // the cell's advance marked, so alignment across scripts can be judged.
    const int cell_w = 40, cell_h = 44, cols = 30, x0 = 40, y0 = 56;
    // 30 cells per row: glyph 31 lands at cx = 40 + 1 * 40 = 80 and cy = 56 + 44 = 100.
    for (unsigned int i = 0; i < font->count; i++) {
        const LATTICE& g = font->lattice_array[i];
        const int cx = x0 + static_cast<int>(i % cols) * cell_w;
        const int cy = y0 + static_cast<int>(i / cols) * cell_h;
        s->draw_hline(cx - 2, cx + cell_w - 6, cy + 24, 0xff404850, Z_ORDER_LEVEL_0);
        // Marks the advance, the x where the next character would start.
        s->draw_vline(cx + g.width, cy + 2, cy + 30, 0xff604040, Z_ORDER_LEVEL_0);
        c_word::draw_single_char(s, Z_ORDER_LEVEL_0, g.utf8_code, cx, cy, font, script_color(g.utf8_code), 0);
    }

    struct Line {
        const char* text;
        unsigned int color;
        unsigned int bg;
    };
    const Line lines[] = {
        {"Software version : Updating ... 42%", 0xffefefef, 0},
        {"Note : Please do not cut off power or remove USB device.", 0xffbe750b, 0},
        {"The quick brown fox jumps over the lazy dog @ 0123456789 (#+-/=<>?;:_')", 0xffefefef, 0},
        {"Aa Bb \xce\x92\xce\xac\xcf\x81\xce\xbf\xcf\x82 \xd0\xa2\xd0\xb2\xd0\xbe\xd0\xb8 \xd0\xbf\xd1\x80\xd0\xbe\xd0\xbb\xd0\xba \xd3\xa9 \xc4\x81", 0xff01b8aa, 0},
        {"\xe0\xa4\x95\xe0\xa4\x96\xe0\xa4\xa4\xe0\xa4\xaa\xe0\xa4\xb0\xe0\xa4\xb5\xe0\xa4\xb6 \xe0\xa4\x95\xe0\xa4\xbe \xe0\xa4\xa4\xe0\xa5\x80 \xe0\xa4\xaa\xe0\xa5\x87 \xe0\xa4\xb5\xe0\xa5\x8d  "
         "\xe0\xb8\x84\xe0\xb8\x87\xe0\xb8\xa1\xe0\xb8\xa7\xe0\xb8\xaa\xe0\xb8\xb2\xe0\xb8\xb9  "
         "\xe5\xa7\x93\xe5\x90\x8d \xe5\x8f\xb7 \xe7\x95\xaa \xe7\xa8\xb1 \xec\x84\xb1 Ag", 0xfff0a030, 0},
        {"Dark on light: Software version 100%", 0xff202a35, 0xffe8ece8},
    };
    // Starts under five rows of cells, which hold up to 150 glyphs: 56 + 5 * 44 + 16 = 292.
    int y = y0 + 5 * cell_h + 16;
    for (const Line& l : lines) {
        int w = 0, h = 0;
        c_word::get_str_size(l.text, font, w, h);
        // Only lines whose background has a nonzero alpha byte get a box, sized from the measured
        // width plus 8 pixels.
        if (l.bg >> 24)
            s->fill_rect(20, y - 2, 20 + w + 8, y + h + 1, l.bg, Z_ORDER_LEVEL_0);
        s->draw_hline(16, 18, y + 24, 0xff808890, Z_ORDER_LEVEL_0);
        c_word::draw_string(s, Z_ORDER_LEVEL_0, l.text, 24, y, font, l.color, l.bg);
        // For a 32-row font each line steps down 42 pixels.
        y += h + 10;
    }

    // Centred, as the progress screen draws it.
    c_rect band(0, HEIGHT - 40, WIDTH - 1, HEIGHT - 1);
    // Alignment defaults to 0, which is horizontally and vertically centred: x = (1280 - w) / 2,
    // and y = (40 - 32) / 2 = 4 within the band.
    c_word::draw_string_in_rect(s, Z_ORDER_LEVEL_0, "centred: Infotainment System is updating (2/2):45%", band, font,
                                0xffefefef, 0);

    // A nonzero result means the BMP could not be written, and the exit code is then 1.
    if (display.snap_shot(out) != 0) {
        fprintf(stderr, "glyph_sheet: cannot write %s\n", out);
        return 1;
    }
    printf("glyph_sheet: wrote %s (%dx%d)\n", out, WIDTH, HEIGHT);
    return 0;
}
