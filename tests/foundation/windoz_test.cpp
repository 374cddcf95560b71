/*
 * Tests time windows from their text definition to the question whether one is open now. A
 * windozdef_t holds six strings; windok validates them and mkwindoz_ turns them into a windoz_t of
 * integers, which iswindozopen compares with the current time. A FakeClock sets that time, so each
 * case picks its own day and minute. Further tests cover comparing and copying windows and the
 * messages that printing and refused definitions leave in the log.
 */
#include "foundation/windoz.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "foundation/libstate.h"
#include "foundation/libsyslog.h"
#include "tests/support/daemon_log.h"
#include "tests/support/support.h"

namespace {

using kivtest::DaemonLog;

using kivtest::FakeClock;
using kivtest::utc;

// 2026-01-04 is a Sunday: weekday w falls on January 4 + w.
time_t at(int weekday, int hour, int minute)
{
    // Day 0 gives January 4 and day 6 gives January 10, so the seven weekdays stay within one
    // month.
    return utc(2026, 1, 4 + weekday, hour, minute, 0);
}

// strdup must not be given null, so an absent text is passed on as null. The copy belongs to the
// definition it is put in.
char *dup(const char *s)
{
    return s ? strdup(s) : nullptr;
}

// A definition owning copies of the six texts (null for an absent one).
windozdef_t *makeDef(const char *sd, const char *sh, const char *sm, const char *ed,
                     const char *eh, const char *em)
{
    // shutwindozdef releases the definition, which is why it and its texts come from calloc and
    // strdup and not from new or literals.
    auto *d = static_cast<windozdef_t *>(calloc(1, sizeof(windozdef_t)));
    d->startDay = dup(sd);
    d->startHour = dup(sh);
    d->startMinute = dup(sm);
    d->endDay = dup(ed);
    d->endHour = dup(eh);
    d->endMinute = dup(em);
    return d;
}

// A start and end day of -1 mark a window that repeats each day.
windoz_t daily(int sh, int sm, int eh, int em)
{
    return windoz_t{-1, sh, sm, -1, eh, em};
}

windoz_t weekly(int sd, int sh, int sm, int ed, int eh, int em)
{
    return windoz_t{sd, sh, sm, ed, eh, em};
}

// Sunday is 0, matching both at() and the day numbers in a window; another order would shift the
// cases.
enum { SUN, MON, TUE, WED, THU, FRI, SAT };

// The start minute belongs to the window and the end minute does not: daily 22:30 to 02:15 is open
// at 22:30 and 2:14 and closed at 2:15. A start later than the end wraps, past midnight for a
// daily window or past the week's end for a weekly one. So Wednesday 17:00 to Wednesday 9:00 is
// closed only on Wednesday from 9:00 to 16:59. Equal ends make a window that is open all the time,
// not an empty one.
TEST(TimeWindow, OpenAndClosedTimes)
{
    struct Case {
        windoz_t w;
        int day, hour, minute;
        int open;
    } cases[] = {
        // Friday 18:00 to Monday 06:00.
        {weekly(FRI, 18, 0, MON, 6, 0), SAT, 12, 0, 1},
        {weekly(FRI, 18, 0, MON, 6, 0), SAT, 0, 0, 1},
        {weekly(FRI, 18, 0, MON, 6, 0), SUN, 23, 59, 1},
        {weekly(FRI, 18, 0, MON, 6, 0), FRI, 18, 0, 1},
        {weekly(FRI, 18, 0, MON, 6, 0), FRI, 17, 59, 0},
        {weekly(FRI, 18, 0, MON, 6, 0), MON, 5, 59, 1},
        {weekly(FRI, 18, 0, MON, 6, 0), MON, 6, 0, 0},
        {weekly(FRI, 18, 0, MON, 6, 0), WED, 12, 0, 0},
        {weekly(FRI, 18, 0, MON, 6, 0), THU, 23, 59, 0},
        // Thursday to Tuesday wraps through the week's end; Wednesday stays outside.
        {weekly(THU, 8, 0, TUE, 8, 0), SUN, 3, 0, 1},
        {weekly(THU, 8, 0, TUE, 8, 0), WED, 3, 0, 0},
        // One day, forward and reversed.
        {weekly(WED, 9, 0, WED, 17, 0), WED, 9, 0, 1},
        {weekly(WED, 9, 0, WED, 17, 0), WED, 16, 59, 1},
        {weekly(WED, 9, 0, WED, 17, 0), WED, 17, 0, 0},
        {weekly(WED, 9, 0, WED, 17, 0), WED, 8, 59, 0},
        {weekly(WED, 9, 0, WED, 17, 0), THU, 12, 0, 0},
        {weekly(WED, 17, 0, WED, 9, 0), THU, 12, 0, 1},
        {weekly(WED, 17, 0, WED, 9, 0), WED, 17, 0, 1},
        {weekly(WED, 17, 0, WED, 9, 0), WED, 8, 59, 1},
        {weekly(WED, 17, 0, WED, 9, 0), WED, 9, 0, 0},
        {weekly(WED, 17, 0, WED, 9, 0), WED, 16, 59, 0},
        {weekly(TUE, 10, 0, TUE, 10, 0), TUE, 10, 0, 1},
        // Daily 22:30 to 02:15.
        {daily(22, 30, 2, 15), MON, 23, 10, 1},
        {daily(22, 30, 2, 15), MON, 22, 30, 1},
        {daily(22, 30, 2, 15), MON, 0, 0, 1},
        {daily(22, 30, 2, 15), MON, 2, 14, 1},
        {daily(22, 30, 2, 15), MON, 2, 15, 0},
        {daily(22, 30, 2, 15), MON, 12, 0, 0},
        {daily(22, 30, 2, 15), MON, 22, 29, 0},
        // Within one hour, forward, reversed and empty.
        {daily(10, 15, 10, 45), SAT, 10, 15, 1},
        {daily(10, 15, 10, 45), SAT, 10, 44, 1},
        {daily(10, 15, 10, 45), SAT, 10, 45, 0},
        {daily(10, 15, 10, 45), SAT, 10, 14, 0},
        {daily(10, 15, 10, 45), SAT, 11, 20, 0},
        {daily(10, 30, 10, 15), SAT, 10, 15, 0},
        {daily(10, 30, 10, 15), SAT, 10, 29, 0},
        {daily(10, 30, 10, 15), SAT, 10, 30, 1},
        {daily(10, 30, 10, 15), SAT, 10, 14, 1},
        {daily(10, 30, 10, 15), SAT, 3, 0, 1},
        {daily(10, 30, 10, 30), SAT, 10, 30, 1},
        {daily(10, 30, 10, 30), SAT, 10, 29, 1},
        {daily(10, 30, 10, 30), SAT, 18, 0, 1},
    };
    FakeClock clock(0);
    for (const Case &c : cases) {
        // The clock has to be set before the call, since iswindozopen takes just the window and
        // gets the time itself.
        clock.set(at(c.day, c.hour, c.minute));
        EXPECT_EQ(iswindozopen(&c.w), c.open)
            << "window " << c.w.startDay << " " << c.w.startHour << ":" << c.w.startMinute
            << " - " << c.w.endDay << " " << c.w.endHour << ":" << c.w.endMinute << " at day "
            << c.day << " " << c.hour << ":" << c.minute;
    }
    // No window means no restriction, so the answer is open.
    EXPECT_EQ(iswindozopen(nullptr), 1);
}

// The day and hour walks only ever visit ring members; a hand-made window with values
// off the rings is closed between its ends instead of looping or reading garbage.
TEST(TimeWindow, ValuesOffTheRingsDoNotLoop)
{
    FakeClock clock(at(WED, 12, 0));
    windoz_t badHours = daily(30, 0, 40, 0);
    windoz_t badDays = weekly(9, 0, 0, 12, 0, 0);
    EXPECT_EQ(iswindozopen(&badHours), 0);
    EXPECT_EQ(iswindozopen(&badDays), 0);
}

TEST(TimeWindow, FirstTestsFromSeveralThreadsAgree)
{
    FakeClock clock(at(SAT, 12, 0));
    windoz_t w = weekly(FRI, 18, 0, MON, 6, 0);
    // One slot per thread, sized in advance, lets the threads write without a lock. The -1 would
    // show a slot that was not written.
    std::vector<int> got(8, -1);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] { got[i] = iswindozopen(&w); });
    // The joins come before the results are read, and before the clock and the window the threads
    // use go out of scope.
    for (auto &t : ts)
        t.join();
    for (int v : got)
        EXPECT_EQ(v, 1);
}

