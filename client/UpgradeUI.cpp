#include "UpgradeUI.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <xf86drm.h>

#include "UpgLog.h"
#include "core/display.h"
#include "core/theme.h"
#include "core/word.h"
#include "resource/fonts.h"

UpgradeUI* UpgradeUI::ui = nullptr;

namespace {

const unsigned kTrackColor = 0xff000000;
const unsigned kSegmentColor = 0xffefefef;
const unsigned kTextColor = 0xffefefef;
const unsigned kWarningColor = 0xffbe750b;

const int kTrackWidth = 645;     // x0 .. x0 + 645 inclusive: 646 pixels
const int kSegmentStep = 65;     // 61 pixels of segment, 4 of gap
const int kSegmentWidth = 60;
const int kNotesTop = 570;       // fixed rows, whatever the screen height
const int kNotesLeft = 40;

// Bytes a logo file needs for every pixel: the last one starts 2 bytes
// before its row's end and is 4 bytes long.
const size_t kLogoBytes = 2u * (UI_LOGO_WIDTH * (UI_LOGO_HEIGHT - 1) + (UI_LOGO_WIDTH - 1)) + 4u;

// Words per row of a buffer: its pitch, so that a padded row is honoured.
uint32_t rowWords(const BufferObject* bo)
{
    return bo->pitch >= bo->width * 4u ? bo->pitch / 4u : bo->width;
}

// Fills a rectangle (corners inclusive) limited to the screen, so that a
// screen smaller than the picture is clipped rather than reported.
void fillClipped(c_surface* s, int w, int h, int x0, int y0, int x1, int y1, unsigned rgb)
{
    if (x0 < 0)
        x0 = 0;
    if (y0 < 0)
        y0 = 0;
    if (x1 > w - 1)
        x1 = w - 1;
    if (y1 > h - 1)
        y1 = h - 1;
    if (x0 > x1 || y0 > y1)
        return;
    s->fill_rect(x0, y0, x1, y1, rgb, Z_ORDER_LEVEL_0);
}

// Clears the row band at y (rows y .. y + fh) and draws the text at x.
void drawLine(c_surface* s, int w, int h, const char* text, int x, int y, unsigned color)
{
    const FONT_INFO* font = c_theme::get_font(FONT_DEFAULT);
    const int fh = font ? font->height : 0;
    fillClipped(s, w, h, 0, y, w, y + fh, 0xff000000);
    c_word::draw_string(s, Z_ORDER_LEVEL_0, text, x, y, font, color, 0);
}

int centredX(const char* text, int w)
{
    int tw = 0;
    int th = 0;
    c_word::get_str_size(text, c_theme::get_font(FONT_DEFAULT), tw, th);
    return tw < w ? (w - tw) / 2 : 0;
}

int measuredHeight(const char* text)
{
    int tw = 0;
    int th = 0;
    c_word::get_str_size(text, c_theme::get_font(FONT_DEFAULT), tw, th);
    return th;
}

int atLeastZero(int v)
{
    return v < 0 ? 0 : v;
}

}  // namespace

UpgradeUI* UpgradeUI::getInstance()
{
    if (!ui)
        ui = new UpgradeUI();
    return ui;
}

UpgradeUI::UpgradeUI()
    : m_drm_fd(-1), m_conn(nullptr), res(nullptr), m_conn_id(0), m_crtc_id(0), m_bo(), m_display(),
      m_surface(), m_index(-1), m_logo_path(UI_LOGO_FILE), m_ready(false), m_told_not_ready(false)
{
}

void UpgradeUI::init()
{
    if (m_ready) {
        // A second set-up would leak the device and both buffers.
        LOGW("screen is set up already\n");
        return;
    }
    m_drm_fd = open(UI_DRM_DEVICE, O_RDWR | O_CLOEXEC);
    if (m_drm_fd < 0) {
        printf("open drm dev error!\n");
        return;
    }
    for (BufferObject*& bo : m_bo) {
        if (!bo)
            bo = static_cast<BufferObject*>(calloc(1, sizeof(BufferObject)));
        if (!bo) {
            LOGE("no memory for the buffer objects\n");
            return;
        }
    }
    res = drmModeGetResources(m_drm_fd);
    if (!res || res->count_crtcs < 1 || res->count_connectors < 1) {
        LOGE("%s has no CRTC or no connector\n", UI_DRM_DEVICE);
        return;
    }
    m_crtc_id = res->crtcs[0];
    m_conn_id = res->connectors[0];
    m_conn = drmModeGetConnector(m_drm_fd, m_conn_id);
    if (!m_conn || m_conn->count_modes < 1) {
        LOGE("connector %u has no mode\n", m_conn_id);
        return;
    }
    for (BufferObject* bo : m_bo) {
        bo->width = m_conn->modes[0].hdisplay;
        bo->height = m_conn->modes[0].vdisplay;
    }
    if (!modesetCreateFB(m_drm_fd, m_bo[0], 0) || !modesetCreateFB(m_drm_fd, m_bo[1], 0))
        return;
    if (drmModeSetCrtc(m_drm_fd, m_crtc_id, m_bo[0]->fb_id, 0, 0, &m_conn_id, 1, &m_conn->modes[0]) != 0)
        LOGE("drmModeSetCrtc failed(%s)\n", strerror(errno));
    pageFlip(m_bo[0]->fb_id);
    loadResource();
    setupSurfaces();
}

