// Graphics core: rectangles, theme, display and surfaces.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "core/display.h"
#include "core/theme.h"
#include "gfx_hooks.h"

using Core = GfxHooks;
// Any non-null pointer works as an owner tag, since alloc_surface refuses nullptr; the tests only
// compare this value and never dereference it.
static void* const OWNER = reinterpret_cast<void*>(1);

// Corners are inclusive: the width of (2, 3, 10, 8) is 10 - 2 + 1 = 9 and its height is 8 - 3 + 1
// = 6, and PtInRect accepts both corner points.
TEST(Rect, IntersectionNormalisationAndSize)
{
    struct Case {
        c_rect a, b, expect;
    };
    const Case cases[] = {
        {c_rect(0, 0, 10, 10), c_rect(5, 5, 20, 20), c_rect(5, 5, 10, 10)},
        {c_rect(0, 0, 4, 4), c_rect(5, 5, 9, 9), c_rect(0, 0, 0, 0)},
        {c_rect(0, 0, 10, 10), c_rect(10, 0, 20, 10), c_rect(0, 0, 0, 0)},  // a shared edge is no area
    };
    for (const Case& c : cases) {
        c_rect r = c.a & c.b;
        // c_rect is streamed edge by edge, so a failing case shows the rectangle that was actually
        // computed.
        EXPECT_TRUE(r == c.expect) << r.m_left << "," << r.m_top << "," << r.m_right << "," << r.m_bottom;
    }
    c_rect r(10, 8, 2, 3);  // corners given in reverse
    EXPECT_EQ(r.m_left, 2);
    EXPECT_EQ(r.m_top, 3);
    EXPECT_EQ(r.m_right, 10);
    EXPECT_EQ(r.m_bottom, 8);
    EXPECT_EQ(r.Width(), 9);
    EXPECT_EQ(r.Height(), 6);
    EXPECT_TRUE(r.PtInRect(2, 3));
    EXPECT_TRUE(r.PtInRect(10, 8));
    EXPECT_FALSE(r.PtInRect(11, 8));
    // Offset(1, -1) moves (2, 3, 10, 8) to (3, 2, 11, 7) and keeps its size.
    r.Offset(1, -1);
    EXPECT_TRUE(r == c_rect(3, 2, 11, 7));
    EXPECT_FALSE(r.IsEmpty());
    EXPECT_TRUE(c_rect(3, 3, 3, 9).IsEmpty());
}

// Each table stores and returns a value for an index below its *_MAX. Any index at or past *_MAX
// gives -1, nullptr or 0 and adds one "core/theme" report, which makes six for the six bad calls
// below.
TEST_F(Core, ThemeRejectsIndexesOutOfRange)
{
    // Static because the theme keeps the pointer itself (get_font returns &font), so the font must
    // outlive this test.
    static const FONT_INFO font = {32, 0, nullptr};
    EXPECT_EQ(c_theme::add_font(FONT_DEFAULT, &font), 0);
    EXPECT_EQ(c_theme::get_font(FONT_DEFAULT), &font);
    EXPECT_EQ(c_theme::add_color(COLOR_WND_BORDER, 0xff2e3b49), 0);
    EXPECT_EQ(c_theme::get_color(COLOR_WND_BORDER), 0xff2e3b49u);
    EXPECT_TRUE(reports().empty());

    EXPECT_EQ(c_theme::add_font(FONT_MAX, &font), -1);
    EXPECT_EQ(c_theme::get_font(static_cast<FONT_TYPE>(FONT_MAX + 1)), nullptr);
    EXPECT_EQ(c_theme::add_bitmap(BITMAP_MAX, nullptr), -1);
    EXPECT_EQ(c_theme::get_bmp(BITMAP_MAX), nullptr);
    EXPECT_EQ(c_theme::add_color(COLOR_MAX, 1), -1);
    EXPECT_EQ(c_theme::get_color(COLOR_MAX), 0u);
    EXPECT_EQ(count_reports("core/theme"), 6);
}

