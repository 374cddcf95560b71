// Condensed host-name patterns: validation, counts, expansion and the limit.
#include "baselib/hosts/condensed.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "baselib/hostlist.h"
#include "baselib/vqerrno.h"

namespace {

// Takes over a heap list of heap names.
std::vector<std::string> take(char **list, int n)
{
    // Each name is copied into the vector before its heap copy is freed, so a caller's failed
    // expectation cannot leak the list. A null entry becomes "(null)", which lets tests compare it
    // as text.
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.emplace_back(list[i] != nullptr ? list[i] : "(null)");
        free(list[i]);
    }
    free(list);
    return out;
}

std::vector<std::string> expand(const char *expr, int limit = INT_MAX)
{
    // The count must go in as zero: a nonzero count makes the expander add to the list of the
    // previous call.
    int n = 0, rc = 0;
    char **list = expandCondensedHosts_ext(expr, &n, limit, &rc);
    // This check lets the function go on, since the fatal ASSERT form cannot be used in a function
    // that returns a value. After a refusal the count is zero, so take() reads no entry and free()
    // accepts the null list.
    EXPECT_NE(list, nullptr) << expr << " rc " << rc;
    return take(list, n);
}

}  // namespace

TEST(Condensed, CharacterClasses)
{
    const std::pair<int, int> cases[] = {{',', 0}, {'-', 1}, {'[', 2}, {']', 3}, {'7', 4},
                                         {'x', 5}, {'\0', 6}, {':', 7}};
    // The pairs hold ints, so the cast is needed to print the character, not its number, when a
    // row fails.
    for (auto [c, cls] : cases)
        EXPECT_EQ(getIndex(c), cls) << char(c);
}

TEST(Condensed, CheckCountsAndRefuses)
{
    // A valid row gives the number of names: "n[1-10,15]x" makes 10 + 1 = 11, and the colon in
    // "n[1:4]" spans 1 to 4 as a dash would. In each refused row the vqerrno value is the code
    // less 202, as with 345 and 143. The zeros in valid rows are not compared.
    struct {
        const char *pattern;
        int result, code, err;
    } cases[] = {
        {"hostA", 1, 0, 0},
        {"[1-3]", 3, 0, 0},
        {"n[1-10,15]x", 11, 0, 0},
        {"n[00-02]", 3, 0, 0},
        {"n[1:4]", 4, 0, 0},
        {"", -1, 344, 142},
        {"h[3-1]", -1, 345, 143},
        {"h[001-5]", -1, 347, 145},
        {"h[1-0100]", -1, 348, 146},
        {"h[1234567890]", -1, 346, 144},
        {"h[1-]", -1, 342, 140},
        {"h[1:]", -1, 342, 140},
        {"h[,1]", -1, 341, 139},
        {"h[1,]", -1, 343, 141},
        {"h[1a]", -1, 349, 147},
        {"h[12", -1, 349, 147},
        {"a]b", -1, 344, 142},
        {"h[1]x[2]", -1, 344, 142},
    };
    for (const auto &c : cases) {
        int code = 0;
        // Cleared for each row, so that a value left by the row before cannot satisfy the check.
        vqerrno = 0;
        EXPECT_EQ(checkHostPattern_ext(c.pattern, &code), c.result) << c.pattern;
        if (c.result < 0) {
            EXPECT_EQ(code, c.code) << c.pattern;
            EXPECT_EQ(vqerrno, c.err) << c.pattern;
        }
    }
}

