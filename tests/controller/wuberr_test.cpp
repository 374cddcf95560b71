// The controller error table and its two lookups.
#include <gtest/gtest.h>

#include <string>

#include "controller/wuberr.h"
#include "tests/support/support.h"

namespace {

constexpr const char *kUnknown = "Unknown KIV service controller error";

TEST(ErrorTable, SizeAndSpotTexts)
{
    // A null entry closes the table at index WUB_ERR_COUNT. No earlier entry may be null, so a
    // code without a message needs an empty string or a placeholder.
    EXPECT_EQ(wub_errlist[WUB_ERR_COUNT], nullptr);
    for (int i = 0; i < WUB_ERR_COUNT; i++)
        EXPECT_NE(wub_errlist[i], nullptr) << i;
    EXPECT_STREQ(wub_strerror(6), "Service does not exist");
    EXPECT_STREQ(wub_strerror(16), "Security libraray initialization failed");
    EXPECT_STREQ(wub_strerror(22),
                 "This service failed to register. The XML format for the file is invalid");
    EXPECT_STREQ(wub_strerror(146), "Enter a valid instance to slot ratio, which is 1:N or N:1");
    EXPECT_STREQ(wub_strerror(202), "The specified user account for impersonate does not "
                                    "exist. Ensure that the user account is defined in the "
                                    "system and try again.");
    EXPECT_EQ(std::string(wub_strerror(41)),
              "You have not defined the ResourceType in the ResourceSpecification according to "
              "the schema. You must align the ResourceType with the schema, as defined here: "
              "urn:kiv:schema:compute-element");
}

TEST(ErrorTable, EmptyAndUnknownCodes)
{
    // Codes 0 and 100 have an empty text, which is not the same as being unknown.
    EXPECT_STREQ(wub_strerror(0), "");
    EXPECT_STREQ(wub_strerror(100), "");
    // Covers codes outside the table, such as -1 and 1 << 30, along with numbers between valid
    // codes, such as 60. Both kinds give the same text.
    for (int code : {-1, 203, 60, 61, 88, 99, 135, 136, 189, 190, 191, 1 << 30})
        EXPECT_STREQ(wub_strerror(code), kUnknown) << code;
}

TEST(ErrorTable, PerrorLines)
{
    struct Row {
        int code;
        const char *prefix;
        const char *line;
    };
    // A null or empty prefix also drops the colon. Code 60 prints the bare unknown text, while 250
    // and -3 have the number added. Code 0 leaves only the prefix, colon and space.
    const Row rows[] = {
        {6, "query", "query: Service does not exist\n"},
        {6, nullptr, "Service does not exist\n"},
        {2, "", "No memory\n"},
        {0, "x", "x: \n"},
        {60, "x", "x: Unknown KIV service controller error\n"},
        {250, nullptr, "Unknown KIV service controller error 250\n"},
        {-3, "q", "q: Unknown KIV service controller error -3\n"},
    };
    // wuberrno is shared state that wub_perror reads, so the old value is restored after the loop.
    int saved = wuberrno;
    for (const Row &row : rows) {
        wuberrno = row.code;
        // A new capture for each row keeps one row's output out of the next comparison.
        kivtest::StderrCapture capture;
        wub_perror(row.prefix);
        EXPECT_EQ(capture.take(), row.line) << row.code;
    }
    wuberrno = saved;
}

}  // namespace
