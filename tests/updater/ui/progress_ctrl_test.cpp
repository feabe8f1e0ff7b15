#include "ui/progress_ctrl.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressCtrlTest, HoldsA32BitRangeAndNeverAnimates)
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

} // namespace
