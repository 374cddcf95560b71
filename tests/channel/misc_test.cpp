// Principal strings and the principal callback of a channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "channel/misc.h"

namespace {
// Takes ownership of a malloc'd result, so a call can sit inside an expectation without leaking.
// Null becomes "(null)", because building a std::string from a null pointer is undefined.
std::string take(char *s)
{
    std::string r = s != nullptr ? s : "(null)";
    free(s);
    return r;
}
}  // namespace

// host_insert puts the host right behind the first ${host} and keeps the marker; host_remove then
// deletes that marker. So "kiv/${host}@SITE" with h1 becomes "kiv/${host}h1@SITE" and is shown as
// "kiv/h1@SITE". A null host inserts nothing.
TEST(Principal, InsertAndRemoveWorkOnTheFirstMarkerOnly)
{
    struct Case {
        const char *pattern;
        const char *host;
        const char *inserted;
        const char *shown;  // host_remove of the inserted form
    };
    const Case cases[] = {
        {"dakkd/${host}", "hostA", "dakkd/${host}hostA", "dakkd/hostA"},
        {"kiv/${host}@SITE", "h1", "kiv/${host}h1@SITE", "kiv/h1@SITE"},
        {"${host}/${host}", "x", "${host}x/${host}", "x/${host}"},
        {"plain@SITE", "hostA", "plain@SITE", "plain@SITE"},
        {"dakkd/${host}", nullptr, "dakkd/${host}", "dakkd/"},
        {"", "h", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        char *ins = host_insert(c.pattern, c.host);
        EXPECT_EQ(std::string(ins), c.inserted);
        EXPECT_EQ(take(host_remove(ins)), c.shown);
        free(ins);
    }
    EXPECT_EQ(host_insert(nullptr, "h"), nullptr);
    EXPECT_EQ(host_remove(nullptr), nullptr);
    EXPECT_EQ(take(host_remove("a${host}b${host}c")), "ab${host}c");
}

TEST(Principal, ChannelCallbackCopiesThePrincipalForIdsOneAndTwo)
{
    char data[] = "kiv/${host}hostA";
    char *copy = nullptr;
    int len = -1;
    EXPECT_EQ(channelcallback(1, data, &copy, &len), 0);
    EXPECT_EQ(std::string(copy), data);
    // The length leaves out the terminating zero: 4 for "kiv/", 7 for the marker and 5 for "hostA"
    // make 16. The marker is copied too, not stripped.
    EXPECT_EQ(len, 16);
    free(copy);
    copy = nullptr;
    EXPECT_EQ(channelcallback(2, data, &copy, &len), 0);
    free(copy);

    copy = nullptr;
    // Reset to a value no successful call would give, so the checks below show that a refused call
    // leaves both outputs untouched.
    len = -1;
    EXPECT_EQ(channelcallback(1, nullptr, &copy, &len), 1);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(channelcallback(3, data, &copy, &len), 1);
    EXPECT_EQ(channelcallback(1, data, nullptr, &len), 1);
    EXPECT_EQ(channelcallback(1, data, &copy, nullptr), 1);
    EXPECT_EQ(copy, nullptr);
}
