// Process-wide registry of fonts, bitmaps and colours.
#pragma once

#include "core/resource.h"

// FONT_MAX counts the eight entries above it and sizes c_theme::s_font_map.
typedef enum {
    FONT_NULL,
    FONT_DEFAULT,
    FONT_CUSTOM1,
    FONT_CUSTOM2,
    FONT_CUSTOM3,
    FONT_CUSTOM4,
    FONT_CUSTOM5,
    FONT_CUSTOM6,
    FONT_MAX
} FONT_TYPE;

// BITMAP_MAX counts six entries and sizes c_theme::s_bmp_map.
typedef enum {
    BITMAP_CUSTOM1,
    BITMAP_CUSTOM2,
    BITMAP_CUSTOM3,
    BITMAP_CUSTOM4,
    BITMAP_CUSTOM5,
    BITMAP_CUSTOM6,
    BITMAP_MAX
} BITMAP_TYPE;

// COLOR_MAX counts eleven entries and sizes c_theme::s_color_map.
typedef enum {
    COLOR_WND_FONT,
    COLOR_WND_NORMAL,
    COLOR_WND_PUSHED,
    COLOR_WND_FOCUS,
    COLOR_WND_BORDER,
    COLOR_CUSTOME1,
    COLOR_CUSTOME2,
    COLOR_CUSTOME3,
    COLOR_CUSTOME4,
    COLOR_CUSTOME5,
    COLOR_CUSTOME6,
    COLOR_MAX
} COLOR_TYPE;

// All members are static, so there is a single set of tables per process; registered fonts and
// bitmaps are held by pointer and colours by value, in 0xAARRGGBB form.
class c_theme {
public:
    static int add_font(FONT_TYPE index, const FONT_INFO* font);
    static const FONT_INFO* get_font(FONT_TYPE index);
    static int add_bitmap(BITMAP_TYPE index, const BITMAP_INFO* bmp);
    static const BITMAP_INFO* get_bmp(BITMAP_TYPE index);
    static int add_color(COLOR_TYPE index, unsigned int color);
    static unsigned int get_color(COLOR_TYPE index);

private:
    static const FONT_INFO* s_font_map[FONT_MAX];
    static const BITMAP_INFO* s_bmp_map[BITMAP_MAX];
    static unsigned int s_color_map[COLOR_MAX];
};
