// Number checks, conversions and text helpers beyond the integer ones.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/numtext.h"

TEST(NumText, NumberChecks)
{
    char fltMax[64];
    snprintf(fltMax, sizeof(fltMax), "%.17g", static_cast<double>(FLT_MAX));
    char fltMin[64];
    snprintf(fltMin, sizeof(fltMin), "-%.17g", static_cast<double>(FLT_MAX));
    struct {
        const char *text;
        int number, longint, digits, floatstr;
    } cases[] = {
        {"12", 1, 1, 1, 1},
        {"1.5", 1, 0, 0, 1},
        {"-3", 1, 0, 0, 0},
        {"1e3", 1, 0, 0, 0},
        {"inf", 0, 0, 0, 0},
        {"nan", 0, 0, 0, 0},
        {"12x", 0, 0, 0, 0},
        {"1e39", 0, 0, 0, 0},
        {fltMax, 1, 0, 0, 0},
        {fltMin, 0, 0, 0, 0},  // the lower bound itself is refused
        {"9223372036854775807", 1, 1, 1, 1},
        {"9223372036854775808", 1, 0, 1, 1},
        {"", 0, 0, 0, 1},
        {".", 0, 0, 0, 1},
        {"1.2.3", 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(isanumber_(c.text), c.number) << c.text;
        EXPECT_EQ(islongint_(c.text), c.longint) << c.text;
        EXPECT_EQ(isdigitstr_(c.text), c.digits) << c.text;
        EXPECT_EQ(isfloatstr_(c.text), c.floatstr) << c.text;
    }
    EXPECT_EQ(isanumber_(nullptr), 0);
    EXPECT_EQ(islongint_(nullptr), 0);
    EXPECT_EQ(isdigitstr_(nullptr), 0);
    EXPECT_EQ(isfloatstr_(nullptr), 1);
    errno = ERANGE;
    EXPECT_EQ(isanumber_("2"), 1);
}

TEST(NumText, ConversionSentinels)
{
    EXPECT_EQ(atoi64_("12abc"), 12);
    EXPECT_EQ(atoi64_(" -7"), -7);
    EXPECT_EQ(atoi64_("abc"), 0);
    EXPECT_EQ(atoi64_(nullptr), 0);
    EXPECT_EQ(atoi64_("99999999999999999999"), 0);
    EXPECT_EQ(atoi64_("-9223372036854775807"), 0);
    EXPECT_EQ(atoi64_("-9223372036854775806"), -9223372036854775806LL);

    EXPECT_EQ(my_atoll("-5", 100, -100), INT64_MAX);
    EXPECT_EQ(my_atoll("50", 100, -100), 50);
    EXPECT_EQ(my_atoll("100", 100, -100), INT64_MAX);
    EXPECT_EQ(my_atoll("99999999999999999999", INT64_MAX, 0), INT64_MAX);

    EXPECT_EQ(my_atof("1e40", 1e9f, 0), 2147483648.0f);
    EXPECT_EQ(my_atof("2.5", 1e9f, 0), 2.5f);
    EXPECT_EQ(my_atof("abc", 1e19f, 0), 9223372036854775808.0f);
    EXPECT_EQ(my_atof("5", 5, 0), 2147483648.0f);

    EXPECT_EQ(my_strtopf("-1"), 0.0f);
    EXPECT_EQ(my_strtopf("1.5"), 1.5f);
    EXPECT_EQ(my_strtodf("x"), 0.0);
    EXPECT_EQ(my_strtodf("2.25"), 2.25);
}

TEST(NumText, PortRange)
{
    struct {
        const char *text;
        unsigned short low, high;
    } cases[] = {
        {"2000-70000", 2000, 0},
        {"70000-70002", 4464, 0},
        {"1024-2048", 1024, 2048},
        {"2000", 1, 2},        // no minus: untouched
        {"a-2000", 1, 2},      // not integers: untouched
        {"2000-", 1, 2},
    };
    for (auto &c : cases) {
        unsigned short lo = 1;
        unsigned short hi = 2;
        parseTuvoPortRange(c.text, &lo, &hi);
        EXPECT_EQ(lo, c.low) << c.text;
        EXPECT_EQ(hi, c.high) << c.text;
    }
    unsigned short lo = 1;
    unsigned short hi = 2;
    std::string longText(511, '1');
    longText = "1-" + longText.substr(0, 510);
    parseTuvoPortRange(longText.c_str(), &lo, &hi);  // 512 characters
    parseTuvoPortRange(nullptr, &lo, &hi);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 2);

    EXPECT_GT(getTicksPerSec(), 0);
    EXPECT_EQ(getTicksPerSec(), getTicksPerSec());
}

