// The handle-based file reader over the fixture files and files written by the case:
// lines, words and raw bytes, NUL runs, the start offset and the limit.
#include "baselib/filehandle.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.h"

namespace {

std::string fixture(const char *name) { return std::string(KIV_TEST_FIXTURES) + "/" + name; }

std::string shown(const char *s) { return s != nullptr ? s : "(null)"; }

}  // namespace

TEST(FileHandle, OpeningAndBufferSizes)
{
    fileHandler *h = _openfile_(fixture("handle_limit.txt").c_str(), "r", 0, 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->bufferSize, 32768);
    EXPECT_EQ(shown(h->name), fixture("handle_limit.txt"));
    _closefile_(h);

    EXPECT_EQ(_openfile_(fixture("handle_limit.txt").c_str(), "r", -1, 0, 0), nullptr);
    EXPECT_EQ(_openfile_(nullptr, "r", 0, 0, 0), nullptr);
    EXPECT_EQ(_openfile_(fixture("handle_limit.txt").c_str(), nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(_openfile_(fixture("no-such-file").c_str(), "r", 0, 0, 0), nullptr);
}

TEST(FileHandle, TheLimitEndsWithoutTheEndOfFileFlag)
{
    fileHandler *h = _openfile_(fixture("handle_limit.txt").c_str(), "r", 0, 0, 10);
    ASSERT_NE(h, nullptr);
    int lineNum = 0;
    int eof = 0;
    EXPECT_EQ(shown(_getNextLine3_(h, &lineNum, 1, &eof)), "0123456789");
    EXPECT_EQ(_getNextLine3_(h, &lineNum, 1, &eof), nullptr);
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(h->consumed, 10);
    // Raw reads ignore the limit and go on where the lines stopped.
    char raw[8] = {};
    EXPECT_EQ(read3_(h, raw, 8, &lineNum, &eof), 4);
    EXPECT_EQ(std::string(raw, 4), "ABC\n");
    EXPECT_EQ(lineNum, 1);
    EXPECT_EQ(read3_(h, raw, 8, &lineNum, &eof), 0);
    EXPECT_EQ(eof, 1);
    _closefile_(h);
}

TEST(FileHandle, NulRunsAtTheEdgesOfBlocksAreSkipped)
{
    fileHandler *h = _openfile_(fixture("handle_nultail.bin").c_str(), "r", 0, 0, 0);
    ASSERT_NE(h, nullptr);
    int lineNum = 0;
    int eof = 0;
    EXPECT_EQ(shown(_getNextLine3_(h, &lineNum, 1, &eof)), "abc");
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(_getNextLine3_(h, &lineNum, 1, &eof), nullptr);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(lineNum, 1);
    EXPECT_EQ(h->consumed, 4);  // the cut NULs are not counted
    _closefile_(h);

    // The first block of 16 bytes is NULs only; the second holds a NUL between bytes,
    // which ends the line's text there.
    h = _openfile_(fixture("handle_nulhead.bin").c_str(), "r", 16, 0, 0);
    ASSERT_NE(h, nullptr);
    lineNum = 0;
    char *first = _getNextLine3_(h, &lineNum, 1, &eof);
    EXPECT_EQ(shown(first), "x");
    EXPECT_EQ(shown(_getNextLine3_(h, &lineNum, 1, &eof)), "second line");
    EXPECT_EQ(h->consumed, 32);
    EXPECT_EQ(_getNextLine3_(h, &lineNum, 1, &eof), nullptr);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(lineNum, 2);
    _closefile_(h);
}

TEST(FileHandle, LinesFollowTheConfigurationRules)
{
    kivtest::TempDir dir;
    std::string path = dir.write("f", "a # note\nb \\\n c\t\"d # e\"\nlast");
    fileHandler *h = _openfile_(path.c_str(), "r", 8, 0, 0);  // lines cross blocks
    ASSERT_NE(h, nullptr);
    int lineNum = 0;
    int eof = 0;
    EXPECT_EQ(shown(_getNextLine3_(h, &lineNum, 1, &eof)), "a");
    char *line = _getNextLine3_(h, &lineNum, 1, &eof);
    EXPECT_EQ(shown(line), "b   c \"d # e\"");  // the continued newline is a blank
    EXPECT_EQ(lineNum, 3);
    EXPECT_EQ(shown(_getNextLine3_(h, &lineNum, 1, &eof)), "last");
    EXPECT_EQ(lineNum, 3);  // a last line without newline is not counted
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(h->line, line);  // one line buffer for the handle
    EXPECT_EQ(_getNextLine3_(h, &lineNum, 1, nullptr), nullptr);
    _closefile_(h);

    std::string big = dir.write("big", std::string(5000, 'x') + "\n");
    h = _openfile_(big.c_str(), "r", 0, 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(shown(_getNextLine3_(h, &lineNum, 0, &eof))).size(), 5000u);
    EXPECT_GE(h->lineSize, 5001);
    _closefile_(h);
}

TEST(FileHandle, WordsRawBytesAndTheStartOffset)
{
    kivtest::TempDir dir;
    std::string path = dir.write("w", "abcdef\n\t gh\rij\n");
    fileHandler *h = _openfile_(path.c_str(), "r", 0, 0, 0);
    ASSERT_NE(h, nullptr);
    char word[4];
    int lineNum = 0;
    int eof = -1;
    EXPECT_EQ(getNextWord3_(h, word, 1, &lineNum, &eof), nullptr);
    EXPECT_EQ(shown(getNextWord3_(h, word, 4, &lineNum, &eof)), "abc");
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(shown(getNextWord3_(h, word, 4, &lineNum, &eof)), "def");
    EXPECT_EQ(lineNum, 0);
    EXPECT_EQ(shown(getNextWord3_(h, word, 4, &lineNum, &eof)), "gh\r");  // CR is a word character
    EXPECT_EQ(lineNum, 1);
    EXPECT_EQ(shown(getNextWord3_(h, word, 4, &lineNum, &eof)), "ij");
    EXPECT_EQ(lineNum, 2);
    EXPECT_EQ(getNextWord3_(h, word, 4, &lineNum, &eof), nullptr);
    EXPECT_EQ(eof, 1);
    char raw[4];
    EXPECT_EQ(read3_(h, raw, 0, &lineNum, &eof), -1);
    EXPECT_EQ(read3_(h, nullptr, 4, &lineNum, &eof), -1);
    _closefile_(h);

    h = _openfile_(fixture("handle_limit.txt").c_str(), "r", 0, 5, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->startOffset, 5);
    EXPECT_EQ(shown(_getNextLine3_(h, &lineNum, 1, &eof)), "56789ABC");
    _closefile_(h);
}
