// Size units: the configured unit, unit texts, conversions and display scaling.
#include "baselib/sizeunits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "baselib/vqerrno.h"

namespace {

// Compares unit parsing, conversion and scaling with worked values, where units are numbered by
// powers of 1024: 0 is B, 1 is K, 2 is M, 3 is G, up to 7 for Z. The global unifiedUnit holds the
// configured unit, with -1 for undecided, and once set it outranks the default a caller passes.
// Tests that change it put -1 back, since a leftover value would alter the results of later ones.
TEST(SizeUnits, ConfiguredUnitIsDecidedOnce)
{
    struct Case {
        // Case and a trailing B do not matter, and an empty or null text is accepted as unit 0. A
        // refused text also leaves unit 0, but with result -1 and vqerrno 25.
        const char *text;
        int result;
        int unit;
    } cases[] = {
        {"mb", 0, 2}, {"G", 0, 3}, {"", 0, 0}, {nullptr, 0, 0}, {"KBB", -1, 0}, {"X", -1, 0},
        {"1K", -1, 0}, {"Kx", -1, 0}, {"z", 0, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        // Without this reset the unit decided by the previous case would stand.
        unifiedUnit = -1;
        vqerrno = 0;
        EXPECT_EQ(getUnifiedUnit(c.text), c.result);
        EXPECT_EQ(unifiedUnit, c.unit);
        EXPECT_EQ(vqerrno, c.result == 0 ? 0 : 25);
    }
    unifiedUnit = -1;
    ASSERT_EQ(getUnifiedUnit("mb"), 0);
    // The second call succeeds but is ignored: M stays although T was asked for.
    EXPECT_EQ(getUnifiedUnit("T"), 0);
    EXPECT_EQ(unifiedUnit, 2);
    unifiedUnit = -1;
}

TEST(SizeUnits, LimitsFromUnitTexts)
{
    unifiedUnit = -1;
    // 3000G is 3000 * 1048576 = 3145728000 K, beyond a 32-bit int, so the plain limit is -1 while
    // the 64-bit one holds it. Lower-case g, a B unit, a missing number and a negative one give -1
    // in both.
    struct Case {
        const char *text;
        int unit;
        int limit;
        int64_t limit64;
    } cases[] = {
        {"1G", 1, 1048576, 1048576},
        {"1.5K", 1, 2, 2},        // rounded up
        {"1K", 2, 1, 1},          // 0.0009765625 rounded up
        {"2M", 2, 2, 2},          // a whole value stays
        {"1G", 0, 1048576, 1048576},  // nothing configured: K
        {"3000G", 1, -1, 3145728000LL},
        {"10g", 1, -1, -1},
        {"10B", 1, -1, -1},
        {"G", 1, -1, -1},
        {"-1K", 1, -1, -1},
        {"abcK", 1, -1, -1},
        {"1.5TB", 3, 1536, 1536},
        {nullptr, 1, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text != nullptr ? c.text : "(null)") + " " + std::to_string(c.unit));
        EXPECT_EQ(convCustomizedUnit4Limit(c.text, c.unit), c.limit);
        EXPECT_EQ(convCustomizedUnit4Limit64(c.text, c.unit), c.limit64);
    }
    EXPECT_EQ(convCustomizedUnit4Limit64("9000000000000Z", 1), -1);  // not below 2^63
    // The default here is M, so 1G is 1024.
    EXPECT_DOUBLE_EQ(convCustomizedUnit4Resreq("1G", 0), 1024.0);
    EXPECT_DOUBLE_EQ(convCustomizedUnit4Resreq("1k", 0), -1.0);

    // A configured unit replaces the defaults.
    unifiedUnit = 3;
    EXPECT_EQ(convCustomizedUnit4Limit("2048M", 0), 2);
    // Resource values keep their fraction, 512M being 0.5 G, where limits are rounded up.
    EXPECT_DOUBLE_EQ(convCustomizedUnit4Resreq("512M", 0), 0.5);
    unifiedUnit = -1;
}

TEST(SizeUnits, Conversions)
{
    // (1536 + 512) / 1024 = 2.
    EXPECT_EQ(convUnifiedUnit(1536, 1), 2);        // 512 added below 1 MB: rounds
    EXPECT_EQ(convUnifiedUnit(2 * 1048576 + 1023, 1), 2048);  // above: truncates
    // A negative amount comes back unconverted.
    EXPECT_EQ(convUnifiedUnit(-5, 2), -5);
    EXPECT_EQ(convUnifiedUnit(100, 0), 100);
    EXPECT_EQ(convUnifiedUnit(100, 3), 0);

    EXPECT_EQ(convBase2UnifiedUnit(1536, 0, 1), 2u);
    EXPECT_EQ(convBase2UnifiedUnit(3, 2, 0), 3u * 1048576);
    // 2^54 K is 2^64 bytes, one more than 64 bits hold, so the result is capped at INT64_MAX. One
    // K less still fits and is returned exactly, although it is above that cap.
    EXPECT_EQ(convBase2UnifiedUnit(UINT64_C(1) << 54, 1, 0), static_cast<uint64_t>(INT64_MAX));
    EXPECT_EQ(convBase2UnifiedUnit((UINT64_C(1) << 54) - 1, 1, 0), ((UINT64_C(1) << 54) - 1) << 10);

    EXPECT_DOUBLE_EQ(convDouble2UnifiedUnit(1.0, 1, 3), 1.0 / 1048576);
    EXPECT_DOUBLE_EQ(convDouble2UnifiedUnit(1.5, 3, 1), 1.5 * 1048576);
    EXPECT_FLOAT_EQ(convFloat2UnifiedUnit(2048.0f, 0, 1), 2.0f);

    const uint64_t cap = UINT64_C(1) << 40;
    EXPECT_EQ(convUnifiedUnit2Bytes(3, 2, cap), 3u * 1048576);
    EXPECT_EQ(convUnifiedUnit2Bytes(cap, 2, cap), cap);
    // 2^35 K is 2^45 bytes against a cap of 2^40.
    EXPECT_EQ(convUnifiedUnit2Bytes(UINT64_C(1) << 35, 1, cap), cap);  // would pass the cap
    EXPECT_EQ(convUnifiedUnit2Bytes(0, 2, cap), 0u);

    // Source unit 0 counts as K here, 1000 / 1024 of an M; in convBase2UnifiedUnit above it means
    // bytes.
    EXPECT_FLOAT_EQ(convertLongInt2FloatByUnit(1000, 0, 2), 0.98f);  // 0.9765.. to two decimals
    EXPECT_FLOAT_EQ(convertLongInt2FloatByUnit(3, 2, 1), 3072.0f);
    EXPECT_FLOAT_EQ(convertLongInt2FloatByUnit(0, 1, 3), 0.0f);
}

TEST(SizeUnits, DisplayScaling)
{
    int i = 0, u = 0;
    // 1536 K is 1.5 M, shown as the rounded whole number 2.
    adjScaledIntValue(1536, 1, &i, &u);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(u, 2);
    int64_t l = 0;
    // Four steps from G to Z divide by 2^40, leaving 2^22.
    adjScaledLongIntValue(INT64_C(1) << 62, 3, &l, &u);
    EXPECT_EQ(u, 7);  // never beyond Z, though still above 1024
    EXPECT_EQ(l, INT64_C(1) << 22);
    float f = 0;
    adjScaledInt2Float(1700, 0, &f, &u);
    EXPECT_FLOAT_EQ(f, 1.6f);  // 1.66 cut, not rounded
    EXPECT_EQ(u, 1);
    adjScaledInt2Float(-3, 2, &f, &u);
    EXPECT_FLOAT_EQ(f, -3.0f);
    EXPECT_EQ(u, 2);
    // The float version keeps the full 1.66015625 instead of cutting it to one decimal.
    adjScaledFloatValue(1700.0f, 0, &f, &u);
    EXPECT_NEAR(f, 1700.0 / 1024, 1e-6);

    // A decimal is shown when there is one to show, so 2048 B reads "2 KB", and zero keeps the
    // unit it came with.
    struct Case {
        int64_t value;
        int unit;
        const char *text;
    } cases[] = {{1536, 1, "1.5 MB"}, {512, 0, "512 B"}, {2048, 0, "2 KB"}, {0, 3, "0 GB"}};
    for (const auto &c : cases)
        EXPECT_STREQ(dataSize2String(c.value, c.unit), c.text) << c.value;
}

}  // namespace
