// Displays and their surfaces: a display owns a physical framebuffer (or
// forwards pixels to external operations); each surface draws on it through up
// to three z-order layers.
#pragma once

#include "core/rect.h"

// Colour helpers; interfaces take 0xAARRGGBB.
#define GL_RGB_32_to_16(rgb) (((((unsigned int)(rgb)) >> 3) & 0x001F) | ((((unsigned int)(rgb)) >> 5) & 0x07E0) | ((((unsigned int)(rgb)) >> 8) & 0xF800))
// Expands RGB565 back to 0xAARRGGBB with alpha forced to 0xFF; the low channel bits come back as
// zero, so 0xF800 gives 0xFFF80000. For an opaque colour c, a round trip through GL_RGB_32_to_16
// and this macro equals GL_ROUND_RGB_32(c).
#define GL_RGB_16_to_32(c) (((((unsigned int)(c)) & 0x001F) << 3) | ((((unsigned int)(c)) & 0x07E0) << 5) | ((((unsigned int)(c)) & 0xF800) << 8) | 0xFF000000u)
// Keeps only what RGB565 can hold, so 16- and 32-bit buffers agree.
#define GL_ROUND_RGB_32(rgb) (((unsigned int)(rgb)) & 0xFFF8FCF8u)

// Three drawing layers, 0 to 2; Z_ORDER_LEVEL_MAX is their count (3) and sizes
// c_surface::m_frame_layers.
typedef enum {
    Z_ORDER_LEVEL_0,
    Z_ORDER_LEVEL_1,
    Z_ORDER_LEVEL_2,
    Z_ORDER_LEVEL_MAX
} Z_ORDER_LEVEL;

// c_surface_no_fb keeps only a pointer to this struct, so it must stay alive as long as any such
// surface draws.
struct EXTERNAL_GFX_OP {
    void (*draw_pixel)(int x, int y, unsigned int rgb);
    void (*fill_rect)(int x0, int y0, int x1, int y1, unsigned int rgb);
};

// Upper bound on the surfaces a display holds; it sizes c_display::m_surface_group.
#define SURFACE_CNT_MAX 6

class c_surface;

class c_display {
public:
    // Display and surface sizes are given separately; color_bytes is the bytes per pixel of
    // phy_fb, e.g. 4 with an array of unsigned int as glyph_sheet passes.
    c_display(void* phy_fb, unsigned int display_width, unsigned int display_height, unsigned int surface_width,
              unsigned int surface_height, unsigned int color_bytes, unsigned int surface_cnt,
              EXTERNAL_GFX_OP* gfx_op = nullptr);
    ~c_display();
    c_display(const c_display&) = delete;
    c_display& operator=(const c_display&) = delete;

    // Can return null, and callers check for it before drawing.
    c_surface* alloc_surface(void* usr, Z_ORDER_LEVEL max_zorder);
    int merge_surface(c_surface* s0, c_surface* s1, int x0, int x1, int y0, int y1, int offset);
    unsigned int get_width() const { return m_width; }
    unsigned int get_height() const { return m_height; }
    void* get_updated_fb(int* width, int* height, bool force_update = false);
    // Returns nonzero when the file cannot be written, as glyph_sheet treats it.
    int snap_shot(const char* file_name);

private:
    // Lets surfaces call count_change on their display.
    friend class c_surface;
    // Adds one in unsigned arithmetic, so the counter wraps past INT_MAX instead of overflowing a
    // signed int.
    void count_change() { m_phy_write_index = static_cast<int>(static_cast<unsigned int>(m_phy_write_index) + 1u); }

    unsigned int m_width;
    unsigned int m_height;
    unsigned int m_color_bytes;
    void* m_phy_fb;
    int m_phy_read_index;
    int m_phy_write_index;
    // Filled up to m_surface_cnt entries, never more than SURFACE_CNT_MAX.
    c_surface* m_surface_group[SURFACE_CNT_MAX];
    unsigned int m_surface_cnt;
};

// One z-order layer of a surface: fb holds its 16-bit pixels and stays null until a buffer is
// attached; rect is the area the layer covers.
class c_frame_layer {
public:
    c_frame_layer() : fb(nullptr) {}
    unsigned short* fb;
    c_rect rect;
};

