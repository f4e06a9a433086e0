/*
 * Splits a display into up to SURFACE_CNT_MAX surfaces, which draw either into the display's
 * physical framebuffer or, when the display has none, through the external gfx_op callbacks. Each
 * surface has up to three z-order layers: drawing at its max z-order goes straight to the screen
 * path, while lower layers keep 16-bit buffers bounded by a rectangle and reach the screen only
 * where no higher layer's rectangle covers the point. When the display has more than one surface,
 * each surface also keeps its own full buffer, and flush_scrren or merge_surface copy from those
 * buffers to the framebuffer. A surface writes to the framebuffer only while m_is_active is set.
 * Writes to the framebuffer advance the display's write index through count_change, and
 * get_updated_fb uses that index to report whether anything changed.
 */
#include "core/display.h"

#include <cstdlib>
#include <cstring>

#include "core/api.h"

static const char* const s_display_source = "core/display";
static const char* const s_surface_source = "core/surface";
#define REPORT_DISPLAY() _assert(s_display_source, __LINE__)
#define REPORT_SURFACE() _assert(s_surface_source, __LINE__)

// ---- display ----------------------------------------------------------------

c_display::c_display(void* phy_fb, unsigned int display_width, unsigned int display_height,
                     unsigned int surface_width, unsigned int surface_height, unsigned int color_bytes,
                     unsigned int surface_cnt, EXTERNAL_GFX_OP* gfx_op)
    : m_width(display_width), m_height(display_height), m_color_bytes(color_bytes), m_phy_fb(phy_fb),
      m_phy_read_index(0), m_phy_write_index(0), m_surface_group(), m_surface_cnt(0)
{
    // Only 2-byte (RGB565) and 4-byte pixels are handled by the pixel paths below.
    if (color_bytes != 2 && color_bytes != 4) {
        log_out("Support 16 bits, 32 bits color only!");
        REPORT_DISPLAY();
        // Buffers of any other pixel size would be over- or under-run, so such
        // a display gets no surfaces at all.
        return;
    }
    // Reported, then clamped so the surface table cannot be overrun.
    if (surface_cnt > SURFACE_CNT_MAX) {
        REPORT_DISPLAY();
        surface_cnt = SURFACE_CNT_MAX;
    }
    m_surface_cnt = surface_cnt;
    for (unsigned int i = 0; i < m_surface_cnt; i++) {
        // A null phy_fb makes every surface of this display a c_surface_no_fb, which merge_surface
        // relies on when it casts s0.
        m_surface_group[i] = phy_fb ? new c_surface(this, surface_width, surface_height, color_bytes)
                                    : new c_surface_no_fb(this, surface_width, surface_height, color_bytes, gfx_op);
    }
}

c_display::~c_display()
{
    for (unsigned int i = 0; i < m_surface_cnt; i++)
        delete m_surface_group[i];
}

// Returns the surface already owned by usr (reported, since a second allocation is a misuse), else
// claims the first free one, else reports and returns null.
c_surface* c_display::alloc_surface(void* usr, Z_ORDER_LEVEL max_zorder)
{
    if (static_cast<unsigned int>(max_zorder) > Z_ORDER_LEVEL_2) {
        REPORT_DISPLAY();
        // A layer above the last would index past the layer table.
        max_zorder = Z_ORDER_LEVEL_2;
    }
    // A null owner would match every free surface, which then stays free
    // for the next owner too.
    if (m_surface_cnt == 0 || usr == nullptr) {
        REPORT_DISPLAY();
        return nullptr;
    }
    for (unsigned int i = 0; i < m_surface_cnt; i++) {
        if (m_surface_group[i]->m_usr == usr) {
            REPORT_DISPLAY();
            return m_surface_group[i];
        }
    }
    for (unsigned int i = 0; i < m_surface_cnt; i++) {
        if (m_surface_group[i]->m_usr == nullptr) {
            m_surface_group[i]->set_surface(usr, max_zorder);
            return m_surface_group[i];
        }
    }
    REPORT_DISPLAY();
    return nullptr;
}

