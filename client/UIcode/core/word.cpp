/*
 * Draws UTF-8 text with run-length anti-aliased glyphs. Strings are split into characters by
 * get_utf8_code, each packed code is found by binary search in the font's sorted glyphs, and
 * draw_lattice expands that glyph's runs into pixels that it blends against the background. A
 * character with no glyph is drawn as a 16-pixel crossed box. get_str_size and get_string_pos
 * measure and place text for the rect-aligned drawing calls, and value_2_string formats
 * fixed-point numbers for the value calls.
 */
#include "core/word.h"

#include <cstdio>
#include <cstring>

#include "core/api.h"

static const char* const s_source = "core/word";
// Reports this file's tag and the line where the macro is used; drawing then carries on.
#define REPORT_WORD() _assert(s_source, __LINE__)

// Sequence length by lead byte; continuation bytes and 0xFE/0xFF count as one.
const unsigned char c_word::s_utf8_length_table[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x20
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x40
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x60
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x80
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0xA0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, // 0xC0
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 1, 1, // 0xE0
};

// Both measuring and drawing go through this, so text longer than 1024 bytes is measured and drawn
// only up to that point.
static int text_length(const char* s)
{
    return static_cast<int>(strnlen(s, c_word::MAX_TEXT_BYTES));
}

int c_word::get_utf8_code(const char* s, int avail, unsigned int& output_utf8_code)
{
    output_utf8_code = 0;
    // Nothing to read: code 0 and no bytes consumed, so callers' loops end.
    if (!s || avail <= 0)
        return 0;
    const unsigned char* us = reinterpret_cast<const unsigned char*>(s);
    int len = s_utf8_length_table[us[0]];
    // A 5- or 6-byte lead is skipped whole, capped at the bytes left, and returns code 0 so
    // callers skip it.
    if (len > 4) {
        REPORT_WORD();
        return len < avail ? len : avail;
    }
    // A sequence cut short by the end of the text keeps the bytes it has; its
    // code then matches no glyph.
    if (len > avail)
        len = avail;
    unsigned int code = 0;
    for (int i = 0; i < len; i++)
        code = (code << 8) | us[i];
    output_utf8_code = code;
    return len;
}

