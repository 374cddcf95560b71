// Word splitting in place, the GPU switches and the UDP port range check.
#include "baselib/wordsplit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The words point into the given text and are copied out. With a max of 0 or less nothing limits
// the count, so the text must not hold more than the 16 words the array has room for.
std::vector<std::string> split(char *text, int max, int *count)
{
    char *words[16] = {};
    int n = _split(text, count, words, max);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.emplace_back(words[i]);
    return out;
}

}  // namespace

TEST(WordSplit, WordsAreCutInPlace)
{
    char text[] = "  a  bb c ";
    int count = -1;
    EXPECT_EQ(split(text, 0, &count), (std::vector<std::string>{"a", "bb", "c"}));
    EXPECT_EQ(count, 3);
    // Only the first blank after a word becomes a terminator: of the two after "a", the second
    // stays.
    EXPECT_EQ(std::string(text, sizeof text - 1), std::string("  a\0 bb\0c\0", 10));

    char tabs[] = "x\ty\nz";
    EXPECT_EQ(split(tabs, -1, &count), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(WordSplit, TheLimitLeavesTheRestAlone)
{
    char text[] = "a b c";
    int count = 0;
    EXPECT_EQ(split(text, 2, &count), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(text + 4, "c");

    char empty[] = "";
    // An empty text gives one empty word, while a text of blanks gives none.
    EXPECT_EQ(split(empty, 0, &count), (std::vector<std::string>{""}));
    EXPECT_EQ(count, 1);
    char blanks[] = "   ";
    EXPECT_TRUE(split(blanks, 0, &count).empty());
    EXPECT_EQ(count, 0);
}

TEST(WordSplit, GpuSwitchesStoreWhatTheyAreGiven)
{
    // The switches are process-wide, so the starting values hold only before any setter has run.
    EXPECT_EQ(getGpuAutoConfigInLib(), -1);
    EXPECT_EQ(getQrbGpuNewSyntax(), 0);
    EXPECT_EQ(setGpuAutoConfigInLib(1), 1);
    EXPECT_EQ(setQrbGpuNewSyntax(7), 7);
    EXPECT_EQ(getGpuAutoConfigInLib(), 1);
    EXPECT_EQ(getQrbGpuNewSyntax(), 7);
}

TEST(WordSplit, UdpPortRanges)
{
    // The lower end must be at least 1024, and equal ends are allowed. A null text passes but an
    // empty one does not.
    struct {
        const char *text;
        int ok;
    } cases[] = {
        {"1024-1024", 1}, {"2000-3000", 1}, {nullptr, 1},  {"1023-2000", 0},
        {"3000-2000", 0}, {"2000-70000", 0}, {"2000", 0},  {"a-b", 0}, {"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(checkQRMUDPPortRangeParam(c.text), c.ok) << (c.text ? c.text : "null");
}
