// Pictures of the progress screen drawn into plain memory and checked pixel
// by pixel: bar segments, texts and their colours, the notes layout, the
// logo, buffer alternation, clipping on small screens and the unset screen.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureStdout.h"
#include "TestUtil.h"
#include "UpgradeUI.h"
#include "core/display.h"
#include "core/theme.h"
#include "core/word.h"

namespace {

const uint32_t kSentinel = 0x12345678;
const uint32_t kBlack = 0xff000000;
const uint32_t kLight = 0xffe8ece8;  // 0xffefefef at the surfaces' precision
const std::string kNote = "Note : Please do not cut off power or remove USB device.";

// Two buffers in memory, each followed by guard words that must never change.
struct Screen {
    static const size_t kGuard = 1024;
    uint32_t width, height, pitchWords;
    std::vector<uint32_t> mem[2];
    UpgradeUI ui;

    Screen(uint32_t w, uint32_t h, uint32_t pitch_words = 0) : width(w), height(h), pitchWords(pitch_words ? pitch_words : w)
    {
        ScreenFrame frame[2];
        for (int i = 0; i < 2; i++) {
            mem[i].assign(static_cast<size_t>(pitchWords) * h + kGuard, kSentinel);
            frame[i].pixels = mem[i].data();
            frame[i].width = static_cast<int>(w);
            frame[i].height = static_cast<int>(h);
            frame[i].stride = static_cast<int>(pitchWords);
        }
        ui.loadResource();
        EXPECT_TRUE(ui.setupSurfaces(frame[0], frame[1]));
        for (int i = 0; i < 2; i++) {
            for (size_t k = 0; k < static_cast<size_t>(pitchWords) * h; k++)
                mem[i][k] = kBlack;
        }
        ui.setLogoPath("/nonexistent/logo.rgb");
    }
    uint32_t at(int buf, int x, int y) const { return mem[buf][static_cast<size_t>(y) * pitchWords + x]; }
    bool guardsIntact(int buf) const
    {
        for (size_t k = static_cast<size_t>(pitchWords) * height; k < mem[buf].size(); k++)
            if (mem[buf][k] != kSentinel)
                return false;
        return true;
    }
    std::string show(const char* warn, const char* ver, unsigned pct)
    {
        return captureStdout([&] { ui.showUI(warn, ver, pct); });
    }
    // A logo file of the unit's size in place of the missing one; returns
    // its bytes.
    std::vector<uint8_t> useLogo(const std::string& path, uint8_t seed)
    {
        std::vector<uint8_t> logo = testutil::bytes(139042, seed);
        EXPECT_TRUE(testutil::writeFile(path, logo));
        ui.setLogoPath(path.c_str());
        return logo;
    }
};

// The logo's k-th pixel by the pixel rule: the word at byte 2k of the file.
uint32_t logoWord(const std::vector<uint8_t>& logo, size_t k)
{
    return (uint32_t(logo[2 * k]) << 24) | (uint32_t(logo[2 * k + 1]) << 16) | (uint32_t(logo[2 * k + 2]) << 8) |
           logo[2 * k + 3];
}

// The text as the core draws it at (x, y), on black, in a scratch screen of
// the same size: what the progress screen must hold in that band.
std::vector<uint32_t> reference(uint32_t w, uint32_t h, const std::string& text, int x, int y, uint32_t color)
{
    std::vector<uint32_t> fb(static_cast<size_t>(w) * h, kBlack);
    c_display d(fb.data(), w, h, w, h, 4, 1);
    c_surface* s = d.alloc_surface(reinterpret_cast<void*>(2), Z_ORDER_LEVEL_0);
    s->set_active(true);
    c_word::draw_string(s, Z_ORDER_LEVEL_0, text.c_str(), x, y, c_theme::get_font(FONT_DEFAULT), color, 0);
    return fb;
}

int textWidth(const std::string& text)
{
    int w = 0, h = 0;
    c_word::get_str_size(text.c_str(), c_theme::get_font(FONT_DEFAULT), w, h);
    return w;
}

// Rows y .. y + 31 of buffer buf equal the reference drawing of text.
void expectTextBand(const Screen& s, int buf, const std::string& text, int x, int y, uint32_t color)
{
    std::vector<uint32_t> ref = reference(s.width, s.height, text, x, y, color);
    int mismatches = 0, ink = 0;
    for (int row = y; row < y + 32; row++) {
        for (uint32_t col = 0; col < s.width; col++) {
            uint32_t want = ref[static_cast<size_t>(row) * s.width + col];
            ink += want != kBlack;
            mismatches += s.at(buf, static_cast<int>(col), row) != want;
        }
    }
    EXPECT_GT(ink, 100) << text;
    EXPECT_EQ(mismatches, 0) << "band at y=" << y << " for \"" << text << "\"";
}

int countColor(const Screen& s, int buf, int y0, int y1, uint32_t color)
{
    int n = 0;
    for (int y = y0; y <= y1; y++)
        for (uint32_t x = 0; x < s.width; x++)
            n += s.at(buf, static_cast<int>(x), y) == color;
    return n;
}

}  // namespace

