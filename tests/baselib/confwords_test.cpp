// Word and value readers over a text cursor.
#include "baselib/confwords.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/conflines.h"
#include "baselib/vqerrno.h"
#include "tests/support/support.h"

namespace {

// Every result a reader gives on a text, until it answers null.
template <typename Reader>
std::vector<std::string> allOf(const char *text, Reader read)
{
    // The readers take a char **, so the const is cast away. Literals are passed in here, so a
    // reader used with this helper must not write to its text.
    std::vector<std::string> out;
    char *cursor = const_cast<char *>(text);
    // Each result is copied before the next read, so a reader may reuse its buffer. The limit of
    // ten stops the loop for a reader that would never answer null; an eleventh result is read but
    // not kept.
    for (const char *w; (w = read(&cursor)) != nullptr && out.size() < 10;)
        out.emplace_back(w);
    return out;
}

using Words = std::vector<std::string>;

struct FreeWords {
    // As a destructor this also runs when an ASSERT leaves the test early.
    ~FreeWords() { free4words(); }
};

}  // namespace

TEST(ConfWords, PlainWordsAndTheirCursor)
{
    char text[] = "  alpha\tbeta";
    char *cur = text;
    EXPECT_STREQ(getNextWord_(&cur), "alpha");
    // The cursor stops on the separator, not behind it; the next call skips the tab before it
    // reads "beta".
    EXPECT_EQ(*cur, '\t');
    EXPECT_STREQ(getNextWord_(&cur), "beta");
    EXPECT_EQ(getNextWord_(&cur), nullptr);
    EXPECT_EQ(*cur, '\0');
    EXPECT_EQ(getNextWord_(nullptr), nullptr);
    char *none = nullptr;
    EXPECT_EQ(getNextWord_(&none), nullptr);

    // A word longer than the buffer comes back in pieces.
    std::string big(5000, 'w');
    cur = big.data();
    // 4095 characters fill the first piece and the other 905 of the 5000 follow without any
    // separator between them. A caller can't tell such a piece from a whole word.
    EXPECT_EQ(strlen(getNextWord_(&cur)), 4095u);
    EXPECT_EQ(strlen(getNextWord_(&cur)), 905u);
    EXPECT_EQ(getNextWord_(&cur), nullptr);

    char small[4];
    char words[] = "abcdef g";
    cur = words;
    // Four bytes hold three characters and the terminator, so "abcdef" is split into "abc" and
    // "def".
    EXPECT_STREQ(getNextWord_r(&cur, small, sizeof(small)), "abc");
    EXPECT_STREQ(getNextWord_r(&cur, small, sizeof(small)), "def");
    // A null buffer or a zero size answers null and consumes nothing: the read after these two
    // still finds "g".
    EXPECT_EQ(getNextWord_r(&cur, nullptr, 4), nullptr);
    EXPECT_EQ(getNextWord_r(&cur, small, 0), nullptr);
    EXPECT_STREQ(getNextWord_r(&cur, small, sizeof(small)), "g");
}

TEST(ConfWords, WordReaderFamily)
{
    char text[] = "a,b";
    char *cur = text;
    EXPECT_STREQ(getNextWord1_(&cur), "a");
    EXPECT_EQ(*cur, ',');
    // The comma ends the word but is not skipped, so a second call at the same place answers null
    // and stays there. The caller has to step over the comma itself.
    EXPECT_EQ(getNextWord1_(&cur), nullptr);
    EXPECT_EQ(*cur, ',');

    // Blanks inside the brackets neither end the word nor appear in it; the blank after "]" does
    // end it.
    EXPECT_EQ(allOf("host[1 - 3] x", getNextWord2_), (Words{"host[1-3]", "x"}));
    char buf[6];
    char br[] = "h[1 2 3 4 5 6]";
    cur = br;
    // Dropped blanks take no room: "h[123" is five characters, which with the terminator fill the
    // six bytes.
    EXPECT_STREQ(getNextWord2_r(&cur, buf, sizeof(buf)), "h[123");

    EXPECT_EQ(allOf("  a b", getNextWordNoStrip_), (Words{"  a", " b"}));
    // Leading blanks belong to the word here, so blanks at the end of the text form a last word of
    // their own.
    EXPECT_EQ(allOf("a  ", getNextWordNoStrip_), (Words{"a", "  "}));

    auto set = [](char **c) { return getNextWordSet(c, ":,"); };
    // A run of separators is skipped as a whole and gives no empty words.
    EXPECT_EQ(allOf("::a,b", set), (Words{"a", "b"}));
    auto set2 = [](char **c) { return getNextWordSet2(c, ":"); };
    // 6000 characters are more than getNextWord_ returns in one piece, yet this reader has to give
    // them back whole.
    std::string big(6000, 'z');
    std::string two = big + ":y";
    EXPECT_EQ(allOf(two.c_str(), set2), (Words{big, "y"}));
}

