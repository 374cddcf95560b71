/*
 * Checks the reading of configuration text level by level: physical lines, logical lines with
 * comments and continuations, words, bracketed values, and named sections with columns. A section
 * is read in a fixed order: _getBeginLine_ finds it, _keyMatch_ assigns columns from the next
 * line, and _mapValues_ splits each row until _isSectionEnd_ reports the end. One line counter is
 * passed through these steps and ends up in the logged messages. The word and value readers share
 * a cursor style, moving the caller's pointer past what they return, so repeated calls walk
 * through the text.
 */
#include "foundation/conf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "tests/support/support.h"

namespace {

struct Read {
    std::vector<std::string> lines;
    // Counts the newlines consumed, not the lines returned: a continued line adds 2, and a last
    // line without a newline adds nothing.
    int counter = 0;
};

// Reads every logical line of text, with the reentrant reader or the module-buffer one.
Read readAll(const std::string &text, bool reentrant, int confFormat = 1)
{
    kivtest::TempDir d;
    std::string path = d.write("f", text);
    FILE *fp = fopen(path.c_str(), "r");
    EXPECT_NE(fp, nullptr);
    Read r;
    char *buf = nullptr;
    int size = 0;
    for (;;) {
        // The reentrant reader grows the caller's buffer from null and size 0, and that one buffer
        // serves all lines until it is freed after the loop. The other reader takes no buffer from
        // the caller.
        char *l = reentrant ? _getNextLineC_r(fp, &r.counter, confFormat, &buf, &size)
                            : _getNextLineC_(fp, &r.counter, confFormat);
        if (l == nullptr)
            break;
        // Copies the text, since the next call may write over the buffer that l points into.
        r.lines.emplace_back(l);
    }
    free(buf);
    fclose(fp);
    return r;
}

using Lines = std::vector<std::string>;

struct LineCase {
    const char *what;
    std::string text;
    // The two readers differ in backslashes. This one keeps a backslash before a letter or "#",
    // where the other drops it, and it joins a continued line without the extra blank.
    Lines reentrant;  // what _getNextLineC_r gives
    Lines module;     // what _getNextLineC_ gives
    int counter;
};

}  // namespace

