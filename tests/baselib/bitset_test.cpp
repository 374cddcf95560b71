// The growable bit set.
#include "baselib/bitset.h"

#include <gtest/gtest.h>

// Takes one set through sizing, growth, removal and zeroing, then checks that the calls accept a
// null set.
TEST(BitSet, SizesGrowthAndMaskValues)
{
    VQBitSet *s = newVQBitSet(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->wordCount, 64u);
    freeVQBitSet(s);

    s = newVQBitSet(33);
    ASSERT_NE(s, nullptr);
    // 33 bits need two words of 32.
    EXPECT_EQ(s->wordCount, 2u);
    EXPECT_EQ(vqAddBit(s, 5), 0);
    EXPECT_EQ(vqBitIsSet(s, 5), 32);  // the mask value
    EXPECT_EQ(vqAddBit(s, 31), 0);
    EXPECT_EQ(vqBitIsSet(s, 31), static_cast<int>(0x80000000u));

    // Bit 100 lies in the fourth word, yet the set grows to six. The loop checks that the new
    // words start out zero.
    EXPECT_EQ(vqAddBit(s, 100), 0);
    EXPECT_EQ(s->wordCount, 6u);
    for (int b = 64; b < 192; b++)
        EXPECT_EQ(vqBitIsSet(s, b) != 0, b == 100) << b;
    EXPECT_EQ(vqBitIsSet(s, 5), 32);  // kept through the growth

    vqRemoveBit(s, 100);
    EXPECT_EQ(vqBitIsSet(s, 100), 0);
    vqRemoveBit(s, 5000);  // beyond the set: nothing
    EXPECT_EQ(s->wordCount, 6u);
    // A negative bit is refused when added and reads as not set.
    EXPECT_EQ(vqAddBit(s, -5), -1);
    EXPECT_EQ(vqBitIsSet(s, -1), 0);
    EXPECT_EQ(vqBitIsSet(s, 5000), 0);

    vqZeroBitSet(s);
    EXPECT_EQ(vqBitIsSet(s, 5), 0);
    EXPECT_EQ(s->wordCount, 6u);
    freeVQBitSet(s);

    EXPECT_EQ(vqAddBit(nullptr, 1), -1);
    EXPECT_EQ(vqBitIsSet(nullptr, 1), 0);
    vqRemoveBit(nullptr, 1);
    vqZeroBitSet(nullptr);
    freeVQBitSet(nullptr);
}