const LATTICE* c_word::get_lattice(const FONT_INFO* font, unsigned int utf8_code)
{
    if (!font || !font->lattice_array || font->count == 0)
        return nullptr;
    // Binary search that relies on glyphs being sorted by unsigned code; with count 5 and a code
    // above all of them, lo ends at 5 and hi at 4, giving nullptr.
    long lo = 0;
    long hi = static_cast<long>(font->count) - 1;
    while (lo <= hi) {
        const long mid = (lo + hi) / 2;
        const unsigned int code = font->lattice_array[mid].utf8_code;
        if (code == utf8_code)
            return &font->lattice_array[mid];
        if (code < utf8_code)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

int c_word::get_str_size(const char* s, const FONT_INFO* font, int& width, int& height)
{
    if (!s || !font) {
        width = height = 0;
        return -1;
    }
    const int n = text_length(s);
    int lattice_width = 0;
    for (int pos = 0; pos < n;) {
        unsigned int code;
        pos += get_utf8_code(s + pos, n - pos, code);
        // Code 0 comes only from a skipped 5- or 6-byte sequence, since strnlen stops at the first
        // NUL.
        if (code == 0)
            continue;
        const LATTICE* p = get_lattice(font, code);
        // A missing glyph is measured at the font height, for example 32 for a 32-row font.
        lattice_width += p ? p->width : font->height;
    }
    width = lattice_width;
    height = font->height;
    return 0;
}

void c_word::draw_lattice(c_surface* surface, int z_order, int x, int y, int width, int height,
                          const unsigned char* p_data, unsigned int font_color, unsigned int bg_color)
{
    if (!surface || !p_data || width <= 0 || height <= 0)
        return;
    const unsigned int z = static_cast<unsigned int>(z_order);
    // A background colour with alpha byte 0 is transparent: pixels of alpha-0 runs are then left
    // untouched.
    const bool paint_bg = (bg_color >> 24) != 0;
    int remaining = 0;
    unsigned int alpha = 0;
    unsigned int blended = 0;
    for (int row = 0; row < height; row++) {
        for (int col = 0; col < width; col++) {
            if (remaining == 0) {
                // Runs are (alpha, count) byte pairs that carry on across row ends, since
                // remaining is not reset per row; a 10-wide glyph can have one run of 15 covering
                // row 0 and half of row 1.
                alpha = *p_data++;
                remaining = *p_data++;
                if (remaining == 0) {
                    REPORT_WORD();
                    // A count of 0 is reported and read as 256 pixels.
                    remaining = 256;
                }
                // The blend is worked out once per run and reused for each of its pixels.
                if (alpha) {
                    // Integer blend with a shift of 8: alpha 128 with font channel 255 on
                    // background 0 gives 32640 >> 8 = 127, and alpha 255 gives 254.
                    unsigned int r = (((bg_color >> 16) & 0xFF) * (255 - alpha) + ((font_color >> 16) & 0xFF) * alpha) >> 8;
                    unsigned int g = (((bg_color >> 8) & 0xFF) * (255 - alpha) + ((font_color >> 8) & 0xFF) * alpha) >> 8;
                    unsigned int b = ((bg_color & 0xFF) * (255 - alpha) + (font_color & 0xFF) * alpha) >> 8;
                    blended = 0xFF000000u | (r << 16) | (g << 8) | b;
                }
            }
            remaining--;
            if (alpha)
                surface->draw_pixel(x + col, y + row, blended, z);
            else if (paint_bg)
                surface->draw_pixel(x + col, y + row, bg_color, z);
        }
    }
}

int c_word::draw_single_char(c_surface* surface, int z_order, unsigned int utf8_code, int x, int y,
                             const FONT_INFO* font, unsigned int font_color, unsigned int bg_color)
{
    const LATTICE* p = font ? get_lattice(font, utf8_code) : nullptr;
    if (p) {
        draw_lattice(surface, z_order, x, y, p->width, font->height, p->p_data, font_color, bg_color);
        return p->width;
    }
    // Without a surface the width is still returned, so layout can go on.
    if (!surface)
        return PLACEHOLDER_SIZE;
    // Opaque white crosses with a font present, opaque red when no font is given.
    const unsigned int error_color = font ? 0xFFFFFFFFu : 0xFFFF0000u;
    for (int j = 0; j < PLACEHOLDER_SIZE; j++) {
        for (int i = 0; i < PLACEHOLDER_SIZE; i++) {
            const int d = i - j;
            // Two diagonals, three pixels thick, across the 16 x 16 box: (0,0) lies on the first
            // because i - j = 0, and (15,0) on the second because i + j = 15.
            const bool on_cross = (d >= -1 && d <= 1) || (i + j >= 15 && i + j <= 17);
            surface->draw_pixel(x + i, y + j, on_cross ? error_color : 0, static_cast<unsigned int>(z_order));
        }
    }
    return PLACEHOLDER_SIZE;
}

void c_word::draw_string(c_surface* surface, int z_order, const char* s, int x, int y, const FONT_INFO* font,
                         unsigned int font_color, unsigned int bg_color, unsigned int)
{
    if (!s)
        return;
    const int n = text_length(s);
    int offset = 0;
    for (int pos = 0; pos < n;) {
        unsigned int code;
        pos += get_utf8_code(s + pos, n - pos, code);
        // Skipped characters take no width, so the next one starts at the same offset.
        if (code == 0)
            continue;
        offset += draw_single_char(surface, z_order, code, x + offset, y, font, font_color, bg_color);
    }
}

void c_word::get_string_pos(const char* s, const FONT_INFO* font, c_rect rect, unsigned int align_type, int& x,
                            int& y)
{
    int x_size = 0;
    int y_size = 0;
    if (s && font)
        get_str_size(s, font, x_size, y_size);
    // Inclusive width and height, the same as c_rect::Width and Height.
    const int width = rect.m_right - rect.m_left + 1;
    const int height = rect.m_bottom - rect.m_top + 1;
    x = y = 0;

    switch (align_type & ALIGN_HMASK) {
    case ALIGN_HCENTER:
        // Centring a 40-pixel string in a 100-pixel width gives x = 30; text wider than the rect
        // stays at x = 0.
        if (width > x_size)
            x = (width - x_size) >> 1;
        break;
    case ALIGN_LEFT:
        x = 0;
        break;
    case ALIGN_RIGHT:
        if (width > x_size)
            x = width - x_size;
        break;
    default:
        // ALIGN_HMASK itself, 0x03000000, matches no case; it is reported and x stays 0.
        REPORT_WORD();
        break;
    }
    switch (align_type & ALIGN_VMASK) {
    case ALIGN_VCENTER:
        if (height > y_size)
            y = (height - y_size) >> 1;
        break;
    case ALIGN_TOP:
        y = 0;
        break;
    case ALIGN_BOTTOM:
        if (height > y_size)
            y = height - y_size;
        break;
    default:
        // Likewise for ALIGN_VMASK: reported, and y stays 0.
        REPORT_WORD();
        break;
    }
}

void c_word::draw_string_in_rect(c_surface* surface, int z_order, const char* s, c_rect rect, const FONT_INFO* font,
                                 unsigned int font_color, unsigned int bg_color, unsigned int align_type)
{
    if (!s)
        return;
    int x = 0;
    int y = 0;
    get_string_pos(s, font, rect, align_type, x, y);
    draw_string(surface, z_order, s, rect.m_left + x, rect.m_top + y, font, font_color, bg_color);
}

void c_word::value_2_string(int value, int dot_position, char* buf, int len)
{
    if (!buf || len <= 0)
        return;
    // The buffer starts zeroed, so an unsupported dot_position leaves an empty string.
    memset(buf, 0, static_cast<size_t>(len));
    const size_t n = static_cast<size_t>(len);
    // -999 prints as "---" instead of a number.
    if (value == -999) {
        snprintf(buf, n, "---");
        return;
    }
    switch (dot_position) {
    case 0:
        snprintf(buf, n, "%d", value);
        break;
    case 1:
        // value 1234 with dot_position 1 prints "123.4"; with 2 it prints "12.34".
        snprintf(buf, n, "%.1f", value * 1.0 / 10);
        break;
    case 2:
        snprintf(buf, n, "%.2f", value * 1.0 / 100);
        break;
    case 3:
        snprintf(buf, n, "%.3f", value * 1.0 / 1000);
        break;
    default:
        REPORT_WORD();
        break;
    }
}

void c_word::draw_value(c_surface* surface, int z_order, int value, int dot_position, int x, int y,
                        const FONT_INFO* font, unsigned int font_color, unsigned int bg_color, unsigned int align_type)
{
    // 16 bytes hold the longest result, 12 characters for INT_MIN at three decimals, plus the NUL.
    char buf[16];
    value_2_string(value, dot_position, buf, sizeof(buf));
    // align_type is passed on, but draw_string does not use it, so the value starts at (x, y).
    draw_string(surface, z_order, buf, x, y, font, font_color, bg_color, align_type);
}

void c_word::draw_value_in_rect(c_surface* surface, int z_order, int value, int dot_position, c_rect rect,
                                const FONT_INFO* font, unsigned int font_color, unsigned int bg_color,
                                unsigned int align_type)
{
    char buf[16];
    value_2_string(value, dot_position, buf, sizeof(buf));
    draw_string_in_rect(surface, z_order, buf, rect, font, font_color, bg_color, align_type);
}
