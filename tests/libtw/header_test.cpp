/*
 * Checks through functions compiled as C that levels round-trip and closing a null handle
 * succeeds.
 */
#include <gtest/gtest.h>

extern "C" int libtw_level_through_c(int level);
extern "C" int libtw_close_from_c(void);

TEST(LibtwHeaderTest, CProgramReachesTheExports)
{
    EXPECT_EQ(-3, libtw_level_through_c(-3));
    EXPECT_EQ(0, libtw_level_through_c(0));
    EXPECT_EQ(9, libtw_close_from_c());
}
