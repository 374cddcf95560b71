// The function profiler: settings texts, per-stack statistics and the PROFILE lines.
#include "baselib/os/profiler.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "baselib/params.h"
#include "foundation/clock.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace {

std::vector<std::string> gLines;

void capture(int level, const char *format, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    // The level goes first, so a line logged at LOG_NOTICE begins with "5 ".
    gLines.push_back(std::to_string(level) + " " + text);
}

// Starts the profiler with the settings text, its lines going to gLines.
void start(const char *settings)
{
    funcProfileParams p{};
    const char *error = nullptr;
    ASSERT_EQ(funcProfile_parseConfig(settings, &p, &error), 0) << (error ? error : "");
    p.flags |= FUNC_PROFILE_LOG_FUNC;
    p.logFunc = capture;
    ASSERT_EQ(funcProfile_init(&p), 0);
    ASSERT_EQ(funcProfile_enabled(), 1);
    // The period began when the profiler was first started in this process.
    funcProfile_clear();
    // Taken from the clock in force now, after the clear. A test with a FakeClock must therefore
    // create it before calling start(), or the period in its PROFILE lines begins at the wrong
    // time.
    funcProfileStartTime = kiv::clockNow();
    gLines.clear();
}

std::vector<std::string> profileLines()
{
    std::vector<std::string> out;
    for (auto &l : gLines)
        if (l.find(" PROFILE \"") != std::string::npos)
            out.push_back(l);
    return out;
}

// One timed operation of a site, inside the sites already entered.
void run(int *site, const char *name, long rtime, long utime = 0, long stime = 0)
{
    // Times are in microseconds while the PROFILE lines show milliseconds, so 4000 appears as 4.
    // With the profiler on, the leave registers the name and fills in the site number.
    funcProfile_enterFunc(site);
    funcProfile_leaveFunc(site, name, rtime, utime, stime);
}

}  // namespace

TEST(Profiler, SettingsTexts)
{
    struct {
        const char *text;
        int rc;
        int flags;
        const char *error;
    } cases[] = {
        {"Y", 0, 0x1, nullptr},
        {"n", 0, 0, nullptr},
        {"[TIME_LEVEL 3] [INTERVAL 60] [THRESHOLD 0.05] [LOG_LEVEL LOG_DEBUG]", 0, 0x1f, nullptr},
        {"[TIME_LEVEL 0]", -1, 0, "TIME_LEVEL must be an integer greater than 0"},
        {"[TIME_LEVEL three]", -1, 0, "TIME_LEVEL must be an integer greater than 0"},
        {"TIME_LEVEL", -1, 0, "cannot parse this expression"},
        {"[INTERVAL 0]", -1, 0, "INTERVAL must be an integer (seconds) greater than 0"},
        {"[THRESHOLD 1.0]", -1, 0, "THRESHOLD must be a number less than 1.0, and no less than 0.0"},
        {"[THRESHOLD -0.5]", -1, 0, "THRESHOLD must be a number less than 1.0, and no less than 0.0"},
        {"[THRESHOLD abc]", -1, 0, "THRESHOLD must be a number less than 1.0, and no less than 0.0"},
        {"[LOG_LEVEL LOG_LOUD]", -1, 0, "unknown value for LOG_LEVEL"},
        {"[SPEED 3]", -1, 0, "cannot parse this expression"},
    };
    for (auto &c : cases) {
        funcProfileParams p{};
        p.flags = 0x40;  // cleared by every call
        const char *error = nullptr;
        EXPECT_EQ(funcProfile_parseConfig(c.text, &p, &error), c.rc) << c.text;
        // Bit 0x1 is the plain "on" that Y gives; the text with all four settings gives 0x1f, one
        // more bit for each. A refused text leaves 0.
        EXPECT_EQ(p.flags, c.flags) << c.text;
        // EXPECT_STREQ treats two nulls as equal, so an accepted text must leave error null.
        EXPECT_STREQ(error, c.error) << c.text;
    }
    funcProfileParams p{};
    const char *error = nullptr;
    // The lower-case time_level is read like the upper-case form.
    ASSERT_EQ(funcProfile_parseConfig("[time_level 3] [INTERVAL 60] [THRESHOLD 0.05] [LOG_LEVEL LOG_DEBUG]", &p, &error), 0);
    EXPECT_EQ(p.timeLevel, 3);
    EXPECT_EQ(p.interval, 60);
    EXPECT_FLOAT_EQ(p.threshold, 0.05f);
    EXPECT_EQ(p.logLevel, 7);
    EXPECT_EQ(funcProfile_parseConfig(nullptr, &p, &error), -1);
    EXPECT_EQ(funcProfile_parseConfig("y", nullptr, &error), -1);
}