// The constructor is protected and c_display is a friend, so surfaces are obtained from a display
// through alloc_surface rather than built directly.
class c_surface {
    friend class c_display;

public:
    int get_width() const { return m_width; }
    int get_height() const { return m_height; }
    unsigned int get_pixel(int x, int y, unsigned int z_order);

    void draw_pixel(int x, int y, unsigned int rgb, unsigned int z_order);
    void fill_rect(int x0, int y0, int x1, int y1, unsigned int rgb, unsigned int z_order);
    void fill_rect(c_rect rect, unsigned int rgb, unsigned int z_order)
    {
        fill_rect(rect.m_left, rect.m_top, rect.m_right, rect.m_bottom, rgb, z_order);
    }
    void draw_hline(int x0, int x1, int y, unsigned int rgb, unsigned int z_order);
    void draw_vline(int x, int y0, int y1, unsigned int rgb, unsigned int z_order);
    void draw_line(int x1, int y1, int x2, int y2, unsigned int rgb, unsigned int z_order);
    void draw_rect(int x0, int y0, int x1, int y1, unsigned int rgb, unsigned int z_order, unsigned int size = 1);
    void draw_rect(c_rect rect, unsigned int rgb, unsigned int z_order, unsigned int size = 1)
    {
        draw_rect(rect.m_left, rect.m_top, rect.m_right, rect.m_bottom, rgb, z_order, size);
    }

    // Copies columns left..right-1 of rows top..bottom-1 to the display.
    int flush_scrren(int left, int top, int right, int bottom);
    bool is_valid(c_rect rect) const;
    bool is_active() const { return m_is_active; }
    void set_active(bool flag) { m_is_active = flag; }
    c_display* get_display() { return m_display; }
    int set_frame_layer(c_rect& rect, unsigned int z_order);

    // Virtual so that c_surface_no_fb can send these two operations to external callbacks instead
    // of a framebuffer.
    virtual void fill_rect_on_fb(int x0, int y0, int x1, int y1, unsigned int rgb);
    virtual void draw_pixel_on_fb(int x, int y, unsigned int rgb);
    // Declared after the two drawing operations so they keep the first slots.
    virtual ~c_surface();

    void set_surface(void* wnd_root, Z_ORDER_LEVEL max_zorder);

protected:
    c_surface(c_display* display, unsigned int width, unsigned int height, unsigned int color_bytes);
    c_surface(const c_surface&) = delete;
    c_surface& operator=(const c_surface&) = delete;

    bool hidden_by_upper_layer(int x, int y, unsigned int z_order) const;
    void count_change() { m_display->count_change(); }
    void store_in_own_fb(int x, int y, unsigned int rgb);
    void fill_own_fb(int x0, int y0, int x1, int y1, unsigned int rgb);
    static bool clip_span(long long lo, long long hi, int limit, int& out_lo, int& out_hi);
    void draw_hline_wide(long long x0, long long x1, long long y, unsigned int rgb, unsigned int z_order);
    void draw_vline_wide(long long x, long long y0, long long y1, unsigned int rgb, unsigned int z_order);

    int m_width;
    int m_height;
    int m_color_bytes;
    void* m_fb;
    c_frame_layer m_frame_layers[Z_ORDER_LEVEL_MAX];
    void* m_usr;
    bool m_is_active;
    Z_ORDER_LEVEL m_max_zorder;
    Z_ORDER_LEVEL m_top_zorder;
    void* m_phy_fb;
    int* m_phy_write_index;
    c_display* m_display;
};

// A surface of a display without a framebuffer: pixels go to the external
// drawing operations.
class c_surface_no_fb : public c_surface {
    // Lets c_display create this surface through its protected constructor.
    friend class c_display;

public:
    void fill_rect_on_fb(int x0, int y0, int x1, int y1, unsigned int rgb) override;
    void draw_pixel_on_fb(int x, int y, unsigned int rgb) override;

protected:
    // Stores the gfx_op pointer as given; it is not copied.
    c_surface_no_fb(c_display* display, unsigned int width, unsigned int height, unsigned int color_bytes,
                    EXTERNAL_GFX_OP* gfx_op)
        : c_surface(display, width, height, color_bytes), m_gfx_op(gfx_op)
    {
    }
    ~c_surface_no_fb() override = default;

    EXTERNAL_GFX_OP* m_gfx_op;
};
