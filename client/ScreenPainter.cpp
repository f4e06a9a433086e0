/*
 * Paints the progress picture into a frame in memory through the graphics core. ScreenCanvas wraps
 * the frame's memory in a core display with one surface. ScreenPainter::paint repaints the bar and
 * draws the texts of the normal or SYNC layout, each over a black band, then copies the logo
 * pixels straight into the frame. loadResource must run first, because every text size and text
 * row comes from the theme font. loadLogo fills the pixel table that paintLogo copies from.
 */
#include "ScreenPainter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ScreenLayout.h"
#include "core/display.h"
#include "core/theme.h"
#include "core/word.h"
#include "resource/fonts.h"

using namespace screenlayout;

namespace {

// Colours are 0xAARRGGBB with full alpha.
const unsigned kBlack = 0xff000000;
const unsigned kSegmentColor = 0xffefefef;
const unsigned kTextColor = 0xffefefef;
const unsigned kWarningColor = 0xffbe750b;

// Bytes a logo file needs for every pixel: the last one starts 2 bytes
// before its row's end and is 4 bytes long.
const size_t kLogoBytes = 2u * (kLogoWidth * (kLogoHeight - 1) + (kLogoWidth - 1)) + 4u;

const FONT_INFO* font()
{
    return c_theme::get_font(FONT_DEFAULT);
}

int fontHeight()
{
    // A missing font counts as height 0, so text rows sit directly on their layout offsets.
    const FONT_INFO* f = font();
    return f ? f->height : 0;
}

// Fills a rectangle (corners inclusive) limited to the frame, so that a
// screen smaller than the picture is clipped rather than reported.
void fillClipped(c_surface* s, const ScreenFrame& f, int x0, int y0, int x1, int y1, unsigned rgb)
{
    // Example: on a 1280-wide frame, x0 = -10 becomes 0 and x1 = 1400 becomes 1279. A rectangle
    // left empty after clipping draws nothing.
    if (x0 < 0)
        x0 = 0;
    if (y0 < 0)
        y0 = 0;
    if (x1 > f.width - 1)
        x1 = f.width - 1;
    if (y1 > f.height - 1)
        y1 = f.height - 1;
    if (x0 > x1 || y0 > y1)
        return;
    s->fill_rect(x0, y0, x1, y1, rgb, Z_ORDER_LEVEL_0);
}

// Clears the row band at y (rows y .. y + font height) and draws the text at x.
void drawLine(c_surface* s, const ScreenFrame& f, const char* text, int x, int y, unsigned color)
{
    // The band spans the whole row width, clipped to width - 1, so text from an earlier picture in
    // this frame is wiped before the new line is drawn.
    fillClipped(s, f, 0, y, f.width, y + fontHeight(), kBlack);
    c_word::draw_string(s, Z_ORDER_LEVEL_0, text, x, y, font(), color, 0);
}

void textSize(const char* text, int& w, int& h)
{
    w = 0;
    h = 0;
    c_word::get_str_size(text, font(), w, h);
}

int centredX(const char* text, int width)
{
    int tw, th;
    textSize(text, tw, th);
    // Example: text 400 wide on a 1280 frame starts at x 440. Text as wide as the frame or wider
    // starts at 0.
    return tw < width ? (width - tw) / 2 : 0;
}

int atLeastZero(int v)
{
    return v < 0 ? 0 : v;
}

}  // namespace

ScreenCanvas::ScreenCanvas(const ScreenFrame& frame) : m_frame(frame), m_display(nullptr), m_surface(nullptr)
{
    // A frame without pixels, without size, or with a stride below its width gets no display, so
    // surface() is null and paint draws nothing.
    if (!frame.pixels || frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width)
        return;
    m_display = new c_display(frame.pixels, static_cast<unsigned>(frame.stride), static_cast<unsigned>(frame.height),
                              static_cast<unsigned>(frame.width), static_cast<unsigned>(frame.height), 4, 1, nullptr);
    m_surface = m_display->alloc_surface(reinterpret_cast<void*>(1), Z_ORDER_LEVEL_0);
    if (m_surface)
        m_surface->set_active(true);
}

ScreenCanvas::~ScreenCanvas()
{
    delete m_display;
}

void ScreenPainter::loadResource()
{
    // paint passes its own colours, so of this theme only the font matters to it.
    c_theme::add_font(FONT_DEFAULT, &Arial_32B);
    c_theme::add_color(COLOR_WND_FONT, 0xff01b8aa);
    c_theme::add_color(COLOR_WND_NORMAL, 0xff3b4b5e);
    c_theme::add_color(COLOR_WND_PUSHED, 0xff212a35);
    c_theme::add_color(COLOR_WND_FOCUS, 0xff212a35);
    c_theme::add_color(COLOR_WND_BORDER, 0xff2e3b49);
}

