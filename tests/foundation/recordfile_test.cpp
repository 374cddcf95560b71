/*
 * Exercises record files, plain and gzip, behind one handle type: open, read logical lines or
 * write quoted fields, close. Written fields double their inner quotes and may hold newlines; the
 * reader joins the physical lines again and the extractor then takes the fields out one by one
 * through a moving cursor. Failures are told apart by dak_errno: 34 is the end of the file, 31 a
 * system error, 1 a missing argument and 33 a field that cannot be extracted. The record version
 * is decided once per process, so the order of calls matters there.
 */
#include "foundation/recordfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/liberr.h"
#include "tests/support/support.h"

namespace {

using kivtest::TempDir;

using OpenFn = DLogHandle *(*)(const char *, const char *, int);

// One logical line, with the handle's count of physical lines right after it was read.
struct Line {
    std::string text;
    int lineNum;
};

// The logical lines of fixtures/records.txt (and of its gzip copy) with the line count
// after each: a quoted newline joins two physical lines, a comment's backslash does not,
// an empty line is a line, a 0xFF byte is ordinary, the last line has no line end.
const std::vector<Line> kFixtureLines = {
    {"#4 1767225600", 1},
    {"5 \"say \"\"hi\"\"\" 7", 2},
    {"1 \"two\\\nlines\" 2", 4},
    {"# comment ending in backslash \\", 5},
    {"next", 6},
    {"", 7},
    {"byte \xff here", 8},
    {"last \"line\"", 8},
};

// Stops at the first null, which stands for the end as well as for a failure; the caller has to
// look at dak_errno to tell them apart.
std::vector<Line> readAll(DLogHandle *h)
{
    std::vector<Line> out;
    while (char *l = dak_readlogline(h))
        out.push_back({l, h->lineNum});
    return out;
}

TEST(RecordFileRead, FixturesGiveTheSameLogicalLinesWithAnyBufferSize)
{
    // Size 0 asks for the default. Sizes 1, 5 and 7 are shorter than most fixture lines, so
    // doubled quotes and the joined newline get split across buffer refills and must still come
    // out the same.
    struct Case {
        const char *file;
        OpenFn open;
        int bufferSize;
    } cases[] = {
        {"records.txt", dak_opendlog, 0},
        {"records.txt", dak_opendlog, 1},
        {"records.txt", dak_opendlog, 7},
        {"records.txt.gz", dak_gzopendlog, 0},
        {"records.txt.gz", dak_gzopendlog, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " buffer " + std::to_string(c.bufferSize));
        std::string path = std::string(KIV_TEST_FIXTURES) + "/" + c.file;
        DLogHandle *h = c.open(path.c_str(), "r", c.bufferSize);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->compressed, c.open == dak_gzopendlog ? 1 : 0);
        std::vector<Line> got = readAll(h);
        EXPECT_EQ(dak_errno, 34);
        // The counts must agree before the loop indexes both vectors. The final line leaves
        // lineNum at 8 because it has no newline to count.
        ASSERT_EQ(got.size(), kFixtureLines.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, kFixtureLines[i].text) << "line " << i;
            EXPECT_EQ(got[i].lineNum, kFixtureLines[i].lineNum) << "line " << i;
        }
        // The end stays the end.
        EXPECT_EQ(dak_readlogline(h), nullptr);
        EXPECT_EQ(dak_errno, 34);
        EXPECT_EQ(dak_closedlog(h), 0);
    }
}

TEST(RecordFileRead, EmptyFileIsTheEndAndAnEmptyLineIsNot)
{
    TempDir d;
    d.write("empty", "");
    d.write("blank", "\n");
    DLogHandle *h = dak_opendlog(d.file("empty").c_str(), "r", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dak_readlogline(h), nullptr);
    EXPECT_EQ(dak_errno, 34);
    dak_closedlog(h);

    h = dak_opendlog(d.file("blank").c_str(), "r", 0);
    ASSERT_NE(h, nullptr);
    char *l = dak_readlogline(h);
    // A blank line is a non-null empty string with dak_errno 0, so a reading loop has to test the
    // pointer, not the text.
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l, "");
    EXPECT_EQ(dak_errno, 0);
    EXPECT_EQ(h->lineNum, 1);
    EXPECT_EQ(dak_readlogline(h), nullptr);
    EXPECT_EQ(dak_errno, 34);
    dak_closedlog(h);
}

