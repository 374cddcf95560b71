/*
 * Checks a binary search over sorted strings, which gives an index or -1, and a comparison of
 * doubles that treats values within a tolerance as equal.
 */
#include "foundation/compare.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(BinSearch, FindsEveryKeyAndMissesTheOthers)
{
    const char *hosts[] = {"alpha", "beta", "bravo", "delta", "echo", "zulu"};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(binsearch(6, hosts, hosts[i]), i) << hosts[i];
    for (const char *miss : {"", "a", "alph", "bet", "charlie", "zz", "Alpha"})
        EXPECT_EQ(binsearch(6, hosts, miss), -1) << miss;
    EXPECT_EQ(binsearch(1, hosts, "alpha"), 0);
    EXPECT_EQ(binsearch(0, hosts, "alpha"), -1);
    EXPECT_EQ(binsearch(0, nullptr, "alpha"), -1);
    EXPECT_EQ(binsearch(6, hosts, nullptr), -1);
}

TEST(BinSearch, OrdersFirstCharactersAsSignedBytes)
{
    // A byte above 127 is negative as a signed char, so it sorts before ASCII.
    const char *keys[] = {"\xc3\xa9t\xc3\xa9", "abc", "xyz"};
    // The first byte is 195 unsigned but 195 - 256 = -61 signed, below 'a' at 97. Comparing
    // unsigned would send the search to the wrong half.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(binsearch(3, keys, keys[i]), i);
}

TEST(DoubleCmpr, ToleranceDecidesEquality)
{
    // The tolerance is inclusive: 1.0 and 1.5 differ by exactly 0.5 and count as equal. A NaN on
    // either side gives -1.
    struct Case {
        double a, b, tol;
        int want;
    } cases[] = {
        {1.0, 1.05, 0.1, 0},  {2.0, 1.0, 0.5, 1},   {1.0, 2.0, 0.5, -1},
        {3.0, 3.0, 0.0, 0},   {1.0, 1.5, 0.5, 0},   {-1.0, -3.0, 1.0, 1},
        {NAN, 1.0, 0.1, -1},  {1.0, NAN, 0.1, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(doublecmpr(c.a, c.b, c.tol), c.want) << c.a << " " << c.b << " " << c.tol;
}