// A display of w x h over its own framebuffer, one active surface.
struct Screen32 {
    // The 4 is the colour size in bytes, and cnt caps how many surfaces the display hands out. The
    // surface is made active because an inactive surface leaves the framebuffer untouched.
    explicit Screen32(int w, int h, unsigned cnt = 1, Z_ORDER_LEVEL z = Z_ORDER_LEVEL_0)
        : fb(static_cast<size_t>(w) * h, 0), display(fb.data(), w, h, w, h, 4, cnt)
    {
        s = display.alloc_surface(OWNER, z);
        s->set_active(true);
    }
    // Row-major lookup with get_width() as the stride.
    unsigned at(int x, int y) const { return fb[x + y * display.get_width()]; }
    // fb is declared before display, so it is constructed first and fb.data() is valid when
    // display is built. Swapping the two members would pass a pointer into an unconstructed
    // vector.
    std::vector<unsigned> fb;
    c_display display;
    c_surface* s;
};

// Colours are rounded to RGB565. For 0xef, the top five bits give 0xe8 for red and blue, and the
// top six bits give 0xec for green, hence 0xffe8ece8.
TEST_F(Core, ColoursAreRoundedToRgb565)
{
    Screen32 scr(4, 4);
    scr.s->draw_pixel(1, 1, 0xffefefef, Z_ORDER_LEVEL_0);
    EXPECT_EQ(scr.at(1, 1), 0xffe8ece8u);
    EXPECT_EQ(scr.s->get_pixel(1, 1, Z_ORDER_LEVEL_0), 0xffe8ece8u);

    // A 16-bit display (colour size 2) stores the packed value, and widening it back gives the
    // same rounded colour the 32-bit display stored.
    std::vector<uint16_t> fb16(16, 0);
    c_display d16(fb16.data(), 4, 4, 4, 4, 2, 1);
    c_surface* s16 = d16.alloc_surface(OWNER, Z_ORDER_LEVEL_0);
    s16->set_active(true);
    s16->draw_pixel(2, 3, 0xffefefef, Z_ORDER_LEVEL_0);
    EXPECT_EQ(fb16[2 + 3 * 4], GL_RGB_32_to_16(0xffefefefu));
    EXPECT_EQ(GL_RGB_16_to_32(fb16[2 + 3 * 4]), 0xffe8ece8u);
    EXPECT_TRUE(reports().empty());
}

TEST_F(Core, FillCoversInclusiveCornersAndCountsRows)
{
    Screen32 scr(8, 4);
    int w = 0, h = 0;
    // Nothing has been drawn yet, so no buffer is returned, though the size is still reported
    // through the out-parameters.
    EXPECT_EQ(scr.display.get_updated_fb(&w, &h), nullptr);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 4);

    // Inclusive corners: columns 0..3 by rows 0..1 make 4 x 2 = 8 pixels.
    scr.s->fill_rect(0, 0, 3, 1, 0xff112233, Z_ORDER_LEVEL_0);
    int filled = 0;
    for (unsigned p : scr.fb)
        filled += p != 0;
    EXPECT_EQ(filled, 4 * 2);
    EXPECT_EQ(scr.at(3, 1), GL_ROUND_RGB_32(0xff112233u));
    EXPECT_EQ(scr.at(4, 1), 0u);
    EXPECT_EQ(scr.at(3, 2), 0u);
    // The framebuffer is returned once per change and nullptr after that. Passing true as the
    // third argument returns it anyway.
    EXPECT_EQ(scr.display.get_updated_fb(nullptr, nullptr), scr.fb.data());
    EXPECT_EQ(scr.display.get_updated_fb(nullptr, nullptr), nullptr);
    EXPECT_EQ(scr.display.get_updated_fb(nullptr, nullptr, true), scr.fb.data());

    // A rectangle reaching past the surface is reported and clipped.
    scr.s->fill_rect(6, 2, 12, 9, 0xffffffff, Z_ORDER_LEVEL_0);
    EXPECT_EQ(count_reports("core/surface"), 1);
    // The fill (6, 2, 12, 9) on an 8 x 4 screen keeps only x 6..7 and y 2..3, adds one report, and
    // white rounds to 0xfff8fcf8.
    EXPECT_EQ(scr.at(7, 3), 0xfff8fcf8u);
    EXPECT_EQ(scr.fb.size(), 32u);

    // An inactive surface leaves the framebuffer alone.
    scr.s->set_active(false);
    scr.s->fill_rect(0, 3, 1, 3, 0xffffffff, Z_ORDER_LEVEL_0);
    EXPECT_EQ(scr.at(0, 3), 0u);
}

