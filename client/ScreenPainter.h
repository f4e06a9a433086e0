// The progress picture as pixels: turns (layout, texts, percentage, logo)
// into a frame in memory.  Needs no display, so the same picture can be made
// on a host and compared with what the screen showed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class c_display;
class c_surface;

// A frame of 32-bit pixels (0xXXRRGGBB) in memory; stride is the words per
// row, at least the width.
struct ScreenFrame {
    uint32_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// The graphics core's surface over one frame; drawing goes straight into
// the frame's memory.
class ScreenCanvas {
public:
    explicit ScreenCanvas(const ScreenFrame& frame);
    ~ScreenCanvas();
    ScreenCanvas(const ScreenCanvas&) = delete;
    ScreenCanvas& operator=(const ScreenCanvas&) = delete;

    const ScreenFrame& frame() const { return m_frame; }
    // Null when the core refused the surface.
    c_surface* surface() const { return m_surface; }

private:
    ScreenFrame m_frame;
    c_display* m_display;
    c_surface* m_surface;
};

class ScreenPainter {
public:
    // The font and colours of the core's theme (process-wide).
    static void loadResource();

    // Reads the logo file; its pixels are kept for every later picture.  A
    // failure prints its line and leaves no logo (pictures go on without).
    bool loadLogo(const char* path);
    bool hasLogo() const { return m_logoPixels > 0; }

    // One whole picture: bar, the layout's texts ("SYNC" selects the notes
    // layout), then the logo.  A null version leaves out the percentage line.
    void paint(const ScreenCanvas& canvas, const char* warning, const char* version, unsigned percent) const;
    // The logo alone, at full colour precision past the core.
    void paintLogo(const ScreenFrame& frame) const;

private:
    std::vector<uint32_t> m_logo;  // row-major, kLogoWidth words a row
    size_t m_logoPixels = 0;       // pixels the file held completely
};
