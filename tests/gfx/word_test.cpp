// Text drawing: decoding, glyph search, measuring, alignment and blending.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/word.h"
#include "gfx_hooks.h"
#include "resource/fonts.h"

using Word = GfxHooks;

// A tiny font: 'A' is a 3 x 4 box of full alpha framing a half-alpha middle,
// U+0101 a 2 x 4 solid block, '|' a 1 x 4 bar.
static const unsigned char glyph_A[] = {0xff, 4, 0x80, 1, 0xff, 2, 0x80, 1, 0xff, 4};
static const unsigned char glyph_bar[] = {0xff, 4};
static const unsigned char glyph_a_macron[] = {0xff, 8};
static const LATTICE tiny_lattice[] = {
    {'A', 3, glyph_A},
    {'|', 1, glyph_bar},
    {0xC481, 2, glyph_a_macron},
};
static const FONT_INFO tiny = {4, 3, tiny_lattice};

struct Canvas {
    explicit Canvas(int w = 40, int h = 20) : fb(static_cast<size_t>(w) * h, 0), width(w), display(fb.data(), w, h, w, h, 4, 1)
    {
        s = display.alloc_surface(reinterpret_cast<void*>(1), Z_ORDER_LEVEL_0);
        s->set_active(true);
    }
    unsigned at(int x, int y) const { return fb[x + y * width]; }
    std::vector<unsigned> fb;
    int width;
    c_display display;
    c_surface* s;
};

TEST_F(Word, DecodesUtf8IntoPackedCodes)
{
    struct Case {
        const char* text;
        int len;
        unsigned code;
    };
    const Case cases[] = {
        {"A", 1, 'A'},
        {"\xC4\x81", 2, 0xC481},             // U+0101
        {"\xE5\xA7\x93", 3, 0xE5A793},       // U+59D3
        {"\xF0\x9F\x98\x80", 4, 0xF09F9880}, // U+1F600
        {"\x81", 1, 0x81},                   // stray continuation byte
        {"\xE5\xA7", 2, 0xE5A7},             // cut short by the end of the text
    };
    for (const Case& c : cases) {
        unsigned code = 0;
        EXPECT_EQ(c_word::get_utf8_code(c.text, static_cast<int>(strlen(c.text)), code), c.len) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
    }
    EXPECT_TRUE(reports().empty());
    unsigned code = 1;
    EXPECT_EQ(c_word::get_utf8_code("\xF8\x88\x80\x80\x80", 5, code), 5);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(c_word::get_utf8_code("\xFC\x84", 2, code), 2);  // never past the end
    EXPECT_EQ(count_reports("core/word"), 2);

    ASSERT_NE(c_word::get_lattice(&Arial_32B, 0xC481), nullptr);
    EXPECT_EQ(c_word::get_lattice(&Arial_32B, 0xC481)->utf8_code, 0xC481u);
    EXPECT_EQ(c_word::get_lattice(&Arial_32B, 0x0101), nullptr);
    EXPECT_EQ(c_word::get_lattice(&tiny, 0xC481), &tiny_lattice[2]);
    EXPECT_EQ(c_word::get_lattice(&tiny, 'B'), nullptr);
}

