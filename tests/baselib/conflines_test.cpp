// Logical-line readers, the continuation splicer, the section-body filter and the
// include checks.
#include "baselib/conflines.h"

#include <gtest/gtest.h>

#include "tests/baselib/baselib_support.h"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/vqerrno.h"
#include "tests/support/support.h"

namespace {

// Exercises the readers that turn physical lines into logical ones, from a file or from memory,
// together with continuation splicing, the filter for section bodies and the #include checks.
// Texts go through a temporary file or a char array, are read until the reader returns null, and
// are compared along with the line counter, which counts physical lines. The readers hand out
// pointers into buffers the library keeps, so lines are copied before the next read, and a
// FreeLines object releases the buffers when the case ends. Log messages are compared through a
// capture of stderr.
struct FreeLines {
    ~FreeLines() { free4words(); }
};

// A file holding the text, opened for reading.
struct TextFile {
    kivtest::TempDir dir;
    FILE *f;
    explicit TextFile(const std::string &text)
    {
        f = fopen(dir.write("t", text).c_str(), "r");
    }
    // The destructor body runs before the members are destroyed, so the file is closed before its
    // directory goes.
    ~TextFile() { fclose(f); }
};

// Gives null when the fixture cannot be opened, so callers assert on it first; they also close the
// file.
FILE *fixture(const char *name)
{
    return fopen((std::string(KIV_TEST_FIXTURES) + "/" + name).c_str(), "r");
}

using Lines = std::vector<std::string>;

// Every line a reader gives, and the counter at the end.
template <typename Read>
Lines allLines(Read read, int *counter)
{
    // Only a null ends the loop; an empty logical line is a result and stays in the list.
    Lines out;
    for (const char *l; (l = read(counter)) != nullptr;)
        out.emplace_back(l);
    return out;
}

// skipBlank picks the reader: getNextLineC_ drops blank lines, getNextLineD_ returns them. The
// counter adds up the same physical lines either way.
Lines fileLines(const std::string &text, int sw, bool skipBlank, int *counter)
{
    TextFile t(text);
    return allLines(
        [&](int *c) { return skipBlank ? getNextLineC_(t.f, c, sw) : getNextLineD_(t.f, c, sw); },
        counter);
}

}  // namespace

// A continuation becomes one blank, so "a \", newline, "b" gives "a  b" with two blanks: the one
// before the backslash and the one that replaces it. Trailing blanks are trimmed, but a line of
// blanks keeps its first character.
TEST(ConfLines, CookedLines)
{
    FreeLines fl;
    struct {
        const char *text;
        // With 1 the reader cuts comments and joins continued lines; with 0 it leaves "#" and
        // backslashes in the text.
        int sw;
        Lines lines;
        // Physical lines consumed, so a joined line counts each of its parts; a last line without
        // a newline still counts when it yields text.
        int count;
    } cases[] = {
        {"a \\\nb\n", 1, {"a  b"}, 2},                   // continuation
        {"ABC = 1 # c\n", 1, {"ABC = 1"}, 1},            // comment
        {"K=\"v # w\" # c\n", 1, {"K=\"v # w\""}, 1},     // "#" inside quotes
        {"a\\#b\n", 1, {"a\\#b"}, 1},                     // escaped "#"
        {"a\\\"b # c\n", 1, {"a\\\"b"}, 1},               // escaped quote flips nothing
        {"a \\ \nb\n", 1, {"a", "b"}, 2},                 // backslash, blank, newline
        {"a # c\\\nb\n", 1, {"a", "b"}, 2},               // no continuation in a comment
        {"a#b\\c\n", 0, {"a#b\\c"}, 1},                   // switch off
        {"\n \t\nx\n", 1, {"", " ", "x"}, 3},             // empty and blank lines
        {"x", 1, {"x"}, 1},                                // last line without newline
        {"x \n", 1, {"x"}, 1},
        {"y\nx ", 1, {"y", "x"}, 2},
        {"y\n  ", 1, {"y"}, 1},                            // two blanks at the end: nothing
        {"y\n ", 1, {"y", " "}, 2},                        // one character: kept
        {"a\r\n", 1, {"a"}, 1},                            // CRLF
        {"a\\", 1, {"a"}, 1},                              // backslash at end of input
        {"# only\n", 1, {""}, 1},
    };
    for (auto &c : cases) {
        int counter = 0;
        EXPECT_EQ(fileLines(c.text, c.sw, false, &counter), c.lines) << c.text;
        EXPECT_EQ(counter, c.count) << c.text;
    }

    // The reader adds to the caller's count and does not restart it: 5 plus the two physical lines
    // joined here gives 7.
    int counter = 5;
    EXPECT_EQ(fileLines("a \\\nb\n", 1, true, &counter), Lines{"a  b"});
    EXPECT_EQ(counter, 7);
    counter = 0;
    EXPECT_EQ(fileLines("\n  \n\t\nz\n\n", 1, true, &counter), Lines{"z"});
    // Skipped lines count too: three blank ones, "z" and the blank one after it make 5, which
    // keeps line numbers in messages right.
    EXPECT_EQ(counter, 5);
    // Reaching the end of the input is not reported as an error.
    EXPECT_EQ(vqerrno, 0);
}

