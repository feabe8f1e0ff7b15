/*
 * Checks a block-style progress bar at two levels: the pure geometry in ProgressLayout, which
 * needs no window, and CProgressCtrl, first as a plain range and position and then as a shown
 * widget. The geometry tests fix how a position turns into a number of lit blocks and how two such
 * numbers turn into the rectangle to repaint. The shown-bar tests then use that same geometry to
 * predict the regions Qt delivers, so a wrong layout should fail in the first group before it
 * confuses the second. Paints are noted by an event filter and compared after the event queue has
 * run.
 */
#include "qt/qt_progress_ctrl.h"

#include <climits>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPaintEvent>
#include <QRegion>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The dialog's bar: 540 x 30 pixels, so an inside of 536 x 26, blocks of 17 pixels every 19,
// and 29 blocks, the last one cut to 4 pixels.
const QSize kBarSize{540, 30};

TEST(ProgressLayoutTest, BlocksTakeTheirWidthFromTheHeight)
{
    // The 19-pixel step is a 17-pixel block plus a 2-pixel gap. 28 steps take 532 of the 536
    // inside pixels, which leaves 4 for block 28.
    const ProgressLayout layout{kBarSize};
    EXPECT_EQ(QRect(2, 2, 536, 26), layout.inside());
    EXPECT_EQ(17, layout.blockWidth());
    EXPECT_EQ(29, layout.blockCount());
    EXPECT_EQ(QRect(2, 2, 17, 26), layout.blocksRect(0, 1));
    EXPECT_EQ(QRect(2 + 28 * 19, 2, 4, 26), layout.blocksRect(28, 29)) << "the last block is cut at the edge";
    // The end index is exclusive, so 0 to 29 spans the whole bar. Indexes outside 0 to 29 are
    // clamped, and equal ends give an empty rectangle.
    EXPECT_EQ(layout.inside(), layout.blocksRect(0, 29));
    EXPECT_EQ(layout.inside(), layout.blocksRect(-3, 40)) << "kept to the blocks there are";
    EXPECT_TRUE(layout.blocksRect(5, 5).isEmpty());

    const ProgressLayout tiny{QSize(4, 4)}; // no room inside the frame
    EXPECT_EQ(0, tiny.blockCount());
    EXPECT_EQ(0, tiny.litBlocks(0, 1, 1));
    EXPECT_TRUE(tiny.changedRect(0, 0).isEmpty());
}

TEST(ProgressLayoutTest, LitBlocksFollowTheFilledShareOfTheRange)
{
    // The lit count is the filled share of 536 pixels divided by 19, rounded up. For 63 of 64 the
    // fill ends at about 527 pixels, short of 532 where block 28 starts, so 28 blocks are lit.
    // Half a range fills 268 pixels, which reaches into the 15th block. The 32-bit rows need
    // arithmetic wider than int, since INT_MAX - INT_MIN alone overflows it.
    const struct {
        const char* name;
        int low, high, pos, lit;
    } cases[] = {
        {"range 0..1 at 0", 0, 1, 0, 0},
        {"range 0..1 at 1", 0, 1, 1, 29},
        {"empty range", 0, 0, 0, 0},
        {"inverted range", 10, 5, 10, 0},
        {"a block lights once the fill reaches into it", 0, 536, 20, 2},
        {"a fill that ends where a block starts leaves it dark", 0, 536, 19, 1},
        {"the last step of 64 blocks leaves the cut block dark", 0, 64, 63, 28},
        {"half of a 32-bit range", 0, 2'000'000'000, 1'000'000'000, 15},
        {"half of the whole int range", INT_MIN, INT_MAX, 0, 15},
        {"the whole int range at its end", INT_MIN, INT_MAX, INT_MAX, 29},
        {"a range below zero", -100, 100, 0, 15},
        {"beyond the range", 0, 100, 5000, 29},
        {"below the range", 0, 100, -5, 0},
    };
    const ProgressLayout layout{kBarSize};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.lit, layout.litBlocks(c.low, c.high, c.pos));
    }
}

TEST(ProgressLayoutTest, ChangedRectCoversTheBlocksThatChangedAlone)
{
    // The rectangle runs from the first changed block to the end of the last one, without the gap
    // after it. From 3 to 5 it starts at 2 + 57 = 59 and is 19 + 17 = 36 wide. The direction of
    // the change makes no difference.
    const struct {
        const char* name;
        int before, after;
        QRect changed;
    } cases[] = {
        {"two more blocks", 3, 5, QRect(2 + 3 * 19, 2, 19 + 17, 26)},
        {"two fewer blocks", 5, 3, QRect(2 + 3 * 19, 2, 19 + 17, 26)},
        {"none changed: nothing", 4, 4, QRect()},
        {"none lit: nothing", 0, 0, QRect()},
        {"empty to full", 0, 29, QRect(2, 2, 536, 26)},
    };
    const ProgressLayout layout{kBarSize};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.changed, layout.changedRect(c.before, c.after));
    }
}

