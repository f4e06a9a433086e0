// UTF-8 text on surfaces with anti-aliased lattice fonts.
#pragma once

#include "core/display.h"
#include "core/resource.h"

// Alignment fields of align_type.
#define ALIGN_HCENTER 0x00000000
#define ALIGN_LEFT 0x01000000
#define ALIGN_RIGHT 0x02000000
#define ALIGN_HMASK 0x03000000
#define ALIGN_VCENTER 0x00000000
#define ALIGN_TOP 0x00100000
#define ALIGN_BOTTOM 0x00200000
#define ALIGN_VMASK 0x00300000

class c_word {
public:
    // Text is read up to its NUL or this many bytes, whichever comes first,
    // so a string missing its terminator is never overrun.
    static const int MAX_TEXT_BYTES = 1024;
    // Side of the box drawn for a character the font does not have.
    static const int PLACEHOLDER_SIZE = 16;

    static void draw_string(c_surface* surface, int z_order, const char* s, int x, int y, const FONT_INFO* font,
                            unsigned int font_color, unsigned int bg_color, unsigned int align_type = 0);
    static void draw_string_in_rect(c_surface* surface, int z_order, const char* s, c_rect rect,
                                    const FONT_INFO* font, unsigned int font_color, unsigned int bg_color,
                                    unsigned int align_type = 0);
    static void draw_value(c_surface* surface, int z_order, int value, int dot_position, int x, int y,
                           const FONT_INFO* font, unsigned int font_color, unsigned int bg_color,
                           unsigned int align_type = 0);
    static void draw_value_in_rect(c_surface* surface, int z_order, int value, int dot_position, c_rect rect,
                                   const FONT_INFO* font, unsigned int font_color, unsigned int bg_color,
                                   unsigned int align_type = 0);
    static void value_2_string(int value, int dot_position, char* buf, int len);
    static int get_str_size(const char* s, const FONT_INFO* font, int& width, int& height);
    static int draw_single_char(c_surface* surface, int z_order, unsigned int utf8_code, int x, int y,
                                const FONT_INFO* font, unsigned int font_color, unsigned int bg_color);
    static void draw_lattice(c_surface* surface, int z_order, int x, int y, int width, int height,
                             const unsigned char* p_data, unsigned int font_color, unsigned int bg_color);
    static const LATTICE* get_lattice(const FONT_INFO* font, unsigned int utf8_code);
    static void get_string_pos(const char* s, const FONT_INFO* font, c_rect rect, unsigned int align_type, int& x,
                               int& y);

    // Decodes one character of s[0 .. avail): returns the bytes it takes (at
    // least 1 when avail > 0) and its packed code, or 0 as the code for a 5- or
    // 6-byte sequence, which has no glyph.
    static int get_utf8_code(const char* s, int avail, unsigned int& output_utf8_code);

private:
    static const unsigned char s_utf8_length_table[256];
};