bool UpgradeUI::modesetCreateFB(int fd, BufferObject* bo, unsigned color)
{
    drm_mode_create_dumb create{};
    create.width = bo->width;
    create.height = bo->height;
    create.bpp = 32;
    create.flags = 0;
    if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
        LOGE("create dumb buffer %ux%u failed(%s)\n", bo->width, bo->height, strerror(errno));
        return false;
    }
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
    if (drmModeAddFB(fd, bo->width, bo->height, 24, 32, bo->pitch, bo->handle, &bo->fb_id) != 0) {
        LOGE("drmModeAddFB failed(%s)\n", strerror(errno));
        drm_mode_destroy_dumb destroy{};
        destroy.handle = bo->handle;
        drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
        return false;
    }
    drm_mode_map_dumb map{};
    map.handle = bo->handle;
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
    for (uint32_t i = 0; i < bo->size / 4u; i++)
        bo->vaddr[i] = color;
    return true;
}

void UpgradeUI::modesetDestroyFB(int fd, BufferObject* bo)
{
    drmModeRmFB(fd, bo->fb_id);
    if (bo->vaddr)
        munmap(bo->vaddr, bo->size);
    bo->vaddr = nullptr;
    drm_mode_destroy_dumb destroy{};
    destroy.handle = bo->handle;
    drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
}

int UpgradeUI::pageFlip(unsigned fb_id)
{
    if (m_drm_fd < 0)
        return -1;
    // Completed flips queue an event each; the kernel refuses further flips
    // once a few kilobytes of them are unread, so take them off first.
    drmEventContext ctx{};
    ctx.version = 2;
    pollfd pfd{m_drm_fd, POLLIN, 0};
    for (int i = 0; i < 16 && poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN); i++) {
        if (drmHandleEvent(m_drm_fd, &ctx) != 0)
            break;
    }
    return drmModePageFlip(m_drm_fd, m_crtc_id, fb_id, DRM_MODE_PAGE_FLIP_EVENT, &m_crtc_id);
}

void UpgradeUI::loadResource()
{
    c_theme::add_font(FONT_DEFAULT, &Arial_32B);
    c_theme::add_color(COLOR_WND_FONT, 0xff01b8aa);
    c_theme::add_color(COLOR_WND_NORMAL, 0xff3b4b5e);
    c_theme::add_color(COLOR_WND_PUSHED, 0xff212a35);
    c_theme::add_color(COLOR_WND_FOCUS, 0xff212a35);
    c_theme::add_color(COLOR_WND_BORDER, 0xff2e3b49);
}

