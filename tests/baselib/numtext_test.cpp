#include "baselib/numtext.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "foundation/baselogclass.h"

using kiv::baselc::LC_EXEC;
using kiv::baselc::LC_TRACE;
using kiv::baselc::LC_COMM;

TEST(NumText, IntegerTextsAreWholeAndInRange)
{
    struct {
        const char *text;
        int ok;
    } cases[] = {
        {"2147483647", 1}, {" 12", 1},          {"+5", 1},   {"-2147483646", 1}, {"0", 1},
        {"-2147483647", 0}, {"-2147483648", 0}, {"2147483648", 0}, {"12 ", 0},   {"12x", 0},
        {"", 0},           {"-", 0},            {"99999999999999999999", 0},       {"0x10", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(isint_(c.text), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(isint_(nullptr), 0);

    // A range error left over from an earlier call does not count.
    errno = ERANGE;
    EXPECT_EQ(isint_("7"), 1);
}

TEST(NumText, BoundedConversionAnswersTheSentinel)
{
    struct {
        const char *text;
        int upper;
        int lower;
        int result;
    } cases[] = {
        {"10", 10, 0, INT_MAX},   // bounds are exclusive
        {"5", 65536, 0, 5},
        {"x", 100, 0, INT_MAX},
        {"0", 10, 0, INT_MAX},
        {"1", 10, 0, 1},
        {"-3", 0, -10, -3},
        {"15x", 100, 0, INT_MAX},
        {nullptr, 100, 0, INT_MAX},
    };
    for (auto &c : cases)
        EXPECT_EQ(my_atoi(c.text, c.upper, c.lower), c.result) << (c.text ? c.text : "null");
}

TEST(LogClass, StartsEmptyWithTheBaseLibraryBits)
{
    EXPECT_EQ(logclass, 0);
    EXPECT_EQ(LC_EXEC, 2);
    EXPECT_EQ(LC_TRACE, 4);
    EXPECT_EQ(LC_COMM, 8);
}