// For each row y0..y1, display columns x0 .. x0+width-offset-1 take s0's columns from x0+offset,
// and the last offset columns take s1's columns from x0. Example: x0=0, x1=9, offset=3 gives width
// 10, so columns 0..6 show s0's columns 3..9 and columns 7..9 show s1's columns 0..2. Returns -1
// on bad arguments, else 0.
int c_display::merge_surface(c_surface* s0, c_surface* s1, int x0, int x1, int y0, int y1, int offset)
{
    if (!s0 || !s1 || s0->m_display != this || s1->m_display != this) {
        REPORT_DISPLAY();
        return -1;
    }
    // The coordinates are checked against s0; the display's own size is applied further down.
    if (offset < 0 || offset > s0->m_width || y0 < 0 || y0 >= s0->m_height || y1 < 0 || y1 >= s0->m_height ||
        x0 < 0 || x0 >= s0->m_width || x1 < 0 || x1 >= s0->m_width) {
        REPORT_DISPLAY();
        return -1;
    }
    int width = x1 - x0 + 1;
    if (width < 0 || width > s0->m_width || offset > width) {
        REPORT_DISPLAY();
        return -1;
    }
    // Both surfaces supply whole rows from their own buffers.
    if (!s0->m_fb || !s1->m_fb || s1->m_width < s0->m_width || s1->m_height < s0->m_height ||
        s1->m_color_bytes != s0->m_color_bytes) {
        REPORT_DISPLAY();
        return -1;
    }
    // A display of zero width or height has no row to write.
    const int last_col = static_cast<int>(m_width) - 1;
    const int last_row = static_cast<int>(m_height) - 1;
    if (last_col < 0 || last_row < 0)
        return -1;
    if (x0 > last_col)
        x0 = last_col;
    if (x1 > last_col)
        x1 = last_col;
    if (y0 > last_row)
        y0 = last_row;
    if (y1 > last_row)
        y1 = last_row;
    // The limits may have narrowed the band; keep every write inside it.
    width = x1 - x0 + 1;
    if (width < 0)
        width = 0;
    if (offset > width)
        offset = width;

    const int cb = s0->m_color_bytes;
    for (int y = y0; y <= y1; y++) {
        const char* row0 = static_cast<const char*>(s0->m_fb) + static_cast<size_t>(y) * s0->m_width * cb;
        const char* row1 = static_cast<const char*>(s1->m_fb) + static_cast<size_t>(y) * s1->m_width * cb;
        // With a framebuffer, each row is two memcpy calls of width-offset and offset pixels.
        if (m_phy_fb) {
            char* dst = static_cast<char*>(m_phy_fb) + (static_cast<size_t>(y) * m_width + x0) * cb;
            memcpy(dst, row0 + static_cast<size_t>(x0 + offset) * cb, static_cast<size_t>(width - offset) * cb);
            memcpy(dst + static_cast<size_t>(width - offset) * cb, row1 + static_cast<size_t>(x0) * cb,
                   static_cast<size_t>(offset) * cb);
            continue;
        }
        // Without a framebuffer, every pixel goes through draw_pixel as a 32-bit colour, and
        // 16-bit sources are widened first.
        c_surface_no_fb* nofb = static_cast<c_surface_no_fb*>(s0);
        if (!nofb->m_gfx_op || !nofb->m_gfx_op->draw_pixel)
            continue;
        for (int i = 0; i < width; i++) {
            const char* src = i < width - offset ? row0 + static_cast<size_t>(x0 + offset + i) * cb
                                                 : row1 + static_cast<size_t>(x0 + i - (width - offset)) * cb;
            unsigned int rgb = cb == 4 ? *reinterpret_cast<const unsigned int*>(src)
                                       : GL_RGB_16_to_32(*reinterpret_cast<const unsigned short*>(src));
            nofb->m_gfx_op->draw_pixel(x0 + i, y, rgb);
        }
    }
    count_change();
    return 0;
}

