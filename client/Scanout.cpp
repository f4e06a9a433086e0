/*
 * Brings up the display for the progress screen and flips between two buffers. open() takes the
 * device's first CRTC, its first connector and that connector's first mode, then creates two dumb
 * buffers of the mode's size. It sets the CRTC to buffer 0 and queues a flip to it. frame() then
 * hands either buffer out as memory to paint, and show() flips to it. Every buffer index is
 * reduced with i & 1.
 */
#include "Scanout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <xf86drm.h>

#include "UpgLog.h"

Scanout::Scanout() : m_drm_fd(-1), m_conn(nullptr), m_res(nullptr), m_conn_id(0), m_crtc_id(0), m_bo(), m_ready(false)
{
}

bool Scanout::open()
{
    // On failure m_drm_fd stays negative, so deviceOpen() is false and pageFlip() returns -1.
    m_drm_fd = ::open(UI_DRM_DEVICE, O_RDWR | O_CLOEXEC);
    if (m_drm_fd < 0) {
        printf("open drm dev error!\n");
        return false;
    }
    m_res = drmModeGetResources(m_drm_fd);
    if (!m_res || m_res->count_crtcs < 1 || m_res->count_connectors < 1) {
        LOGE("%s has no CRTC or no connector\n", UI_DRM_DEVICE);
        return false;
    }
    m_crtc_id = m_res->crtcs[0];
    m_conn_id = m_res->connectors[0];
    m_conn = drmModeGetConnector(m_drm_fd, m_conn_id);
    if (!m_conn || m_conn->count_modes < 1) {
        LOGE("connector %u has no mode\n", m_conn_id);
        return false;
    }
    for (BufferObject& bo : m_bo) {
        bo.width = m_conn->modes[0].hdisplay;
        bo.height = m_conn->modes[0].vdisplay;
    }
    // Both buffers start black (colour 0). A failure of either leaves m_ready false.
    if (!modesetCreateFB(m_drm_fd, &m_bo[0], 0) || !modesetCreateFB(m_drm_fd, &m_bo[1], 0))
        return false;
    // A failed SetCrtc is only logged; open still flips to buffer 0 and reports success.
    if (drmModeSetCrtc(m_drm_fd, m_crtc_id, m_bo[0].fb_id, 0, 0, &m_conn_id, 1, &m_conn->modes[0]) != 0)
        LOGE("drmModeSetCrtc failed(%s)\n", strerror(errno));
    pageFlip(m_bo[0].fb_id);
    m_ready = true;
    return true;
}

ScreenFrame Scanout::frame(int i) const
{
    ScreenFrame f;
    // i & 1 maps any index to a buffer; 3, for example, gives buffer 1. A buffer that was never
    // mapped gives an empty frame, which the painters skip.
    const BufferObject& bo = m_bo[i & 1];
    if (!bo.vaddr)
        return f;
    f.pixels = bo.vaddr;
    f.width = static_cast<int>(bo.width);
    f.height = static_cast<int>(bo.height);
    // The kernel's pitch, so that a padded row is honoured.
    f.stride = static_cast<int>(bo.pitch / 4u);
    return f;
}

int Scanout::show(int i)
{
    return pageFlip(m_bo[i & 1].fb_id);
}

bool Scanout::modesetCreateFB(int fd, BufferObject* bo, unsigned color)
{
    // Asks for a 32-bit buffer of the requested size and keeps the kernel's pitch and size, which
    // may exceed width * 4 and width * height * 4.
    drm_mode_create_dumb create{};
    create.width = bo->width;
    create.height = bo->height;
    create.bpp = 32;
    create.flags = 0;
    if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
        LOGE("create dumb buffer %ux%u failed(%s)\n", bo->width, bo->height, strerror(errno));
        return false;
    }
    // Example: for 1280 x 720 the pitch must be a multiple of 4, at least 5120, and pitch * 720
    // must fit in size.
    bo->pitch = create.pitch;
    bo->handle = create.handle;
    bo->size = static_cast<uint32_t>(create.size);
    // Drawing addresses whole 32-bit words: a row must hold the width.
    if (bo->pitch % 4u || bo->pitch < bo->width * 4u ||
        static_cast<uint64_t>(bo->pitch) * bo->height > bo->size) {
        LOGE("dumb buffer pitch %u size %u cannot hold %ux%u\n", bo->pitch, bo->size, bo->width, bo->height);
        drm_mode_destroy_dumb destroy{};
        destroy.handle = bo->handle;
        drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
        return false;
    }
    // Depth 24 at 32 bits per pixel: the top byte of each word is not shown.
    if (drmModeAddFB(fd, bo->width, bo->height, 24, 32, bo->pitch, bo->handle, &bo->fb_id) != 0) {
        LOGE("drmModeAddFB failed(%s)\n", strerror(errno));
        drm_mode_destroy_dumb destroy{};
        destroy.handle = bo->handle;
        drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
        return false;
    }
    drm_mode_map_dumb map{};
    map.handle = bo->handle;
    // addr starts as MAP_FAILED, so a failed MAP_DUMB request takes the same path as a failed
    // mmap. Both remove the framebuffer and the handle again.
    void* addr = MAP_FAILED;
    if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) == 0)
        addr = mmap(nullptr, bo->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(map.offset));
    if (addr == MAP_FAILED) {
        LOGE("mapping dumb buffer %u failed(%s)\n", bo->handle, strerror(errno));
        bo->vaddr = nullptr;
        modesetDestroyFB(fd, bo);
        return false;
    }
    bo->vaddr = static_cast<uint32_t*>(addr);
    // Fills size/4 words, so any row padding past the width gets the colour too.
    for (uint32_t i = 0; i < bo->size / 4u; i++)
        bo->vaddr[i] = color;
    return true;
}

void Scanout::modesetDestroyFB(int fd, BufferObject* bo)
{
    // Undoes creation in reverse order: the framebuffer, the mapping, then the dumb handle.
    drmModeRmFB(fd, bo->fb_id);
    if (bo->vaddr)
        munmap(bo->vaddr, bo->size);
    bo->vaddr = nullptr;
    drm_mode_destroy_dumb destroy{};
    destroy.handle = bo->handle;
    drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
}

int Scanout::pageFlip(unsigned fb_id)
{
    if (m_drm_fd < 0)
        return -1;
    // Completed flips queue an event each; the kernel refuses further flips
    // once a few kilobytes of them are unread, so take them off first.
    drmEventContext ctx{};
    ctx.version = 2;
    pollfd pfd{m_drm_fd, POLLIN, 0};
    // Drains at most 16 reads without blocking (poll timeout 0). The event context has no
    // handlers, so pending events are only consumed. An error from drmHandleEvent ends the
    // draining.
    for (int i = 0; i < 16 && poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN); i++) {
        if (drmHandleEvent(m_drm_fd, &ctx) != 0)
            break;
    }
    // Returns the kernel's answer. It is negative when the flip is refused, for example while an
    // earlier flip is still pending.
    return drmModePageFlip(m_drm_fd, m_crtc_id, fb_id, DRM_MODE_PAGE_FLIP_EVENT, &m_crtc_id);
}
