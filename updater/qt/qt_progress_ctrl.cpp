#include "qt/qt_progress_ctrl.h"

#include <algorithm>
#include <cstdint>

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>

ProgressLayout::ProgressLayout(QSize size)
    : m_inside(QRect(QPoint(0, 0), size)
                   .adjusted(kFrame + kMargin, kFrame + kMargin, -(kFrame + kMargin), -(kFrame + kMargin)))
{
    // Two thirds of the height, rounded to the nearest pixel.
    m_blockWidth = std::max(1, (m_inside.height() * 2 + 1) / 3);
}

int ProgressLayout::blockCount() const
{
    return litBlocks(0, 1, 1);
}

int ProgressLayout::litBlocks(int low, int high, int pos) const
{
    if (high <= low || m_inside.width() <= 0)
        return 0;
    // 64-bit: a range of up to 2^32 - 1 times the width in pixels.
    const std::int64_t span = std::int64_t{high} - low;
    const std::int64_t reached = std::clamp<std::int64_t>(std::int64_t{pos} - low, 0, span);
    const std::int64_t filled = reached * m_inside.width() / span;
    const int pitch = m_blockWidth + kGap;
    return static_cast<int>((filled + pitch - 1) / pitch);
}

QRect ProgressLayout::blocksRect(int first, int end) const
{
    first = std::max(first, 0);
    end = std::min(end, blockCount());
    if (end <= first)
        return {};
    const int pitch = m_blockWidth + kGap;
    const int left = m_inside.left() + first * pitch;
    const int right = std::min(m_inside.left() + (end - 1) * pitch + m_blockWidth, m_inside.right() + 1);
    return {left, m_inside.top(), right - left, m_inside.height()};
}

QRect ProgressLayout::changedRect(int litBefore, int litAfter) const
{
    return blocksRect(std::min(litBefore, litAfter), std::max(litBefore, litAfter));
}

CProgressCtrl::CProgressCtrl(QWidget* parent) : QWidget(parent)
{
    // paintEvent covers every pixel it is asked for, so the dialog's background is not drawn
    // beneath it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CProgressCtrl::SetRange32(int low, int high)
{
    m_low = low;
    m_high = high;
    m_pos = std::clamp(m_pos, m_low, std::max(m_low, m_high));
    update();
}

void CProgressCtrl::GetRange(int& low, int& high) const
{
    low = m_low;
    high = m_high;
}

int CProgressCtrl::SetPos(int pos)
{
    const int previous = m_pos;
    const ProgressLayout layout{size()};
    const int litBefore = LitBlocks(layout);
    m_pos = std::clamp(pos, m_low, std::max(m_low, m_high));
    if (const QRect changed = layout.changedRect(litBefore, LitBlocks(layout)); !changed.isEmpty())
        update(changed);
    return previous;
}

void CProgressCtrl::paintEvent(QPaintEvent* event)
{
    const ProgressLayout layout{size()};
    const QRect dirty = event->rect();
    // The active colours whether or not the window has the focus, as the Windows control.
    const QPalette& colours = palette();
    const QColor face = colours.color(QPalette::Active, QPalette::Button);
    const QColor block = colours.color(QPalette::Active, QPalette::Highlight);
    QPainter painter(this); // clipped to what the event asks for

    if (layout.inside().contains(dirty)) {
        painter.fillRect(dirty, face);
    } else {
        // A sunken edge: shadow above and to the left, light below and to the right.
        const int w = width(), h = height();
        painter.fillRect(rect(), face);
        painter.fillRect(0, 0, w, 1, colours.color(QPalette::Active, QPalette::Dark));
        painter.fillRect(0, 0, 1, h, colours.color(QPalette::Active, QPalette::Dark));
        painter.fillRect(1, h - 1, w - 1, 1, colours.color(QPalette::Active, QPalette::Light));
        painter.fillRect(w - 1, 1, 1, h - 1, colours.color(QPalette::Active, QPalette::Light));
    }

    const int pitch = layout.blockWidth() + ProgressLayout::kGap;
    const int first = std::max(0, (dirty.left() - layout.inside().left()) / pitch);
    const int end = std::min(LitBlocks(layout), (dirty.right() - layout.inside().left()) / pitch + 1);
    for (int i = first; i < end; ++i)
        painter.fillRect(layout.blocksRect(i, i + 1), block);
}
