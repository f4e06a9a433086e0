// The built-in font: glyph set, order, well-formed run data, plausible metrics.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/word.h"
#include "resource/fonts.h"

static unsigned pack_utf8(unsigned cp)
{
    if (cp < 0x80)
        return cp;
    if (cp < 0x800)
        return ((0xC0 | (cp >> 6)) << 8) | (0x80 | (cp & 0x3F));
    return ((0xE0 | (cp >> 12)) << 16) | ((0x80 | ((cp >> 6) & 0x3F)) << 8) | (0x80 | (cp & 0x3F));
}

static std::vector<unsigned> expected_codes()
{
    std::vector<unsigned> codes;
    for (char ch : std::string(" !#%'()+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"))
        codes.push_back(static_cast<unsigned char>(ch));
    const unsigned others[] = {0x0101, 0x0392, 0x03AC, 0x03BF, 0x03C1, 0x03C2, 0x0422, 0x0432, 0x0438, 0x043A,
                               0x043B, 0x043E, 0x043F, 0x0440, 0x04E9, 0x0915, 0x0916, 0x0924, 0x092A, 0x0930,
                               0x0935, 0x0936, 0x093E, 0x0940, 0x0947, 0x094D, 0x0E04, 0x0E07, 0x0E21, 0x0E27,
                               0x0E2A, 0x0E32, 0x0E39, 0x53F7, 0x540D, 0x59D3, 0x756A, 0x7A31, 0xC131};
    for (unsigned cp : others)
        codes.push_back(pack_utf8(cp));
    std::sort(codes.begin(), codes.end());
    return codes;
}

// Decodes a glyph's runs; false when they do not cover exactly width x height.
static bool decode(const LATTICE& g, int height, std::vector<unsigned char>& alpha, std::string& why)
{
    const size_t total = static_cast<size_t>(g.width) * height;
    alpha.clear();
    const unsigned char* p = g.p_data;
    while (alpha.size() < total) {
        const unsigned char a = *p++;
        const unsigned char n = *p++;
        if (n == 0) {
            why = "zero run count";
            return false;
        }
        alpha.insert(alpha.end(), n, a);
    }
    if (alpha.size() != total) {
        why = "runs overshoot by " + std::to_string(alpha.size() - total);
        return false;
    }
    return true;
}

static const LATTICE& glyph(unsigned code)
{
    const LATTICE* g = c_word::get_lattice(&Arial_32B, code);
    static const LATTICE none = {0, 0, nullptr};
    return g ? *g : none;
}

TEST(Font, HoldsTheListedGlyphsSortedAndWellFormed)
{
    ASSERT_EQ(Arial_32B.height, 32);
    ASSERT_EQ(Arial_32B.count, 121u);
    std::vector<unsigned> codes;
    int narrowest = 255, widest = 0;
    for (unsigned i = 0; i < Arial_32B.count; i++) {
        const LATTICE& g = Arial_32B.lattice_array[i];
        codes.push_back(g.utf8_code);
        if (i > 0) {
            EXPECT_LT(Arial_32B.lattice_array[i - 1].utf8_code, g.utf8_code) << "order at " << i;
        }
        std::vector<unsigned char> alpha;
        std::string why;
        EXPECT_TRUE(decode(g, Arial_32B.height, alpha, why)) << std::hex << g.utf8_code << ": " << why;
        const bool inked = std::any_of(alpha.begin(), alpha.end(), [](unsigned char a) { return a != 0; });
        EXPECT_EQ(inked, g.utf8_code != ' ') << std::hex << g.utf8_code;
        narrowest = std::min<int>(narrowest, g.width);
        widest = std::max<int>(widest, g.width);
        // Each glyph is found by the binary search.
        EXPECT_EQ(c_word::get_lattice(&Arial_32B, g.utf8_code), &g);
    }
    EXPECT_EQ(codes, expected_codes());
    // The glyph widths run from 6 to 29 pixels.
    EXPECT_EQ(narrowest, 6);
    EXPECT_EQ(widest, 29);
}

// First and last rows holding ink of a glyph, -1 when it has none.
static std::pair<int, int> ink_rows(unsigned code)
{
    const LATTICE& g = glyph(code);
    std::vector<unsigned char> alpha;
    std::string why;
    if (!g.p_data || !decode(g, 32, alpha, why))
        return {-1, -1};
    int first = -1, last = -1;
    for (int row = 0; row < 32; row++) {
        for (int col = 0; col < g.width; col++) {
            if (alpha[static_cast<size_t>(row) * g.width + col] > 0x80) {
                if (first < 0)
                    first = row;
                last = row;
            }
        }
    }
    return {first, last};
}

TEST(Font, MetricsArePlausibleForABoldFace)
{
    // Digits share one advance; wide letters are wider than narrow ones.
    for (char d = '1'; d <= '9'; d++)
        EXPECT_EQ(glyph(d).width, glyph('0').width) << d;
    EXPECT_GT(glyph('W').width, glyph('i').width * 2);
    EXPECT_GE(glyph('M').width, 22);
    EXPECT_GE(glyph(0xE5A793).width, 24);  // an ideograph is about square

    // One baseline: letters without descenders end on the same row; x-height
    // and cap height stand in the expected order.
    const int base = ink_rows('H').second;
    for (unsigned c : {unsigned('x'), unsigned('0'), unsigned('E'), 0xD0BEu /* о */, 0xCEBFu /* ο */})
        EXPECT_EQ(ink_rows(c).second, base) << std::hex << c;
    EXPECT_GT(ink_rows('p').second, base + 4);
    // The Latin face is drawn at 27 px so the widths run 6..29: cap height
    // 19 rows, the x-height's top 4 rows below the capitals'.
    EXPECT_EQ(ink_rows('x').first, ink_rows('H').first + 4);
    EXPECT_EQ(ink_rows('H').second - ink_rows('H').first + 1, 19);

    // Stroke weight: a bold vertical stem is several pixels wide.
    const LATTICE& l = glyph('l');
    std::vector<unsigned char> alpha;
    std::string why;
    ASSERT_TRUE(decode(l, 32, alpha, why));
    const int mid = (ink_rows('l').first + ink_rows('l').second) / 2;
    int solid = 0;
    for (int col = 0; col < l.width; col++)
        solid += alpha[static_cast<size_t>(mid) * l.width + col] == 0xff;
    EXPECT_GE(solid, 3);
}