TEST(Condensed, ExpandsWithThePaddingShown)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(expand("hostA"), V({"hostA"}));
    EXPECT_EQ(expand("[1-3]"), V({"1", "2", "3"}));
    // The width of the written bounds sets the padding: two digits here, three in the "[001-010]"
    // case below.
    EXPECT_EQ(expand("n[01-03]"), V({"n01", "n02", "n03"}));
    EXPECT_EQ(expand("n[00-02]x"), V({"n00x", "n01x", "n02x"}));
    EXPECT_EQ(expand("n[1-3,7]"), V({"n1", "n2", "n3", "n7"}));
    auto padded = expand("n[001-010]");
    ASSERT_EQ(padded.size(), 10u);
    EXPECT_EQ(padded.front(), "n001");
    // Index 8 is the ninth name, the last with a one-digit number, so it still needs two zeros;
    // the name after it needs one.
    EXPECT_EQ(padded[8], "n009");
    EXPECT_EQ(padded.back(), "n010");
    EXPECT_EQ(expand("n[1-10]").back(), "n10");
}

TEST(Condensed, SeveralGroups)
{
    using V = std::vector<std::string>;
    // The leftmost group varies slowest, giving 3 x 2 = 6 names in this order.
    EXPECT_EQ(expand("h[1-3]x[1-2]"), V({"h1x1", "h1x2", "h2x1", "h2x2", "h3x1", "h3x2"}));
    int n = 0, rc = 0;
    // Only the first group is expanded here; the later one stays as text, leaving three patterns
    // with one group each.
    char **single = convert_multi_to_single_range("h[1-3]x[1-2]", &n, INT_MAX, &rc);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(take(single, n), V({"h1x[1-2]", "h2x[1-2]", "h3x[1-2]"}));

    // A bad group after the first fails the whole expression.
    n = 0;
    // The first group is valid, so the code 345 comes from the second one. The count returns to
    // zero and there is no partial list to free.
    EXPECT_EQ(expandCondensedHosts_ext("h[1-2]x[3-1]", &n, INT_MAX, &rc), nullptr);
    EXPECT_EQ(rc, 345);
    EXPECT_EQ(n, 0);
    n = 0;
    EXPECT_EQ(expandCondensedHosts_ext("h[[[", &n, INT_MAX, &rc), nullptr);
    EXPECT_EQ(rc, 344);
}

TEST(Condensed, LimitCountsFinalNames)
{
    int n = 0, rc = 0;
    vqerrno = 0;
    EXPECT_EQ(expandCondensedHosts_ext("h[1-10]", &n, 5, &rc), nullptr);
    EXPECT_EQ(rc, 375);
    EXPECT_EQ(vqerrno, 148);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(vq_errmsg[148], "You cannot specify a number of hosts with -m option that "
                                 "exceeds the value of QRB_MAX_ASKED_HOSTS_NUMBER in qrm.conf");
    // The limit is inclusive: ten names pass a limit of ten.
    EXPECT_EQ(expand("h[1-10]", 10).size(), 10u);

    // Groups of 2 and 3 names make 6 names, and 6 is within a limit of 6.
    EXPECT_EQ(expand("h[1-2]x[1-3]", 6).size(), 6u);
    n = 0;
    // The first group alone makes 2 names and would fit; the product of 2 x 3 = 6 is what exceeds
    // 5.
    EXPECT_EQ(expandCondensedHosts_ext("h[1-2]x[1-3]", &n, 5, &rc), nullptr);
    EXPECT_EQ(rc, 375);

    // The caller's count enters the limit at every depth.
    n = 0;
    char **list = expandCondensedHosts_ext("a[1-4]", &n, 10, &rc);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(n, 4);
    // Four names are already held and four more would make 8, over the limit of 7. The failed call
    // also gives up the earlier list, so the old pointer must not be read or freed afterwards.
    EXPECT_EQ(expandCondensedHosts_ext("h[1-2]x[1-2]", &n, 7, &rc), nullptr);
    EXPECT_EQ(rc, 375);
    EXPECT_EQ(n, 0);  // both expansions were released
}

TEST(Condensed, CallsAppendToOneList)
{
    int n = 0, rc = 0;
    char **first = expandCondensedHosts_ext("a[1-2]", &n, INT_MAX, &rc);
    ASSERT_NE(first, nullptr);
    // The list is not passed in; the count of 2 is what asks for its continuation. The result
    // holds all four names, so only this pointer is released.
    char **both = expandCondensedHosts_ext("b[1-2]", &n, INT_MAX, &rc);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(take(both, n), std::vector<std::string>({"a1", "a2", "b1", "b2"}));
}