// 1280 x 720: base 540, track rows 510..515 from x 317 to 962, segment i
// from 317 + 65 i to 377 + 65 i.
TEST(UiPicture, BarSegmentsFollowTheTensOfThePercentage)
{
    struct Case {
        unsigned pct;
        int segments;
    } cases[] = {{0, 0}, {9, 0}, {45, 4}, {100, 10}, {250, 10}};
    for (const Case& c : cases) {
        Screen s(1280, 720);
        s.show(kNote.c_str(), "     ", c.pct);
        for (int i = 0; i < 10; i++) {
            const uint32_t want = i < c.segments ? kLight : kBlack;
            for (int y : {510, 515}) {
                EXPECT_EQ(s.at(0, 317 + 65 * i, y), want) << c.pct << "% segment " << i;
                EXPECT_EQ(s.at(0, 377 + 65 * i, y), want) << c.pct << "% segment " << i;
            }
            if (i < 9) {
                for (int gap = 378; gap <= 381; gap++)
                    EXPECT_EQ(s.at(0, gap + 65 * i, 512), kBlack) << "gap after segment " << i;
            }
        }
        // Nothing above, below or beside the track.
        EXPECT_EQ(s.at(0, 316, 512), kBlack);
        EXPECT_EQ(s.at(0, 963, 512), kBlack);
        EXPECT_EQ(countColor(s, 0, 509, 509, kLight) + countColor(s, 0, 516, 516, kLight), 0);
        EXPECT_EQ(countColor(s, 0, 510, 515, kLight), c.segments * 61 * 6) << c.pct;
    }
}

TEST(UiPicture, NormalLayoutTextsPositionsAndColours)
{
    Screen s(1280, 720);
    s.show(kNote.c_str(), "1.2.3", 45);
    const std::string pct = "Software version : Updating ... 45%";
    expectTextBand(s, 0, pct, (1280 - textWidth(pct)) / 2, 540 - 45 - 32, 0xffefefef);
    expectTextBand(s, 0, kNote, (1280 - textWidth(kNote)) / 2, 720 - 32 - 15, 0xffbe750b);
    // Fully covered glyph pixels carry the rounded text colours.
    EXPECT_GT(countColor(s, 0, 673, 705, 0xffb87408), 200);
    EXPECT_GT(countColor(s, 0, 463, 495, kLight), 200);

    // Above 100 the number reads 100.
    Screen t(1280, 720);
    t.show(kNote.c_str(), "", 180);
    const std::string full = "Software version : Updating ... 100%";
    expectTextBand(t, 0, full, (1280 - textWidth(full)) / 2, 463, 0xffefefef);
}