// Without force_update, returns null when the write index has not moved since the last such call,
// and otherwise marks the change as seen. A forced call returns the framebuffer without consuming
// the change. The size is written in both cases when both pointers are given.
void* c_display::get_updated_fb(int* width, int* height, bool force_update)
{
    if (width && height) {
        *width = static_cast<int>(m_width);
        *height = static_cast<int>(m_height);
    }
    if (!force_update) {
        if (m_phy_read_index == m_phy_write_index)
            return nullptr;
        m_phy_read_index = m_phy_write_index;
    }
    return m_phy_fb;
}

// 16-bit framebuffers are written as they are. 32-bit ones are first converted into a temporary
// RGB565 copy, because build_bmp takes only RGB565. Returns -1 without a framebuffer or memory.
int c_display::snap_shot(const char* file_name)
{
    if (!m_phy_fb || (m_color_bytes != 2 && m_color_bytes != 4))
        return -1;
    if (m_color_bytes == 2)
        return build_bmp(file_name, m_width, m_height, static_cast<const unsigned char*>(m_phy_fb));

    const size_t pixels = static_cast<size_t>(m_width) * m_height;
    unsigned short* p_bmp565 = static_cast<unsigned short*>(malloc(pixels * 2 + 2));
    if (!p_bmp565)
        return -1;
    const unsigned int* p_raw = static_cast<const unsigned int*>(m_phy_fb);
    for (size_t i = 0; i < pixels; i++)
        p_bmp565[i] = static_cast<unsigned short>(GL_RGB_32_to_16(p_raw[i]));
    int ret = build_bmp(file_name, m_width, m_height, reinterpret_cast<const unsigned char*>(p_bmp565));
    free(p_bmp565);
    return ret;
}

// ---- surface ----------------------------------------------------------------

c_surface::c_surface(c_display* display, unsigned int width, unsigned int height, unsigned int color_bytes)
    : m_width(static_cast<int>(width)), m_height(static_cast<int>(height)),
      m_color_bytes(static_cast<int>(color_bytes)), m_fb(nullptr), m_usr(nullptr), m_is_active(false),
      m_max_zorder(Z_ORDER_LEVEL_0), m_top_zorder(Z_ORDER_LEVEL_0), m_phy_fb(display->m_phy_fb),
      m_phy_write_index(&display->m_phy_write_index), m_display(display)
{
    // Layer 0 spans the whole surface, so it is never empty.
    m_frame_layers[Z_ORDER_LEVEL_0].rect = c_rect(0, 0, m_width, m_height);
}

c_surface::~c_surface()
{
    free(m_fb);
    for (c_frame_layer& layer : m_frame_layers)
        free(layer.fb);
}

// Buffers are allocated once and kept if the surface is set again. A zero-pixel surface still gets
// a 1-element buffer so calloc returns a usable pointer. A failed allocation is reported, and
// drawing then skips that buffer.
void c_surface::set_surface(void* wnd_root, Z_ORDER_LEVEL max_zorder)
{
    if (static_cast<unsigned int>(max_zorder) > Z_ORDER_LEVEL_2) {
        REPORT_SURFACE();
        max_zorder = Z_ORDER_LEVEL_2;
    }
    m_usr = wnd_root;
    m_max_zorder = max_zorder;
    const size_t pixels = static_cast<size_t>(m_width) * static_cast<size_t>(m_height);
    // Only a display with several surfaces needs each one's own copy, for flush_scrren and
    // merge_surface.
    if (m_display->m_surface_cnt > 1 && !m_fb) {
        m_fb = calloc(pixels ? pixels : 1, static_cast<size_t>(m_color_bytes));
        if (!m_fb)
            REPORT_SURFACE();
    }
    // Only layers below the max z-order get 16-bit buffers, because the max layer draws straight
    // through draw_pixel_on_fb.
    for (int i = Z_ORDER_LEVEL_0; i < m_max_zorder; i++) {
        if (m_frame_layers[i].fb)
            continue;
        m_frame_layers[i].fb = static_cast<unsigned short*>(calloc(pixels ? pixels : 1, sizeof(unsigned short)));
        if (!m_frame_layers[i].fb)
            REPORT_SURFACE();
    }
}