TEST(TimeWindowDefinition, ValidationCases)
{
    struct Case {
        // Days run from 0 to 6 and are given for both ends or for neither. Hours run to 23 and
        // minutes to 59. The clock texts may be missing only if all four are.
        const char *sd, *sh, *sm, *ed, *eh, *em;
        bool valid;
    } cases[] = {
        {"5", "18", "00", "1", "06", "00", true},
        {nullptr, "22", "30", nullptr, "2", "15", true},
        {"0", "0", "0", "6", "23", "59", true},
        {"-1", "1", "0", "-1", "2", "0", true},    // -1 reads as an absent day
        {"-1", "1", "0", nullptr, "2", "0", true},
        {"3", "1", "0", nullptr, "2", "0", false},  // one day only
        {nullptr, "1", "0", "3", "2", "0", false},
        {"7", "1", "0", "1", "2", "0", false},
        {"1", "1", "0", "-2", "2", "0", false},
        {nullptr, "24", "0", nullptr, "2", "0", false},
        {nullptr, "1", "0", nullptr, "2", "60", false},
        {nullptr, "1", "-1", nullptr, "2", "0", false},
        {nullptr, "1", "0", nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true},
        {"2", nullptr, nullptr, "4", nullptr, nullptr, true},
    };
    for (const Case &c : cases) {
        windozdef_t *d = makeDef(c.sd, c.sh, c.sm, c.ed, c.eh, c.em);
        SCOPED_TRACE(std::string(c.sd ? c.sd : "-") + " " + (c.sh ? c.sh : "-") + ":" +
                     (c.sm ? c.sm : "-") + " " + (c.ed ? c.ed : "-") + " " +
                     (c.eh ? c.eh : "-") + ":" + (c.em ? c.em : "-"));
        // windok answers 0 for valid and -1 for invalid, so its result can't be used as a truth
        // value. mkwindoz_ must refuse the same definitions.
        EXPECT_EQ(kiv::windok(d), c.valid ? 0 : -1);
        windoz_t *w = mkwindoz_(d);
        EXPECT_EQ(w != nullptr, c.valid);
        // For a refused definition w is null here, so shutwindoz_ has to accept null.
        shutwindoz_(w);
        shutwindozdef(d);
    }
    EXPECT_EQ(kiv::windok(nullptr), -1);
    EXPECT_EQ(mkwindoz_(nullptr), nullptr);
    // The arguments are start hour, start minute, end hour and end minute, and here 1 means valid,
    // unlike windok. All four at -1 pass as no clock time at all; a single 0 among them does not.
    EXPECT_EQ(kiv::validateTimeWindow(-1, -1, -1, -1), 1);
    EXPECT_EQ(kiv::validateTimeWindow(23, 59, 0, 0), 1);
    EXPECT_EQ(kiv::validateTimeWindow(-1, -1, -1, 0), 0);
    shutwindozdef(nullptr);
}