TEST(LineReader, LogicalLinesOfBothReaders)
{
    const std::vector<LineCase> cases = {
        {"continuation joins without a blank", "KEY=a \\\nb\n", {"KEY=a b"}, {"KEY=a  b"}, 2},
        {"comment dropped", "A=1 # note\n", {"A=1"}, {"A=1"}, 1},
        {"comments and blank lines only", "# one\n\n   \n\t# two\n", {}, {}, 4},
        {"single character without newline", "x", {"x"}, {"x"}, 0},
        {"tab becomes a blank, trailing CR removed", "a\tb \r\n", {"a b"}, {"a b"}, 1},
        {"leading blanks stay", "  lead\n", {"  lead"}, {"  lead"}, 1},
        {"backslash before a letter", "A=\\t\n", {"A=\\t"}, {"A=t"}, 1},
        {"escaped hash is text", "A=x\\#y\n", {"A=x\\#y"}, {"A=x#y"}, 1},
        {"hash inside quotes still a comment", "A=\"x # y\"\n", {"A=\"x"}, {"A=\"x"}, 1},
        {"backslash at end of file dropped", "a\\", {"a"}, {"a"}, 0},
        {"comment up to end of file", "a # b", {"a"}, {"a"}, 0},
        {"lines between blank lines", "\none\n\n two \n", {"one", " two"}, {"one", " two"}, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Read r = readAll(c.text, true);
        EXPECT_EQ(r.lines, c.reentrant);
        EXPECT_EQ(r.counter, c.counter);
        Read m = readAll(c.text, false);
        EXPECT_EQ(m.lines, c.module);
        EXPECT_EQ(m.counter, c.counter);
    }
}

TEST(LineReader, CommentsOffKeepsHashAndBackslash)
{
    // With the format flag at 0, "#" and the backslash are ordinary characters. The same text that
    // would otherwise shrink to "A=1" and continue gives two full lines.
    Read r = readAll("A=1 # x\\\nB\n", true, 0);
    EXPECT_EQ(r.lines, (Lines{"A=1 # x\\", "B"}));
    Read m = readAll("A=1 # x\\\nB\n", false, 0);
    EXPECT_EQ(m.lines, (Lines{"A=1 # x\\", "B"}));
}

TEST(LineReader, LongLineArrivesWholeAndBufferGrowsInSteps)
{
    std::string longLine(3000, 'k');
    kivtest::TempDir d;
    std::string path = d.write("f", longLine + "\nshort\n");
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char *buf = nullptr;
    int size = 0;
    int n = 0;
    ASSERT_NE(_getNextLineC_r(fp, &n, 1, &buf, &size), nullptr);
    EXPECT_EQ(std::string(buf), longLine);
    // The text needs 3000 + 1 bytes and the buffer grows by 1024 at a time, so three steps give
    // 3072. The short line that follows does not shrink it.
    EXPECT_EQ(size, 3072);
    ASSERT_NE(_getNextLineC_r(fp, &n, 1, &buf, &size), nullptr);
    EXPECT_STREQ(buf, "short");
    EXPECT_EQ(size, 3072);
    EXPECT_EQ(_getNextLineC_r(fp, &n, 1, &buf, &size), nullptr);
    EXPECT_EQ(n, 2);
    free(buf);

    rewind(fp);
    char *l = _getNextLine2_(fp, 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(l), longLine);
    fclose(fp);
}

TEST(LineReader, MissingArgumentsSetErrorOne)
{
    kivtest::TempDir d;
    FILE *fp = fopen(d.write("f", "a\n").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char *buf = nullptr;
    int size = 0;
    // Cleared before each call, so that the 1 found afterwards comes from that call and not from
    // the one before.
    dak_errno = 0;
    EXPECT_EQ(_getNextLineC_r(fp, nullptr, 1, &buf, nullptr), nullptr);
    EXPECT_EQ(dak_errno, 1);
    dak_errno = 0;
    EXPECT_EQ(_getNextLineC_r(nullptr, nullptr, 1, &buf, &size), nullptr);
    EXPECT_EQ(dak_errno, 1);
    dak_errno = 0;
    EXPECT_EQ(_getNextLineC_r(fp, nullptr, 1, nullptr, &size), nullptr);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(buf, nullptr);
    // The line is still there for a proper call, and a null counter is allowed.
    EXPECT_STREQ(_getNextLineC_r(fp, nullptr, 1, &buf, &size), "a");
    free(buf);
    fclose(fp);
}

TEST(ExtendBuffer, GrowsOrFailsLeavingTheBuffer)
{
    char *buf = nullptr;
    int size = 0;
    ASSERT_EQ(_extendBuffer_(&buf, &size, 10), 0);
    EXPECT_EQ(size, 10);
    strcpy(buf, "keep");
    ASSERT_EQ(_extendBuffer_(&buf, &size, 1024), 0);
    // The last argument is the amount to add, not the new size: 10 + 1024 = 1034.
    EXPECT_EQ(size, 1034);
    EXPECT_STREQ(buf, "keep");

    dak_errno = 0;
    EXPECT_EQ(_extendBuffer_(nullptr, &size, 1), -1);
    EXPECT_EQ(dak_errno, 1);
    dak_errno = 0;
    EXPECT_EQ(_extendBuffer_(&buf, nullptr, 1), -1);
    EXPECT_EQ(dak_errno, 1);

    // A size that cannot be had: error 2, buffer and size untouched.
    char *before = buf;
    // A false size in its own variable: adding 100 passes INT_MAX by 95, so the call must fail
    // without touching the buffer. The real size stays in size.
    int big = INT_MAX - 5;
    dak_errno = 0;
    EXPECT_EQ(_extendBuffer_(&buf, &big, 100), -1);
    EXPECT_EQ(dak_errno, 2);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(big, INT_MAX - 5);
    free(buf);
}

TEST(PhysicalLine, SkipsBlankAndCommentLinesKeepsTrailingSpace)
{
    kivtest::TempDir d;
    FILE *fp = fopen(d.write("f", "# c\n\n   \n  key val  \n\t#x\nlast").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    // Leading blanks are dropped, but trailing ones and the newline stay. The last line of a file
    // comes back without a newline if it had none.
    EXPECT_STREQ(nextline_(fp), "key val  \n");
    EXPECT_STREQ(nextline_(fp), "last");
    EXPECT_EQ(nextline_(fp), nullptr);
    fclose(fp);
}

TEST(WordReader, AdvancesTheCursorWordByWord)
{
    char text[] = "  alpha beta";
    char *cur = text;
    EXPECT_STREQ(_getNextWord_(&cur), "alpha");
    EXPECT_EQ(cur, text + 7);  // the blank before beta
    EXPECT_STREQ(_getNextWord_(&cur), "beta");
    EXPECT_EQ(_getNextWord_(&cur), nullptr);
    EXPECT_EQ(*cur, '\0');

    char text2[] = "\tone\ntwo ";
    cur = text2;
    EXPECT_STREQ(gettoken(&cur), "one");
    EXPECT_STREQ(gettoken(&cur), "two");
    EXPECT_EQ(gettoken(&cur), nullptr);

    char text3[] = " w1 w2 ";
    // _getNextWord_r is not told how large the target is. A buffer as long as the whole text holds
    // any word in it.
    char word[sizeof(text3)];
    strcpy(word, "intact");
    cur = text3;
    EXPECT_EQ(_getNextWord_r(&cur, word), word);
    EXPECT_STREQ(word, "w1");
    EXPECT_STREQ(_getNextWord_r(&cur, word), "w2");
    EXPECT_EQ(_getNextWord_r(&cur, word), nullptr);
    // When no word is left the target is not written, so it still holds the previous word.
    EXPECT_STREQ(word, "w2");

    char *none = nullptr;
    EXPECT_EQ(_getNextWord_(&none), nullptr);
    EXPECT_EQ(_getNextWord_(nullptr), nullptr);
}

TEST(WordReader, WordTooLongForTheBufferIsCutNotOverrun)
{
    std::string text = std::string(50000, 'w') + " next";
    std::vector<char> a(text.begin(), text.end());
    a.push_back('\0');
    char *cur = a.data();
    char *w = _getNextWord_(&cur);
    ASSERT_NE(w, nullptr);
    // 40959 characters and a terminator fill 40960 bytes. The other 9041 characters of the word
    // are passed over, so the next call starts at "next" and not inside the long word.
    EXPECT_EQ(strlen(w), 40959u);
    EXPECT_STREQ(_getNextWord_(&cur), "next");  // the rest of the long word is skipped

    cur = a.data();
    w = gettoken(&cur);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(strlen(w), 4095u);
    EXPECT_STREQ(gettoken(&cur), "next");
}

TEST(StripSpaces, TrimsInPlace)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"  a b  ", "a b"}, {"   ", ""}, {"", ""}, {"x", "x"}, {"\t\r\nx y\v\f", "x y"}};
    for (auto &c : cases) {
        std::string s = c.in;
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back('\0');
        // The same pointer comes back even when leading blanks were removed, so the text is moved
        // to the front of the buffer.
        EXPECT_EQ(_stripSpaces_(buf.data()), buf.data());
        EXPECT_STREQ(buf.data(), c.out) << '"' << c.in << '"';
    }
    EXPECT_EQ(_stripSpaces_(nullptr), nullptr);
}