bool c_surface::is_valid(c_rect rect) const
{
    return rect.m_left >= 0 && rect.m_top >= 0 && rect.m_right < m_width && rect.m_bottom < m_height;
}

// True when any layer above z_order has a non-empty rectangle containing (x, y).
bool c_surface::hidden_by_upper_layer(int x, int y, unsigned int z_order) const
{
    // An empty rectangle covers nothing, though (0, 0) lies on its corners.
    for (unsigned int z = z_order + 1; z <= Z_ORDER_LEVEL_2; z++) {
        const c_rect& r = m_frame_layers[z].rect;
        if (!r.IsEmpty() && r.PtInRect(x, y))
            return true;
    }
    return false;
}

// The max layer is read from the surface's own buffer, or else from the physical framebuffer
// within the display's size. Lower layers are read from their 16-bit buffers, widened to 32 bits.
// Returns 0 when there is nothing to read.
unsigned int c_surface::get_pixel(int x, int y, unsigned int z_order)
{
    if (x < 0 || y < 0 || x >= m_width || y >= m_height || z_order > Z_ORDER_LEVEL_2) {
        REPORT_SURFACE();
        return 0;
    }
    const size_t idx = static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(m_width);
    if (z_order == static_cast<unsigned int>(m_max_zorder)) {
        if (m_fb) {
            return m_color_bytes == 4 ? static_cast<const unsigned int*>(m_fb)[idx]
                                      : GL_RGB_16_to_32(static_cast<const unsigned short*>(m_fb)[idx]);
        }
        if (m_phy_fb) {
            const unsigned int dw = m_display->m_width;
            if (static_cast<unsigned int>(x) >= dw || static_cast<unsigned int>(y) >= m_display->m_height)
                return 0;
            const size_t pidx = static_cast<size_t>(x) + static_cast<size_t>(y) * dw;
            return m_color_bytes == 4 ? static_cast<const unsigned int*>(m_phy_fb)[pidx]
                                      : GL_RGB_16_to_32(static_cast<const unsigned short*>(m_phy_fb)[pidx]);
        }
        return 0;
    }
    const unsigned short* layer = m_frame_layers[z_order].fb;
    return layer ? GL_RGB_16_to_32(layer[idx]) : 0;
}

void c_surface::draw_pixel(int x, int y, unsigned int rgb, unsigned int z_order)
{
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return;
    // Coordinates off the surface are dropped silently, while a layer above the max is reported.
    if (z_order > static_cast<unsigned int>(m_max_zorder)) {
        REPORT_SURFACE();
        return;
    }
    rgb = GL_ROUND_RGB_32(rgb);
    if (z_order == static_cast<unsigned int>(m_max_zorder)) {
        draw_pixel_on_fb(x, y, rgb);
        return;
    }
    // Drawing on a layer raises the top layer to it.
    if (z_order > static_cast<unsigned int>(m_top_zorder))
        m_top_zorder = static_cast<Z_ORDER_LEVEL>(z_order);

    c_frame_layer& layer = m_frame_layers[z_order];
    // Lower layers accept pixels only inside their rectangle.
    if (!layer.rect.PtInRect(x, y) || !layer.fb) {
        REPORT_SURFACE();
        return;
    }
    layer.fb[x + y * m_width] = static_cast<unsigned short>(GL_RGB_32_to_16(rgb));

    // Example: with layer 1 as top and layer 0 drawn at a point inside layer 1's rectangle, only
    // layer 0's buffer changes and the screen keeps layer 1's pixel.
    if (z_order == static_cast<unsigned int>(m_top_zorder) || !hidden_by_upper_layer(x, y, z_order))
        draw_pixel_on_fb(x, y, rgb);
}