TEST(TimeWindowDefinition, MembersComeFromTheStrings)
{
    windozdef_t *d = makeDef("5", "18", "07", "1", "06", "00");
    windoz_t *w = mkwindoz_(d);
    ASSERT_NE(w, nullptr);
    // Leading zeros don't change a value: "07" gives 7 and "06" gives 6.
    windoz_t want = weekly(5, 18, 7, 1, 6, 0);
    EXPECT_EQ(windowcmp(w, &want), 0);
    shutwindoz_(w);
    shutwindozdef(d);

    d = makeDef(nullptr, "22", "30", nullptr, "2", "15");
    w = mkwindoz_(d);
    ASSERT_NE(w, nullptr);
    want = daily(22, 30, 2, 15);
    EXPECT_EQ(windowcmp(w, &want), 0);
    shutwindoz_(w);
    shutwindozdef(d);
}

// Without any clock time the window is daily with every member -1: always open, even
// when days were given.
TEST(TimeWindowDefinition, NoClockTimesMakeAnAlwaysOpenWindow)
{
    FakeClock clock(0);
    // The cast gives both list elements the type const char *; a bare nullptr next to a literal
    // would not let the list's type be deduced.
    for (const char *day : {static_cast<const char *>(nullptr), "2"}) {
        windozdef_t *d = makeDef(day, nullptr, nullptr, day, nullptr, nullptr);
        windoz_t *w = mkwindoz_(d);
        ASSERT_NE(w, nullptr);
        // The day "2" is dropped as well: with no clock times both days come out as -1.
        windoz_t want = {-1, -1, -1, -1, -1, -1};
        EXPECT_EQ(windowcmp(w, &want), 0);
        for (int wd : {SUN, TUE, SAT})
            for (int h : {0, 11, 23}) {
                clock.set(at(wd, h, 59));
                EXPECT_EQ(iswindozopen(w), 1) << wd << " " << h;
            }
        shutwindoz_(w);
        shutwindozdef(d);
    }
}