// A read error must not look like the end of a complete file.
TEST(RecordFileRead, ReadErrorIsASystemErrorNotTheEnd)
{
    TempDir d;
    for (OpenFn open : {dak_opendlog, dak_gzopendlog}) {
        // Opening a directory for reading succeeds here; reading it fails.
        DLogHandle *h = open(d.path().c_str(), "r", 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(dak_readlogline(h), nullptr);
        // A caller that takes 34 as proof of having read the whole file would accept a partial one
        // if this failure gave the same number.
        EXPECT_EQ(dak_errno, 31);
        dak_closedlog(h);
    }
}

TEST(RecordFileRead, MissingArgumentsAndMissingFiles)
{
    EXPECT_EQ(dak_readlogline(nullptr), nullptr);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(dak_opendlog(nullptr, "r", 0), nullptr);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(dak_gzopendlog("x", nullptr, 0), nullptr);
    EXPECT_EQ(dak_errno, 1);
    TempDir d;
    for (OpenFn open : {dak_opendlog, dak_gzopendlog}) {
        // Cleared in each round so that the 31 must come from this open. The system's own reason
        // stays readable in errno.
        dak_errno = 0;
        EXPECT_EQ(open(d.file("absent").c_str(), "r", 0), nullptr);
        EXPECT_EQ(dak_errno, 31);
        EXPECT_EQ(errno, ENOENT);
    }
}

TEST(RecordFileHandle, NewHandleDefaultsAndNullSafety)
{
    DLogHandle *h = newDLogHandle("some/path", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->name, "some/path");
    EXPECT_EQ(h->version, 4);
    // Size 0 is replaced by 32768, whereas a positive size such as 100 below is kept as given.
    EXPECT_EQ(h->bufSize, 32768);
    EXPECT_EQ(h->lineSize, 1024);
    EXPECT_EQ(h->lineNum, 0);
    EXPECT_EQ(h->compressed, 0);
    freeDLogHandle(h);
    h = newDLogHandle("p", 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->bufSize, 100);
    freeDLogHandle(h);
    // Freeing null does nothing, unlike closing null, which is reported as an error.
    freeDLogHandle(nullptr);

    EXPECT_EQ(dak_closedlog(nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(dak_writeQStr(nullptr, "x"), -1);
    EXPECT_EQ(dak_errno, 1);
}

TEST(RecordFileWrite, QuotedFieldGoldenBytesAndReadBack)
{
    TempDir d;
    std::string path = d.file("q");
    DLogHandle *h = dak_opendlog(path.c_str(), "w", 0);
    ASSERT_NE(h, nullptr);
    // The field is written as a blank, an opening quote, the text with its quotes doubled, and a
    // closing quote: 1 + 1 + (8 + 2) + 1 = 13 bytes. No line end is added, so the caller writes
    // it.
    ASSERT_EQ(dak_writeQStr(h, "say \"hi\""), 0);
    ASSERT_EQ(dak_puts("\n", h), 1);
    // A null text is written as an empty field, so it reads back as "" and cannot be told from an
    // empty string.
    ASSERT_EQ(dak_writeQStr(h, nullptr), 0);
    ASSERT_EQ(dak_puts("\n", h), 1);
    ASSERT_EQ(dak_closedlog(h), 0);

    std::string bytes = kivtest::readFile(path);
    EXPECT_EQ(bytes, " \"say \"\"hi\"\"\"\n \"\"\n");
    EXPECT_EQ(bytes.find('\n'), 13u);  // the first field is 13 bytes

    h = dak_opendlog(path.c_str(), "r", 0);
    ASSERT_NE(h, nullptr);
    std::vector<char> scratch(64);
    const char *want[] = {"say \"hi\"", ""};
    for (const char *w : want) {
        char *line = dak_readlogline(h);
        ASSERT_NE(line, nullptr);
        char *cur = line;
        // The scratch buffer has to hold the unquoted text. The result is a separate heap string
        // that the caller frees, so the same scratch serves the next field.
        char *field = dak_extractQStr(&cur, scratch.data());
        ASSERT_NE(field, nullptr);
        EXPECT_STREQ(field, w);
        EXPECT_STREQ(cur, "");  // the cursor is past the closing quote
        free(field);
    }
    dak_closedlog(h);
}

// Any text survives writing and reading, plain and compressed, with several fields on
// one record line; a text with n newlines spans n + 1 physical lines.
TEST(RecordFileWrite, AnyTextRoundTripsPlainAndGzip)
{
    std::string longText;
    // A row has at least 13 bytes, so the text exceeds 3900 bytes and outgrows the initial line
    // size of 1024. It also puts a backslash, a blank and a newline in a row, which must not be
    // taken for an escaped newline.
    for (int i = 0; i < 300; ++i)
        longText += "row " + std::to_string(i) + " \"q\" \\ \n";
    const std::vector<std::string> texts = {
        "",
        "plain",
        "two\nlines",
        "ends in backslash\\",
        "backslash before newline\\\nnext",
        "\"\"",
        "\n\n",
        "# not a comment",
        "byte \xff and \r",
        longText,
    };
    TempDir d;
    for (OpenFn open : {dak_opendlog, dak_gzopendlog}) {
        std::string path = d.file(open == dak_gzopendlog ? "rt.gz" : "rt");
        DLogHandle *h = open(path.c_str(), "w", 0);
        ASSERT_NE(h, nullptr);
        // A record looks like 7 "text" "tail". The second field shows that the cursor stops at the
        // right place after the first, whatever the first contains.
        for (const std::string &t : texts) {
            ASSERT_EQ(dak_puts("7", h) >= 0, true);
            ASSERT_EQ(dak_writeQStr(h, t.c_str()), 0);
            ASSERT_EQ(dak_writeQStr(h, "tail"), 0);
            ASSERT_GE(dak_puts("\n", h), 0);
        }
        ASSERT_EQ(dak_closedlog(h), 0);

        // Reading with 16 bytes at a time makes most records cross a refill, although they were
        // written with the default size.
        h = open(path.c_str(), "r", 16);
        ASSERT_NE(h, nullptr);
        int lines = 0;
        for (const std::string &t : texts) {
            SCOPED_TRACE(t.substr(0, 40));
            char *line = dak_readlogline(h);
            ASSERT_NE(line, nullptr);
            // The record's own line end counts 1 and the newlines inside the text add to it:
            // "two\nlines" moves the count by 2, "\n\n" by 3.
            lines += 1 + static_cast<int>(std::count(t.begin(), t.end(), '\n'));
            EXPECT_EQ(h->lineNum, lines);
            EXPECT_EQ(countItemsForPersistentRecord(line), 2);
            // Unquoting never makes text longer, so a buffer as long as the line plus its end byte
            // is enough for both fields.
            std::vector<char> scratch(strlen(line) + 1);
            char *cur = line;
            char *a = dak_extractQStr(&cur, scratch.data());
            char *b = dak_extractQStr(&cur, scratch.data());
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(std::string(a), t);
            EXPECT_STREQ(b, "tail");
            free(a);
            free(b);
        }
        EXPECT_EQ(dak_readlogline(h), nullptr);
        EXPECT_EQ(dak_errno, 34);
        dak_closedlog(h);
    }
}

// Writing never goes through a symbolic link at the path.
TEST(RecordFileWrite, WriteModeRefusesASymbolicLink)
{
    TempDir d;
    std::string target = d.write("target", "keep\n");
    std::string link = d.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (OpenFn open : {dak_opendlog, dak_gzopendlog}) {
        dak_errno = 0;
        EXPECT_EQ(open(link.c_str(), "w", 0), nullptr);
        EXPECT_EQ(dak_errno, 31);
    }
    // The unchanged content shows that the refusal comes before anything is truncated through the
    // link.
    EXPECT_EQ(kivtest::readFile(target), "keep\n");
}

TEST(RecordFileWrite, ExistingFileIsTruncatedByWriteMode)
{
    TempDir d;
    std::string path = d.write("f", "old content that is long\n");
    DLogHandle *h = dak_opendlog(path.c_str(), "w", 0);
    ASSERT_NE(h, nullptr);
    dak_writeQStr(h, "n");
    ASSERT_EQ(dak_closedlog(h), 0);
    // Only the four new bytes remain. Nothing of the longer old content follows them, and no line
    // end was added.
    EXPECT_EQ(kivtest::readFile(path), " \"n\"");
}

// Buffered output that cannot reach the disk shows up when the file is closed.
TEST(RecordFileWrite, FailedCloseIsASystemError)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    DLogHandle *h = dak_opendlog("/dev/full", "w", 0);
    ASSERT_NE(h, nullptr);
    // The write succeeds because its few bytes only reach the buffer. The disk refuses them at the
    // flush on closing, so a writer has to check the result of dak_closedlog to know that the data
    // arrived.
    EXPECT_EQ(dak_writeQStr(h, "x"), 0);
    EXPECT_EQ(dak_closedlog(h), -1);
    EXPECT_EQ(dak_errno, 31);

    h = dak_gzopendlog("/dev/full", "w", 0);
    ASSERT_NE(h, nullptr);
    dak_writeQStr(h, "x");
    // For gzip only a non-zero result is required, not -1 exactly; dak_errno is the same as for a
    // plain file.
    EXPECT_NE(dak_closedlog(h), 0);
    EXPECT_EQ(dak_errno, 31);
}

TEST(RecordFileFields, StripQStrCases)
{
    // The result counts the characters up to and including the closing quote, with leading text:
    // lead"x" gives 4 + 3 = 7. Two quotes in a row are one quote of the text, so a field ending in
    // a doubled quote is still open and gives -1. A backslash is dropped only before a newline;
    // before a quote it is ordinary, so "a\" closes after 4 characters.
    struct Case {
        const char *in;
        int consumed;
        const char *out;
    } cases[] = {
        {" \"abc\" rest", 6, "abc"},
        {"lead\"x\"", 7, "x"},
        {"\"a\"\"b\"", 6, "a\"b"},
        {"\"\"", 2, ""},
        {"\"\"\"\"\"\"", 6, "\"\""},
        {"\"lone \\ back\"", 13, "lone \\ back"},
        {"\"nl\\\nx\"", 7, "nl\nx"},
        {"\"a\\\"", 4, "a\\"},
        {"no quote", -1, nullptr},
        {" \"unclosed", -1, nullptr},
        {" \"ends in doubled \"\"", -1, nullptr},
        {"", -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // The filler makes a missing end byte visible in the comparison.
        std::vector<char> out(strlen(c.in) + 1, 'Z');
        EXPECT_EQ(dak_stripQStr(c.in, out.data()), c.consumed);
        if (c.out != nullptr) {
            EXPECT_STREQ(out.data(), c.out);
        }
    }
    char out[4];
    EXPECT_EQ(dak_stripQStr(nullptr, out), -1);
    EXPECT_EQ(dak_stripQStr("\"x\"", nullptr), -1);
}

TEST(RecordFileFields, ExtractQStrWalksFieldsAndLeavesCursorOnError)
{
    char line[] = "12 \"first\" 3 \"se\"\"cond\" \"open";
    std::vector<char> scratch(sizeof line);
    char *cur = line;
    char *a = dak_extractQStr(&cur, scratch.data());
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "first");
    // The cursor stops right behind the closing quote. The next call skips the unquoted " 3 " by
    // itself while looking for an opening quote.
    EXPECT_STREQ(cur, " 3 \"se\"\"cond\" \"open");
    char *b = dak_extractQStr(&cur, scratch.data());
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "se\"cond");
    // The last field is never closed. The cursor must stay in front of it, so that the caller
    // still knows where the bad part begins.
    char *before = cur;
    dak_errno = 0;
    EXPECT_EQ(dak_extractQStr(&cur, scratch.data()), nullptr);
    EXPECT_EQ(dak_errno, 33);
    EXPECT_EQ(cur, before);
    free(a);
    free(b);

    EXPECT_EQ(dak_extractQStr(nullptr, scratch.data()), nullptr);
    EXPECT_EQ(dak_errno, 1);
}

TEST(RecordFileFields, CountItemsIgnoresBlanksInsideQuotes)
{
    // What is counted are the blanks outside quotes, so the first item of a line is not included:
    // "1 2 3" gives 2. An unclosed quote swallows the rest, leaving one blank in the last row.
    struct Case {
        const char *line;
        int items;
    } cases[] = {
        {"1 \" a b\" 2", 2},
        {"1 2 3", 2},
        {"", 0},
        {"\"a b c\"", 0},
        {" \"x\" \"y z\"", 2},
        {"1 \"open quote 2 3", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(countItemsForPersistentRecord(c.line), c.items) << c.line;
    EXPECT_EQ(countItemsForPersistentRecord(nullptr), 0);
}

TEST(RecordFileVersion, FirstLineWithVersionTwoDecidesForTheProcess)
{
    // Only calls that pass version 2 let a line decide; 1 and 4 come straight back. The calls
    // build on one another: the 1 expected for an empty line holds only while this process has
    // decided nothing, and after the quoted line has settled on 2, a line without quotes no longer
    // changes it.
    EXPECT_EQ(decideContainerRecordVersion(1, "x\""), 1);
    EXPECT_EQ(decideContainerRecordVersion(4, "x"), 4);
    // An empty or missing line decides nothing.
    EXPECT_EQ(decideContainerRecordVersion(2, ""), 1);
    EXPECT_EQ(decideContainerRecordVersion(2, nullptr), 1);
    EXPECT_EQ(decideContainerRecordVersion(2, "1 \"c\""), 2);
    EXPECT_EQ(decideContainerRecordVersion(2, "1 2 3"), 2);
    EXPECT_EQ(decideContainerRecordVersion(2, ""), 2);
    EXPECT_EQ(decideContainerRecordVersion(1, "1 \"c\""), 1);
}

TEST(RecordFileVersion, ConcurrentFirstCallsAgree)
{
    // Sized up front so that each thread writes its own element and no lock is needed. Odd threads
    // offer a quoted line and even ones an unquoted line, so both answers compete if the process
    // has not decided yet.
    std::vector<int> got(8);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&got, i] {
            got[i] = decideContainerRecordVersion(2, i % 2 ? "a \"b\"" : "a b");
        });
    for (auto &t : ts)
        t.join();
    for (int v : got)
        EXPECT_EQ(v, got[0]);
    // Offers a line that would lead to the opposite answer, to show that the decision stands.
    EXPECT_EQ(decideContainerRecordVersion(2, got[0] == 2 ? "x" : "\"x\""), got[0]);
}

}  // namespace
