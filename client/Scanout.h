// The display side of the progress screen: the first CRTC and connector of
// the DRM device with that connector's first mode, two 32-bit dumb buffers
// mapped into the process, and page flips between them.
#pragma once

#include <cstdint>

#include <xf86drmMode.h>

#include "ScreenPainter.h"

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

class Scanout {
public:
    Scanout();
    // The buffers stay in place for the life of the process, on screen.
    ~Scanout() = default;
    Scanout(const Scanout&) = delete;
    Scanout& operator=(const Scanout&) = delete;

    // Device, mode, both buffers (black), buffer 0 on screen.  False, with a
    // line, when any step fails; the scanout then shows nothing.
    bool open();
    bool ready() const { return m_ready; }
    bool deviceOpen() const { return m_drm_fd >= 0; }

    // Buffer i (0 or 1) as memory to paint into; empty before open().
    ScreenFrame frame(int i) const;
    // Shows buffer i from the next vertical blank.
    int show(int i);

    // One framebuffer: create, register, map and fill with colour.
    bool modesetCreateFB(int fd, BufferObject* bo, unsigned color);
    void modesetDestroyFB(int fd, BufferObject* bo);
    int pageFlip(unsigned fb_id);

private:
    int m_drm_fd;
    drmModeConnector* m_conn;
    drmModeRes* m_res;
    uint32_t m_conn_id;
    uint32_t m_crtc_id;
    BufferObject m_bo[2];
    bool m_ready;
};
