// Message look-up and its one-time activation, date and time layouts, shift-JIS-safe
// search and the two in-place converters.
#include "baselib/os/i18n.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "baselib/vqerrno.h"
#include "tests/support/support.h"

namespace {

// The first case compares this array by address, so it must stay one object; a literal repeated at
// every call need not share its address.
const char kDefault[] = "%s: %s() failed, %m.";

// A local time whose ctime text reads "Wed Jun 30 21:49:08 1993".
time_t sampleTime()
{
    // Zeroed first, since mktime reads fields that are not set here. Years count from 1900 and
    // months from 0, so 93 and 5 mean June 1993.
    struct tm tm{};
    tm.tm_year = 93;
    tm.tm_mon = 5;
    tm.tm_mday = 30;
    tm.tm_hour = 21;
    tm.tm_min = 49;
    tm.tm_sec = 8;
    // With -1 mktime works out daylight saving itself, so 21:49:08 comes back unchanged in the
    // local zone.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

std::string layout(int n, int len = 80)
{
    // The 'x' fill means a terminator found on return was written by the call and not left over
    // from zeroed memory.
    std::vector<char> buf(static_cast<size_t>(len) + 1, 'x');
    time_t t = sampleTime();
    i18n_ctime_r(nullptr, n, &t, buf.data(), len);
    return buf.data();
}

}  // namespace

TEST(I18n, WithoutNlspathTheDefaultPointerComesBack)
{
    kivtest::EnvGuard env;
    env.unset("NLSPATH");
    // EXPECT_EQ on two char pointers compares addresses: the caller's own pointer must come back,
    // not a copy of its text.
    EXPECT_EQ(_i18n_msg_get(nullptr, 33, 2, kDefault), kDefault);
    // Setting it later changes nothing: activation was decided at the first look-up.
    env.set("NLSPATH", "/nowhere/%N");
    EXPECT_EQ(_i18n_msg_get(nullptr, 33, 2, kDefault), kDefault);
    EXPECT_EQ(I18nRunningFlag, 0);
    char *defaults[] = {const_cast<char *>("a"), const_cast<char *>("b"), nullptr};
    int numbers[] = {1, 2};
    EXPECT_EQ(_i18n_msgArray_get(nullptr, 1, numbers, defaults), defaults);

    // Layouts 9 and -1 lie outside the table and give the text of layout 0, newline included.
    struct {
        int layout;
        const char *text;
    } cases[] = {
        {0, "Wed Jun 30 21:49:08 1993\n"}, {1, "Wed Jun 30 21:49:08 1993"},
        {2, "Jun 30 21:49:08 1993"},       {3, "Wed Jun 30 21:49:08"},
        {4, "Jun 30 21:49"},               {5, "06/30/1993"},
        {6, "21:49:08"},                   {9, "Wed Jun 30 21:49:08 1993\n"},
        {-1, "Wed Jun 30 21:49:08 1993\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(layout(c.layout), c.text) << c.layout;
    EXPECT_EQ(layout(2, 7), "Jun 30");  // cut to length - 1
    time_t t = sampleTime();
    EXPECT_STREQ(i18n_ctime(nullptr, 2, &t), "Jun 30 21:49:08 1993");
    char untouched[4] = "abc";
    // A length of 1 has room for the terminator alone, and the buffer is left as it was; not even
    // an empty string is written.
    i18n_ctime_r(nullptr, 2, &t, untouched, 1);
    EXPECT_STREQ(untouched, "abc");
    i18n_ctime_r(nullptr, 2, &t, nullptr, 80);
}

TEST(I18n, WithNlspathTheNullHandleStillGivesTheDefault)
{
    kivtest::EnvGuard env;
    env.set("NLSPATH", "/nowhere/%N");
    // The failed start sets the running flag but leaves I18nInitFlag at 0, so the decision is
    // still open. The look-up below closes it, after which the same call returns 0. These values
    // need a process in which no message was looked up before.
    EXPECT_EQ(_i18n_init(13), -1);
    EXPECT_EQ(I18nRunningFlag, 1);
    EXPECT_EQ(I18nInitFlag, 0);
    EXPECT_STREQ(_i18n_msg_get(nullptr, 33, 2, kDefault), kDefault);
    EXPECT_EQ(I18nInitFlag, 1);
    EXPECT_EQ(_i18n_init(13), 0);  // decided once

    // Layouts come from the active table; unfilled entries use the built-in ones.
    EXPECT_EQ(layout(2), "Jun 30 21:49:08 1993");
    EXPECT_EQ(layout(5), "06/30/1993");
    _i18n_ctime_init(nullptr);
    EXPECT_EQ(layout(6), "21:49:08");
    EXPECT_EQ(layout(42), layout(0));
    time_t t = sampleTime();
    EXPECT_STREQ(i18n_ctime(nullptr, 4, &t), "Jun 30 21:49");

    char *defaults[] = {const_cast<char *>("first"), const_cast<char *>("second"), nullptr};
    int numbers[] = {1, 2};
    // While the running flag is 1 the result is another array than the caller's, with the same
    // texts and a null after the last one.
    char **texts = _i18n_msgArray_get(nullptr, 23, numbers, defaults);
    ASSERT_NE(texts, nullptr);
    EXPECT_NE(texts, defaults);
    EXPECT_STREQ(texts[1], "second");
    EXPECT_EQ(texts[2], nullptr);
    EXPECT_NE(_i18n_msgArray_get(nullptr, 23, numbers, defaults), nullptr);

    // Cleared so that EBADF can only come from the _i18n_end() call below.
    errno = 0;
    EXPECT_EQ(_i18n_end(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(_i18n_init(0), 0);
}

TEST(I18n, InitWithoutNlspathDecidesNothing)
{
    kivtest::EnvGuard env;
    env.unset("NLSPATH");
    // Success here leaves both flags at 0, so a later look-up still decides on activation.
    EXPECT_EQ(_i18n_init(0), 0);
    EXPECT_EQ(I18nInitFlag, 0);
    EXPECT_EQ(I18nRunningFlag, 0);
    EXPECT_STREQ(_i18n_printf("%s-%d", "x", 7), "x-7");
    std::string big(2000, 'b');
    // The formatted text is cut: of 2000 characters 1023 remain, which with the terminator makes
    // 1024 bytes.
    EXPECT_EQ(std::string(_i18n_printf("%s", big.c_str())).size(), 1023u);
}

TEST(I18n, ShiftJisSearchStepsOverTrailBytes)
{
    // The first two bytes form one Shift-JIS character whose trail byte, 0x5c, equals an ASCII
    // backslash. A bytewise search finds it at offset 1; with the mode on the pair is stepped over
    // and only the 'A' at offset 2 can match.
    const char sjis[] = "\x83\x5c\x41";
    hqy_set_shift_jis(0);
    EXPECT_EQ(hqy_strchr(sjis, '\\'), sjis + 1);
    EXPECT_EQ(hqy_strrchr(sjis, '\\'), sjis + 1);
    hqy_set_shift_jis(1);
    EXPECT_EQ(isSHIFT_JIS(sjis), 1);
    EXPECT_EQ(hqy_strchr(sjis, '\\'), nullptr);
    EXPECT_EQ(hqy_strrchr(sjis, '\\'), nullptr);
    EXPECT_EQ(hqy_strchr(sjis, 'A'), sjis + 2);
    // A lead byte before a byte that is no trail byte is an ordinary byte.
    const char plain[] = "\x83\x21\x5c";
    EXPECT_EQ(isSHIFT_JIS(plain), 0);
    EXPECT_EQ(hqy_strchr(plain, '!'), plain + 1);
    const char path[] = "a\\b\\c";
    EXPECT_EQ(hqy_strrchr(path, '\\'), path + 3);
    hqy_set_shift_jis(0);

    // Searching for 0 differs by direction: forwards gives the terminator at offset 5, backwards
    // gives null, unlike the standard strrchr.
    EXPECT_EQ(hqy_strchr(path, 0), path + 5);
    EXPECT_EQ(hqy_strrchr(path, 0), nullptr);
    EXPECT_EQ(hqy_strchr(nullptr, 'a'), nullptr);
    EXPECT_EQ(hqy_strrchr(nullptr, 'a'), nullptr);

    // The rows sit on the edges of the ranges: lead bytes at 0x81, 0x9F, 0xE0 and 0xF5, trail
    // bytes from 0x40 to 0xFC with a gap at 0x7F. The mode is off here, so the classes do not
    // depend on it.
    struct {
        unsigned char c;
        int lead, trail;
    } classes[] = {{0x80, 0, 1}, {0x81, 1, 1}, {0x9F, 1, 1}, {0xA0, 0, 1}, {0xE0, 1, 1},
                   {0xF5, 1, 1}, {0xF6, 0, 1}, {0xFC, 0, 1}, {0xFD, 0, 0}, {0x40, 0, 1},
                   {0x7F, 0, 0}, {0x3F, 0, 0}};
    for (auto &c : classes) {
        EXPECT_EQ(isSJIS1(c.c), c.lead) << int(c.c);
        EXPECT_EQ(isSJIS2(c.c), c.trail) << int(c.c);
    }
}

TEST(I18n, UnicodeEscapesBecomeUtf8InPlace)
{
    // U+00E9 splits into the bits 00011 and 101001, giving C3 A9. U+0000 becomes C0 80, so no zero
    // byte cuts the string short. An incomplete or non-hex escape stays as it is, and a doubled
    // backslash does not protect the escape after it.
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"A\\u00e9B", "\x41\xC3\xA9\x42"},
        {"\\u07FF", "\xDF\xBF"},
        {"\\u0000x", std::string("\xC0\x80x")},
        {"\\u0041", "A"},
        {"\\u20AC", "\xE2\x82\xAC"},
        {"\\u12G4", "\\u12G4"},
        {"\\u12", "\\u12"},
        {"no escape", "no escape"},
        {"\\\\u0041", "\\A"},
    };
    for (auto &c : cases) {
        std::string buf = c.in;
        EXPECT_EQ(convertToUTF8(buf.data()), buf.data());
        // The buffer keeps its old size after shrinking in place, so c_str() is used to stop at
        // the new terminator.
        EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
    }
    EXPECT_EQ(convertToUTF8(nullptr), nullptr);
}

TEST(I18n, OctalByteEscapesInArguments)
{
    kivtest::EnvGuard env;
    // The arguments are taken by value because the converter writes into them; argv points into
    // these copies, and the results are copied out before they go away.
    auto convert = [](std::vector<std::string> args) {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        vq_convertInput(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> out;
        for (char *a : argv)
            out.push_back(a);
        return out;
    };
    env.set("QRM_CONVERT_8BIT_INPUT", "y");
    // Three octal digits make one byte: 351 is 3*64 + 5*8 + 1 = 233, or 0xE9. 400 would be 256 and
    // does not fit a byte, and 188 holds a digit that is not octal, so both stay untouched.
    EXPECT_EQ(convert({"a\\x351b", "a\\x400", "a\\x188", "plain", "\\x200\\x377"}),
              (std::vector<std::string>{"a\xE9" "b", "a\\x400", "a\\x188", "plain", "\x80\xFF"}));
    env.set("QRM_CONVERT_8BIT_INPUT", "Y");
    EXPECT_EQ(convert({"a\\x351b"}), (std::vector<std::string>{"a\xE9" "b"}));
    // The value is compared as a whole: "yes" does not switch the conversion on, though it begins
    // with y.
    env.set("QRM_CONVERT_8BIT_INPUT", "yes");
    EXPECT_EQ(convert({"a\\x351b"}), (std::vector<std::string>{"a\\x351b"}));
    env.unset("QRM_CONVERT_8BIT_INPUT");
    EXPECT_EQ(convert({"a\\x351b"}), (std::vector<std::string>{"a\\x351b"}));
}