// The max layer and the current top layer fill in bulk: the top layer's buffer is filled within
// the surface, without its rectangle check. Any other layer goes pixel by pixel through
// draw_pixel, so coverage by higher layers is honoured.
void c_surface::fill_rect(int x0, int y0, int x1, int y1, unsigned int rgb, unsigned int z_order)
{
    if (z_order > static_cast<unsigned int>(m_max_zorder)) {
        REPORT_SURFACE();
        return;
    }
    rgb = GL_ROUND_RGB_32(rgb);
    if (z_order == static_cast<unsigned int>(m_max_zorder)) {
        fill_rect_on_fb(x0, y0, x1, y1, rgb);
        return;
    }
    if (z_order == static_cast<unsigned int>(m_top_zorder)) {
        unsigned short* fb = m_frame_layers[z_order].fb;
        const unsigned short rgb16 = static_cast<unsigned short>(GL_RGB_32_to_16(rgb));
        // The layer buffer has the surface's size: fill only that part.
        const int cx0 = x0 < 0 ? 0 : x0;
        const int cy0 = y0 < 0 ? 0 : y0;
        const int cx1 = x1 >= m_width ? m_width - 1 : x1;
        const int cy1 = y1 >= m_height ? m_height - 1 : y1;
        for (int y = cy0; fb && y <= cy1; y++)
            for (int x = cx0; x <= cx1; x++)
                fb[x + y * m_width] = rgb16;
        fill_rect_on_fb(x0, y0, x1, y1, rgb);
        return;
    }
    int cx0, cx1, cy0, cy1;
    if (!clip_span(x0, x1, m_width, cx0, cx1) || !clip_span(y0, y1, m_height, cy0, cy1))
        return;
    for (int y = cy0; y <= cy1; y++)
        for (int x = cx0; x <= cx1; x++)
            draw_pixel(x, y, rgb, z_order);
}

// draw_pixel leaves out what lies outside the surface; the spans are cut to
// it first, in 64 bits, so a range ending at INT_MAX neither overflows nor
// walks billions of pixels that are dropped anyway.
bool c_surface::clip_span(long long lo, long long hi, int limit, int& out_lo, int& out_hi)
{
    // Example: lo=-5, hi=INT_MAX, limit=320 gives 0..319, while lo=400 gives false.
    if (lo < 0)
        lo = 0;
    if (hi > static_cast<long long>(limit) - 1)
        hi = static_cast<long long>(limit) - 1;
    if (lo > hi)
        return false;
    out_lo = static_cast<int>(lo);
    out_hi = static_cast<int>(hi);
    return true;
}

// Takes 64-bit ends so that draw_rect's offsets from extreme corners can be passed in without
// wrapping.
void c_surface::draw_hline_wide(long long x0, long long x1, long long y, unsigned int rgb, unsigned int z_order)
{
    int cx0, cx1;
    if (y < 0 || y >= m_height || !clip_span(x0, x1, m_width, cx0, cx1))
        return;
    for (int x = cx0; x <= cx1; x++)
        draw_pixel(x, static_cast<int>(y), rgb, z_order);
}

void c_surface::draw_vline_wide(long long x, long long y0, long long y1, unsigned int rgb, unsigned int z_order)
{
    int cy0, cy1;
    if (x < 0 || x >= m_width || !clip_span(y0, y1, m_height, cy0, cy1))
        return;
    for (int y = cy0; y <= cy1; y++)
        draw_pixel(static_cast<int>(x), y, rgb, z_order);
}

void c_surface::draw_hline(int x0, int x1, int y, unsigned int rgb, unsigned int z_order)
{
    draw_hline_wide(x0, x1, y, rgb, z_order);
}

void c_surface::draw_vline(int x, int y0, int y1, unsigned int rgb, unsigned int z_order)
{
    draw_vline_wide(x, y0, y1, rgb, z_order);
}

