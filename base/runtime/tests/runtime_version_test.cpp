#include "kvbase.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Version, TextAndNumberAgree)
{
    EXPECT_STREQ(KvCommonVersion(), "6.3.0.2");
    EXPECT_EQ(KvCommonVersionNumber(), 0x06030002u);
    EXPECT_EQ(KvCommonVersionNumber(), 100859906u);
}