TEST(CProgressCtrlTest, PositionStaysInTheRange)
{
    CProgressCtrl bar;
    int low = -1, high = -1;
    bar.GetRange(low, high);
    EXPECT_EQ(0, low) << "the Windows control's default range";
    EXPECT_EQ(100, high);

    // SetPos returns the position held before the call, so each of these two results confirms the
    // previous state. 2'000'000'001 still fits an int and is cut to the upper end, as GetPos
    // shows.
    bar.SetRange32(0, 2'000'000'000);
    EXPECT_EQ(0, bar.SetPos(1'999'999'999));
    EXPECT_EQ(1'999'999'999, bar.SetPos(2'000'000'001));
    EXPECT_EQ(2'000'000'000, bar.GetPos());

    // A new range pulls the current position inside it at once: 2'000'000'000 becomes 0 here
    // without a SetPos.
    bar.SetRange32(0, 0); // an image below one transfer size
    EXPECT_EQ(0, bar.GetPos());
    EXPECT_EQ(0, bar.SetPos(7));
    EXPECT_EQ(0, bar.GetPos());

    bar.SetRange32(10, 5);
    EXPECT_EQ(10, bar.GetPos()) << "an inverted range holds its low end";
}

// A shown bar, with every region it is asked to paint noted.
class ShownBarTest : public ::testing::Test {
protected:
    // The filter goes in before the bar is shown. The paints caused by showing it are then
    // dispatched and dropped, so each test starts with an empty log.
    void SetUp() override
    {
        bar.setFixedSize(kBarSize);
        bar.installEventFilter(&painted);
        bar.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
        QCoreApplication::processEvents();
        painted.regions.clear();
    }

    // What the window shows must be what a paint of the whole bar shows.
    void expectScreenShowsAFullPaint()
    {
        // Both images are brought to one pixel format, so that the comparison is about colours and
        // not about how each grab stores them. The screen is read first, before grab() renders the
        // widget afresh.
        const QImage shown = bar.screen()->grabWindow(bar.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage whole = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_TRUE(shown == whole) << "the partial paints left another picture than a whole one";
    }
    // Counts lit blocks by sampling the pixel in the middle of each one, which stays inside even
    // the 4-pixel last block. A block counts as lit when that pixel has the palette's highlight
    // colour.
    int litOnScreen()
    {
        const QImage shown = bar.screen()->grabWindow(bar.winId()).toImage();
        const QRgb block = bar.palette().color(QPalette::Active, QPalette::Highlight).rgb();
        const ProgressLayout layout{kBarSize};
        int lit = 0;
        for (int i = 0; i < layout.blockCount(); ++i)
            lit += shown.pixel(layout.blocksRect(i, i + 1).center()) == block;
        return lit;
    }

    struct PaintLog : QObject {
        bool eventFilter(QObject*, QEvent* event) override
        {
            // Returning false lets the paint go on to the bar, so logging does not change what is
            // drawn.
            if (event->type() == QEvent::Paint)
                regions.push_back(static_cast<QPaintEvent*>(event)->region());
            return false;
        }
        std::vector<QRegion> regions;
    } painted;
    // Declared after the filter, so the bar is destroyed first and never outlives the object
    // watching it.
    CProgressCtrl bar;
};

TEST_F(ShownBarTest, EachNewPositionRedrawsOnlyTheBlocksItChangesAtTheNextDispatch)
{
    // Setting a range repaints the whole bar, so that paint is dispatched and dropped before the
    // steps are measured.
    bar.SetRange32(0, 64);
    QCoreApplication::processEvents();
    painted.regions.clear();
    const ProgressLayout layout{kBarSize};

    // The steps build on one another: the expected region is the difference from the lit count of
    // the step before. Position 10 of 64 fills 83 pixels and 11 fills 92, both inside the fifth
    // block, so moving between them paints nothing.
    const struct {
        const char* name;
        int pos;
        int lit;
        std::vector<QRegion> regions;
    } steps[] = {
        {"forward over blocks", 10, 5, {layout.blocksRect(0, 5)}},
        {"the same position", 10, 5, {}},
        {"within the last lit block: nothing to draw", 11, 5, {}},
        {"back", 3, 2, {layout.blocksRect(2, 5)}},
        {"the last step of a download", 63, 28, {layout.blocksRect(2, 28)}},
        {"the full bar", 64, 29, {layout.blocksRect(28, 29)}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        bar.SetPos(step.pos);
        EXPECT_TRUE(painted.regions.empty()) << "painted before the events were dispatched";
        QCoreApplication::processEvents();
        EXPECT_EQ(step.regions, painted.regions);
        EXPECT_EQ(step.lit, litOnScreen());
        expectScreenShowsAFullPaint();
        // Besides the step's own paint, this drops the one that grab() sent through the filter
        // during the full-paint check.
        painted.regions.clear();
    }
}

TEST_F(ShownBarTest, ANewRangeRedrawsTheWholeBar)
{
    bar.SetRange32(0, 1);
    bar.SetPos(1);
    QCoreApplication::processEvents();
    ASSERT_EQ(29, litOnScreen());
    painted.regions.clear();

    // Position and range both change here, yet a single paint event covering the bar's full
    // rectangle is expected.
    bar.SetRange32(0, 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(1u, painted.regions.size());
    EXPECT_EQ(QRegion(bar.rect()), painted.regions.front());
    EXPECT_EQ(0, litOnScreen()) << "an empty range shows an empty bar";
    expectScreenShowsAFullPaint();
}

} // namespace