// Steps one pixel per iteration along the longer axis and moves on the shorter axis when err turns
// positive, drawing max(adx, ady)+1 pixels. Example: (0,0) to (4,2) draws (0,0), (1,0), (2,1),
// (3,1) and (4,2).
void c_surface::draw_line(int x1, int y1, int x2, int y2, unsigned int rgb, unsigned int z_order)
{
    // 64 bits: long is 32 on the target.
    const long long dx = static_cast<long long>(x2) - x1;
    const long long dy = static_cast<long long>(y2) - y1;
    const long long adx = dx < 0 ? -dx : dx;
    const long long ady = dy < 0 ? -dy : dy;
    const int sx = dx < 0 ? -1 : 1;
    const int sy = dy < 0 ? -1 : 1;
    int x = x1;
    int y = y1;
    if (ady > adx) {
        long long err = adx - ady / 2;
        for (long long i = 0; i <= ady; i++) {
            draw_pixel(x, y, rgb, z_order);
            if (err > 0) {
                x += sx;
                err -= ady;
            }
            err += adx;
            y += sy;
        }
    } else {
        long long err = ady - adx / 2;
        for (long long i = 0; i <= adx; i++) {
            draw_pixel(x, y, rgb, z_order);
            if (err > 0) {
                y += sy;
                err -= adx;
            }
            err += ady;
            x += sx;
        }
    }
}

void c_surface::draw_rect(int x0, int y0, int x1, int y1, unsigned int rgb, unsigned int z_order, unsigned int size)
{
    // Outline o is (x0 + o, y0 + o, x1 - o, y1 - o).  Each of its four sides
    // reaches the surface for a window of o no longer than the surface, so
    // only those windows are visited (in 64 bits): a huge size or extreme
    // corners cost no more than the surface.  One colour: the order in
    // which the sides are drawn does not show.
    const long long X0 = x0, Y0 = y0, X1 = x1, Y1 = y1;
    const long long last = static_cast<long long>(size) - 1;
    // Clamps a window of o to the outlines that exist, 0..size-1, before visiting it.
    auto each = [last](long long lo, long long hi, auto side) {
        if (lo < 0)
            lo = 0;
        if (hi > last)
            hi = last;
        for (long long o = lo; o <= hi; o++)
            side(o);
    };
    // The top side of outline o lies on row Y0+o, which is on the surface only for o in -Y0 ..
    // height-1-Y0. Example: y0=-5, height 240, size 10 visits o=5..9.
    each(-Y0, m_height - 1 - Y0, [&](long long o) { draw_hline_wide(X0 + o, X1 - o, Y0 + o, rgb, z_order); });
    each(Y1 - m_height + 1, Y1, [&](long long o) { draw_hline_wide(X0 + o, X1 - o, Y1 - o, rgb, z_order); });
    each(-X0, m_width - 1 - X0, [&](long long o) { draw_vline_wide(X0 + o, Y0 + o, Y1 - o, rgb, z_order); });
    each(X1 - m_width + 1, X1, [&](long long o) { draw_vline_wide(X1 - o, Y0 + o, Y1 - o, rgb, z_order); });
}