TEST(TimeWindowRecord, CompareAndCopy)
{
    windoz_t a = weekly(1, 2, 3, 4, 5, 6);
    windoz_t b = a;
    EXPECT_EQ(windowcmp(&a, &b), 0);
    b.endMinute = 7;
    // windowcmp tells equal from different and gives no order: it returns 1 whichever side is
    // null, and 0 for two nulls.
    EXPECT_EQ(windowcmp(&a, &b), 1);
    EXPECT_EQ(windowcmp(nullptr, nullptr), 0);
    EXPECT_EQ(windowcmp(&a, nullptr), 1);
    EXPECT_EQ(windowcmp(nullptr, &a), 1);

    windoz_t c = {};
    // The destination comes first and is also the return value.
    EXPECT_EQ(windowcp(&c, &a), &c);
    EXPECT_EQ(windowcmp(&c, &a), 0);
}

TEST(TimeWindowLog, PrintAndValidationMessagesAtDebugLevel)
{
    // Must exist before the calls below, as their messages are what it collects.
    DaemonLog log;
    windoz_t w = weekly(5, 18, 0, 1, 6, 0);
    EXPECT_EQ(printwindoz("night", &w), 0);
    EXPECT_EQ(printwindoz("none", nullptr), 0);
    windozdef_t *oneDay = makeDef("3", "1", "0", nullptr, "2", "0");
    windozdef_t *badHour = makeDef(nullptr, "24", "0", nullptr, "2", "0");
    EXPECT_EQ(mkwindoz_(oneDay), nullptr);
    EXPECT_EQ(mkwindoz_(badHour), nullptr);
    shutwindozdef(oneDay);
    shutwindozdef(badHour);

    // Level 7 is syslog's debug level. Printing a null window logs nothing, and hours and minutes
    // are printed without padding. Each refused definition leaves two lines, first the reason from
    // windok and then the failure of mkwindoz_.
    std::vector<std::pair<int, std::string>> want = {
        {7, "printwindoz: night: start 5 18:0 end 1 6:0"},
        {7, "windok(): invalid start/end day configuration."},
        {7, "mkwindoz_(): failed because of invalid window definition."},
        {7, "windok(): invalid start/end time configuration."},
        {7, "mkwindoz_(): failed because of invalid window definition."},
    };
    EXPECT_EQ(log.lines(), want);
}

}  // namespace
