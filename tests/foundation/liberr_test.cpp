/*
 * Checks the table of error texts, the two ways of printing from it, and whether dak_errno belongs
 * to a thread or to the whole process. The last of these hangs on the global threadSafeLibrary,
 * which a test that clears it has to set again.
 */
#include "foundation/liberr.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/libstate.h"
#include "tests/support/support.h"

TEST(LibErr, TableHasEveryRowAndExactTexts)
{
    struct Row {
        int n;
        const char *text;
    };
    // The texts are compared exactly, including their misspellings and trailing blanks, so
    // correcting one in the table breaks this test.
    const Row rows[] = {
        {0, ""},
        {1, "Bad arguments for APIs"},
        {2, "Cannot allocate memory"},
        {26, "A socket operation has failed"},
        {27, "Operation timed out"},
        {41, "Bad syntax in kiv.conf"},
        {58, "No execution user defined "},
        {86, "SSL API failed"},
        {104, "The specified function is not implemnented by plugin"},
        {114, "Authorization libraray initialization failed"},
        {147, "Unknown KIV error"},
        {220, "Unknown KIV error"},
        {228, "An exclusive consumer's ancestor must also be an exclusive consumer"},
    };
    for (const Row &r : rows)
        EXPECT_STREQ(dak_strerror(r.n), r.text) << r.n;
    for (int i = 0; i < DAK_NERR; i++)
        ASSERT_NE(dak_errlist[i], nullptr) << i;
    // 229 rows cover the numbers 0 to 228, which makes 229 the first one out of range.
    EXPECT_EQ(sizeof(dak_errlist) / sizeof(dak_errlist[0]), 229u);
    std::string t111 = dak_strerror(111);
    EXPECT_NE(t111.find("and  must"), std::string::npos);
    // The text ends in these nine characters.
    EXPECT_EQ(t111.substr(t111.size() - 9), "\"<>&?|*:/");
}

TEST(LibErr, OutOfRangeNumbers)
{
    EXPECT_STREQ(dak_strerror(-1), "Unknown KIV error");
    EXPECT_STREQ(dak_strerror(229), "Unknown KIV error");
}

TEST(LibErr, PerrorFormats)
{
    struct Case {
        int err;
        const char *prefix;
        const char *want;
    };
    // An out-of-range number is printed with its value here, unlike in dak_strerror. An empty or
    // null prefix also drops the ": ".
    const Case cases[] = {
        {300, "x", "x: Unknown DAK error 300.\n"},
        {41, "", "Bad syntax in kiv.conf.\n"},
        {1, nullptr, "Bad arguments for APIs.\n"},
        {147, "p", "p: Unknown KIV error.\n"},
    };
    for (const Case &c : cases) {
        dak_errno = c.err;
        kivtest::StderrCapture cap;
        dak_perror(c.prefix);
        EXPECT_EQ(cap.take(), c.want);
    }
}

TEST(LibErr, ThreadsKeepSeparateNumbersWhenThreadSafe)
{
    ASSERT_EQ(threadSafeLibrary, 1);
    dak_errno = 5;
    int seen = -1;
    std::thread t([&] {
        seen = dak_errno;
        dak_errno = 9;
    });
    t.join();
    // A new thread starts at 0 and does not inherit the 5.
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(dak_errno, 5);
}

TEST(LibErr, ThreadsShareOneNumberWhenNotThreadSafe)
{
    threadSafeLibrary = 0;
    dak_errno = 5;
    int seen = -1;
    std::thread t([&] {
        seen = dak_errno;
        dak_errno = 9;
    });
    t.join();
    // Both threads use the same number now, so the 5 is seen there and the 9 comes back.
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(dak_errno, 9);
    threadSafeLibrary = 1;
}
