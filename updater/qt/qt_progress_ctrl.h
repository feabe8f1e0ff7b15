#pragma once
// Stands in for the Windows progress bar, segmented as the dialog's template has it (not
// smooth): a sunken frame and, inside it, blocks of the highlight colour with gaps between
// them. A range with 32-bit bounds and a position held inside it; an empty range (high not
// above low) shows an empty bar.
//
// The bar draws itself rather than through the style: a styled bar redrawn whole after every
// block of a download cost far more than sending the block. A new position redraws only the
// blocks it lights or darkens, at the next dispatch of the window's events (the download
// dispatches them after every block), and nothing when it changes no block: a bar of thirty
// blocks over a thousand positions is painted thirty times, not a thousand, and each paint
// costs the window system a round trip.

#include <QRect>
#include <QSize>
#include <QWidget>

class QPaintEvent;

// Where the blocks of a bar of a given size lie: a one-pixel frame, a one-pixel margin, then
// blocks from the left, each two thirds of the inside's height wide (as the Windows control
// sizes them) with a two-pixel gap, the last one cut at the inside's right edge.
class ProgressLayout {
public:
    static constexpr int kFrame = 1;
    static constexpr int kMargin = 1;
    static constexpr int kGap = 2;

    explicit ProgressLayout(QSize size);

    QRect inside() const { return m_inside; }
    int blockWidth() const { return m_blockWidth; }
    int blockCount() const;
    // Blocks lit at pos of the range low..high: every block that the filled share of the
    // inside's width reaches into is lit whole. None for an empty range, all at high.
    int litBlocks(int low, int high, int pos) const;
    // The pixels of blocks first to end - 1, the gaps between them included; empty when
    // end is not above first.
    QRect blocksRect(int first, int end) const;
    // What a move of the position from litBefore to litAfter lit blocks must redraw: the
    // blocks that changed; empty when none did.
    QRect changedRect(int litBefore, int litAfter) const;

private:
    QRect m_inside;
    int m_blockWidth = 1;
};

class CProgressCtrl : public QWidget {
public:
    explicit CProgressCtrl(QWidget* parent = nullptr);

    void SetRange32(int low, int high);
    void GetRange(int& low, int& high) const;
    // Moves to pos, kept within the range; returns the previous position.
    int SetPos(int pos);
    int GetPos() const { return m_pos; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int LitBlocks(const ProgressLayout& layout) const { return layout.litBlocks(m_low, m_high, m_pos); }

    // The Windows control's defaults.
    int m_low = 0;
    int m_high = 100;
    int m_pos = 0;
};
