// Address-range patterns: zero expansion, field and list validation with their
// messages, matching of IPv4, IPv6 and mapped addresses, and the family test.
#include "baselib/addrrange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

// The call cuts its own argument at the "::", so each row checks both the returned text and what
// is left of the input. Zeros fill the address up to eight fields: "1:2:3::6:7:8" has six, so two
// are inserted and "1:2:3" stays behind. A text without "::" comes back with the same spelling and
// is left whole.
TEST(AddrRange, CompressedZerosAreExpanded)
{
    struct {
        const char *text;
        const char *expanded;
        const char *left;  // the argument afterwards
    } cases[] = {
        {"fe80::1", "fe80:0:0:0:0:0:0:1", "fe80"}, {"::1", "0:0:0:0:0:0:0:1", ""},
        {"fe80::", "fe80:0:0:0:0:0:0:0", "fe80"},  {"::", "0:0:0:0:0:0:0:0", ""},
        {"1:2:3::6:7:8", "1:2:3:0:0:6:7:8", "1:2:3"}, {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4::5:6:7:8", "1:2:3:4:5:6:7:8", "1:2:3:4"},  // nine fields: nothing inserted
    };
    for (auto &c : cases) {
        // A writable copy, because the call shortens the text it is given; the table's literals
        // must not be written to.
        std::string text = c.text;
        EXPECT_STREQ(convertCompressZeros(text.data()), c.expanded) << c.text;
        EXPECT_STREQ(text.c_str(), c.left) << c.text;
    }
    EXPECT_EQ(convertCompressZeros(nullptr), nullptr);
}

// A mapped address contains both dots and colons, yet it answers 0 to both separator tests, so a
// caller has to ask for the mapped form separately. The prefix alone is not enough for that form:
// "::ffff:abcd" lacks the dotted part and is an ordinary IPv6 text.
TEST(AddrRange, FormsOfAnEntry)
{
    // These inputs are arrays and not literals because the mapped test lower-cases the caller's
    // text.
    char mapped[] = "::FFFF:10.1.2.3";
    EXPECT_EQ(isIPv4MappedIPv6Format(mapped), 1);
    EXPECT_STREQ(mapped, "::ffff:10.1.2.3");  // lower-cased in place
    char notMapped[] = "::ffff:abcd";
    EXPECT_EQ(isIPv4MappedIPv6Format(notMapped), 0);
    char v4[] = "10.1.2.3";
    EXPECT_EQ(hasIPv4Separator(v4), 1);
    char m2[] = "::ffff:1.2.3.4";
    EXPECT_EQ(hasIPv4Separator(m2), 0);
    EXPECT_EQ(hasIPv4Separator(nullptr), 0);
    EXPECT_EQ(hasIPv6Separator("fe80::1"), 1);
    EXPECT_EQ(hasIPv6Separator("::ffff:1.2.3.4"), 0);
    EXPECT_EQ(hasIPv6Separator("10"), 0);
}

TEST(AddrRange, FieldValidation)
{
    // Family 1 reads decimal up to 255, family 2 hexadecimal up to ffff, and 3 is no family.
    // "10000" in family 2 is 65536, one too many; "4294967296" is 2 to the 32nd and must not wrap
    // round to 0. A range may have "*" at either end but not low above high. An empty field and a
    // bare "-" pass, while "5-" does not.
    struct {
        const char *field;
        int family;
        int valid;
    } cases[] = {
        {"*", 1, 1},    {"255", 1, 1},  {"256", 1, 0},  {"4294967296", 1, 0}, {"10-5", 1, 0},
        {"*-10", 1, 1}, {"5-*", 1, 1},  {"", 1, 1},     {"*x", 1, 0},         {"1a", 1, 0},
        {"ffff", 2, 1}, {"FF-fff", 2, 1}, {"10000", 2, 0}, {"g", 2, 0},       {"5-", 1, 0},
        {"1", 3, 0},    {"-", 1, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(validateAddrValue(c.field, c.family), c.valid) << c.field << " " << c.family;
}

TEST(AddrRange, ListValidationLogsTheFirstBadEntry)
{
    // Blanks separate entries, so "10.1. 1.2" is two entries, the first ending in an empty field,
    // which is valid. A second "::" in one entry is refused without a logged line, hence the row
    // with valid 0 and an empty text.
    struct {
        const char *list;
        int valid;
        const char *line;  // the logged text, "" for none
    } cases[] = {
        {"10.1.2.3.4", 0, "3 validateAddrRange: too many fields in address range <10.1.2.3.4>"},
        {"256.1.1.1", 0, "3 validateAddrRange: invalid address range <256.1.1.1>"},
        {"10.*x.1.1", 0, "3 validateAddrRange: invalid address range <10.*x.1.1>"},
        {"1::2::3", 0, ""},
        {"10.1.2.3 fe80::1-ff", 1, ""},
        {"1:2:3:4:5:6:7::8", 0, "3 validateAddrRange: too many fields in address range <1:2:3:4:5:6:7::8>"},
        {"::1:2:3:4:5:6", 1, ""},
        {"::ffff:10.1.*.300", 0, "3 validateAddrRange: invalid address range <::ffff:10.1.*.300>"},
        {"ffff *", 1, ""},
        {"10.1. 1.2", 1, ""},
    };
    for (auto &c : cases) {
        // A fresh capture for each row, so that a line logged by one list cannot be counted for
        // the next.
        kivtest::StderrCapture err;
        EXPECT_EQ(validateAddrRange(c.list), c.valid) << c.list;
        std::string lines = kivtest::baseLogTexts(err.take());
        // A row without a text demands complete silence; the others compare the first line and
        // leave later ones unchecked.
        if (*c.line == '\0')
            EXPECT_EQ(lines, "") << c.list;
        else
            EXPECT_EQ(lines.substr(0, lines.find('\n')), c.line) << c.list;
    }
    EXPECT_EQ(validateAddrRange(nullptr), 1);
}

TEST(AddrRange, Matching)
{
    struct {
        const char *list;
        const char *addr;
        int match;
    } cases[] = {
        {"10.1.*.*", "10.1.2.3", 1},       {"10.1.*.*", "10.2.1.1", 0},
        {"10.1.2-5.*", "10.1.5.9", 1},     {"10.1.2-5.*", "10.1.6.0", 0},
        {"192.168", "192.168.7.7", 1},     {"fe80::*", "fe80::1", 1},
        {"fe80::*", "fe81::1", 0},         {"10.1.2.3", "::ffff:10.1.2.3", 1},
        {"::FFFF:10.1.*.*", "::ffff:10.1.2.3", 1}, {"::FFFF:10.1.*.*", "10.1.9.9", 1},
        {"fe80::* 10.*", "10.0.0.1", 1},   {"fe80::*", "10.0.0.1", 0},
        {"*", "10.0.0.1", 1},              {"*", "fe80::1", 1},
        {"ff", "ff::1", 1},                {"ff", "255.0.0.1", 0},  // hexadecimal: an IPv6 entry
        {"10", "10.9.9.9", 1},             {"*-9.200-*", "9.250.1.1", 1},
        {"*-9.200-*", "10.250.1.1", 0},    {"", "10.0.0.1", 0},
        {"10.*", "", 0},                   {"10.*", "host", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(withinAddrRange(c.list, c.addr), c.match) << c.list << " / " << c.addr;
    // A null list means no restriction and matches, unlike the empty list in the table, which
    // matches nothing.
    EXPECT_EQ(withinAddrRange(nullptr, "10.0.0.1"), 1);
    EXPECT_EQ(withinAddrRange("10.*", nullptr), 0);
}

TEST(AddrRange, ComparisonDebugLinesNeedTheirClass)
{
    kivtest::StderrCapture quiet;
    EXPECT_EQ(compareAddrValues("2-5", "4", 1), 1);
    EXPECT_EQ(kivtest::baseLogTexts(quiet.take()), "");

    // logclass is a global that switches these lines on; the same kind of call above ran without
    // it and had to stay silent.
    logclass = 0x40;
    kivtest::StderrCapture err;
    EXPECT_EQ(compareAddrValues("2-5", "6", 1), 0);
    // Hexadecimal a is 10 and ff is 255; the open upper end becomes 2147483647, as the expected
    // line shows.
    EXPECT_EQ(compareAddrValues("a-*", "ff", 2), 1);
    EXPECT_EQ(compareAddrValues("1", "-3", 1), 0);
    EXPECT_EQ(compareAddrValues("-1-5", "3", 1), 0);  // split at the first '-': 0 .. "1-5"
    // The unknown family gives 0 without a line, which is why five calls leave four lines.
    EXPECT_EQ(compareAddrValues("1", "1", 3), 0);
    std::string lines = kivtest::baseLogTexts(err.take());
    // Put back before the test ends, or later tests that compare captured text would find extra
    // debug lines.
    logclass = 0;
    EXPECT_EQ(lines,
              "10 compareAddrValues: Low <2> High <5> Value <6>\n"
              "10 compareAddrValues: Low <10> High <2147483647> Value <255>\n"
              "10 compareAddrValues: Bad address value <-3>\n"
              "10 compareAddrValues: Low <0> High <1> Value <3>\n");
}

// The test asks whether a list holds at least one entry usable for the family. "*" serves both
// families, and a mapped entry counts as IPv4, so it helps AF_INET and not AF_INET6. A null list
// gives 0 here, although the matching function accepts every address for it.
TEST(AddrRange, EntriesForAFamily)
{
    EXPECT_EQ(isAddressRangeAvaileble4Family("fe80::1", AF_INET), 0);
    EXPECT_EQ(isAddressRangeAvaileble4Family("fe80::1 *", AF_INET), 1);
    EXPECT_EQ(isAddressRangeAvaileble4Family("fe80::1", AF_INET6), 1);
    EXPECT_EQ(isAddressRangeAvaileble4Family("10.1.*.* ::ffff:1.2.3.4", AF_INET6), 0);
    EXPECT_EQ(isAddressRangeAvaileble4Family("10.1.*.* *", AF_INET6), 1);
    EXPECT_EQ(isAddressRangeAvaileble4Family("::ffff:1.2.3.4", AF_INET), 1);
    EXPECT_EQ(isAddressRangeAvaileble4Family("", AF_INET), 0);
    EXPECT_EQ(isAddressRangeAvaileble4Family(nullptr, AF_INET), 0);
    EXPECT_EQ(isAddressRangeAvaileble4Family("10.*", AF_UNIX), 0);
}