TEST(ConfLines, FixtureFiles)
{
    FreeLines fl;
    FILE *f = fixture("site.conf");
    ASSERT_NE(f, nullptr);
    int counter = 0;
    Lines got = allLines([&](int *c) { return getNextLineC_(f, c, 1); }, &counter);
    fclose(f);
    // Five logical lines come out of seven physical ones.
    EXPECT_EQ(got, (Lines{"A=1", "B=\"x y # not a comment\"", "C= bad", "D=4", "LAST=x"}));
    EXPECT_EQ(counter, 7);

    // A NUL byte ends the text; the rest of its physical line goes with it.
    f = fixture("lines.txt");
    ASSERT_NE(f, nullptr);
    counter = 0;
    char *raw = nullptr;
    // The returned text has the tab and the continuation newline turned into blanks, while raw
    // receives the line before that clean-up.
    const char *l = getNextLineD2_(f, &counter, 1, &raw, 1);
    EXPECT_STREQ(l, "a b  c");
    EXPECT_STREQ(raw, "a\tb \nc");  // tab kept, continuation newline kept
    EXPECT_STREQ(getNextLineD_(f, &counter, 1), "");
    EXPECT_STREQ(getNextLineD_(f, &counter, 1), "x");
    EXPECT_STREQ(getNextLineD_(f, &counter, 1), "end");
    EXPECT_EQ(getNextLineD_(f, &counter, 1), nullptr);
    EXPECT_EQ(counter, 5);
    fclose(f);
}

// Runs a line of 10000 characters through the file reader, the memory reader and _getNextLine_;
// none may cut or split it, and the line that follows must come out whole.
TEST(ConfLines, LongLinesGrow)
{
    FreeLines fl;
    std::string big(10000, 'q');
    int counter = 0;
    EXPECT_EQ(fileLines(big + "\nz\n", 1, false, &counter), (Lines{big, "z"}));
    char *cur = big.data();
    EXPECT_EQ(strlen(getBufNextLineD_(&cur, &counter, 1)), 10000u);

    TextFile t(big + "\nsecond\n");
    counter = 0;
    EXPECT_EQ(strlen(_getNextLine_(t.f, &counter, 1)), 10000u);
    EXPECT_STREQ(_getNextLine_(t.f, &counter, 1), "second");
    EXPECT_EQ(_getNextLine_(t.f, &counter, 1), nullptr);
    EXPECT_EQ(counter, 2);
    // A null file is answered with null, like the end of the input.
    EXPECT_EQ(_getNextLine_(nullptr, &counter, 1), nullptr);
}

