// Run windows of the cluster file's hosts and their translation from a time zone into
// the local standard time.
#include "baselib/timewindow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace {

struct Parsed {
    std::string result;  // "(null)" for a null result
    int err;
    std::string log;
};

Parsed parse(const char *list)
{
    int line = 7;
    vqerrno = 0;
    kivtest::StderrCapture cap;
    char *out = parsewindow(list, "f", &line, "Host");
    Parsed p{out != nullptr ? out : "(null)", vqerrno, kivtest::baseLogTexts(cap.take())};
    free(out);
    return p;
}

// The process's local standard time for a scope.
struct LocalZone {
    kivtest::EnvGuard env;
    explicit LocalZone(const char *tz)
    {
        env.set("TZ", tz);
        tzset();
    }
    ~LocalZone()
    {
        env.unset("TZ");
        tzset();
    }
};

}  // namespace

TEST(TimeWindow, ListsWithoutZonesKeepTheirValidWindows)
{
    LocalZone utc("UTC");
    struct Case {
        const char *list;
        const char *result;
        int err;
        const char *log;
    } cases[] = {
        {"8-17 18:00-20:30", "8-17 18:00-20:30", 0, ""},
        // Weekly and daily windows in one list, each checked by itself.
        {"1:8:00-5:17:00 8-17", "1:8:00-5:17:00 8-17", 0, ""},
        {"0:8:00-7:17:00", "0:8:00-7:17:00", 0, ""},
        {"5:8:00-17:00", "(null)", 68,
         "3 Ambiguous time in Host\n"
         "3 File f section Host at line 7: Bad time expression <5:8:00-17:00>; ignored.\n"},
        {"24-25", "(null)", 68,
         "3 Bad time expression in Host\n"
         "3 File f section Host at line 7: Bad time expression <24-25>; ignored.\n"},
        {"8:60-9 8-17", "8-17", 68,
         "3 Bad time expression in Host\n"
         "3 File f section Host at line 7: Bad time expression <8:60-9>; ignored.\n"},
        {"8:17 -1-3 8:x-9 8:00:00:00-9", "(null)", 68, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        Parsed p = parse(c.list);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.err, c.err);
        if (c.log != nullptr) {
            EXPECT_EQ(p.log, c.log);
        }
    }
    EXPECT_EQ(parsewindow(nullptr, "f", nullptr, "Host"), nullptr);
}

TEST(TimeWindow, ZonesMoveWindowsIntoLocalStandardTime)
{
    LocalZone utc("UTC");
    struct Case {
        const char *list;
        const char *result;
        int err;
    } cases[] = {
        {"8-17 EST", "13-22", 0},
        {"8-17 est", "13-22", 0},
        {"8-17 AOE", "20-5", 0},
        {"8-17 chst", "22-7", 0},
        // 330 minutes need the minutes form.
        {"8-17 IST", "2:30-11:30", 0},
        // Back past midnight on day 1 wraps to day 7, forward past day 7 to day 1.
        {"1:2:00-1:5:00 JST", "7:17:00-7:20:00", 0},
        {"7:20:00-7:23:30 EST", "1:01:00-1:04:30", 0},
        // The last window without a zone word is kept as written.
        {"8-17 EST 9-10", "13-22 9-10", 0},
        // A bad window does not consume the word after it.
        {"25-26 EST 9-10 UTC", "9-10", 68},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        Parsed p = parse(c.list);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.err, c.err);
    }
    Parsed unknown = parse("8-17 xyz");
    EXPECT_EQ(unknown.result, "(null)");
    EXPECT_EQ(unknown.err, 68);
    EXPECT_EQ(unknown.log, "3 File f section Host at line 7: Invalid time zone <xyz>; ignored.\n");
}

TEST(TimeWindow, LocalOffsetComesFromTheProcessZone)
{
    // East of UTC by one hour, whatever the zone's name.
    LocalZone cet("XXX-1");
    EXPECT_EQ(parse("9:30-18 CET").result, "9:30-18:00");
    EXPECT_EQ(parse("9-18 UTC").result, "10-19");
}

TEST(TimeWindow, ZoneTable)
{
    struct Case {
        const char *name;
        int offset;
    } cases[] = {{"chst", 600},  {"ChST", 600}, {"ACDT", 630}, {"aoe", -720}, {"NPT", 345},
                 {"yekt", 300},  {"UTC", 0},    {"ZZZZ", 1440}, {"", 1440},   {nullptr, 1440}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(validTimeZone(c.name), c.offset);
    }
}
