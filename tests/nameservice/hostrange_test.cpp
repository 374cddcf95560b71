/*
 * Checks the host range functions against tables of expressions: expansion into names, membership,
 * syntax checking and the small parsing helpers. Expansion goes through expand(), which hands the
 * same buffer back on each call, so the buffer is both the last result and the position in the
 * expression. The syntax cases also read the recorded log, so they set the log class and call
 * init() first and clear the recorder between cases.
 */
#include "nameservice/hostrange.h"

#include <gtest/gtest.h>

#include "foundation/baselogclass.h"
#include "tests/nameservice/nstest.h"

using kiv::baselc::LC_TRACE;

using nstest::LogRecorder;
using Range = nstest::NameService;
using Strings = std::vector<std::string>;

namespace {

// Starts with an empty buffer, which asks for the first name, and passes each name back in to get
// the next one until the call returns null. The limit stops the loop if an expansion were to
// repeat itself for ever. The 1025 bytes hold a name of 1,024 characters and its terminator.
Strings expand(const std::string &expr, size_t limit = 100)
{
    Strings out;
    char buf[1025] = {};
    while (out.size() < limit && nextAlphaNumericRange(buf, expr.c_str()) != nullptr)
        out.push_back(buf);
    return out;
}

}  // namespace

TEST_F(Range, ExpansionYieldsEveryNameInOrderThenEnds)
{
    // The lists also fix some rules: leading zeros are dropped (01 gives node1), a range that runs
    // downwards yields just its first value (5-1 gives node5), and empty fields are skipped.
    struct {
        const char *expr;
        Strings names;
    } cases[] = {
        {"node[01-03]", {"node1", "node2", "node3"}},
        {"node[a-c]", {"nodea", "nodeb", "nodec"}},
        {"node[1-3,5]", {"node1", "node2", "node3", "node5"}},
        {"node[3,1]", {"node3", "node1"}},
        {"node[1--3]", {"node1", "node2", "node3"}},
        {"node[5-1]", {"node5"}},
        {"node[]", {}},
        {"node[,2,,4,]", {"node2", "node4"}},
        {"rack[x]", {"rackx"}},
        {"node1", {"node1"}},        // not a range: itself once
        {"node[1-", {"node[1-"}},   // rejected: taken literally
        // Repeated or overlapping values are given once, so the expansion ends.
        {"node[1-3,2]", {"node1", "node2", "node3"}},
        {"node[2,1-3]", {"node2", "node1", "node3"}},
        {"node[1,1-3]", {"node1", "node2", "node3"}},
        {"node[1-3,2-5]", {"node1", "node2", "node3", "node4", "node5"}},
        {"node[1 ,2]", {"node1", "node2"}},
    };
    for (auto &c : cases)
        EXPECT_EQ(expand(c.expr), c.names) << c.expr;
    EXPECT_EQ(expand("node[01-10]").size(), 10u);
    EXPECT_EQ(expand("node[01-10]").back(), "node10");
    // The limit lies above the 100,000 names, so the count shows that the expansion ended by
    // itself.
    EXPECT_EQ(expand("n[1-100000]", 200000).size(), 100000u);
}

TEST_F(Range, ExpansionNeverOverrunsItsBuffer)
{
    std::string prefix(1020, 'p');
    // 1,020 prefix characters leave room for values of up to four digits.
    Strings names = expand(prefix + "[9998-10001]");
    // 1,020 + 4 = 1,024 characters still fit. The name for 10000 would take 1,025 and a
    // terminator, so the expansion ends after 9999.
    EXPECT_EQ(names, (Strings{prefix + "9998", prefix + "9999"}));
    EXPECT_EQ(expand(std::string(1025, 'l')), Strings{});  // a literal longer than a name
    EXPECT_EQ(expand(std::string(1024, 'l')).size(), 1u);

    char buf[1025] = "other1";
    EXPECT_EQ(nextAlphaNumericRange(buf, "node[1-3]"), nullptr);  // not a name of the expression
    EXPECT_EQ(nextAlphaNumericRange(buf, "node1"), nullptr);
    EXPECT_EQ(nextAlphaNumericRange(nullptr, "node[1]"), nullptr);
    EXPECT_EQ(nextAlphaNumericRange(buf, ""), nullptr);
    // The stem fits the expression, but 9 lies outside 1-3, so there is no position to go on from.
    strcpy(buf, "node9");
    EXPECT_EQ(nextAlphaNumericRange(buf, "node[1-3]"), nullptr);
}

