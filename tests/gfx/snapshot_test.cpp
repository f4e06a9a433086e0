// A snapshot read back by a real BMP reader (ImageMagick).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/display.h"
#include "core/word.h"
#include "resource/fonts.h"

// Runs cmd through the shell and returns everything it printed to stdout. A nonzero status from
// pclose puts "failed: " in front, so a test comparing the output exactly also fails and shows
// that output.
static std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        out = "failed: " + out;
    return out;
}

TEST(Snapshot, ImageMagickReadsTheDrawnPixels)
{
    const int W = 151, H = 48;  // an odd width: its rows need padding in the file
    std::vector<unsigned> fb(W * H, 0);
    c_display display(fb.data(), W, H, W, H, 4, 1);
    c_surface* s = display.alloc_surface(reinterpret_cast<void*>(1), Z_ORDER_LEVEL_0);
    ASSERT_NE(s, nullptr);
    s->set_active(true);
    s->fill_rect(0, 0, W - 1, H - 1, 0xff3b4b5e, Z_ORDER_LEVEL_0);
    const unsigned bars[] = {0xffff0000, 0xff00ff00, 0xff0000ff, 0xffefefef, 0xff01b8aa, 0xffbe750b};
    for (int i = 0; i < 6; i++)
        s->fill_rect(i * 25, 0, i * 25 + 20, 9, bars[i], Z_ORDER_LEVEL_0);
    c_word::draw_string(s, Z_ORDER_LEVEL_0, "Ag 42%", 4, 14, &Arial_32B, 0xffefefef, 0);
    // Something is really drawn in the text area, blended shades included.
    int shades = 0;
    // Row 30 lies inside the text drawn from y = 14. Each pixel there that differs from the
    // background colour, as GL_ROUND_RGB_32 gives it, counts as a shade.
    for (int x = 0; x < W; x++)
        shades += fb[x + 30 * W] != GL_ROUND_RGB_32(0xff3b4b5eu);
    ASSERT_GT(shades, 10);

    char path[] = "/tmp/gfx_snap_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed, because snap_shot opens the path itself.
    close(fd);
    ASSERT_EQ(display.snap_shot(path), 0);

    const std::string info = run(std::string("/usr/bin/identify -format '%m %w %h' '") + path + "'");
    EXPECT_EQ(info, "BMP3 151 48");

    std::string raw_path = std::string(path) + ".rgb";
    // convert writes bare 8-bit RGB triples with no header, so the file must hold exactly 151 * 48
    // * 3 = 21744 bytes.
    const std::string conv = run(std::string("/usr/bin/convert '") + path + "' -depth 8 'rgb:" + raw_path + "'");
    EXPECT_EQ(conv, "");
    FILE* fp = fopen(raw_path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::vector<unsigned char> rgb(W * H * 3);
    // Asks for one byte more than expected, so a longer file shows up as got != rgb.size().
    const size_t got = fread(rgb.data(), 1, rgb.size() + 1, fp);
    fclose(fp);
    // Both files are removed before the ASSERT below can end the test.
    unlink(raw_path.c_str());
    unlink(path);
    ASSERT_EQ(got, rgb.size());

    // Compare at RGB565 precision: scale the reader's 8-bit values back.
    int mismatches = 0;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const unsigned want = GL_RGB_32_to_16(fb[x + y * W]);
            const unsigned char* p = &rgb[(static_cast<size_t>(y) * W + x) * 3];
            // Rounds each 0..255 channel to the nearest 5- or 6-bit step. For red, 255 gives (255
            // * 31 + 127) / 255 = 31, and 0 gives 0.
            const unsigned r5 = (p[0] * 31u + 127) / 255, g6 = (p[1] * 63u + 127) / 255, b5 = (p[2] * 31u + 127) / 255;
            const unsigned have = (r5 << 11) | (g6 << 5) | b5;
            // Every mismatch is counted, but only the first five are reported.
            if (have != want && mismatches++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << have << " != " << want;
        }
    }
    EXPECT_EQ(mismatches, 0);
}