// Copies rows of the surface's own buffer into the physical framebuffer, clipped to both sizes.
// Bad bounds are reported but still clamped and copied. Returns -1 when the surface is inactive or
// either buffer is missing.
int c_surface::flush_scrren(int left, int top, int right, int bottom)
{
    // right and bottom are exclusive: the full surface is (0, 0, width, height).
    if (left < 0 || left >= m_width || right < 0 || right > m_width || top < 0 || top >= m_height ||
        bottom < 0 || bottom > m_height) {
        REPORT_SURFACE();
    }
    if (!m_is_active || !m_phy_fb || !m_fb)
        return -1;

    const int dw = static_cast<int>(m_display->m_width);
    const int dh = static_cast<int>(m_display->m_height);
    // Exclusive bounds stop at the display's and the surface's edges.
    const int max_right = dw < m_width ? dw : m_width;
    const int max_bottom = dh < m_height ? dh : m_height;
    left = left < 0 ? 0 : left;
    top = top < 0 ? 0 : top;
    right = right > max_right ? max_right : right;
    bottom = bottom > max_bottom ? max_bottom : bottom;

    const size_t cb = static_cast<size_t>(m_color_bytes);
    for (int y = top; y < bottom && left < right; y++) {
        const char* src = static_cast<const char*>(m_fb) + (static_cast<size_t>(y) * m_width + left) * cb;
        char* dst = static_cast<char*>(m_phy_fb) + (static_cast<size_t>(y) * dw + left) * cb;
        memcpy(dst, src, static_cast<size_t>(right - left) * cb);
    }
    count_change();
    return 0;
}

// Returns -2 for a bad layer, -1 for a rectangle off the surface and -3 for a layer below the
// current top. An unchanged rectangle returns 0 before any check.
int c_surface::set_frame_layer(c_rect& rect, unsigned int z_order)
{
    if (z_order >= Z_ORDER_LEVEL_MAX) {
        REPORT_SURFACE();
        return -2;
    }
    if (rect == m_frame_layers[z_order].rect)
        return 0;
    if (rect.m_left < 0 || rect.m_left >= m_width || rect.m_right < 0 || rect.m_right >= m_width ||
        rect.m_top < 0 || rect.m_top >= m_height || rect.m_bottom < 0 || rect.m_bottom >= m_height) {
        REPORT_SURFACE();
        return -1;
    }
    if (z_order < Z_ORDER_LEVEL_1 || z_order > Z_ORDER_LEVEL_2) {
        REPORT_SURFACE();
        return -2;
    }
    // A layer below the current top cannot be changed.
    if (z_order < static_cast<unsigned int>(m_top_zorder)) {
        REPORT_SURFACE();
        return -3;
    }
    m_top_zorder = static_cast<Z_ORDER_LEVEL>(z_order);

    // Pixels of the old rectangle that the new one no longer covers are repainted from the layer
    // just below.
    const c_rect old = m_frame_layers[z_order].rect;
    const unsigned short* below = m_frame_layers[z_order - 1].fb;
    if (!old.IsEmpty() && below) {
        for (int y = old.m_top; y <= old.m_bottom; y++) {
            for (int x = old.m_left; x <= old.m_right; x++) {
                if (!rect.IsEmpty() && rect.PtInRect(x, y))
                    continue;
                draw_pixel_on_fb(x, y, GL_RGB_16_to_32(below[x + y * m_width]));
            }
        }
    }
    m_frame_layers[z_order].rect = rect;
    // Emptying a layer hands the top to the layer beneath it.
    if (rect.IsEmpty())
        m_top_zorder = static_cast<Z_ORDER_LEVEL>(z_order - 1);
    return 0;
}

// Keeps the surface's own copy in its pixel format. Without that buffer, or off the surface,
// nothing is stored.
void c_surface::store_in_own_fb(int x, int y, unsigned int rgb)
{
    if (!m_fb || x < 0 || y < 0 || x >= m_width || y >= m_height)
        return;
    const size_t idx = static_cast<size_t>(x) + static_cast<size_t>(y) * m_width;
    if (m_color_bytes == 4)
        static_cast<unsigned int*>(m_fb)[idx] = rgb;
    else
        static_cast<unsigned short*>(m_fb)[idx] = static_cast<unsigned short>(GL_RGB_32_to_16(rgb));
}

void c_surface::fill_own_fb(int x0, int y0, int x1, int y1, unsigned int rgb)
{
    if (!m_fb)
        return;
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 >= m_width ? m_width - 1 : x1;
    y1 = y1 >= m_height ? m_height - 1 : y1;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++)
            store_in_own_fb(x, y, rgb);
}