TEST_F(Range, Membership)
{
    // Numbers compare by value, so node07 is in 1-10. A domain part, leading blanks or a letter
    // after the digits do not prevent a match, but a difference in case does (Node5), and an
    // expression without brackets contains nothing, not even its own text.
    struct {
        const char *name;
        const char *expr;
        int in;
    } cases[] = {
        {"node07", "node[1-10]", 1}, {"node12.site1", "node[10-20]", 1}, {"Node5", "node[1-9]", 0},
        {"node", "node[1-3]", 0},    {"node4", "node[1-3]", 0},         {"nodeb", "node[a-c]", 1},
        {"noded", "node[a-c]", 0},   {"node5", "node[5-1]", 1},         {"node3", "node[5-1]", 0},
        {"node2x", "node[1,2]", 1},  {"  node2", "node[2]", 1},         {"node2", "node[]", 0},
        {"node2", "node2", 0},       {"", "node[1]", 0},                {"node1", "", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(nodeInAlphaNumericRange(c.name, c.expr), c.in) << c.name << " in " << c.expr;
}

TEST_F(Range, SyntaxCheckNamesWhatIsWrong)
{
    params.logClass = LC_TRACE;
    init();
    struct {
        const char *expr;
        const char *message;  // "" for no message
    } rejected[] = {
        {"node[1-3,a]", "checkRangeSyntax: node[1-3,a] Cannot mix digital and alphabetical indices"},
        {"node[ab]", "chkRangeField: Alphabetical field can only be one letter"},
        {"node[1 2]", "chkRangeField: 1 2 contains illegal range specification, no white spaces between values is allowed"},
        {"[1-3]", "checkRangeSyntax: [1-3] does not contain a name"},
        {"node[1-3].x", "checkRangeSyntax: [] do not match in node[1-3].x"},
        {"node]1[", "checkRangeSyntax: [] do not match in node]1["},
        {"node[1a]", "chkRangeField: 1a Cannot mix digital and alphabetical indices"},
        {"node1", "checkRangeSyntax: node1 does not contain [, skip the syntax check."},
        {"node[1-2-3]", ""},
        {"node[1-]", ""},
    };
    for (auto &c : rejected) {
        // Without this, a message left by an earlier row could satisfy the check.
        LogRecorder::clear();
        EXPECT_EQ(checkRangeSyntax(c.expr), 0) << c.expr;
        if (*c.message) {
            EXPECT_TRUE(LogRecorder::has(c.message)) << c.expr << "\n" << LogRecorder::all();
        } else {
            EXPECT_TRUE(LogRecorder::lines().empty()) << c.expr << "\n" << LogRecorder::all();
        }
    }
    // node[] is valid syntax although it expands to no names.
    for (const char *ok : {"node[1-3]", "  node[1-3]  ", "node[]", "rack[a-d,f]", "node[1--3]", "n[007]"})
        EXPECT_EQ(checkRangeSyntax(ok), 1) << ok;
    EXPECT_EQ(checkRangeSyntax(nullptr), 0);
    EXPECT_EQ(checkRangeSyntax(""), 0);

    // Without LC_TRACE the check is silent.
    params.logClass = 0;
    init();
    LogRecorder::clear();
    EXPECT_EQ(checkRangeSyntax("node[ab]"), 0);
    EXPECT_TRUE(LogRecorder::lines().empty());
}

TEST_F(Range, BoundsAndWords)
{
    struct {
        const char *bound;
        // 0 for a number, also with a trailing dot, 1 for a single letter, -1 for the rest,
        // including empty and blank text.
        int kind;
        const char *after;
    } cases[] = {
        {"12", 0, "12"}, {" 7 ", 0, "7"}, {"a", 1, "a"}, {"1.", 0, "1."}, {"", -1, ""},
        {"  ", -1, ""},  {"ab", -1, "ab"}, {"1a", -1, "1a"}, {"1 2", -1, "1 2"}, {"a1", -1, "a1"},
    };
    for (auto &c : cases) {
        char b[16];
        strcpy(b, c.bound);
        EXPECT_EQ(chkRangeField(b), c.kind) << '"' << c.bound << '"';
        EXPECT_NE(strstr(b, c.after), nullptr) << '"' << c.bound << '"';
    }
    EXPECT_EQ(chkRangeField(nullptr), -1);

    char text[] = ",,ab,,c d,";
    char *cur = text;
    Strings words;
    for (char *w = my_getNextWordSet(&cur, ", "); w != nullptr; w = my_getNextWordSet(&cur, ", "))
        words.push_back(w);
    EXPECT_EQ(words, (Strings{"ab", "c", "d"}));
    EXPECT_EQ(my_getNextWordSet(nullptr, ","), nullptr);
    EXPECT_EQ(charInSet('b', "abc"), 1);
    EXPECT_EQ(charInSet('z', "abc"), 0);
    // The terminator is not a member of the set, unlike in strchr().
    EXPECT_EQ(charInSet('\0', "abc"), 0);
}
