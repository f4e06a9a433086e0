// Rectangles with both corners inclusive.
#pragma once

// Its copy operations and two-corner constructor all go through SetRect, so every constructed or
// assigned rectangle has its corners in order.
class c_rect {
public:
    c_rect() { Empty(); }
    c_rect(int left, int top, int right, int bottom) { SetRect(left, top, right, bottom); }
    // Copying renormalises, so even a rectangle whose fields were set directly comes out ordered.
    c_rect(const c_rect& rect) { SetRect(rect.m_left, rect.m_top, rect.m_right, rect.m_bottom); }
    c_rect& operator=(const c_rect& rect)
    {
        SetRect(rect.m_left, rect.m_top, rect.m_right, rect.m_bottom);
        return *this;
    }

    void SetRect(int left, int top, int right, int bottom);
    void Empty() { m_left = m_top = m_right = m_bottom = 0; }
    // Moves both corners by the same amount, so their order is kept without renormalising.
    void Offset(int x, int y)
    {
        m_left += x;
        m_right += x;
        m_top += y;
        m_bottom += y;
    }
    // Coinciding edges count as empty, which matches operator&, whose all-zero result for a
    // non-overlap is therefore empty.
    bool IsEmpty() const { return m_top == m_bottom || m_left == m_right; }
    bool PtInRect(int x, int y) const { return x >= m_left && x <= m_right && y >= m_top && y <= m_bottom; }
    bool operator==(const c_rect& rect) const
    {
        return m_left == rect.m_left && m_top == rect.m_top && m_right == rect.m_right && m_bottom == rect.m_bottom;
    }
    c_rect operator&(const c_rect& rect) const;
    // Inclusive on both sides: left 0 and right 9 give a width of 10.
    int Width() const { return m_right - m_left + 1; }
    int Height() const { return m_bottom - m_top + 1; }

    int m_left;
    int m_top;
    int m_right;
    int m_bottom;
};
