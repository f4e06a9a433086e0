// Resource records held by the theme: lattice fonts and bitmaps.
#pragma once

#include <cstdint>

// One glyph: its UTF-8 bytes packed first-byte-most-significant, its width in
// pixels and its (alpha, count) run pairs covering width x font height.
typedef struct struct_lattice {
    uint32_t utf8_code;
    uint8_t width;
    const uint8_t* p_data;
} LATTICE;

// Glyphs sorted by utf8_code ascending (unsigned).
typedef struct struct_font_info {
    uint8_t height;
    uint32_t count;
    const LATTICE* lattice_array;
} FONT_INFO;

typedef struct struct_bitmap_info {
    uint16_t XSize;
    uint16_t YSize;
    uint16_t BitsPerPixel;
    const uint8_t* pData;
} BITMAP_INFO;
