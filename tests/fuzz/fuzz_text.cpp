// Text drawing of arbitrary UTF-8 into a small surface: the first bytes
// place the text and pick the alignment, the surface and the drawing call;
// the rest is the text.  The whole text (past the drawing's 1024-byte bound)
// is decoded and measured; only its start is drawn, by one call on one
// surface per run: a 48-pixel surface shows two or three characters of a
// 32-row font, and every one after them is clipped the same way at the cost
// of a whole glyph.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/word.h"
#include "resource/fonts.h"

namespace {

// Bytes of the text that are drawn: a sequence of the longest kind and
// more, up to eight characters, past the surfaces' edges.
constexpr size_t kDrawBytes = 8;

struct Screen {
    Screen(int w, int h, unsigned colorBytes)
        : fb(static_cast<size_t>(w) * h * colorBytes), display(fb.data(), w, h, w, h, colorBytes, 1)
    {
        s = display.alloc_surface(reinterpret_cast<void*>(1), Z_ORDER_LEVEL_0);
        s->set_active(true);
    }
    std::vector<uint8_t> fb;
    c_display display;
    c_surface* s;
};

// Every character of text[0 .. avail) decoded, its glyph looked up (a null
// surface draws nothing) or drawn at x, y.
void eachChar(c_surface* s, const char* text, int avail, int x, int y)
{
    unsigned code = 0;
    int at = 0;
    while (at < avail) {
        int n = c_word::get_utf8_code(text + at, avail - at, code);
        if (n <= 0)
            break;
        c_word::draw_single_char(s, Z_ORDER_LEVEL_0, code, x, y, &Arial_32B, 0xFF00FF00, 0);
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    static Screen s32(48, 40, 4);
    static Screen s16(40, 24, 2);
    const int x = static_cast<int8_t>(data[0]);
    const int y = static_cast<int8_t>(data[1]);
    static const unsigned aligns[] = {ALIGN_HCENTER | ALIGN_VCENTER, ALIGN_LEFT | ALIGN_TOP, ALIGN_RIGHT | ALIGN_BOTTOM,
                                      ALIGN_LEFT | ALIGN_BOTTOM};
    const unsigned align = aligns[data[2] % 4];
    c_surface* s = (data[2] & 4) ? s16.s : s32.s;
    const bool terminated = data[3] & 1;
    // The text as given, or without a terminator: the bounded read must hold.
    std::vector<char> text(data + 4, data + size);
    if (terminated)
        text.push_back('\0');
    if (text.empty())
        return 0;
    const int avail = static_cast<int>(text.size());

    // The whole text: measured, or without its terminator every character
    // decoded and looked up.
    if (terminated) {
        int w = 0, h = 0;
        c_word::get_str_size(text.data(), &Arial_32B, w, h);
    } else {
        eachChar(nullptr, text.data(), avail, x, y);
    }

    // Its start, drawn by one of the calls (a text without a terminator only
    // character by character).
    const size_t drawn = std::min(text.size(), kDrawBytes);
    std::vector<char> head(text.begin(), text.begin() + static_cast<long>(drawn));
    head.push_back('\0');
    switch (terminated ? (data[2] >> 3) % 3 : 2) {
    case 0:
        c_word::draw_string(s, Z_ORDER_LEVEL_0, head.data(), x, y, &Arial_32B, 0xFFFFFFFF, 0xFF000000, align);
        break;
    case 1:
        c_word::draw_string_in_rect(s, Z_ORDER_LEVEL_0, head.data(), c_rect(x, y, 30, 20), &Arial_32B, 0xFFFF0000,
                                    0, align);
        break;
    default:
        eachChar(s, head.data(), static_cast<int>(drawn), x, y);
        break;
    }
    return 0;
}