// Must run before any test that calls start(): once on, the profiler cannot be switched off in
// this process, and the first checks need it off.
TEST(Profiler, OffUntilStartedAndBadRecordsRefused)
{
    kivtest::StderrCapture err;
    int site = 0;
    EXPECT_EQ(funcProfile_trackTime(0), 0);
    run(&site, "idle", 1000);
    EXPECT_EQ(site, 0);  // nothing recorded, not even the name
    EXPECT_EQ(funcProfile_dump(), -1);
    EXPECT_EQ(funcProfile_clear(), -1);
    EXPECT_EQ(funcProfile_init(nullptr), -1);
    funcProfileParams off{};
    // A record with no flags is accepted but turns nothing on.
    EXPECT_EQ(funcProfile_init(&off), 0);
    // funcProfile_init checks the record itself, so a threshold of 1.5 is refused even when no
    // settings text was parsed.
    funcProfileParams bad{FUNC_PROFILE_ON | FUNC_PROFILE_THRESHOLD, 0, 0, 1.5f, 0, nullptr};
    EXPECT_EQ(funcProfile_init(&bad), -1);
    EXPECT_EQ(funcProfile_enabled(), 0);
    std::string log = kivtest::baseLogTexts(err.take());
    EXPECT_NE(log.find("7 funcProfile_init: function called with NULL input"), std::string::npos) << log;
    EXPECT_NE(log.find("6 funcProfile_init: function profiler is not enabled"), std::string::npos) << log;

    kivtest::StderrCapture err2;
    start("y");
    // A level is timed only when it is below the time level: 5 is not less than 5, 4 is.
    EXPECT_EQ(funcProfile_trackTime(5), 0);  // the default time level is 5
    EXPECT_EQ(funcProfile_trackTime(4), 1);
    EXPECT_EQ(funcProfile_init(&off), 0);  // cannot be switched off
    EXPECT_EQ(funcProfile_enabled(), 1);
    log = kivtest::baseLogTexts(err2.take());
    EXPECT_NE(log.find("4 funcProfile_init: You must restart the process to disable function profiling"),
              std::string::npos) << log;
    EXPECT_NE(log.find("function profiler initialized with TIME_LEVEL=<5>, INTERVAL=<300>, THRESHOLD=<0.010000>, "
                       "LOG_LEVEL=<LOG_INFO>"),
              std::string::npos) << log;
}