TEST_F(Word, MissingGlyphMeasuresFontHeightButDrawsPlaceholder)
{
    int w = 0, h = 0;
    ASSERT_EQ(c_word::get_str_size("AzA", &tiny, w, h), 0);
    EXPECT_EQ(w, 3 + 4 + 3);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(c_word::get_str_size(nullptr, &tiny, w, h), -1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    ASSERT_EQ(c_word::get_str_size("\xC4\x81|", &tiny, w, h), 0);
    EXPECT_EQ(w, 3);

    Canvas c;
    c_word::draw_string(c.s, 0, "|z|", 0, 0, &tiny, 0xffffffff, 0);
    EXPECT_EQ(c.at(0, 0), 0xfff8fcf8u);
    // The placeholder spans columns 1..16: a cross in white on colour 0.
    EXPECT_EQ(c.at(1, 0), 0xfff8fcf8u);       // i = j = 0
    EXPECT_EQ(c.at(1 + 15, 0), 0xfff8fcf8u);  // i + j = 15
    EXPECT_EQ(c.at(1 + 7, 8), 0xfff8fcf8u);   // |i - j| = 1
    EXPECT_EQ(c.at(1 + 5, 0), 0u);
    EXPECT_EQ(c.at(1 + 16, 0), 0xfff8fcf8u);  // the next bar: 16 further on
    EXPECT_EQ(c.at(1 + 17, 0), 0u);

    Canvas red;
    EXPECT_EQ(c_word::draw_single_char(red.s, 0, 'A', 0, 0, nullptr, 0xffffffff, 0), 16);
    EXPECT_EQ(red.at(0, 0), 0xfff80000u);
    EXPECT_EQ(red.at(15, 0), 0xfff80000u);
}

TEST_F(Word, BlendsAlphaRunsBetweenColours)
{
    Canvas c;
    // Opaque pixels in 0xffefefef over background 0: 0xffeeeeee, then rounded.
    c_word::draw_string(c.s, 0, "A", 0, 0, &tiny, 0xffefefef, 0);
    EXPECT_EQ(c.at(0, 0), GL_ROUND_RGB_32(0xffeeeeeeu));
    EXPECT_EQ(c.at(0, 0), 0xffe8ece8u);
    // Half alpha (0x80): 0xef * 0x80 >> 8 = 0x77 per channel.
    EXPECT_EQ(c.at(1, 1), GL_ROUND_RGB_32(0xff777777u));

    // A background with alpha paints the transparent pixels; one without does not.
    static const unsigned char hole[] = {0x00, 1, 0xff, 1};
    Canvas bg;
    bg.s->fill_rect(0, 0, 3, 0, 0xff0000f8, Z_ORDER_LEVEL_0);
    c_word::draw_lattice(bg.s, 0, 0, 0, 2, 1, hole, 0xffffffff, 0x00ffffff);
    EXPECT_EQ(bg.at(0, 0), 0xff0000f8u);
    c_word::draw_lattice(bg.s, 0, 2, 0, 2, 1, hole, 0xffffffff, 0xff00fc00);
    EXPECT_EQ(bg.at(2, 0), 0xff00fc00u);
    // Blend with a coloured background: (bg * (255 - a) + fg * a) >> 8.
    static const unsigned char mid[] = {0x40, 1};
    c_word::draw_lattice(bg.s, 0, 4, 0, 1, 1, mid, 0xffff0000, 0xff0000ff);
    const unsigned r = (0xff * 0x40) >> 8, b = (0xff * (255 - 0x40)) >> 8;
    EXPECT_EQ(bg.at(4, 0), GL_ROUND_RGB_32(0xff000000u | (r << 16) | b));
    EXPECT_TRUE(reports().empty());

    // A zero run count is reported and stands for 256 pixels.
    static const unsigned char zero_run[] = {0xff, 0};
    Canvas big(20, 20);
    c_word::draw_lattice(big.s, 0, 0, 0, 16, 16, zero_run, 0xffffffff, 0);
    EXPECT_EQ(big.at(15, 15), 0xfff8fcf8u);
    EXPECT_EQ(big.at(16, 15), 0u);
    EXPECT_EQ(count_reports("core/word"), 1);
}

TEST_F(Word, AlignsTextInRectangles)
{
    // "A|A|" is 3 + 1 + 3 = 7 pixels wide, 4 high.
    struct Case {
        c_rect rect;
        unsigned align;
        int x, y;
    };
    const Case cases[] = {
        {c_rect(0, 0, 10, 10), ALIGN_HCENTER | ALIGN_VCENTER, 2, 3},
        {c_rect(0, 0, 10, 10), ALIGN_LEFT | ALIGN_TOP, 0, 0},
        {c_rect(0, 0, 10, 10), ALIGN_RIGHT | ALIGN_BOTTOM, 4, 7},
        {c_rect(0, 0, 4, 2), ALIGN_HCENTER | ALIGN_VCENTER, 0, 0},  // wider and taller than the rectangle
        {c_rect(0, 0, 4, 2), ALIGN_RIGHT | ALIGN_BOTTOM, 0, 0},
    };
    for (const Case& c : cases) {
        int x = -1, y = -1;
        c_word::get_string_pos("A|A", &tiny, c.rect, c.align, x, y);
        EXPECT_EQ(x, c.x) << std::hex << c.align;
        EXPECT_EQ(y, c.y) << std::hex << c.align;
    }
    EXPECT_TRUE(reports().empty());
    int x = -1, y = -1;
    c_word::get_string_pos("A", &tiny, c_rect(0, 0, 10, 10), ALIGN_HMASK | ALIGN_VMASK, x, y);
    EXPECT_EQ(count_reports("core/word"), 2);

    Canvas c;
    c_word::draw_string_in_rect(c.s, 0, "|", c_rect(10, 2, 20, 12), &tiny, 0xffffffff, 0, 0);
    EXPECT_EQ(c.at(15, 5), 0xfff8fcf8u);  // x = 10 + (11 - 1) / 2, y = 2 + (11 - 4) / 2
    EXPECT_EQ(c.at(15, 8), 0xfff8fcf8u);
    EXPECT_EQ(c.at(15, 9), 0u);
    EXPECT_EQ(c.at(14, 5), 0u);
}

TEST_F(Word, FormatsValues)
{
    struct Case {
        int value, dot;
        const char* text;
    };
    const Case cases[] = {
        {1234, 0, "1234"}, {1234, 1, "123.4"}, {1234, 2, "12.34"}, {1234, 3, "1.234"},
        {-5, 1, "-0.5"},   {-999, 2, "---"},   {1234, 4, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof(buf));
        c_word::value_2_string(c.value, c.dot, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text) << c.value << " " << c.dot;
    }
    EXPECT_EQ(count_reports("core/word"), 1);
    char small[4];
    c_word::value_2_string(123456, 0, small, sizeof(small));
    EXPECT_STREQ(small, "123");  // bounded by the buffer
}

TEST_F(Word, UntrustedTextStaysInBounds)
{
    // No terminator at all: measured up to the limit, nothing read beyond.
    const size_t n = c_word::MAX_TEXT_BYTES;
    char* raw = static_cast<char*>(malloc(n));
    ASSERT_NE(raw, nullptr);
    memset(raw, 'A', n);
    int w = 0, h = 0;
    ASSERT_EQ(c_word::get_str_size(raw, &tiny, w, h), 0);
    EXPECT_EQ(w, static_cast<int>(n) * 3);
    Canvas c;
    c_word::draw_string(c.s, 0, raw, 0, 0, &tiny, 0xffffffff, 0);
    free(raw);

    // A multi-byte sequence cut off by the terminator, in a buffer of exact size.
    char* cut = static_cast<char*>(malloc(3));
    memcpy(cut, "|\xE5", 3);
    ASSERT_EQ(c_word::get_str_size(cut, &tiny, w, h), 0);
    EXPECT_EQ(w, 1 + 4);  // the cut character counts as missing
    c_word::draw_string(c.s, 0, cut, 0, 0, &tiny, 0xffffffff, 0);
    free(cut);

    // A 5-byte lead just before the terminator is skipped, not overrun.
    char* five = static_cast<char*>(malloc(3));
    memcpy(five, "\xF8|", 3);
    ASSERT_EQ(c_word::get_str_size(five, &tiny, w, h), 0);
    EXPECT_EQ(w, 0);
    free(five);
    EXPECT_EQ(count_reports("core/word"), 1);

    c_word::draw_string(c.s, 0, nullptr, 0, 0, &tiny, 0xffffffff, 0);
    c_word::draw_value(c.s, 0, 7, 0, 0, 10, &tiny, 0xffffffff, 0);
}