bool UpgradeUI::setupSurfaces()
{
    for (int i = 0; i < 2; i++) {
        BufferObject* bo = m_bo[i];
        if (!bo || !bo->vaddr || m_display[i])
            continue;
        m_display[i] = new c_display(bo->vaddr, rowWords(bo), bo->height, bo->width, bo->height, 4, 1, nullptr);
        m_surface[i] = m_display[i]->alloc_surface(reinterpret_cast<void*>(1), Z_ORDER_LEVEL_0);
    }
    if (!m_surface[0] || !m_surface[1]) {
        printf("alloc_surface error m_surface[0](0x%x) m_surface[1](0x%x)!\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_surface[0])),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_surface[1])));
    }
    for (c_surface* s : m_surface) {
        if (s)
            s->set_active(true);
    }
    m_ready = m_surface[0] && m_surface[1];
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
    const int w = static_cast<int>(m_bo[0]->width);
    const int h = static_cast<int>(m_bo[0]->height);
    const FONT_INFO* font = c_theme::get_font(FONT_DEFAULT);
    const int fh = font ? font->height : 0;
    const int base = h * 75 / 100;
    const int p = percent > 100u ? 100 : static_cast<int>(percent);

    c_surface* s;
    if (m_index == 0) {
        s = m_surface[1];
        m_index = 1;
    } else {
        s = m_surface[0];
        m_index = 0;
    }

    const int x0 = (w - kTrackWidth) / 2;
    fillClipped(s, w, h, x0, base - 30, x0 + kTrackWidth, base - 25, kTrackColor);
    for (int i = 0; i < p / 10; i++) {
        fillClipped(s, w, h, x0 + kSegmentStep * i, base - 30, x0 + kSegmentStep * i + kSegmentWidth, base - 25,
                    kSegmentColor);
    }

    char line[128];
    if (warning_str && strcmp(warning_str, "SYNC") == 0) {
        static const char* const notes[] = {
            "1.Feel free to leave your car.The infotainment system will power off automatically after the",
            "   system is updated.DO NOT remove the battery in the duration",
            "2.You can start the engine again but with limited functionalities until the system is updated",
        };
        drawLine(s, w, h, "Noted:", kNotesLeft, kNotesTop - fh, kTextColor);
        for (int n = 0; n < 3; n++) {
            const int lh = measuredHeight(notes[n]);
            drawLine(s, w, h, notes[n], kNotesLeft, atLeastZero(kNotesTop + (n + 1) * lh - fh), kTextColor);
        }
        if (soft_version) {
            snprintf(line, sizeof line, "Infotainment System is updating (2/2):%d%%", p);
            drawLine(s, w, h, line, centredX(line, w), base - 65 - fh, kTextColor);
        }
    } else {
        // Callers keep the text shorter; a longer one is cut, not overrun.
        snprintf(line, sizeof line, "%s", warning_str ? warning_str : "");
        drawLine(s, w, h, line, centredX(line, w), atLeastZero(h - fh - 15), kWarningColor);
        if (soft_version) {
            snprintf(line, sizeof line, "Software version : Updating ... %d%%", p);
            drawLine(s, w, h, line, centredX(line, w), base - 45 - fh, kTextColor);
        }
    }

    loadLogo();
    pageFlip(m_bo[m_index]->fb_id);
}

void UpgradeUI::loadLogo()
{
    int fd = open(m_logo_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("%s open error(%s)!\n", "loadLogo", strerror(errno));
        return;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        printf("%s lseek error(%s)!\n", "loadLogo", strerror(errno));
        close(fd);
        return;
    }
    // Bytes past the image are never used: a larger file is not read whole.
    const size_t want = static_cast<uint64_t>(size) < kLogoBytes ? static_cast<size_t>(size) : kLogoBytes;
    unsigned char* data = static_cast<unsigned char*>(malloc(want ? want : 1));
    if (!data) {
        printf("%s malloc error(%s)!\n", "loadLogo", strerror(errno));
        close(fd);
        return;
    }
    errno = 0;
    ssize_t got = read(fd, data, want);
    if (got < 0 || static_cast<size_t>(got) != want) {
        printf("%s read error(%s)!\n", "loadLogo", strerror(errno));
        free(data);
        close(fd);
        return;
    }
    // A short file gives the pixels it holds completely and no more.
    const size_t pixels = want >= 4 ? (want - 4) / 2 + 1 : 0;
    for (BufferObject* bo : m_bo) {
        if (!bo || !bo->vaddr)
            continue;
        const int w = static_cast<int>(bo->width);
        const int h = static_cast<int>(bo->height);
        const size_t stride = rowWords(bo);
        const int left = (w - UI_LOGO_WIDTH) / 2;
        const int top = (h - UI_LOGO_HEIGHT) / 2;
        for (int j = 0; j < UI_LOGO_HEIGHT; j++) {
            const int y = top + j;
            if (y < 0 || y >= h)
                continue;
            for (int i = 0; i < UI_LOGO_WIDTH; i++) {
                const size_t k = static_cast<size_t>(UI_LOGO_WIDTH) * j + i;
                if (k >= pixels)
                    break;
                const int x = left + i;
                if (x < 0 || x >= w)
                    continue;
                const unsigned char* b = data + 2 * k;
                bo->vaddr[static_cast<size_t>(y) * stride + x] =
                    (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
            }
        }
    }
    free(data);
    close(fd);
}

void create_ui()
{
    UpgradeUI::getInstance()->init();
}

void show_ui(const char* warning_str, const char* soft_version, unsigned percent)
{
    UpgradeUI::getInstance()->showUI(warning_str, soft_version, percent);
}
