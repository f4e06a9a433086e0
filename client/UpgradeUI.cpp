/*
 * A singleton progress screen: init opens the scanout and wraps its two frames in canvases, and
 * each picture is then drawn into the buffer not drawn last and flipped to. The client reaches it
 * through create_ui and show_ui. Until set-up succeeds, pictures are dropped with a single log
 * line. The logo file is read on the first picture actually drawn.
 */
#include "UpgradeUI.h"

#include <cstdint>
#include <cstdio>

#include "UpgLog.h"

UpgradeUI* UpgradeUI::ui = nullptr;

UpgradeUI* UpgradeUI::getInstance()
{
    if (!ui)
        ui = new UpgradeUI();
    return ui;
}

UpgradeUI::UpgradeUI()
    : m_index(-1), m_logo_path(UI_LOGO_FILE), m_logo_read(false), m_ready(false), m_told_not_ready(false)
{
}

UpgradeUI::~UpgradeUI() = default;

void UpgradeUI::init()
{
    if (m_ready) {
        // A second set-up would leak the device and both buffers.
        LOGW("screen is set up already\n");
        return;
    }
    // If the scanout does not open, m_ready stays false, so every later showUI returns at once.
    if (!m_scanout.open())
        return;
    loadResource();
    setupSurfaces(m_scanout.frame(0), m_scanout.frame(1));
}

void UpgradeUI::loadResource()
{
    ScreenPainter::loadResource();
}

void UpgradeUI::loadLogo()
{
    m_painter.loadLogo(m_logo_path);
    m_logo_read = true;
}

bool UpgradeUI::setupSurfaces(const ScreenFrame& frame0, const ScreenFrame& frame1)
{
    m_canvas[0].reset(new ScreenCanvas(frame0));
    m_canvas[1].reset(new ScreenCanvas(frame1));
    c_surface* s0 = m_canvas[0]->surface();
    c_surface* s1 = m_canvas[1]->surface();
    if (!s0 || !s1) {
        printf("alloc_surface error m_surface[0](0x%x) m_surface[1](0x%x)!\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(s0)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(s1)));
    }
    // Both surfaces are needed; if either allocation failed, the screen stays unready and draws
    // nothing.
    m_ready = s0 && s1;
    return m_ready;
}

void UpgradeUI::showUI(const char* warning_str, const char* soft_version, unsigned percent)
{
    if (!m_ready) {
        if (!m_told_not_ready) {
            LOGE("no display set up: nothing is drawn\n");
            m_told_not_ready = true;
        }
        return;
    }
    // The file does not change while the unit updates: read it for the
    // first picture only.
    if (!m_logo_read)
        loadLogo();
    // Starting from -1, the first picture goes to buffer 0, and later ones alternate 1, 0, 1 and
    // so on.
    m_index = m_index == 0 ? 1 : 0;
    m_painter.paint(*m_canvas[m_index], warning_str, soft_version, percent);
    // The buffer on screen gets the logo too, so both always hold it.
    m_painter.paintLogo(m_canvas[1 - m_index]->frame());
    m_scanout.show(m_index);
}

void create_ui()
{
    UpgradeUI::getInstance()->init();
}

void show_ui(const char* warning_str, const char* soft_version, unsigned percent)
{
    UpgradeUI::getInstance()->showUI(warning_str, soft_version, percent);
}
