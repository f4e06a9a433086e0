// Text drawing of arbitrary UTF-8 into a small surface: the first bytes
// place the text and pick the alignment, the rest is the text.
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <vector>

#include "core/word.h"
#include "resource/fonts.h"

namespace {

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
    const bool terminated = data[3] & 1;
    // The text as given, or without a terminator: the bounded read must hold.
    std::vector<char> text(data + 4, data + size);
    if (terminated)
        text.push_back('\0');
    if (text.empty())
        return 0;

    for (Screen* sc : {&s32, &s16}) {
        if (terminated) {
            c_word::draw_string(sc->s, Z_ORDER_LEVEL_0, text.data(), x, y, &Arial_32B, 0xFFFFFFFF, 0xFF000000,
                                align);
            c_word::draw_string_in_rect(sc->s, Z_ORDER_LEVEL_0, text.data(), c_rect(x, y, 30, 20), &Arial_32B,
                                        0xFFFF0000, 0, align);
            int w = 0, h = 0;
            c_word::get_str_size(text.data(), &Arial_32B, w, h);
        }
        unsigned code = 0;
        int at = 0;
        const int avail = static_cast<int>(text.size());
        while (at < avail) {
            int n = c_word::get_utf8_code(text.data() + at, avail - at, code);
            if (n <= 0)
                break;
            c_word::draw_single_char(sc->s, Z_ORDER_LEVEL_0, code, x, y, &Arial_32B, 0xFF00FF00, 0);
            at += n;
        }
    }
    return 0;
}
