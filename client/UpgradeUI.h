// The progress screen: two dumb framebuffers on the display's first CRTC,
// drawn alternately with the graphics core and shown by page flipping.
#pragma once

#include <cstdint>

#include <xf86drmMode.h>

class c_display;
class c_surface;

typedef struct struct_buffer_object {
    uint32_t width;   // pixels per row (the mode's horizontal size)
    uint32_t height;  // rows
    uint32_t pitch;   // bytes per row reported by the kernel
    uint32_t handle;  // dumb-buffer handle
    uint32_t size;    // buffer size in bytes reported by the kernel
    uint32_t* vaddr;  // the buffer mapped into the process
    uint32_t fb_id;   // framebuffer id from AddFB
} BufferObject;

#define UI_DRM_DEVICE "/dev/dri/card0"
#define UI_LOGO_FILE "/boot/logo.rgb"
#define UI_LOGO_WIDTH 632
#define UI_LOGO_HEIGHT 110

class UpgradeUI {
public:
    static UpgradeUI* getInstance();

    // A screen without a device: -1 descriptor, nothing else set.
    UpgradeUI();
    UpgradeUI(const UpgradeUI&) = delete;
    UpgradeUI& operator=(const UpgradeUI&) = delete;

    void init();
    void loadResource();
    void loadLogo();
    void showUI(const char* warning_str, const char* soft_version, unsigned percent);

    // One framebuffer: create, register, map and fill with colour.
    bool modesetCreateFB(int fd, BufferObject* bo, unsigned color);
    void modesetDestroyFB(int fd, BufferObject* bo);
    int pageFlip(unsigned fb_id);

    // Displays and surfaces over the two mapped buffers in m_bo. Split from
    // init so that pictures can be drawn into plain memory.
    bool setupSurfaces();
    bool ready() const { return m_ready; }

    int m_drm_fd;
    drmModeConnector* m_conn;
    drmModeRes* res;
    uint32_t m_conn_id;
    uint32_t m_crtc_id;
    BufferObject* m_bo[2];
    c_display* m_display[2];
    c_surface* m_surface[2];

    // The buffer drawn and flipped to last; -1 before the first picture.
    int m_index;
    // Where the logo is read from.
    const char* m_logo_path;

private:
    static UpgradeUI* ui;
    bool m_ready;
    bool m_told_not_ready;
};

void create_ui();
void show_ui(const char* warning_str, const char* soft_version, unsigned percent);