TEST(ValueReader, WordsAndGroups)
{
    struct {
        const char *in;
        const char *first;  // null: no value
        const char *second;
    } cases[] = {
        {"(a b c) z", "a b c", "z"},
        {"( a b c ) z", "a b c", "z"},
        {"(x)y z", "x", "z"},
        {"plain (g)", "plain", "g"},
        {"() -", "", "-"},
        {"( ) q", "", "q"},
        {"(a b", nullptr, nullptr},
        {"(", nullptr, nullptr},
        {"   ", nullptr, nullptr},
    };
    // An empty group gives an empty string, while a group that is never closed gives null. In
    // "(x)y z" the text stuck to the bracket is skipped up to the next blank, so the second value
    // is "z".
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        char *cur = buf.data();
        char *v = _getNextValue_(&cur);
        if (c.first == nullptr) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.first);
        v = _getNextValue_(&cur);
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.second);
        EXPECT_EQ(_getNextValue_(&cur), nullptr);
    }

    // A group longer than the first buffer keeps every word.
    std::string many = "[";
    std::string expect;
    // Builds words w0 to w399. Joined by single blanks they make 1490 + 399 = 1889 characters, and
    // the blanks next to the brackets must not appear in the result.
    for (int i = 0; i < 400; i++) {
        many += " w" + std::to_string(i);
        expect += (i ? " w" : "w") + std::to_string(i);
    }
    many += " ]";
    std::vector<char> buf(many.begin(), many.end());
    buf.push_back('\0');
    char *cur = buf.data();
    char *v = _getNextValueQ_(&cur, '[', ']');
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), expect);
}

TEST(Sections, KeyMatchSetsColumns)
{
    // The columns start at 7, a value no case expects, so every number checked was written by
    // _keyMatch_. The row with a null key ends the array.
    struct keymap keys[] = {{"HOST", nullptr, 7}, {"TYPE", nullptr, 7}, {nullptr, nullptr, 0}};
    struct {
        const char *line;
        int exact;
        int result;
        int host;
        int type;
    } cases[] = {
        {"type host", 0, 1, 1, 0},
        {"TYPE HOST", 1, 1, 1, 0},
        {"host host", 0, 0, 0, -1},
        {"host", 0, 1, 0, -1},
        {"host", 1, 0, 0, -1},
        {"host size", 0, 0, 0, -1},
        {"", 1, 0, -1, -1},
    };
    // The array is reused, so columns left by one case must be reset in the next: "host host"
    // expects TYPE at -1 after it was 0. With exact set every key has to appear; without it a key
    // may be missing, but an unknown or repeated word still fails.
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<char> buf(c.line, c.line + strlen(c.line) + 1);
        EXPECT_EQ(_keyMatch_(keys, buf.data(), c.exact), c.result);
        EXPECT_EQ(keys[0].column, c.host);
        EXPECT_EQ(keys[1].column, c.type);
    }
}