TEST(ConfLines, TextInMemory)
{
    FreeLines fl;
    // The byte 0xff is here because, as a signed char, it equals -1, the end mark of getbufc; it
    // must be read as text.
    char text[] = "a # c\n\n \nb\\\nc\n\xff x";
    char *cur = text;
    int counter = 0;
    Lines d = allLines([&](int *c) { return getBufNextLineD_(&cur, c, 1); }, &counter);
    EXPECT_EQ(d, (Lines{"a", "", " ", "b c", "\xff x"}));
    EXPECT_EQ(counter, 5);  // the last line without newline is not counted
    EXPECT_EQ(*cur, '\0');
    // Reading the same array again gives the same lines, so the first pass moved the cursor but
    // left the text unchanged.
    cur = text;
    counter = 0;
    Lines c = allLines([&](int *n) { return getBufNextLineC_(&cur, n, 1); }, &counter);
    EXPECT_EQ(c, (Lines{"a", "b c", "\xff x"}));

    char one[] = "\xfe";
    cur = one;
    // Bytes come back as unsigned values, so 0xfe is 254 and stays distinct from -1. At the
    // terminating NUL the cursor does not move, so further calls cannot run past the array.
    EXPECT_EQ(getbufc(&cur), 0xfe);
    EXPECT_EQ(getbufc(&cur), -1);
    EXPECT_EQ(getbufc(&cur), -1);
    EXPECT_EQ(cur, one + 1);
}

TEST(ConfLines, SpliceAndSectionBodies)
{
    FreeLines fl;
    {
        TextFile t("\n  \nc\nrest\n");
        int counter = 0;
        char text[] = "ab \\";
        // The backslash is replaced by a blank and the next line that is not blank is appended.
        // The two blank lines skipped on the way are counted, giving 3, and the file is left at
        // "rest".
        EXPECT_STREQ(spliceLine(text, t.f, &counter), "ab  c");
        EXPECT_EQ(counter, 3);
        EXPECT_STREQ(getNextLineC_(t.f, &counter, 0), "rest");
    }
    {
        TextFile t("");
        int counter = 0;
        char text[] = "ab\\";
        // With nothing left to append, the backslash is still removed.
        EXPECT_STREQ(spliceLine(text, t.f, &counter), "ab");
    }
    {
        // The fetched line may itself be the line buffer of the next read.
        TextFile t("x \\\ny \\\nz\n");
        int counter = 0;
        // Reading with 0 leaves the backslash at the end, so spliceLine has to do the joining, and
        // it goes on while the appended line ends in a backslash as well.
        char *l = getNextLineC_(t.f, &counter, 0);
        EXPECT_STREQ(spliceLine(l, t.f, &counter), "x  y  z");
    }

    TextFile t("HOSTS = a # b\n# plain comment\n#included x\n  #INCLUDE \"/f\"\n\n"
               "  V = \"q # r\"\nlast \\\nmore\n");
    int counter = 0;
    int err = 0;
    kivtest::StderrCapture cap;
    auto next = [&](int included) {
        return getNextLineFilterInclude(t.f, &counter, 1, "cf", included, &err);
    };
    // The comment is cut at "#", but the blank before it stays, unlike in the plain readers with
    // the switch on.
    EXPECT_STREQ(next(0), "HOSTS = a ");
    EXPECT_EQ(err, 0);
    // On the way here "#included x" is skipped as an ordinary comment because the whole word must
    // match, while "#INCLUDE" matches in any case and sets err.
    EXPECT_STREQ(next(1), "V = \"q ");  // quotes give no protection here
    EXPECT_EQ(err, 1);
    EXPECT_STREQ(next(0), "last  more");
    EXPECT_EQ(next(0), nullptr);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 getNextLineFilterInclude(): cf around line 4: Cannot use #include syntax in "
              "a file that is already included in configuration. #include line ignored.\n");
}

