#include "ui/progress_ctrl.h"

#include <QScreen>
#include <QTest>

#include "window_fixture.h"

namespace {

class ProgressCtrlTest : public window_test::WindowTest {};

TEST_F(ProgressCtrlTest, HoldsA32BitRangeAndNeverAnimates)
{
    CProgressCtrl progress;
    int low = -1, high = -1;
    progress.SetRange32(0, 2'000'000'000);
    progress.SetPos(1'999'999'999);
    progress.GetRange(low, high);
    EXPECT_EQ(0, low);
    EXPECT_EQ(2'000'000'000, high);
    EXPECT_EQ(1'999'999'999, progress.value());
    EXPECT_EQ(1'999'999'999, progress.SetPos(2'000'000'001)); // kept within the range
    EXPECT_EQ(2'000'000'000, progress.GetPos());

    // An empty range (an empty or one-block image) shows an empty bar: Qt's busy animation
    // runs when minimum and maximum are equal.
    progress.SetRange32(0, 0);
    progress.SetPos(0);
    EXPECT_LT(progress.minimum(), progress.maximum());
    EXPECT_EQ(progress.minimum(), progress.value());
    EXPECT_EQ(0, progress.GetPos());
}

TEST_F(ProgressCtrlTest, ShownBarEndsAtTheLastPositionOfADownload)
{
    // An image of 68 whole blocks of 1024 bytes: the range is 0 to 68 and the last block
    // sets 67. Qt repaints a bar only once its value has moved by a chunk's width.
    makeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    CProgressCtrl& bar = progress();
    bar.SetRange32(0, 68);
    for (int pos = 0; pos <= 67; ++pos) {
        bar.SetPos(pos);
        dialog().PumpMessages();
    }

    // What the window shows must be what a fresh paint of the bar shows.
    const auto barOnScreen = [&] {
        return window->screen()->grabWindow(window->winId(), bar.x(), bar.y(), bar.width(), bar.height());
    };
    const QImage shown = barOnScreen().toImage();
    bar.repaint();
    EXPECT_TRUE(shown == barOnScreen().toImage()) << "the window does not show position 67 of 68";
}

} // namespace