TEST(Sections, MapValuesByColumn)
{
    struct keymap keys[] = {{"HOST", nullptr, 0}, {"TYPE", nullptr, 1}, {nullptr, nullptr, 0}};
    // A bracketed group counts as one column, and a lone "-" stands for an empty value.
    char line[] = "(hostA hostB) -";
    ASSERT_EQ(_mapValues_(keys, line), 0);
    EXPECT_STREQ(keys[0].value, "hostA hostB");
    EXPECT_STREQ(keys[1].value, "");

    // Too few and too many values both fail and leave no value behind.
    for (const char *bad : {"only", "a b c", "(open b"}) {
        SCOPED_TRACE(bad);
        std::vector<char> buf(bad, bad + strlen(bad) + 1);
        // On the first pass keys still holds the strings of the successful call above, so a
        // failing call has to clear old values as well as its own.
        EXPECT_EQ(_mapValues_(keys, buf.data()), -1);
        EXPECT_EQ(keys[0].value, nullptr);
        EXPECT_EQ(keys[1].value, nullptr);
    }

    // A key without a column takes no value.
    keys[1].column = -1;
    char one[] = "h1";
    ASSERT_EQ(_mapValues_(keys, one), 0);
    EXPECT_STREQ(keys[0].value, "h1");
    EXPECT_EQ(keys[1].value, nullptr);
    // The values belong to the caller, who frees them after the last _mapValues_ call. The other
    // key holds null here.
    free(keys[0].value);
}

TEST(Sections, ReadsASectionedFileEndToEnd)
{
    dak_openlog("conftest", nullptr, 1, "LOG_WARNING");
    std::string path = std::string(KIV_TEST_FIXTURES) + "/hosts.section";
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    int n = 0;
    char *rest = _getBeginLine_(fp, &n);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, " Host");
    EXPECT_EQ(n, 2);

    struct keymap keys[] = {
        {"HOSTNAME", nullptr, -1}, {"TYPE", nullptr, -1}, {"RESOURCES", nullptr, -1}, {nullptr, nullptr, 0}};
    ASSERT_EQ(_keyMatch_(keys, _getNextLineC_(fp, &n, 1), 1), 1);
    std::vector<std::vector<std::string>> rows;
    char *line;
    // The null test comes first, so _isSectionEnd_ never sees the end of the file. Each row is
    // copied into rows, because the next _mapValues_ replaces the values.
    while ((line = _getNextLineC_(fp, &n, 1)) != nullptr && !_isSectionEnd_(line, "hosts", &n, "Host")) {
        ASSERT_EQ(_mapValues_(keys, line), 0);
        rows.push_back({keys[0].value, keys[1].value, keys[2].value});
    }
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"hosta", "X86_64", "fs bigmem"}, {"hostb", "", ""}}));
    for (auto &k : keys)
        free(k.value);

    kivtest::StderrCapture cap;
    rest = _getBeginLine_(fp, &n);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, " Other");
    EXPECT_STREQ(_getNextLineC_(fp, &n, 1), "NAME");
    line = _getNextLineC_(fp, &n, 1);
    EXPECT_EQ(_isSectionEnd_(line, "hosts", &n, "Other"), 0);
    line = _getNextLineC_(fp, &n, 1);
    // A wrong name after the end word is logged but still ends the section, so reading does not
    // run on into whatever follows.
    EXPECT_EQ(_isSectionEnd_(line, "hosts", &n, "Other"), 1);
    std::string out = cap.take();
    EXPECT_NE(out.find("ERROR [") , std::string::npos) << out;
    EXPECT_NE(out.find("hosts(11): section Other ended with wrong section name Wrong,ignored\n"), std::string::npos) << out;
    EXPECT_EQ(_getBeginLine_(fp, &n), nullptr);
    fclose(fp);
    dak_closelog();
}

TEST(Sections, EndWithoutNameIsLoggedAndStillEnds)
{
    dak_openlog("conftest", nullptr, 1, "LOG_WARNING");
    kivtest::StderrCapture cap;
    int n = 5;
    char end[] = "END";
    // Only begins with the letters of the end word, so it must be taken as data.
    char other[] = "ending x";
    // Letter case is ignored for both the end word and the section name, so this matches "Host"
    // and logs nothing.
    char same[] = "end host";
    EXPECT_EQ(_isSectionEnd_(end, "f", &n, "Host"), 1);
    EXPECT_EQ(_isSectionEnd_(other, "f", &n, "Host"), 0);
    EXPECT_EQ(_isSectionEnd_(same, "f", &n, "Host"), 1);
    std::string out = cap.take();
    EXPECT_NE(out.find("f(5): section Host ended without section name, ignored\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong section name"), std::string::npos) << out;
    dak_closelog();
}
