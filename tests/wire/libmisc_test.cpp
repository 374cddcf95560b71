// Host-name matching.
#include "wire/libmisc.h"

#include <gtest/gtest.h>

#include <climits>

TEST(EqualHost, ShortNamesEqualTheirQualifiedForms)
{
    struct Case {
        const char *a;
        const char *b;
        int equal;
    };
    // Names match, ignoring letter case, when they are equal or one ends where the other goes on
    // with a dot. So node1.a.b equals node1.a, but node1 and node10 differ, since the next
    // character is 0. A null or empty name gives 0 here, even null against null.
    const Case cases[] = {
        {"node1", "NODE1.lab.site", 1},
        {"node1", "node1", 1},
        {"Node1", "nODE1", 1},
        {"node1", "node10", 0},
        {"node10", "node1", 0},
        {"node1.a", "node1.b", 0},
        {"node1.a.b", "node1.a", 1},
        {"node1.", "node1", 1},
        {"node1", "node2", 0},
        {"", "node1", 0},
        {"node1", "", 0},
        {nullptr, "node1", 0},
        {"node1", nullptr, 0},
        {nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        // A null pointer is swapped for text, since a std::string cannot be built from one.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(equalhost(c.a, c.b), c.equal);
    }
}

TEST(FuzzyCmp, WildcardsAndLetterCase)
{
    struct Case {
        int caseSensitive;
        const char *s;
        const char *p;
        int match;
    };
    // After a star the matcher must be able to retry further on: *abd has to pass two abc runs in
    // abcabcabd before it fits. A star may match nothing, but a question mark needs one character.
    const Case cases[] = {
        {0, "Node12", "node*", 1},
        {1, "Node12", "node*", 0},
        {1, "node12", "n?de1?", 1},
        {1, "node1", "node1*", 1},
        {1, "abc", "", 0},
        {1, "", "*", 1},
        {1, "", "", 1},
        {1, "", "?", 0},
        {1, "aXbXc", "*X*c", 1},
        {1, "aXbXd", "*X*c", 0},
        {1, "node12", "node1", 0},
        {1, "node1", "node12", 0},
        {1, "abcabcabd", "*abd", 1},
        {1, "mississippi", "m*iss*ppi", 1},
        {1, "mississippi", "m*iss*ppx", 0},
        {1, "abc", "**a**c**", 1},
        {0, "HOST-a.lab", "host-?.*", 1},
        {1, "x", nullptr, 0},
        {1, nullptr, "*", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.s ? c.s : "(null)") + " ~ " + (c.p ? c.p : "(null)"));
        EXPECT_EQ(fuzzyCmp(c.caseSensitive, c.s, c.p), c.match);
    }
}

TEST(IsPattern, TextBetweenSlashes)
{
    EXPECT_EQ(ispattern("/x/"), 1);
    EXPECT_EQ(ispattern("/node.*/"), 1);
    // The slashes need at least one character between them.
    EXPECT_EQ(ispattern("//"), 0);
    EXPECT_EQ(ispattern("/abc"), 0);
    EXPECT_EQ(ispattern("abc/"), 0);
    EXPECT_EQ(ispattern(""), 0);
    EXPECT_EQ(ispattern(nullptr), 0);
}

TEST(PortByVHost, KindsAndDefaults)
{
    struct Case {
        const char *text;
        int kind;
        int defaultPort;
        int port;
    };
    // Kind 1 gives the port plus 3, whether it came from the text or the default: 7870 becomes
    // 7873 and 7869 becomes 7872. The default applies only without a colon, so "host:" yields 0.
    // An oversized number stops at INT_MAX, and kind 1 must not add 3 there, as the int would
    // overflow.
    const Case cases[] = {
        {"host:7870", 0, 1, 7870},
        {"host:7870", 1, 1, 7873},
        {"host:7870", 2, 1, -1},
        {"host", 0, 7869, 7869},
        {"host", 1, 7869, 7872},
        {"host:", 0, 7869, 0},
        {"host:abc", 0, 7869, 0},
        {"host:12ab", 0, 7869, 12},
        {"host:1:2", 0, 7869, 1},
        {"host:99999999999", 0, 1, INT_MAX},
        {"host:99999999999", 1, 1, INT_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " kind " + std::to_string(c.kind));
        EXPECT_EQ(getPortByVHost(c.text, c.kind, c.defaultPort), c.port);
    }
}