TEST(NumText, BoundedCopies)
{
    char buf[8];
    EXPECT_EQ(sstrncpy(buf, "abcd", 4), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(sstrncpy(buf, "abcd", 5), 0);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(sstrncpy(nullptr, "a", 5), -1);
    EXPECT_EQ(sstrncpy(buf, "a", 0), -1);

    EXPECT_STREQ(mystrncpy(buf, "abcdefghij", sizeof(buf)), "abcdefg");

    EXPECT_EQ(ssnprintf(buf, sizeof(buf), "%d", 1234567), 0);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(ssnprintf(buf, sizeof(buf), "%d", 12345678), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ssnprintf(nullptr, 4, "x"), -1);

    EXPECT_EQ(sstrnlen("abc", 4), 3);
    EXPECT_EQ(sstrnlen("abc", 3), -1);
    EXPECT_EQ(sstrnlen("", 0), 0);
    EXPECT_EQ(sstrnlen(nullptr, 9), -1);

    strcpy(buf, "ab");
    EXPECT_EQ(snprintfcat(buf, sizeof(buf), "%s", "cde"), 0);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(snprintfcat(buf, sizeof(buf), "%s", "fgh"), -1);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(snprintfcat(buf, sizeof(buf), "%s", "x"), -1);  // no room left

    // A size of the current length plus 1 fits only the empty text.
    strcpy(buf, "abc");
    EXPECT_EQ(vq_strcat(buf, 4, ""), 0);
    EXPECT_EQ(vq_strcat(buf, 4, "d"), -1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(vq_strcat(buf, 3, ""), -1);  // length equals n: cut by one byte
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(vq_strcat(buf, 8, "cdefgh"), -1);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(vq_strcat(buf, 2, "x"), -1);  // longer than n: untouched
    EXPECT_EQ(vq_strcat(buf, 8, nullptr), -1);
}

TEST(NumText, TextsAndArrays)
{
    char *t = vq_appendstring(nullptr, "ab");
    t = vq_appendstring(t, "cd");
    EXPECT_EQ(vq_appendstring(t, nullptr), t);
    EXPECT_STREQ(t, "abcd");
    EXPECT_STREQ(strToLower_(t), "abcd");
    char up[8];
    upperStr(t, up);
    EXPECT_STREQ(up, "ABCD");
    free(t);

    EXPECT_EQ(endswith("host.a.b", ".b"), 1);
    EXPECT_EQ(endswith("b", ".b"), 0);
    EXPECT_EQ(endswith(nullptr, "b"), -1);
    EXPECT_EQ(startswith("abc", ""), 1);
    EXPECT_EQ(startswith("abc", "abd"), 0);
    EXPECT_EQ(startswith("abc", nullptr), -1);

    char zero[6] = "abcde";
    setZero(1, 3, zero);
    EXPECT_EQ(std::string(zero, 5), std::string("a\0\0\0e", 5));
    setZero(3, 1, zero);  // nothing for end below start
    EXPECT_EQ(safe_calloc(0, 8), nullptr);

    char a[] = "a", b[] = "b";
    char *arr[] = {nullptr, a, b, a};
    EXPECT_EQ(indexof(arr, 4, "a"), 1);
    EXPECT_EQ(indexof(arr, 1, "a"), -1);
    EXPECT_EQ(indexof(arr, 4, nullptr), -1);
    EXPECT_EQ(in_array("b", arr, 4), 1);
    EXPECT_EQ(in_array("c", arr, 4), 0);
    EXPECT_EQ(repeatedName("a", arr, 4), 0);  // the scan stops at the null entry
    EXPECT_EQ(repeatedName("b", arr + 1, 3), 1);

    int n = 2;
    char **owned = static_cast<char **>(malloc(2 * sizeof(char *)));
    owned[0] = strdup("x");
    owned[1] = nullptr;
    free_strArray(&owned, &n);
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(n, 0);
    free_strArray(nullptr, &n);

    struct Rec {
        char *text;
    };
    Rec *recs = static_cast<Rec *>(malloc(3 * sizeof(Rec)));
    for (int i = 0; i < 3; i++)
        recs[i].text = strdup("r");
    void *p = recs;
    auto release = [](void *r) { free(static_cast<Rec *>(r)->text); };
    EXPECT_EQ(freeObjectArray(3, &p, sizeof(Rec), release), 3);
    EXPECT_EQ(p, nullptr);
}