TEST(ConfWords, QuotedStrings)
{
    auto str = [](char **c) { return getNextStr_(c, "\""); };
    EXPECT_EQ(allOf("a \"x y\" b", str), (Words{"a", "x y", "b"}));

    struct {
        const char *text;
    } bad[] = {{"\"   \""}, {"\"\""}, {"\"open"}};
    for (auto &c : bad) {
        // Cleared for each case, so that the 126 of the case before can't satisfy the check.
        vqerrno = 0;
        char *cur = const_cast<char *>(c.text);
        EXPECT_EQ(getNextStr_(&cur, "\""), nullptr) << c.text;
        EXPECT_EQ(vqerrno, 126) << c.text;
    }
    // A string longer than the buffer: the rest is the next string.
    std::string big(3000, 's');
    EXPECT_EQ(allOf(big.c_str(), str), (Words{std::string(2047, 's'), std::string(953, 's')}));
}

TEST(ConfWords, EnclosedValues)
{
    FreeWords fw;
    auto q = [](char **c) { return getNextValueQ_(c, '(', ')'); };
    EXPECT_EQ(allOf("(a b c) d", q), (Words{"a b c", "d"}));
    EXPECT_EQ(allOf("( a )", q), (Words{"a"}));
    EXPECT_EQ(allOf("x", q), (Words{"x"}));
    // An empty pair is a value, the empty string, and not the end of the text; null would have
    // stopped allOf before "y".
    EXPECT_EQ(allOf("() y", q), (Words{"", "y"}));

    // Text directly behind the closing character is refused, as is a pair that never closes. In
    // the unclosed cases the cursor has run to the end of the text.
    struct {
        const char *text;
        bool atEnd;
    } bad[] = {{"(a)b", false}, {"(a b", true}, {"(a b)c", false}, {"(", true}};
    for (auto &c : bad) {
        char *cur = const_cast<char *>(c.text);
        EXPECT_EQ(getNextValueQ_(&cur, '(', ')'), nullptr) << c.text;
        EXPECT_EQ(vqerrno, 68) << c.text;
        if (c.atEnd) {
            EXPECT_EQ(*cur, '\0') << c.text;
        }
    }
    char *cur = const_cast<char *>("   ");
    EXPECT_EQ(getNextValueQ_(&cur, '(', ')'), nullptr);
    // Null alone doesn't tell the end of the text from a syntax error; vqerrno does. The loop
    // above left 68 in it, so the 0 comes from this call.
    EXPECT_EQ(vqerrno, 0);

    // Values beyond the first buffer size grow.
    std::string words = "(";
    for (int i = 0; i < 400; i++)
        words += "word ";
    words += ")";
    cur = words.data();
    const char *v = getNextValueQ_(&cur, '(', ')');
    ASSERT_NE(v, nullptr);
    // 400 times "word " is 2000 characters, and the blank before the closing character is trimmed,
    // which leaves 1999.
    EXPECT_EQ(strlen(v), 400 * 5 - 1);

    auto ex = [](char **c) { return getNextValueQEx_(c, '(', ')'); };
    EXPECT_EQ(allOf("(a (b c) d) e", ex), (Words{"a (b c) d", "e"}));
    // Unlike getNextValueQ_, this reader accepts text glued to the closing character and drops it:
    // "bc" appears in no result.
    EXPECT_EQ(allOf("(a)bc x", ex), (Words{"a", "x"}));
    // A closing character standing alone inside a nested pair closes only that pair.
    EXPECT_EQ(allOf("( a ( b ) c ) d", ex), (Words{"a ( b ) c", "d"}));
    cur = const_cast<char *>("(a (b)");
    EXPECT_EQ(getNextValueQEx_(&cur, '(', ')'), nullptr);
    EXPECT_EQ(vqerrno, 68);
    auto lg = [](char **c) { return getNextValueQLong_(c, '(', ')'); };
    // Blanks and tabs are kept as they stand, even the one before the closing character.
    EXPECT_EQ(allOf("(a  b\tc )", lg), (Words{"a  b\tc "}));
    EXPECT_EQ(allOf("(a b", lg), Words{});
    EXPECT_EQ(vqerrno, 68);

    auto q2 = [](char **c) { return getNextValueQ2_(c, '(', ')'); };
    EXPECT_EQ(allOf("(a b)", q2), (Words{"ab"}));
    EXPECT_EQ(allOf("()", q2), (Words{""}));
    cur = const_cast<char *>("abc");
    // Text without the opening character is still returned, but with vqerrno set, so a result that
    // isn't null doesn't mean that no error was noted.
    EXPECT_STREQ(getNextValueQ2_(&cur, '(', ')'), "abc");
    EXPECT_EQ(vqerrno, 126);
    const char *open = "(a b";
    cur = const_cast<char *>(open);
    EXPECT_EQ(getNextValueQ2_(&cur, '(', ')'), nullptr);
    EXPECT_EQ(vqerrno, 68);
    // On failure the cursor goes back to where it was. The check compares addresses, which is why
    // the text has a named pointer.
    EXPECT_EQ(cur, open);
}

