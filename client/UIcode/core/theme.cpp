/*
 * Stores and returns theme entries in three fixed static tables, indexed by the font, bitmap and
 * colour enums. Each add writes one slot, overwriting any earlier value, and each get reads it
 * back; an index outside its table is reported through _assert and answered with -1 for an add, or
 * with nullptr or 0 for a get.
 */
#include "core/theme.h"

#include "core/api.h"

static const char* const s_source = "core/theme";

const FONT_INFO* c_theme::s_font_map[FONT_MAX];
const BITMAP_INFO* c_theme::s_bmp_map[BITMAP_MAX];
// Static storage starts zeroed, so a slot never added reads back as nullptr or colour 0.
unsigned int c_theme::s_color_map[COLOR_MAX];

// Indexes arrive as enums but may hold any int; compare them unsigned so a
// negative one is out of range too.
static bool index_ok(int index, int size)
{
    // A negative index becomes a huge unsigned value: -1 turns into 4294967295, which fails
    // against FONT_MAX of 8.
    return static_cast<unsigned int>(index) < static_cast<unsigned int>(size);
}

int c_theme::add_font(FONT_TYPE index, const FONT_INFO* font)
{
    if (!index_ok(index, FONT_MAX)) {
        // After the report the call still returns its error value, so callers must check for -1.
        _assert(s_source, __LINE__);
        return -1;
    }
    // Only the pointer is kept, so the font record must outlive every lookup of it.
    s_font_map[index] = font;
    return 0;
}

const FONT_INFO* c_theme::get_font(FONT_TYPE index)
{
    if (!index_ok(index, FONT_MAX)) {
        _assert(s_source, __LINE__);
        return nullptr;
    }
    return s_font_map[index];
}

int c_theme::add_bitmap(BITMAP_TYPE index, const BITMAP_INFO* bmp)
{
    if (!index_ok(index, BITMAP_MAX)) {
        _assert(s_source, __LINE__);
        return -1;
    }
    s_bmp_map[index] = bmp;
    return 0;
}

const BITMAP_INFO* c_theme::get_bmp(BITMAP_TYPE index)
{
    if (!index_ok(index, BITMAP_MAX)) {
        _assert(s_source, __LINE__);
        return nullptr;
    }
    return s_bmp_map[index];
}

int c_theme::add_color(COLOR_TYPE index, unsigned int color)
{
    if (!index_ok(index, COLOR_MAX)) {
        _assert(s_source, __LINE__);
        return -1;
    }
    s_color_map[index] = color;
    return 0;
}

unsigned int c_theme::get_color(COLOR_TYPE index)
{
    if (!index_ok(index, COLOR_MAX)) {
        _assert(s_source, __LINE__);
        return 0;
    }
    return s_color_map[index];
}