TEST(Condensed, ReentrantForms)
{
    char **list = nullptr;
    int n = 0, rc = 0;
    ASSERT_EQ(expandCondensedHosts_ext_r("n[1-2]", &n, 5, &rc, &list), 0);
    // Here the list travels through the caller's pointer, so the two forms can take turns on the
    // same list and count.
    ASSERT_EQ(expandCondensedHostName_r("m[7]", &n, &list), 0);
    EXPECT_EQ(take(list, n), std::vector<std::string>({"n1", "n2", "m7"}));

    list = nullptr;
    n = 0;
    ASSERT_EQ(expandCondensedHosts_ext_r("n[1-2]", &n, 5, &rc, &list), 0);
    // Two held names plus four make 6, over the limit of 5. List and count are both cleared, which
    // lets the next call start from an empty list.
    EXPECT_EQ(expandCondensedHosts_ext_r("n[1-4]", &n, 5, &rc, &list), -1);
    EXPECT_EQ(rc, 375);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0);
    // Several groups are refused by the one-group form.
    EXPECT_EQ(expandCondensedHosts_ext_r("a[1]b[2]", &n, 5, &rc, &list), -1);
    EXPECT_EQ(rc, 344);
    // Refused text given straight to the one-group expander ends with its code.
    EXPECT_EQ(expandCondensedHostName_r("h[1-", &n, &list), -1);
    // This form has no parameter for the code, so it is read from myerr.
    EXPECT_EQ(myerr, 342);
    EXPECT_EQ(list, nullptr);

    int m = 0;
    // The last argument of 1 leaves out the prefix "n" but keeps the padding, hence "08" and not
    // "n08".
    char **nums = expandCondensedHostName("n[08-10]", &m, 1);
    ASSERT_NE(nums, nullptr);
    EXPECT_EQ(take(nums, m), std::vector<std::string>({"08", "09", "10"}));
}

TEST(Condensed, Mycat)
{
    char *t = mycat(nullptr, "ab");
    ASSERT_NE(t, nullptr);
    // The returned pointer replaces the old one, and only the last is freed.
    t = mycat(t, "cd");
    EXPECT_STREQ(t, "abcd");
    free(t);
}

TEST(HostList, ExpandsEntries)
{
    const char *in[] = {"hostA", "node[1-3]", nullptr, "x[1-2] y"};
    char **out = nullptr;
    int idx = -1, rc = 0;
    // A null entry keeps its place in the output, and a blank inside an entry separates two
    // patterns: 1 + 3 + 1 + 2 + 1 = 8.
    int n = expandHostlist(const_cast<char **>(in), 4, &out, &idx, &rc);
    ASSERT_EQ(n, 8);
    EXPECT_EQ(take(out, n), std::vector<std::string>(
                                {"hostA", "node1", "node2", "node3", "(null)", "x1", "x2", "y"}));

    EXPECT_EQ(expandHostlist(const_cast<char **>(in), 0, &out, &idx, &rc), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(expandHostlist(const_cast<char **>(in), -1, &out, &idx, &rc), -1);
    EXPECT_EQ(vqerrno, 3);

    const char *bad[] = {"hostA", "n[3-1]"};
    // The index is zero-based and names the refused entry. The good "hostA" before it does not
    // survive: the output is null.
    EXPECT_EQ(expandHostlist(const_cast<char **>(bad), 2, &out, &idx, &rc), -1);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(rc, 345);
    EXPECT_EQ(vqerrno, 143);
    EXPECT_EQ(out, nullptr);

    // Many names from one entry grow the output past its first size.
    const char *many[] = {"n[1-40]"};
    n = expandHostlist(const_cast<char **>(many), 1, &out, &idx, &rc);
    ASSERT_EQ(n, 40);
    EXPECT_EQ(take(out, n).back(), "n40");
}
