/*
 * Checks a growable bit set made of 32-bit words, where bit b lives in word b / 32 at position b %
 * 32. Adding a bit past the end grows the array, while testing or removing one there leaves it
 * alone. The tally follows the calls that add and remove, not the bits that are set, so it is no
 * measure of the set's size.
 */
#include "foundation/set.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Lets a unique_ptr release sets through delset, also when a failed ASSERT leaves the test early.
struct SetFree {
    void operator()(set_t *s) const { delset(s); }
};
using SetPtr = std::unique_ptr<set_t, SetFree>;

// The bits set among the first `limit`, read through testset.
std::vector<int> bitsOf(set_t *s, int limit)
{
    std::vector<int> out;
    for (int b = 0; b < limit; b++) {
        if (testset(s, b) != 0)
            out.push_back(b);
    }
    return out;
}

}  // namespace

TEST(BitSet, NewSetSizesAndStartsClear)
{
    struct Case {
        int asked;
        int words;
    } cases[] = {{0, 8}, {-3, 8}, {1, 1}, {20, 20}};
    // Zero or a negative size gives the default of 8 words; positive sizes are taken as they are.
    for (const Case &c : cases) {
        SetPtr s(newset(c.asked));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->words, c.words) << "asked " << c.asked;
        EXPECT_EQ(s->tally, 0);
        for (int w = 0; w < s->words; w++)
            EXPECT_EQ(s->map[w], 0);
    }
}

TEST(BitSet, BitsLiveInTheirWordAndPosition)
{
    SetPtr s(newset(0));
    for (int b : {0, 1, 31, 32, 33, 255})
        EXPECT_EQ(addset(s.get(), b), 0);
    // Bits 0, 1 and 31 give 0x1 + 0x2 + 0x80000000. The words are signed, so bit 31 makes the
    // value negative; callers should compare testset with 0 and not ask for a positive result.
    EXPECT_EQ(s->map[0], static_cast<int>(0x80000003u));
    EXPECT_EQ(s->map[1], 0x3);
    EXPECT_EQ(s->map[7], static_cast<int>(0x80000000u));
    EXPECT_EQ(testset(s.get(), 33), 2);  // the bit's mask
    EXPECT_NE(testset(s.get(), 31), 0);
    EXPECT_EQ(bitsOf(s.get(), 256), (std::vector<int>{0, 1, 31, 32, 33, 255}));
    EXPECT_EQ(s->words, 8);
}

TEST(BitSet, GrowsToExactlyTheWordOfTheBit)
{
    SetPtr s(newset(0));
    addset(s.get(), 5);
    EXPECT_EQ(testset(s.get(), 256), 0);  // beyond the 256 bits of 8 words
    EXPECT_EQ(addset(s.get(), 256), 0);
    // 256 / 32 is word 8, so 9 words are needed. The array grows just that far, and the bits
    // already set survive.
    EXPECT_EQ(s->words, 9);
    EXPECT_NE(testset(s.get(), 256), 0);
    EXPECT_EQ(addset(s.get(), 1000), 0);
    EXPECT_EQ(s->words, 1000 / 32 + 1);
    EXPECT_EQ(bitsOf(s.get(), 1100), (std::vector<int>{5, 256, 1000}));
    EXPECT_EQ(s->tally, 3);
}

TEST(BitSet, TallyCountsCallsNotChanges)
{
    SetPtr s(newset(1));
    addset(s.get(), 3);
    addset(s.get(), 3);  // already set: bits unchanged, tally up
    EXPECT_EQ(s->map[0], 0x8);
    EXPECT_EQ(s->tally, 2);
    EXPECT_EQ(rmset(s.get(), 3), s.get());
    EXPECT_EQ(rmset(s.get(), 4), s.get());  // clear already: tally still down
    EXPECT_EQ(s->map[0], 0);
    EXPECT_EQ(s->tally, 0);
    EXPECT_EQ(rmset(s.get(), 32), s.get());  // beyond the array: nothing at all
    EXPECT_EQ(s->words, 1);
    EXPECT_EQ(s->tally, 0);
}

TEST(BitSet, BadArgumentsChangeNothing)
{
    SetPtr s(newset(1));
    EXPECT_EQ(addset(s.get(), -1), -1);
    EXPECT_EQ(addset(nullptr, 1), -1);
    EXPECT_EQ(rmset(s.get(), -1), s.get());
    EXPECT_EQ(testset(s.get(), -1), 0);
    EXPECT_EQ(testset(nullptr, 0), 0);
    EXPECT_EQ(rmset(nullptr, 0), nullptr);
    EXPECT_EQ(dupset(nullptr), nullptr);
    delset(nullptr);
    EXPECT_EQ(s->map[0], 0);
    EXPECT_EQ(s->tally, 0);
}

TEST(BitSet, DuplicateIsIndependent)
{
    SetPtr s(newset(2));
    addset(s.get(), 7);
    addset(s.get(), 40);
    rmset(s.get(), 1);
    SetPtr d(dupset(s.get()));
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->map, s->map);
    EXPECT_EQ(d->words, 2);
    // Two adds and one remove leave 1, although two bits are set; the copy takes the tally over
    // unchanged.
    EXPECT_EQ(d->tally, 1);
    EXPECT_EQ(bitsOf(d.get(), 64), (std::vector<int>{7, 40}));
    // Bit 100 needs word 3, so the copy grows to 4 words while the original keeps its 2.
    addset(d.get(), 100);
    rmset(d.get(), 7);
    EXPECT_EQ(bitsOf(s.get(), 128), (std::vector<int>{7, 40}));
    EXPECT_EQ(s->words, 2);
}