bool ScreenPainter::loadLogo(const char* path)
{
    // Cleared first, so a failed load leaves no logo rather than the previous one.
    m_logo.clear();
    m_logoPixels = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("%s open error(%s)!\n", "loadLogo", strerror(errno));
        return false;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        printf("%s lseek error(%s)!\n", "loadLogo", strerror(errno));
        close(fd);
        return false;
    }
    // Bytes past the image are never used: a larger file is not read whole.
    const size_t want = static_cast<uint64_t>(size) < kLogoBytes ? static_cast<size_t>(size) : kLogoBytes;
    std::vector<unsigned char> data(want);
    // errno is reset so that a file ending early does not print a stale error from an earlier
    // call.
    errno = 0;
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, data.data() + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != want) {
        printf("%s read error(%s)!\n", "loadLogo", strerror(errno));
        return false;
    }
    // A short file gives the pixels it holds completely and no more.
    m_logoPixels = want >= 4 ? (want - 4) / 2 + 1 : 0;
    m_logo.resize(m_logoPixels);
    for (size_t k = 0; k < m_logoPixels; k++) {
        const unsigned char* b = data.data() + 2 * k;
        // The first byte of each pixel becomes the top byte of the word.
        m_logo[k] = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    }
    return true;
}

void ScreenPainter::paintLogo(const ScreenFrame& f) const
{
    if (!f.pixels)
        return;
    // On 1280 x 720 the logo's top left corner is at (324, 305).
    const int left = logoLeft(f.width);
    const int top = logoTop(f.height);
    for (int j = 0; j < kLogoHeight; j++) {
        const int y = top + j;
        if (y < 0 || y >= f.height)
            continue;
        for (int i = 0; i < kLogoWidth; i++) {
            const size_t k = static_cast<size_t>(kLogoWidth) * j + i;
            // Stops at the first pixel the file did not hold, so a short file paints only the rows
            // it covers, the last one partly.
            if (k >= m_logoPixels)
                return;
            const int x = left + i;
            if (x < 0 || x >= f.width)
                continue;
            f.pixels[static_cast<size_t>(y) * f.stride + x] = m_logo[k];
        }
    }
}

void ScreenPainter::paint(const ScreenCanvas& canvas, const char* warning, const char* version,
                          unsigned percent) const
{
    c_surface* s = canvas.surface();
    const ScreenFrame& f = canvas.frame();
    if (!s)
        return;
    const int fh = fontHeight();
    // Example: percent 150 is treated as 100, which lights all 10 segments.
    const int p = percent > 100u ? 100 : static_cast<int>(percent);

    // On 1280 x 720, base is 540 and the bar spans x 317..962 on rows 510..515. At 47 percent, 4
    // segments are lit, the first one at 317..377.
    const ProgressBar bar = ProgressBar::on(f.width, f.height);
    // The track is repainted black first, so segments lit for a higher earlier percentage
    // disappear.
    fillClipped(s, f, bar.left, bar.top, bar.trackRight(), bar.bottom, kBlack);
    for (int i = 0; i < ProgressBar::litSegments(p); i++)
        fillClipped(s, f, bar.segmentLeft(i), bar.top, bar.segmentRight(i), bar.bottom, kSegmentColor);

    char line[128];
    if (warning && strcmp(warning, "SYNC") == 0) {
        static const char* const notes[] = {
            "1.Feel free to leave your car.The infotainment system will power off automatically after the",
            "   system is updated.DO NOT remove the battery in the duration",
            "2.You can start the engine again but with limited functionalities until the system is updated",
        };
        drawLine(s, f, "Noted:", kNotesLeft, kNotesBottom - fh, kTextColor);
        for (int n = 0; n < 3; n++) {
            int tw, lh;
            textSize(notes[n], tw, lh);
            // When the line height equals the font height fh, note n starts at row 570 + n * fh,
            // right below "Noted:" at 570 - fh.
            drawLine(s, f, notes[n], kNotesLeft, atLeastZero(kNotesBottom + (n + 1) * lh - fh), kTextColor);
        }
        if (version) {
            snprintf(line, sizeof line, "Infotainment System is updating (2/2):%d%%", p);
            // version is only tested for null; its text never appears in the picture.
            drawLine(s, f, line, centredX(line, f.width), percentRowSync(f.height, fh), kTextColor);
        }
    } else {
        // Callers keep the text shorter; a longer one is cut, not overrun.
        snprintf(line, sizeof line, "%s", warning ? warning : "");
        // A null warning draws an empty line, which still clears its band.
        drawLine(s, f, line, centredX(line, f.width), warningRow(f.height, fh), kWarningColor);
        if (version) {
            snprintf(line, sizeof line, "Software version : Updating ... %d%%", p);
            drawLine(s, f, line, centredX(line, f.width), percentRowNormal(f.height, fh), kTextColor);
        }
    }
    // Drawn last, so the logo covers anything the texts put in its area.
    paintLogo(f);
}