TEST(UiPicture, SyncLayoutHasTheNotesAndItsOwnPercentageLine)
{
    Screen s(1280, 720);
    s.show("SYNC", "     ", 45);
    expectTextBand(s, 0, "Noted:", 40, 570 - 32, 0xffefefef);
    expectTextBand(s, 0, "1.Feel free to leave your car.The infotainment system will power off automatically after the",
                   40, 570, 0xffefefef);
    expectTextBand(s, 0, "   system is updated.DO NOT remove the battery in the duration", 40, 602, 0xffefefef);
    expectTextBand(s, 0, "2.You can start the engine again but with limited functionalities until the system is updated",
                   40, 634, 0xffefefef);
    const std::string pct = "Infotainment System is updating (2/2):45%";
    expectTextBand(s, 0, pct, (1280 - textWidth(pct)) / 2, 540 - 65 - 32, 0xffefefef);
    // No warning text in the orange of the other layout.
    EXPECT_EQ(countColor(s, 0, 0, 719, 0xffb87408), 0);
}

TEST(UiPicture, NullVersionLeavesOutThePercentageButDrawsTheBar)
{
    Screen s(1280, 720);
    for (size_t k = 0; k < s.mem[0].size() - Screen::kGuard; k++)
        s.mem[0][k] = 0xff102030;
    s.show(kNote.c_str(), nullptr, 30);
    // The percentage band (rows 463..495) is never touched.
    EXPECT_EQ(countColor(s, 0, 463, 495, 0xff102030), 1280 * 33);
    EXPECT_EQ(s.at(0, 317 + 65 * 2, 512), kLight);
    EXPECT_EQ(s.at(0, 317 + 65 * 3, 512), kBlack);
}

TEST(UiPicture, BuffersAlternateStartingWithBufferZero)
{
    Screen s(1280, 720);
    std::vector<int> drawn;
    for (int n = 0; n < 3; n++) {
        std::vector<uint32_t> before[2] = {s.mem[0], s.mem[1]};
        s.show(kNote.c_str(), "", 10 + 30 * n);
        drawn.push_back(s.mem[0] != before[0] ? 0 : 1);
        EXPECT_EQ(s.mem[drawn.back()] != before[drawn.back()], true);
        EXPECT_EQ(s.mem[1 - drawn.back()], before[1 - drawn.back()]) << "picture " << n;
        EXPECT_EQ(s.ui.index(), drawn.back());
    }
    EXPECT_EQ(drawn, (std::vector<int>{0, 1, 0}));
}

TEST(UiPicture, LogoIsCentredInBothBuffersByThePixelRule)
{
    Screen s(1280, 720);
    const std::string path = testutil::hostTempFile("ui-logo");
    const std::vector<uint8_t> logo = s.useLogo(path, 7);
    s.show(kNote.c_str(), "", 50);
    auto word = [&](size_t k) { return logoWord(logo, k); };
    for (int b = 0; b < 2; b++) {
        EXPECT_EQ(s.at(b, 324, 305), word(0));                  // top-left corner
        EXPECT_EQ(s.at(b, 325, 305), word(1));
        EXPECT_EQ(s.at(b, 324, 306), word(632));                // second row
        EXPECT_EQ(s.at(b, 324 + 631, 305 + 109), word(69519));  // last pixel
        EXPECT_EQ(s.at(b, 323, 305), kBlack);
        EXPECT_EQ(s.at(b, 324, 304), kBlack);
        EXPECT_EQ(s.at(b, 324 + 632, 305), kBlack);
    }
    remove(path.c_str());
}

