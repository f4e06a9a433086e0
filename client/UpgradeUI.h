// The progress screen: pictures made by the painter into the scanout's two
// buffers, drawn alternately and shown by page flipping.
#pragma once

#include <memory>

#include "Scanout.h"
#include "ScreenPainter.h"

#define UI_LOGO_FILE "/boot/logo.rgb"

class UpgradeUI {
public:
    static UpgradeUI* getInstance();

    // A screen without a device and without buffers.
    UpgradeUI();
    ~UpgradeUI();
    UpgradeUI(const UpgradeUI&) = delete;
    UpgradeUI& operator=(const UpgradeUI&) = delete;

    void init();
    void loadResource();
    // Reads the logo; pictures use what it read from then on.
    void loadLogo();
    void showUI(const char* warning_str, const char* soft_version, unsigned percent);

    bool modesetCreateFB(int fd, BufferObject* bo, unsigned color) { return m_scanout.modesetCreateFB(fd, bo, color); }
    void modesetDestroyFB(int fd, BufferObject* bo) { m_scanout.modesetDestroyFB(fd, bo); }
    int pageFlip(unsigned fb_id) { return m_scanout.pageFlip(fb_id); }

    // Surfaces over two frames: the scanout's, or plain memory when there
    // is no display.
    bool setupSurfaces(const ScreenFrame& frame0, const ScreenFrame& frame1);
    bool ready() const { return m_ready; }
    // The buffer drawn and flipped to last; -1 before the first picture.
    int index() const { return m_index; }
    void setLogoPath(const char* path) { m_logo_path = path; }

private:
    static UpgradeUI* ui;

    Scanout m_scanout;
    ScreenPainter m_painter;
    std::unique_ptr<ScreenCanvas> m_canvas[2];
    int m_index;
    const char* m_logo_path;
    bool m_logo_read;
    bool m_ready;
    bool m_told_not_ready;
};

void create_ui();
void show_ui(const char* warning_str, const char* soft_version, unsigned percent);
