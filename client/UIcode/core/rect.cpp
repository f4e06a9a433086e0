/*
 * Normalises a rectangle so that left <= right and top <= bottom, and intersects two rectangles
 * edge by edge. An overlap where the left edge reaches the right edge, or the top edge reaches the
 * bottom edge, comes back as the all-zero rectangle.
 */
#include "core/rect.h"

void c_rect::SetRect(int left, int top, int right, int bottom)
{
    m_left = left < right ? left : right;
    m_right = left < right ? right : left;
    m_top = top < bottom ? top : bottom;
    m_bottom = top < bottom ? bottom : top;
}

c_rect c_rect::operator&(const c_rect& rect) const
{
    c_rect dst;
    dst.m_left = m_left > rect.m_left ? m_left : rect.m_left;
    dst.m_top = m_top > rect.m_top ? m_top : rect.m_top;
    dst.m_right = m_right < rect.m_right ? m_right : rect.m_right;
    dst.m_bottom = m_bottom < rect.m_bottom ? m_bottom : rect.m_bottom;
    if (!(dst.m_top < dst.m_bottom && dst.m_left < dst.m_right))
        dst.Empty();
    return dst;
}