TEST_F(Core, FlushCopiesRightAndBottomExclusive)
{
    Screen32 scr(20, 20, 2);  // two surfaces: each has its own buffer
    // While inactive, the fill reaches only the surface's own buffer; the flush below shows the
    // pixels were kept there.
    scr.s->set_active(false);
    scr.s->fill_rect(0, 0, 19, 19, 0xff00ff00, Z_ORDER_LEVEL_0);
    EXPECT_EQ(scr.at(5, 5), 0u);
    scr.s->set_active(true);
    // Unlike fill_rect, flush takes right and bottom as exclusive: (0, 0, 10, 10) copies columns
    // and rows 0..9, which is 100 pixels.
    ASSERT_EQ(scr.s->flush_scrren(0, 0, 10, 10), 0);
    int copied = 0;
    for (unsigned p : scr.fb)
        copied += p != 0;
    EXPECT_EQ(copied, 10 * 10);
    EXPECT_NE(scr.at(9, 9), 0u);
    EXPECT_EQ(scr.at(10, 9), 0u);
    EXPECT_EQ(scr.at(9, 10), 0u);

    // The whole surface is (0, 0, width, height): the last column is copied.
    ASSERT_EQ(scr.s->flush_scrren(0, 0, 20, 20), 0);
    EXPECT_NE(scr.at(19, 19), 0u);
    EXPECT_TRUE(reports().empty());
    scr.s->set_active(false);
    // Flushing an inactive surface fails.
    EXPECT_EQ(scr.s->flush_scrren(0, 0, 20, 20), -1);
}

TEST_F(Core, AllocSurfaceByOwnerTag)
{
    std::vector<unsigned> fb(16);
    c_display d(fb.data(), 4, 4, 4, 4, 4, 2);
    // No owner: reported and refused, so no surface is handed out unbound.
    EXPECT_EQ(d.alloc_surface(nullptr, Z_ORDER_LEVEL_0), nullptr);
    EXPECT_EQ(count_reports("core/display"), 1);
    // The fixture's reports are cleared so the counts below start from zero.
    reports().clear();
    c_surface* a = d.alloc_surface(OWNER, Z_ORDER_LEVEL_0);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(reports().empty());
    // Asking again for the same owner returns that owner's existing surface and adds a report.
    EXPECT_EQ(d.alloc_surface(OWNER, Z_ORDER_LEVEL_0), a);
    EXPECT_EQ(count_reports("core/display"), 1);
    c_surface* b = d.alloc_surface(reinterpret_cast<void*>(2), Z_ORDER_LEVEL_1);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    // With a count of 2 and both surfaces taken, a third owner gets nullptr and a report.
    EXPECT_EQ(d.alloc_surface(reinterpret_cast<void*>(3), Z_ORDER_LEVEL_0), nullptr);
    EXPECT_EQ(count_reports("core/display"), 2);
    EXPECT_EQ(a->get_display(), &d);
}

TEST_F(Core, BadColourSizeGivesNoSurfaces)
{
    std::vector<unsigned> fb(16);
    // A colour size of 3 logs the message, gives no surface and makes snap_shot fail; each of
    // those two calls is reported.
    c_display d(fb.data(), 4, 4, 4, 4, 3, 1);
    EXPECT_EQ(logged(), "Support 16 bits, 32 bits color only!");
    EXPECT_EQ(d.alloc_surface(OWNER, Z_ORDER_LEVEL_0), nullptr);
    EXPECT_EQ(d.snap_shot("/tmp/never-written.bmp"), -1);
    EXPECT_EQ(count_reports("core/display"), 2);
}

// The framebuffer starts at zero, so every non-zero pixel counts as drawn.
static std::set<std::pair<int, int>> drawn(const Screen32& scr)
{
    std::set<std::pair<int, int>> pts;
    for (int y = 0; y < static_cast<int>(scr.display.get_height()); y++)
        for (int x = 0; x < static_cast<int>(scr.display.get_width()); x++)
            if (scr.at(x, y))
                pts.insert({x, y});
    return pts;
}