TEST(Profiler, OneLinePerStackWithItsPath)
{
    kivtest::FakeClock clock(1000000);
    start("[THRESHOLD 0.0] [LOG_LEVEL LOG_NOTICE]");
    int outerA = 0, outerB = 0, inner = 0, odd = 0;
    funcProfile_enterFunc(&outerA);
    // Real times of 4 and 8 ms give min 4, max 8, mean 6 and total 12; user times 2 and 0 give 0 2
    // 1 2; system times 1 and 3 give 1 3 2 4. In the expected line they follow the call count, 2.
    run(&inner, "lookup", 4000, 2000, 1000);
    run(&inner, "lookup", 8000, 0, 3000);
    funcProfile_leaveFunc(&outerA, "caller-a", 20000, 0, 0);
    funcProfile_enterFunc(&outerB);
    run(&inner, "lookup", 6000);
    funcProfile_leaveFunc(&outerB, "caller-b", 9000, 0, 0);
    // A blank or '#' in a name would be confused with the separators of fields and path parts, so
    // the name is written as a_b!c.
    run(&odd, "a b#c", 1000);
    clock.advance(60);
    ASSERT_EQ(funcProfile_dump(), 0);

    std::vector<std::string> lines = profileLines();
    // Looks a line up by its ending, because the quoted path there tells the stacks apart, while
    // two lines share the name "lookup". No match gives an empty text.
    auto find = [&](const std::string &tail) {
        for (auto &l : lines)
            if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                return l;
        return std::string();
    };
    // Five stacks: caller-a, caller-a#lookup, caller-b, caller-b#lookup and the lone a_b!c.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    // Two calls under caller-a: min, max, mean and total of each measure in ms.
    EXPECT_EQ(find("\"caller-a#lookup\""),
              "5 PROFILE \"lookup\": 2 4 8 6 12 0 2 1 2 1 3 2 4 1000000 1000060 0 2 \"caller-a#lookup\"");
    EXPECT_EQ(find("\"caller-b#lookup\""),
              "5 PROFILE \"lookup\": 1 6 6 6 6 0 0 0 0 0 0 0 0 1000000 1000060 0 2 \"caller-b#lookup\"");
    EXPECT_NE(find("1 \"caller-a\""), "");
    EXPECT_EQ(find("1 \"a_b!c\""), "5 PROFILE \"a_b!c\": 1 1 1 1 1 0 0 0 0 0 0 0 0 1000000 1000060 0 1 \"a_b!c\"");

    // A dump starts a new period with empty statistics; one without thread records
    // leaves the period running.
    gLines.clear();
    clock.advance(10);
    ASSERT_EQ(funcProfile_dump(), 0);
    EXPECT_TRUE(profileLines().empty());
    // The period still counts from the first dump at 1000060, since the empty dump at 1000070 did
    // not restart it, and it ends at 1000080.
    run(&inner, "lookup", 1000);
    clock.advance(10);
    ASSERT_EQ(funcProfile_dump(), 0);
    ASSERT_EQ(profileLines().size(), 1u);
    EXPECT_NE(profileLines()[0].find(" 1000060 1000080 0 1 \"lookup\""), std::string::npos) << profileLines()[0];
}

TEST(Profiler, StacksBelowTheThresholdShareWriteNothing)
{
    kivtest::FakeClock clock(5000);
    start("[THRESHOLD 0.01]");  // the default: 3 s of a 300-second period
    int small = 0, large = 0;
    // 0.01 of 300 seconds is 3000000 microseconds. One microsecond less is left out; exactly the
    // limit is written, as 3000 ms.
    run(&small, "small", 2999999);
    run(&large, "large", 3000000);
    clock.advance(300);
    ASSERT_EQ(funcProfile_dump(), 0);
    std::vector<std::string> lines = profileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("PROFILE \"large\": 1 3000 3000 3000 3000"), std::string::npos) << lines[0];
}

TEST(Profiler, ALeaveWithoutAnEnterRecordsNothingAndClearForgetsAll)
{
    kivtest::FakeClock clock(5000);
    start("[THRESHOLD 0.0]");
    int site = 0;
    funcProfile_leaveFunc(&site, "stray", 1000, 0, 0);
    EXPECT_EQ(site, 1);  // its name is registered all the same
    // A proper call leaves a real record, so the empty dump below is the work of the clear and not
    // of a lack of calls.
    run(&site, "stray", 1000);
    EXPECT_EQ(funcProfile_clear(), 0);
    clock.advance(5);
    ASSERT_EQ(funcProfile_dump(), 0);
    EXPECT_TRUE(profileLines().empty());
}

// The first call after the fork settles the child's state: asking funcProfile_enabled() first
// gives 0 and makes the later clear fail with -1, while clearing first gives 0 and keeps the
// profiler on. The parent is unaffected either way.
TEST(Profiler, AForkedChildSeesItOffUnlessItClearsFirst)
{
    start("y");
    EXPECT_EQ(kivtest::inChild([] {
                  std::string first = std::to_string(funcProfile_enabled());
                  return first + std::to_string(funcProfile_clear()) + std::to_string(funcProfile_enabled());
              }),
              "0-10");
    EXPECT_EQ(kivtest::inChild([] {
                  std::string cleared = std::to_string(funcProfile_clear());
                  return cleared + std::to_string(funcProfile_enabled());
              }),
              "01");
    EXPECT_EQ(funcProfile_enabled(), 1);
}
