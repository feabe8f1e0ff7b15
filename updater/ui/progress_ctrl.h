#pragma once
// Stands in for the Windows progress bar: a range with 32-bit bounds and a position held
// inside it. An empty range (high not above low) shows an empty bar, where a Qt progress
// bar would show its busy animation.

#include <QProgressBar>

class CProgressCtrl : public QProgressBar {
public:
    explicit CProgressCtrl(QWidget* parent = nullptr);

    void SetRange32(int low, int high);
    void GetRange(int& low, int& high) const;
    // Moves to pos, kept within the range; returns the previous position.
    int SetPos(int pos);
    int GetPos() const { return m_pos; }

private:
    void Show();

    // The Windows control's defaults.
    int m_low = 0;
    int m_high = 100;
    int m_pos = 0;
};