TEST_F(Core, BresenhamLines)
{
    struct Case {
        int x1, y1, x2, y2;
        std::set<std::pair<int, int>> expect;
    };
    // For (0, 0) to (4, 2), dx = 4 and dy = 2, so y steps up on every second x. Reversed endpoints
    // give the same pixels, and equal endpoints give a single pixel.
    const Case cases[] = {
        {0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
        {0, 0, 1, 3, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},   // y is the major axis
        {3, 3, 0, 3, {{0, 3}, {1, 3}, {2, 3}, {3, 3}}},   // backwards
        {2, 2, 2, 2, {{2, 2}}},
    };
    for (const Case& c : cases) {
        // A fresh screen per case keeps the pixels of one case out of the next.
        Screen32 scr(6, 6);
        scr.s->draw_line(c.x1, c.y1, c.x2, c.y2, 0xffffffff, Z_ORDER_LEVEL_0);
        EXPECT_EQ(drawn(scr), c.expect) << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2;
    }
}

// Ranges reaching the ends of int are cut to the surface: no overflow, no
// walk over billions of dropped pixels, the same pixels as a short range.
TEST_F(Core, ExtremeRangesAreClipped)
{
    const int MAX = INT_MAX, MIN = INT_MIN;
    auto all = [](int x0, int y0, int x1, int y1) {
        std::set<std::pair<int, int>> pts;
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++)
                pts.insert({x, y});
        return pts;
    };
    // frame is the one-pixel border of the 6 x 6 screen: the full square minus its 1..4 interior.
    std::set<std::pair<int, int>> frame = all(0, 0, 5, 5);
    for (const auto& p : all(1, 1, 4, 4))
        frame.erase(p);
    // corner is the top row plus the left column, which is what remains of an outline whose right
    // and bottom edges lie off-screen.
    std::set<std::pair<int, int>> corner = all(0, 0, 5, 0);
    for (const auto& p : all(0, 0, 0, 5))
        corner.insert(p);
    struct Case {
        const char* what;
        std::function<void(c_surface*)> draw;
        std::set<std::pair<int, int>> expect;
    };
    const unsigned c = 0xffffffff;
    const Case cases[] = {
        {"hline 0..MAX", [&](c_surface* s) { s->draw_hline(0, MAX, 2, c, Z_ORDER_LEVEL_0); }, all(0, 2, 5, 2)},
        {"hline MIN..MAX", [&](c_surface* s) { s->draw_hline(MIN, MAX, 5, c, Z_ORDER_LEVEL_0); }, all(0, 5, 5, 5)},
        {"hline at row MAX", [&](c_surface* s) { s->draw_hline(0, MAX, MAX, c, Z_ORDER_LEVEL_0); }, {}},
        {"vline MIN..MAX", [&](c_surface* s) { s->draw_vline(1, MIN, MAX, c, Z_ORDER_LEVEL_0); }, all(1, 0, 1, 5)},
        {"rect 0..MAX", [&](c_surface* s) { s->draw_rect(0, 0, MAX, MAX, c, Z_ORDER_LEVEL_0); }, corner},
        {"rect MIN..MAX, size UINT_MAX",
         [&](c_surface* s) { s->draw_rect(MIN, MIN, MAX, MAX, c, Z_ORDER_LEVEL_0, UINT_MAX); }, all(0, 0, 5, 5)},
        {"rect around, size 2", [&](c_surface* s) { s->draw_rect(-1, -1, 6, 6, c, Z_ORDER_LEVEL_0, 2); }, frame},
        {"rect MAX..MIN (reversed)",
         [&](c_surface* s) { s->draw_rect(MAX, MAX, MIN, MIN, c, Z_ORDER_LEVEL_0, UINT_MAX); }, {}},
        {"fill 0..MAX below the top layer",
         [&](c_surface* s) {
             s->draw_pixel(0, 0, c, Z_ORDER_LEVEL_1);  // layer 1 becomes the top one
             s->fill_rect(0, 0, MAX, MAX, c, Z_ORDER_LEVEL_0);
         },
         all(0, 0, 5, 5)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The surface is made at layer 2 so that drawing in layer 1 is allowed. At layer 0, higher
        // layers are refused, as the test of drawing above the surface layers shows.
        Screen32 scr(6, 6, 1, Z_ORDER_LEVEL_2);
        k.draw(scr.s);
        EXPECT_EQ(drawn(scr), k.expect);
    }
}

TEST_F(Core, RectOutlineWithThickness)
{
    Screen32 scr(8, 8);
    // A thickness of 2 on (1, 1)..(6, 6) fills bands two pixels wide, leaving only the 3..4 square
    // empty: 36 - 4 = 32 pixels.
    scr.s->draw_rect(1, 1, 6, 6, 0xffffffff, Z_ORDER_LEVEL_0, 2);
    std::set<std::pair<int, int>> expect;
    for (int y = 1; y <= 6; y++)
        for (int x = 1; x <= 6; x++)
            if (x <= 2 || x >= 5 || y <= 2 || y >= 5)
                expect.insert({x, y});
    EXPECT_EQ(drawn(scr), expect);
}

TEST_F(Core, LayersHideAndRestore)
{
    Screen32 scr(8, 8, 1, Z_ORDER_LEVEL_2);
    const unsigned red = 0xfff80000, blue = 0xff0000f8;
    scr.s->fill_rect(0, 0, 7, 7, red, Z_ORDER_LEVEL_0);
    EXPECT_EQ(scr.at(3, 3), red);

    c_rect pop(2, 2, 5, 5);
    // Inside pop, layer 1 now covers layer 0.
    ASSERT_EQ(scr.s->set_frame_layer(pop, Z_ORDER_LEVEL_1), 0);
    scr.s->fill_rect(2, 2, 5, 5, blue, Z_ORDER_LEVEL_1);
    EXPECT_EQ(scr.at(3, 3), blue);

    // Below the covering layer: kept in its layer, not shown.
    scr.s->draw_pixel(3, 3, 0xff00fc00, Z_ORDER_LEVEL_0);
    EXPECT_EQ(scr.at(3, 3), blue);
    EXPECT_EQ(scr.s->get_pixel(3, 3, Z_ORDER_LEVEL_0), 0xff00fc00u);
    scr.s->draw_pixel(0, 0, 0xff00fc00, Z_ORDER_LEVEL_0);
    EXPECT_EQ(scr.at(0, 0), 0xff00fc00u);

    // Misuse: bad rectangle, bad layer, layer below the top one.
    c_rect outside(0, 0, 8, 3);
    // (0, 0, 8, 3) reaches column 8 of an 8-wide surface and is refused with -1. Layer 0 is
    // refused with -2, and these two are the reports counted below.
    EXPECT_EQ(scr.s->set_frame_layer(outside, Z_ORDER_LEVEL_1), -1);
    c_rect small(1, 1, 2, 2);
    EXPECT_EQ(scr.s->set_frame_layer(small, Z_ORDER_LEVEL_0), -2);
    EXPECT_EQ(count_reports("core/surface"), 2);

    // Emptying the layer restores what lies beneath from layer 0.
    c_rect none;
    // An empty rectangle removes the layer. Under pop, layer 0 shows again: green at (3, 3), where
    // it was drawn while hidden, and red at (5, 5), which had been blue.
    ASSERT_EQ(scr.s->set_frame_layer(none, Z_ORDER_LEVEL_1), 0);
    EXPECT_EQ(scr.at(3, 3), 0xff00fc00u);
    EXPECT_EQ(scr.at(5, 5), red);

    c_rect top(1, 1, 3, 3);
    ASSERT_EQ(scr.s->set_frame_layer(top, Z_ORDER_LEVEL_2), 0);
    // Once layer 2 holds a frame, setting one for layer 1 below it gives -3.
    EXPECT_EQ(scr.s->set_frame_layer(small, Z_ORDER_LEVEL_1), -3);
}

TEST_F(Core, DrawingAboveTheSurfaceLayersIsReported)
{
    Screen32 scr(4, 4);
    // The surface is at layer 0, so both draws above it are refused and reported, and nothing
    // reaches the screen.
    scr.s->draw_pixel(1, 1, 0xffffffff, Z_ORDER_LEVEL_1);
    scr.s->fill_rect(0, 0, 3, 3, 0xffffffff, Z_ORDER_LEVEL_2);
    EXPECT_EQ(drawn(scr).size(), 0u);
    EXPECT_EQ(count_reports("core/surface"), 2);
    scr.s->draw_pixel(4, 0, 0xffffffff, Z_ORDER_LEVEL_0);  // outside: ignored
    scr.s->draw_pixel(-1, 0, 0xffffffff, Z_ORDER_LEVEL_0);
    EXPECT_EQ(drawn(scr).size(), 0u);
    // Pixels outside the surface are dropped silently when drawn, but reading one returns 0 and
    // adds the third report.
    EXPECT_EQ(scr.s->get_pixel(4, 0, Z_ORDER_LEVEL_0), 0u);
    EXPECT_EQ(count_reports("core/surface"), 3);
}

// External drawing operations of a display without a framebuffer.
static std::vector<std::vector<int>> s_ops;
// Op 0 records one pixel and op 1 records one fill; colours are stored as int to fit the record
// vectors.
static void ext_pixel(int x, int y, unsigned rgb) { s_ops.push_back({0, x, y, static_cast<int>(rgb)}); }
static void ext_fill(int x0, int y0, int x1, int y1, unsigned rgb)
{
    s_ops.push_back({1, x0, y0, x1, y1, static_cast<int>(rgb)});
}

TEST_F(Core, SurfaceWithoutFramebufferUsesExternalOps)
{
    EXTERNAL_GFX_OP pixel_only = {ext_pixel, nullptr};
    c_display d(nullptr, 4, 4, 4, 4, 4, 1, &pixel_only);
    c_surface* s = d.alloc_surface(OWNER, Z_ORDER_LEVEL_0);
    ASSERT_NE(s, nullptr);
    s_ops.clear();
    s->fill_rect(0, 0, 1, 1, 0xffffffff, Z_ORDER_LEVEL_0);
    EXPECT_TRUE(s_ops.empty());  // inactive
    s->set_active(true);
    s->fill_rect(0, 0, 1, 1, 0xffffffff, Z_ORDER_LEVEL_0);
    // With only a pixel op, a 2 x 2 fill becomes four pixel calls.
    EXPECT_EQ(s_ops.size(), 4u);
    EXPECT_EQ(d.snap_shot("/tmp/never-written.bmp"), -1);

    EXTERNAL_GFX_OP both = {ext_pixel, ext_fill};
    c_display d2(nullptr, 4, 4, 4, 4, 4, 1, &both);
    c_surface* s2 = d2.alloc_surface(OWNER, Z_ORDER_LEVEL_0);
    s_ops.clear();
    // With a fill op present, the whole fill goes through one call carrying the rounded colour.
    // This happens here even though s2 was never made active.
    s2->fill_rect(0, 1, 3, 2, 0xffefefef, Z_ORDER_LEVEL_0);
    ASSERT_EQ(s_ops.size(), 1u);
    EXPECT_EQ(s_ops[0], (std::vector<int>{1, 0, 1, 3, 2, static_cast<int>(0xffe8ece8u)}));

    c_display d3(nullptr, 4, 4, 4, 4, 4, 1, nullptr);
    c_surface* s3 = d3.alloc_surface(OWNER, Z_ORDER_LEVEL_0);
    s3->set_active(true);
    s_ops.clear();
    // With no external ops at all, no calls are recorded.
    s3->fill_rect(0, 0, 3, 3, 0xffffffff, Z_ORDER_LEVEL_0);
    s3->draw_pixel(1, 1, 0xffffffff, Z_ORDER_LEVEL_0);
    EXPECT_TRUE(s_ops.empty());
}

TEST_F(Core, MergeSlidesTwoSurfaces)
{
    std::vector<unsigned> fb(8 * 2, 0);
    c_display d(fb.data(), 8, 2, 8, 2, 4, 2);
    c_surface* s0 = d.alloc_surface(OWNER, Z_ORDER_LEVEL_0);
    c_surface* s1 = d.alloc_surface(reinterpret_cast<void*>(2), Z_ORDER_LEVEL_0);
    const unsigned red = 0xfff80000, blue = 0xff0000f8;
    for (int x = 0; x < 8; x++) {
        // Distinct columns show which source column landed where.
        s0->fill_rect(x, 0, x, 1, red | (static_cast<unsigned>(x) << 11), Z_ORDER_LEVEL_0);
        s1->fill_rect(x, 0, x, 1, blue | (static_cast<unsigned>(x) << 11), Z_ORDER_LEVEL_0);
    }
    // Columns 0..7 and rows 0..1 with offset 3: columns 0..4 show s0's columns 3..7, and columns
    // 5..7 show s1's columns 0..2.
    ASSERT_EQ(d.merge_surface(s0, s1, 0, 7, 0, 1, 3), 0);
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 5; x++)
            EXPECT_EQ(fb[x + y * 8], red | (static_cast<unsigned>(x + 3) << 11)) << x;
        for (int x = 5; x < 8; x++)
            EXPECT_EQ(fb[x + y * 8], blue | (static_cast<unsigned>(x - 5) << 11)) << x;
    }
    EXPECT_TRUE(reports().empty());
    // An offset of 9 exceeds the band, a band of columns 2..3 is narrower than offset 3, and
    // column 8 lies outside the screen; each is refused and reported.
    EXPECT_EQ(d.merge_surface(s0, s1, 0, 7, 0, 1, 9), -1);
    EXPECT_EQ(d.merge_surface(s0, s1, 2, 3, 0, 1, 3), -1);  // offset beyond the band
    EXPECT_EQ(d.merge_surface(s0, s1, 0, 8, 0, 1, 0), -1);
    EXPECT_EQ(count_reports("core/display"), 3);
}
