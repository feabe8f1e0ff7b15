#include "ui/progress_ctrl.h"

#include <algorithm>

CProgressCtrl::CProgressCtrl(QWidget* parent) : QProgressBar(parent)
{
    setTextVisible(false);
    Show();
}

void CProgressCtrl::SetRange32(int low, int high)
{
    m_low = low;
    m_high = high;
    m_pos = std::clamp(m_pos, m_low, std::max(m_low, m_high));
    Show();
}

void CProgressCtrl::GetRange(int& low, int& high) const
{
    low = m_low;
    high = m_high;
}

int CProgressCtrl::SetPos(int pos)
{
    const int previous = m_pos;
    m_pos = std::clamp(pos, m_low, std::max(m_low, m_high));
    Show();
    return previous;
}

void CProgressCtrl::Show()
{
    if (m_high > m_low) {
        setRange(m_low, m_high);
        setValue(m_pos);
    } else {
        setRange(0, 1); // QProgressBar animates a range of 0 to 0 as "busy"
        setValue(0);
    }
    // QProgressBar redraws only once its value has moved by a chunk's width, so a bar that
    // stops a step short of its end would go on showing the step before. The bar is drawn
    // at every position it is given, as the Windows control is.
    update();
}
