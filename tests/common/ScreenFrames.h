// The board's PNG series (<state>/screen/NNNN.png) read back on the host or
// the board: frame names, their count, their pixels, and the reference
// pictures the client's painter makes for them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BoardRunUtil.h"

namespace screenframes {

inline std::string frameName(const std::string& screenDir, int n)
{
    char name[32];
    snprintf(name, sizeof name, "/%04d.png", n);
    return screenDir + name;
}

inline int frameCount(const std::string& screenDir)
{
    int n = 0;
    while (testutil::exists(frameName(screenDir, n + 1)))
        n++;
    return n;
}

// A picture as 0xRRGGBB words.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// A picture in the tests' raw form (width, height, RGB rows); an empty one
// when the file is not whole.
inline Picture readRaw(const std::string& path)
{
    Picture p;
    std::vector<uint8_t> b = testutil::readFile(path);
    if (b.size() < 8)
        return p;
    memcpy(&p.w, b.data(), 4);
    memcpy(&p.h, b.data() + 4, 4);
    if (p.w <= 0 || p.h <= 0 || b.size() != 8 + static_cast<size_t>(p.w) * p.h * 3)
        return Picture();
    p.px.resize(static_cast<size_t>(p.w) * p.h);
    for (size_t i = 0; i < p.px.size(); i++)
        p.px[i] = (uint32_t(b[8 + 3 * i]) << 16) | (uint32_t(b[9 + 3 * i]) << 8) | b[10 + 3 * i];
    return p;
}

// A PNG of the series, read through Pillow (tests/common/png_rgb.py).
inline Picture decode(const std::string& png)
{
    using namespace boardrun;
    const std::string raw = hostTempFile("client-frame");
    Result r = run("/usr/bin/python3 " UPG_SOURCE_DIR "/tests/common/png_rgb.py '" + png + "' " + raw);
    Picture p = r.status == 0 ? readRaw(raw) : Picture();
    remove(raw.c_str());
    return p;
}

// The command that has the client's painter paint the picture for
// (warning, version, percent) with the logo file into OUT (screen_paint).
inline std::string paintCommand(const std::string& out, int w, int h, const std::string& logo,
                                const std::string& warning, const std::string& version, unsigned percent)
{
    return boardrun::tool("screen_paint") + " " + out + " " + std::to_string(w) + " " + std::to_string(h) + " " +
           logo + " '" + warning + "' '" + version + "' " + std::to_string(percent);
}

// Pixels that differ between two pictures of the same size; -1 when the
// sizes differ or there is no picture (a frame or reference not read).
inline long differing(const Picture& a, const Picture& b)
{
    if (a.w != b.w || a.h != b.h || a.px.empty())
        return -1;
    long n = 0;
    for (size_t k = 0; k < a.px.size(); k++)
        n += a.px[k] != b.px[k];
    return n;
}

// Segments lit on the 1280 x 720 bar (row 512, segment i from x 317 + 65 i).
inline int segments(const Picture& p)
{
    int n = 0;
    for (int i = 0; i < 10; i++)
        n += p.at(317 + 65 * i + 30, 512) == 0xe8ece8;
    return n;
}

}  // namespace screenframes