// Parses what follows the word #include. A comment is cut even inside the quotes, so "/etc/#site"
// loses its closing quote and is refused for that. An empty pair of quotes passes here with an
// empty path; checkFilePathAndPermission refuses that later.
TEST(ConfLines, IncludePaths)
{
    char path[4096];
    struct {
        const char *text;
        int result;
        const char *path;
        const char *message;
    } cases[] = {
        {"  \"/etc/site\" # c", 1, "/etc/site", ""},
        {"\"\"", 1, "", ""},
        {"\"/a b\"", 1, "/a b", ""},
        {"", 0, nullptr,
         "3 getIncludeFileName(): f around line 2: There is nothing after #include. Specify a "
         "valid absolute file path enclosed by double quotes. #include line ignored.\n"},
        {"/etc/site", 0, nullptr,
         "3 getIncludeFileName(): f around line 2: File path must be enclosed by double "
         "quotes. #include line ignored.\n"},
        {"\"/etc/site", 0, nullptr,
         "3 getIncludeFileName(): f around line 2: File path must be enclosed by double "
         "quotes. #include line ignored.\n"},
        {"\"/etc/#site\"", 0, nullptr,
         "3 getIncludeFileName(): f around line 2: File path must be enclosed by double "
         "quotes. #include line ignored.\n"},
        {"\"/etc/site\\", 0, nullptr,
         "3 getIncludeFileName(): f around line 2: Include file path cannot contain a line "
         "feed character (\"\\\"). #include line ignored.\n"},
    };
    kivtest::FakeClock clock(kivtest::utc(2026, 12, 14, 16, 0, 0));
    for (auto &c : cases) {
        clock.advance(601);  // past the log's repeat window: each case's line is written
        kivtest::StderrCapture cap;
        // The cast only suits the signature: string literals must not be written to, so the
        // function may move the cursor but not change the text.
        char *cur = const_cast<char *>(c.text);
        EXPECT_EQ(getIncludeFileName(&cur, path, "f", 2), c.result) << c.text;
        if (c.path != nullptr) {
            EXPECT_STREQ(path, c.path);
            // On success the cursor stops on the closing quote, not after it.
            EXPECT_EQ(*cur, '"');
        }
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()), c.message) << c.text;
    }
    // One slash and 4095 letters make 4096 characters, one more than the 4096-byte buffer can hold
    // with its terminating NUL.
    std::string longPath = "\"/" + std::string(4095, 'p') + "\"";
    kivtest::StderrCapture cap;
    char *cur = longPath.data();
    EXPECT_EQ(getIncludeFileName(&cur, path, "f", 9), 0);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 getIncludeFileName(): f(9): The file path cannot be longer that 4096 "
              "characters. #include line ignored.\n");

    EXPECT_EQ(checkLineFeed("a\\"), 1);
    // A backslash counts as a line continuation at the end of the text or before a carriage
    // return, but not before another character.
    EXPECT_EQ(checkLineFeed("a\\\rb"), 1);
    EXPECT_EQ(checkLineFeed("a\\b"), 0);
    // An empty path counts as relative.
    EXPECT_EQ(isRelativePath(""), 1);
    EXPECT_EQ(isRelativePath("conf"), 1);
    EXPECT_EQ(isRelativePath("/conf"), 0);
}

// A link is followed, so one to a regular file passes. A relative path and a missing file share
// one message, while a directory and an empty path have their own.
TEST(ConfLines, IncludeFileChecks)
{
    kivtest::TempDir dir;
    std::string file = dir.write("site", "x\n");
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    std::string missing = dir.file("none");
    const std::string invalid =
        "File path <%s> is not valid or does not exist. Specify a valid absolute file path "
        "enclosed by double quotes. #include line ignored.\n";
    auto fill = [](std::string text, const std::string &path) {
        return text.replace(text.find("%s"), 2, path);
    };
    struct {
        std::string path;
        int result;
        std::string message;
    } cases[] = {
        {file, 0, ""},
        {link, 0, ""},
        {"conf/site", -1, fill(invalid, "conf/site")},
        {missing, -1, fill(invalid, missing)},
        {dir.path(), -1,
         "Include file <" + dir.path() +
             "> is not a regular file or a link to regular file. Specify a valid absolute "
             "file path enclosed by double quotes. #include line ignored.\n"},
        {"", -1,
         "You must specify a valid absolute file path enclosed by double quotes. #include "
         "line ignored.\n"},
    };
    for (auto &c : cases) {
        kivtest::StderrCapture cap;
        EXPECT_EQ(checkFilePathAndPermission("f", c.path.c_str(), 7), c.result) << c.path;
        std::string head = "3 checkFilePathAndPermission(): f around line 7: ";
        // Accepted paths must log nothing at all; the common head is added only where a message is
        // expected.
        std::string expected = c.message.empty() ? "" : head + c.message;
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()), expected) << c.path;
    }
}
