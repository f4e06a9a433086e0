// The picture the client shows for (warning, version, percent) with a logo,
// painted into memory by the client's own painter: the screen tests'
// reference for the frames the board captures.
//   screen_paint OUT WIDTH HEIGHT LOGO WARNING VERSION PERCENT
// OUT: width and height (32-bit, host order), then 8-bit RGB rows, the form
// in which tests/common/ScreenFrames.h reads frames.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ScreenPainter.h"

namespace {

bool number(const char* s, long lo, long hi, long& out)
{
    char* end = nullptr;
    out = strtol(s, &end, 10);
    return *s && !*end && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv)
{
    long w = 0, h = 0, pct = 0;
    if (argc != 8 || !number(argv[2], 1, 8192, w) || !number(argv[3], 1, 8192, h) ||
        !number(argv[7], 0, 1000, pct)) {
        fprintf(stderr, "usage: screen_paint OUT WIDTH HEIGHT LOGO WARNING VERSION PERCENT\n");
        return 2;
    }
    ScreenPainter painter;
    ScreenPainter::loadResource();
    if (!painter.loadLogo(argv[4]))
        return 1;
    // The scanout's buffers start at 0.
    std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0);
    ScreenFrame f;
    f.pixels = px.data();
    f.width = static_cast<int>(w);
    f.height = static_cast<int>(h);
    f.stride = f.width;
    ScreenCanvas canvas(f);
    if (!canvas.surface())
        return 1;
    painter.paint(canvas, argv[5], argv[6], static_cast<unsigned>(pct));

    std::vector<unsigned char> out(8 + px.size() * 3);
    const uint32_t dims[2] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    memcpy(out.data(), dims, 8);
    for (size_t k = 0; k < px.size(); k++) {
        out[8 + 3 * k] = static_cast<unsigned char>(px[k] >> 16);
        out[9 + 3 * k] = static_cast<unsigned char>(px[k] >> 8);
        out[10 + 3 * k] = static_cast<unsigned char>(px[k]);
    }
    FILE* fp = fopen(argv[1], "wb");
    const bool ok = fp && fwrite(out.data(), 1, out.size(), fp) == out.size();
    if (fp && fclose(fp) != 0)
        return 1;
    return ok ? 0 : 1;
}