// The own copy is always kept. The framebuffer is written only while the surface is active, and
// only inside the display, which may be smaller than the surface.
void c_surface::draw_pixel_on_fb(int x, int y, unsigned int rgb)
{
    store_in_own_fb(x, y, rgb);
    if (!m_is_active || !m_phy_fb || x < 0 || y < 0)
        return;
    const unsigned int dw = m_display->m_width;
    if (static_cast<unsigned int>(x) >= dw || static_cast<unsigned int>(y) >= m_display->m_height)
        return;
    const size_t idx = static_cast<size_t>(x) + static_cast<size_t>(y) * dw;
    if (m_color_bytes == 4)
        static_cast<unsigned int*>(m_phy_fb)[idx] = rgb;
    else
        static_cast<unsigned short*>(m_phy_fb)[idx] = static_cast<unsigned short>(GL_RGB_32_to_16(rgb));
    count_change();
}

// Out-of-surface corners are reported, then clamped.
void c_surface::fill_rect_on_fb(int x0, int y0, int x1, int y1, unsigned int rgb)
{
    if (x0 < 0 || y0 < 0 || x1 >= m_width || y1 >= m_height)
        REPORT_SURFACE();
    // Nothing outside the surface or the display is written.
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 >= m_width ? m_width - 1 : x1;
    y1 = y1 >= m_height ? m_height - 1 : y1;

    const int dw = static_cast<int>(m_display->m_width);
    const int dh = static_cast<int>(m_display->m_height);
    // Framebuffer rows are also cut at the display's width.
    const int px1 = x1 >= dw ? dw - 1 : x1;
    const unsigned short rgb16 = static_cast<unsigned short>(GL_RGB_32_to_16(rgb));
    for (int y = y0; y <= y1; y++) {
        // Each row counts as a change, even when the surface is inactive.
        count_change();
        for (int x = x0; x <= x1; x++)
            store_in_own_fb(x, y, rgb);
        if (!m_is_active || !m_phy_fb || y >= dh)
            continue;
        const size_t row = static_cast<size_t>(y) * static_cast<size_t>(dw);
        if (m_color_bytes == 4) {
            unsigned int* p = static_cast<unsigned int*>(m_phy_fb) + row;
            for (int x = x0; x <= px1; x++)
                p[x] = rgb;
        } else {
            unsigned short* p = static_cast<unsigned short*>(m_phy_fb) + row;
            for (int x = x0; x <= px1; x++)
                p[x] = rgb16;
        }
    }
}

// ---- surface without a framebuffer -------------------------------------------

void c_surface_no_fb::draw_pixel_on_fb(int x, int y, unsigned int rgb)
{
    // The callback is used only while the surface is active, but the own buffer is kept either
    // way.
    if (m_gfx_op && m_gfx_op->draw_pixel && m_is_active)
        m_gfx_op->draw_pixel(x, y, rgb);
    store_in_own_fb(x, y, rgb);
}

// A fill_rect callback gets the rectangle unclipped, even while the surface is inactive, and the
// own buffer is then not updated. Otherwise the fill falls back to per-pixel callbacks within the
// surface, followed by the own buffer.
void c_surface_no_fb::fill_rect_on_fb(int x0, int y0, int x1, int y1, unsigned int rgb)
{
    if (!m_gfx_op)
        return;
    if (m_gfx_op->fill_rect) {
        m_gfx_op->fill_rect(x0, y0, x1, y1, rgb);
        return;
    }
    if (m_gfx_op->draw_pixel && m_is_active) {
        const int cx0 = x0 < 0 ? 0 : x0;
        const int cy0 = y0 < 0 ? 0 : y0;
        const int cx1 = x1 >= m_width ? m_width - 1 : x1;
        const int cy1 = y1 >= m_height ? m_height - 1 : y1;
        for (int y = cy0; y <= cy1; y++)
            for (int x = cx0; x <= cx1; x++)
                m_gfx_op->draw_pixel(x, y, rgb);
    }
    fill_own_fb(x0, y0, x1, y1, rgb);
}