TEST(UiPicture, ShortLogoIsDrawnAsFarAsItHoldsAndMissingOneIsReported)
{
    Screen s(1280, 720);
    std::vector<uint8_t> logo = testutil::bytes(1001, 3);  // pixels 0..498 whole
    const std::string path = testutil::hostTempFile("ui-logo-short");
    ASSERT_TRUE(testutil::writeFile(path, logo));
    s.ui.setLogoPath(path.c_str());
    s.show(kNote.c_str(), "", 50);
    EXPECT_EQ(s.at(0, 324 + 498, 305), (uint32_t(logo[996]) << 24) | (uint32_t(logo[997]) << 16) |
                                           (uint32_t(logo[998]) << 8) | logo[999]);
    EXPECT_EQ(s.at(0, 324 + 499, 305), kBlack);
    EXPECT_EQ(s.at(0, 324, 306), kBlack);
    remove(path.c_str());

    Screen m(1280, 720);
    m.ui.setLogoPath("/nonexistent/logo.rgb");
    std::string out = m.show(kNote.c_str(), "", 20);
    EXPECT_NE(out.find("loadLogo open error(No such file or directory)!\n"), std::string::npos) << out;
    EXPECT_EQ(m.at(0, 317, 512), kLight);  // the picture is drawn all the same
}

// The logo file is read for the first picture only: a file changed or gone
// afterwards changes nothing on the screen and prints nothing.
TEST(UiPicture, LogoIsReadOnceForAllPictures)
{
    Screen s(1280, 720);
    const std::string path = testutil::hostTempFile("ui-logo-once");
    const std::vector<uint8_t> logo = s.useLogo(path, 5);
    s.show(kNote.c_str(), "", 10);
    const uint32_t corner = s.at(0, 324, 305);
    ASSERT_EQ(corner, logoWord(logo, 0));
    const std::vector<uint8_t> other = testutil::bytes(139042, 6);
    ASSERT_NE(std::vector<uint8_t>(other.begin(), other.begin() + 4),
              std::vector<uint8_t>(logo.begin(), logo.begin() + 4));
    ASSERT_TRUE(testutil::writeFile(path, other));
    s.show(kNote.c_str(), "", 20);
    EXPECT_EQ(s.at(1, 324, 305), corner);
    remove(path.c_str());
    const std::string out = s.show(kNote.c_str(), "", 30);
    EXPECT_EQ(out.find("loadLogo"), std::string::npos) << out;
    EXPECT_EQ(s.at(0, 324, 305), corner);
    EXPECT_EQ(s.at(0, 324 + 631, 305 + 109), s.at(1, 324 + 631, 305 + 109));
}

// Screens smaller than the picture, and rows longer than the width: every
// write stays inside the visible part of the buffer.
TEST(UiPicture, SmallScreensAndPaddedRowsAreClipped)
{
    struct Case {
        uint32_t w, h, pitchWords;
    } cases[] = {{320, 100, 0}, {640, 60, 0}, {1, 1, 0}, {300, 200, 320}, {1280, 720, 1344}};
    std::vector<uint8_t> logo = testutil::bytes(139042, 9);
    const std::string path = testutil::hostTempFile("ui-logo-clip");
    ASSERT_TRUE(testutil::writeFile(path, logo));
    for (const Case& c : cases) {
        Screen s(c.w, c.h, c.pitchWords);
        s.ui.setLogoPath(path.c_str());
        for (const char* warn : {kNote.c_str(), "SYNC"}) {
            s.show(warn, "", 100);
            s.show(warn, "", 100);
        }
        for (int b = 0; b < 2; b++) {
            EXPECT_TRUE(s.guardsIntact(b)) << c.w << "x" << c.h;
            for (uint32_t y = 0; y < c.h; y++)
                for (uint32_t x = c.w; x < s.pitchWords; x++)
                    ASSERT_EQ(s.at(b, static_cast<int>(x), static_cast<int>(y)), kBlack) << "padding " << x << "," << y;
        }
    }
    remove(path.c_str());
}

TEST(UiPicture, ScreenWithoutSetUpDrawsNothingAndSaysSoOnce)
{
    UpgradeUI ui;
    std::string out = captureStdout([&] {
        ui.showUI(kNote.c_str(), "", 10);
        ui.showUI("SYNC", "", 20);
        ui.loadLogo();  // no buffers: nothing to copy into
    });
    EXPECT_EQ(testutil::count(out, "no display set up"), 1u) << out;
    EXPECT_EQ(ui.index(), -1);
}