TEST(ConfWords, QuotedFieldsRoundTrip)
{
    kivtest::TempDir dir;
    std::string path = dir.file("q");
    FILE *f = fopen(path.c_str(), "w");
    EXPECT_EQ(addQStr(f, "say \"hi\""), 0);
    EXPECT_EQ(addQStr(f, nullptr), -1);
    fclose(f);
    std::string written = kivtest::readFile(path);
    // The field starts with a separating blank, and each inner quote is doubled.
    EXPECT_EQ(written, " \"say \"\"hi\"\"\"");
    std::vector<char> out(written.size() + 1);
    // The count covers the input consumed, from the leading blank to the closing quote, and not
    // the shorter text written to the buffer.
    EXPECT_EQ(stripQStr(written.c_str(), out.data()), static_cast<int>(written.size()));
    EXPECT_STREQ(out.data(), "say \"hi\"");
    EXPECT_EQ(stripQStr("no quote", out.data()), -1);
    EXPECT_EQ(stripQStr("\"unclosed", out.data()), -1);
}

TEST(ConfWords, SmallTextOperations)
{
    EXPECT_STREQ(stripBlanksBetweenBrackets("a [1 2] b"), "a [12] b");
    char *copy = stripBlanksBetweenBrackets("no brackets");
    EXPECT_STREQ(copy, "no brackets");
    free(copy);  // a text without "[" comes back as the caller's copy
    EXPECT_EQ(stripBlanksBetweenBrackets(nullptr), nullptr);

    char nl[] = "a\nb\n\nc";
    EXPECT_STREQ(subNewLine_(nl), "abc");
    EXPECT_EQ(subNewLine_(nullptr), nullptr);

    const char *t = "abcabc";
    EXPECT_EQ(reverse_strstr(t, "bc"), t + 4);
    const char *aaa = "aaa";
    // Overlapping matches count: "aa" is found at 0 and at 1, and the later one wins. An empty
    // search text matches at the terminator, so at offset 6 of "abcabc".
    EXPECT_EQ(reverse_strstr(aaa, "aa"), aaa + 1);
    EXPECT_EQ(reverse_strstr(t, ""), t + 6);
    EXPECT_EQ(reverse_strstr(t, "x"), nullptr);

    EXPECT_EQ(setInStr("host:1", ":,"), 1);
    EXPECT_EQ(setInStr("host", ":,"), 0);
    // A search with strchr would find the terminator of the set; here the null character is no
    // member.
    EXPECT_EQ(charInSet('\0', "ab"), 0);
}
