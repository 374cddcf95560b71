/*
 * Fills a header with a nonzero byte pattern first, so a field that initheader leaves unset fails
 * its value check.
 */
#include "wire/libxdr.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(InitHeader, ZeroesWordsAndSetsVersion)
{
    struct header h;
    std::memset(&h, 0x5a, sizeof(h));
    EXPECT_EQ(initheader(&h), &h);
    EXPECT_EQ(h.version, 12);
    EXPECT_EQ(h.operation, 0);
    EXPECT_EQ(h.length, 0);
    EXPECT_EQ(h.reserved1, 0);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.reserved2, 0);
    EXPECT_EQ(sizeof(h), 28u);
}

