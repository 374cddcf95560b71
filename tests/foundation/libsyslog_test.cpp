/*
 * Checks the log from opening to closing: which messages are written, how a line looks, how
 * repeats are counted, how files rotate, and where output goes when the wanted file cannot be
 * used. LogTest fixes host name, clock and directories, so that whole lines can be compared with
 * ones built from stamp() and ids(). Most tests open the log, send messages, move the clock by
 * hand and then read the file or the captured standard error. The open log is shared by the whole
 * process, so the fixture closes it after each test. The last tests cover the host name and a
 * failed check.
 */
#include "foundation/libsyslog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/libstate.h"
#include "foundation/liberr.h"
#include "foundation/check.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

char kHostA[] = "hosta";

// The log's world for one test: host hosta, the clock at 2026-12-14 16:00:00 UTC, a
// log directory D, $TMPDIR pointing at a directory of its own, and configuration
// directories without kiv.conf. The log is closed at the end.
class LogTest : public ::testing::Test {
protected:
    // The host name becomes part of the file name, so it is pinned through the virtual host
    // variables instead of being taken from the machine.
    LogTest() : clock(kivtest::utc(2026, 12, 14, 16, 0, 0))
    {
        vCluster = 1;
        vHostname = kHostA;
        env.set("TMPDIR", tmp.path());
        env.set("KIV_ENVDIR", conf.path());
        env.set("KIV_CONFDIR", conf.path());
    }
    ~LogTest() override
    {
        // This runs before the members are destroyed, so the log is closed while its directories,
        // variables and clock still exist.
        dak_closelog();
        dak_errno = 0;
    }

    // The file name is the name given at opening, then ".log." and the host. Tests using live()
    // therefore open the log as "wub".
    std::string live() const { return dir.file("wub.log.hosta"); }
    std::string tmpLive() const { return tmp.file("wub.log.hosta"); }

    // "[<pid>:<tid>]" of the calling thread.
    static std::string ids()
    {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        // Both numbers are those of the caller, so this only matches lines logged by the same
        // thread.
        return "[" + std::to_string(getpid()) + ":" + std::to_string(static_cast<uint32_t>(gettid())) + "]";
#pragma GCC diagnostic pop
    }
    static std::string stamp(int h, int m, int s)
    {
        // The milliseconds are always 000 because the tests move the clock by whole seconds.
        char buf[64];
        snprintf(buf, sizeof(buf), "2026-12-14 %02d:%02d:%02d.000 UTC", h, m, s);
        return buf;
    }

    kivtest::FakeClock clock;
    kivtest::TempDir dir;
    kivtest::TempDir tmp;
    kivtest::TempDir conf;
    kivtest::EnvGuard env;
};

// Everything the log writes to standard error during a scope.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    // Text after the last newline counts as a line too: "a\nb" gives two lines, and empty text
    // gives none.
    if (at < text.size())
        out.push_back(text.substr(at));
    return out;
}

std::vector<std::string> filesIn(const std::string &d)
{
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(d))
        names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to make them
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(LogTest, RepeatedMessageIsCountedAndReportedBeforeTheNext)
{
    // The third argument is 0 for a file and 1 for standard error; the last one names the
    // threshold.
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    // The message comes at seconds 0 to 4. The first is written and four are counted. The line
    // with the count carries the time of the latest repeat, 16:00:04, has no level word, and
    // appears only when a different message arrives at 16:00:05.
    for (int i = 0; i < 5; i++) {
        dak_syslog(3, "%s: boom", "f");
        clock.advance(1);
    }
    dak_syslog(4, "%s: next", "g");
    EXPECT_EQ(kivtest::readLines(live()), (std::vector<std::string>{
                                               stamp(16, 0, 0) + " ERROR " + ids() + " f: boom",
                                               stamp(16, 0, 4) + " " + ids() + " Last message repeated 4 time(s).",
                                               stamp(16, 0, 5) + " WARN " + ids() + " g: next",
                                           }));
}

TEST_F(LogTest, RepeatWindowIs600SecondsFromTheLatestOccurrence)
{
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    dak_syslog(3, "a");                     // 16:00:00 written
    clock.advance(599);
    dak_syslog(3, "a");                     // 16:09:59 counted
    clock.advance(600);
    // Exactly 600 seconds after the latest occurrence the window is over, so the text is written
    // again. The pending count goes first, stamped 16:09:59.
    dak_syslog(3, "a");                     // 16:19:59 written again after the count
    clock.advance(600);
    dak_syslog(3, "a");                     // 16:29:59 written, nothing to report
    // Each repeat moves the window along, so sixty of them are counted although the last comes
    // 3600 seconds after the written line.
    for (int i = 0; i < 60; i++) {          // every minute for an hour: counted
        clock.advance(60);
        dak_syslog(3, "a");
    }
    dak_syslog(3, "b");
    EXPECT_EQ(kivtest::readLines(live()), (std::vector<std::string>{
                                               stamp(16, 0, 0) + " ERROR " + ids() + " a",
                                               stamp(16, 9, 59) + " " + ids() + " Last message repeated 1 time(s).",
                                               stamp(16, 19, 59) + " ERROR " + ids() + " a",
                                               stamp(16, 29, 59) + " ERROR " + ids() + " a",
                                               stamp(17, 29, 59) + " " + ids() + " Last message repeated 60 time(s).",
                                               stamp(17, 29, 59) + " ERROR " + ids() + " b",
                                           }));
}

TEST_F(LogTest, MessageAboveThresholdIsDroppedAndLeavesRepetitionAlone)
{
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    // LOG_WARNING is level 4; larger numbers are less urgent and are dropped.
    EXPECT_EQ(dak_getlogmask(), 4);
    dak_syslog(3, "a");
    // The call returns the level it was given, even for a dropped message.
    EXPECT_EQ(dak_syslog(7, "debug line"), 7);
    dak_syslog(3, "a");  // still a repetition of the first
    dak_syslog(5, "notice");
    dak_syslog(4, "c");
    EXPECT_EQ(kivtest::readLines(live()), (std::vector<std::string>{
                                               stamp(16, 0, 0) + " ERROR " + ids() + " a",
                                               stamp(16, 0, 0) + " " + ids() + " Last message repeated 1 time(s).",
                                               stamp(16, 0, 0) + " WARN " + ids() + " c",
                                           }));
}

TEST_F(LogTest, LevelWordsAndMaskNames)
{
    const char *masks[] = {"LOG_EMERG", "LOG_ALERT", "LOG_CRIT",  "LOG_ERR",  "LOG_WARNING",
                           "LOG_NOTICE", "LOG_INFO", "LOG_DEBUG", "LOG_TRACE"};
    const char *words[] = {"EMERG", "ALERT", "CRIT", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG", "TRACE"};
    // The position in both arrays is the level number, so their order matters.
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(kiv::getLogThreshold(masks[i]), i);
        EXPECT_STREQ(kiv::strlevel(i), words[i]);
    }
    EXPECT_EQ(kiv::getLogThreshold(nullptr), 4);
    // Mask names are case-sensitive, and an unknown or null name means level 4.
    EXPECT_EQ(kiv::getLogThreshold("log_debug"), 4);
    EXPECT_STREQ(kiv::strlevel(9), "UNKNOWN");
    EXPECT_STREQ(kiv::strlevel(-1), "UNKNOWN");

    // Every level through the log, and an unknown mask name meaning LOG_WARNING.
    kivtest::StderrCapture cap;
    dak_openlog("wub", nullptr, 1, "LOG_TRACE");
    for (int i = 0; i <= 8; i++)
        dak_syslog(i, "level %d", i);
    dak_closelog();
    dak_openlog("wub", nullptr, 1, "LOG_VERBOSE");
    EXPECT_EQ(dak_getlogmask(), 4);
    dak_closelog();
    auto lines = splitLines(cap.take());
    // LOG_TRACE is level 8, so all nine levels from 0 to 8 get through.
    ASSERT_EQ(lines.size(), 9u);
    for (int i = 0; i <= 8; i++)
        EXPECT_EQ(lines[i], stamp(16, 0, 0) + " " + words[i] + " " + ids() + " level " + std::to_string(i));
}

TEST_F(LogTest, AppenderPrintsUnknownLevelAndNoRepeatControlWithoutTheFlag)
{
    log_appender_t *a = dak_newSyslogAppender("wub", nullptr, LOGF_STDERR);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "SYSLOG");
    kivtest::StderrCapture cap;
    // Level 9 lies past the last named level. Handed straight to the appender it is still written,
    // with the word UNKNOWN.
    log_event_t ev{clock.now(), 9, "odd level"};
    EXPECT_EQ(syslog_append(a, &ev), 0);
    EXPECT_EQ(syslog_append(a, &ev), 0);  // no LOGF_REPEAT: written again
    EXPECT_EQ(syslog_append(a, nullptr), -1);
    EXPECT_EQ(syslog_append(nullptr, &ev), -1);
    std::string line = stamp(16, 0, 0) + " UNKNOWN " + ids() + " odd level";
    EXPECT_EQ(splitLines(cap.take()), (std::vector<std::string>{line, line}));
    dak_destroySyslogAppender(a);
    dak_destroySyslogAppender(nullptr);
    // An appender needs a name; without one nothing is created.
    EXPECT_EQ(dak_newSyslogAppender(nullptr, nullptr, LOGF_STDERR), nullptr);
}

TEST_F(LogTest, ErrorTextExpansion)
{
    kivtest::StderrCapture cap;
    dak_openlog("wub", nullptr, 1, "LOG_WARNING");
    // %m stands for the errno text and %M for the dak_errno text. Only the first of them in a
    // format is expanded: "%m %m %s" keeps its second %m as plain text. In "100%%M" the doubled
    // percent sign is an ordinary one, so no error text is put in. An errno without a known text
    // is printed as "error" and its number.
    struct {
        int sysErr;
        int libErr;
        const char *fmt;
        const char *expect;
    } cases[] = {
        {ENOENT, 0, "f: open %s: %m", "f: open x: No such file or directory"},
        {ENOENT, 41, "f: %s: %M", "f: x: Bad syntax in kiv.conf"},
        {ENOENT, 41, "f: %M and %m (%s)", "f: Bad syntax in kiv.conf and %m (x)"},
        {ENOENT, 41, "f: %m %m %s", "f: No such file or directory %m x"},
        {ENOENT, 41, "f: 100%% %s", "f: 100% x"},
        {ENOENT, 41, "f: 100%%M %s", "f: 100%M x"},
        {123456, 0, "f: %m %s", "f: error 123456 x"},
    };
    for (auto &c : cases) {
        // Both numbers are set right before the call, because anything in between could change
        // errno.
        dak_errno = c.libErr;
        errno = c.sysErr;
        dak_syslog(3, c.fmt, "x");
        EXPECT_EQ(errno, c.sysErr);  // logging leaves the caller's errno alone
    }
    dak_closelog();
    auto lines = splitLines(cap.take());
    // Checked first, since the loop below uses the same index for the lines and the cases.
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i], stamp(16, 0, 0) + " ERROR " + ids() + " " + cases[i].expect);
}

TEST_F(LogTest, VsnprintfCutsAndTerminates)
{
    char buf[8];
    memset(buf, 'z', sizeof(buf));
    // Turns a plain argument list into the va_list that my_vsnprintf takes.
    auto call = [&](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int rc = my_vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        return rc;
    };
    // The result is the full length of the text, 10, although only 7 characters and the terminator
    // fit.
    EXPECT_EQ(call("%s", "abcdefghij"), 10);
    EXPECT_STREQ(buf, "abcdefg");
    dak_errno = 1;
    call("%M");
    // The expanded error text is cut in the same way: "Bad arguments for APIs" ends after 7
    // characters.
    EXPECT_STREQ(buf, "Bad arg");

    // A message longer than the 16384-byte buffer is cut at 16383 characters.
    kivtest::StderrCapture cap;
    dak_openlog("wub", nullptr, 1, "LOG_WARNING");
    std::string big(20000, 'q');
    dak_syslog(3, "%s", big.c_str());
    dak_closelog();
    auto lines = splitLines(cap.take());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], stamp(16, 0, 0) + " ERROR " + ids() + " " + std::string(16383, 'q'));
}

TEST_F(LogTest, LogErrAddsTheReasonAndKeepsErrno)
{
    kivtest::StderrCapture cap;
    dak_openlog("wub", nullptr, 1, "LOG_WARNING");
    errno = EACCES;
    // For number 31 the text of errno is added after "due to system error". For other numbers,
    // such as 41 below, the library's own text is enough.
    dak_logerr(3, 31, "%s: failed to open %s", "f", "file");
    EXPECT_EQ(errno, EACCES);
    dak_logerr(4, 41, "%s: failed to read %s", "g", "kiv.conf");
    // Level 7 is above the threshold, so no third line is expected.
    dak_logerr(7, 41, "%s: not shown", "h");
    dak_closelog();
    EXPECT_EQ(splitLines(cap.take()),
              (std::vector<std::string>{
                  stamp(16, 0, 0) + " ERROR " + ids() + " f: failed to open file due to system error, Permission denied",
                  stamp(16, 0, 0) + " WARN " + ids() + " g: failed to read kiv.conf, Bad syntax in kiv.conf",
              }));
}

TEST_F(LogTest, NameServiceTextIsWrittenUnchanged)
{
    kivtest::StderrCapture cap;
    dak_openlog("wub", nullptr, 1, "LOG_WARNING");
    dak_errno = 41;
    // The text is no format here: percent signs, %M and %m must come out as they are. dak_errno is
    // set so that an expansion would be noticed.
    dnscache_syslog(3, "ns: 100% of %M and %m and %s");
    // A null text writes nothing, not even an empty line.
    dnscache_syslog(3, nullptr);
    dnscache_syslog(6, "above the threshold");
    dak_closelog();
    EXPECT_EQ(splitLines(cap.take()),
              (std::vector<std::string>{stamp(16, 0, 0) + " ERROR " + ids() + " ns: 100% of %M and %m and %s"}));
}

TEST_F(LogTest, ClosedLogDropsMessages)
{
    kivtest::StderrCapture cap;
    dak_syslog(3, "before opening");
    dak_openlog("wub", nullptr, 1, "LOG_WARNING");
    dak_syslog(3, "while open");
    dak_closelog();
    dak_syslog(3, "after closing");
    // The call hands back its first argument whether or not a log is open.
    EXPECT_EQ(dak_setRotationParams(5, 2), 5);  // closed: nothing to set
    dak_closelog();                             // closing twice is harmless
    EXPECT_EQ(splitLines(cap.take()), (std::vector<std::string>{stamp(16, 0, 0) + " ERROR " + ids() + " while open"}));
}

TEST_F(LogTest, ReopeningWithoutClosingReplacesTheLog)
{
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    dak_syslog(3, "first");
    // Opening again moves the log to the other directory and lowers the threshold to 3, so the
    // level 4 message below is dropped.
    dak_openlog("wub", tmp.path().c_str(), 0, "LOG_ERR");
    EXPECT_EQ(dak_getlogmask(), 3);
    dak_syslog(3, "second");
    dak_syslog(4, "dropped");
    EXPECT_EQ(kivtest::readLines(live()), (std::vector<std::string>{stamp(16, 0, 0) + " ERROR " + ids() + " first"}));
    EXPECT_EQ(kivtest::readLines(tmpLive()),
              (std::vector<std::string>{stamp(16, 0, 0) + " ERROR " + ids() + " second"}));
}

namespace {

// Fills path with exactly size bytes, replacing what it held. The assertion only leaves this
// helper, not the calling test.
void makeBigFile(const std::string &path, size_t size)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string chunk(65536, 'L');
    for (size_t left = size; left > 0;) {
        // Writes 65536 bytes at a time and the rest at the end: 1048577 bytes take sixteen full
        // pieces and one single byte.
        size_t n = std::min(left, chunk.size());
        fwrite(chunk.data(), 1, n, f);
        left -= n;
    }
    fclose(f);
}

}  // namespace

TEST_F(LogTest, RotationShiftsOldFilesAndStartsANewLiveFile)
{
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    // The first number is the size limit in units of 1048576 bytes, the second the count of old
    // files to keep.
    EXPECT_EQ(dak_setRotationParams(1, 3), 1);
    // One byte over the limit is enough to rotate before the next message is written.
    makeBigFile(live(), 1048577);
    dir.write("wub.log.hosta.1", "one\n");
    dir.write("wub.log.hosta.2", "two\n");
    dir.write("wub.log.hosta.3", "three\n");
    dak_syslog(3, "after rotation");
    EXPECT_EQ(fs::file_size(live() + ".1"), 1048577u);
    EXPECT_EQ(kivtest::readFile(live() + ".2"), "one\n");
    // Each old file moves up by one, so "two" ends in .3 and the former "three" is gone. With a
    // count of 3 there is no .4.
    EXPECT_EQ(kivtest::readFile(live() + ".3"), "two\n");
    EXPECT_FALSE(fs::exists(live() + ".4"));
    EXPECT_EQ(kivtest::readLines(live()),
              (std::vector<std::string>{stamp(16, 0, 0) + " ERROR " + ids() + " after rotation"}));
}

TEST_F(LogTest, RotationLimitsAndCheckOncePerSecond)
{
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    dak_setRotationParams(1, 1);
    makeBigFile(live(), 1048576);  // exactly the limit: not over it
    dir.write("wub.log.hosta.1", "old\n");
    dak_syslog(3, "a");
    EXPECT_EQ(kivtest::readFile(live() + ".1"), "old\n");
    // The added line consists of the stamp, " ERROR " with 7 characters, the ids, and " a" with
    // the newline, which makes 3.
    EXPECT_EQ(fs::file_size(live()), 1048576u + stamp(16, 0, 0).size() + 7 + ids().size() + 3);

    // The size is looked at once per second at most, so the clock has to move before the next
    // message can rotate the file.
    clock.advance(1);
    dak_syslog(3, "b");  // now over the limit: with count 1 the live file replaces .1
    EXPECT_GT(fs::file_size(live() + ".1"), 1048576u);
    EXPECT_FALSE(fs::exists(live() + ".2"));
    EXPECT_EQ(kivtest::readLines(live()), (std::vector<std::string>{stamp(16, 0, 1) + " ERROR " + ids() + " b"}));

    // Within the same second the size is not examined again.
    makeBigFile(live(), 2 * 1048576);
    // The clock still shows 16:00:01, the second of the last check, so this line is appended
    // although the file is far over the limit.
    dak_syslog(3, "c");
    EXPECT_GT(fs::file_size(live()), 2u * 1048576);
    clock.advance(1);
    dak_syslog(3, "d");
    EXPECT_GT(fs::file_size(live() + ".1"), 2u * 1048576);
    EXPECT_EQ(kivtest::readLines(live()), (std::vector<std::string>{stamp(16, 0, 2) + " ERROR " + ids() + " d"}));
}

TEST_F(LogTest, RotationNeedsBothParameters)
{
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    EXPECT_EQ(dak_setRotationParams(0, 5), 0);
    // With a count of 0 nothing may be kept, which switches rotation off: the file grows past the
    // limit and no .1 appears.
    EXPECT_EQ(dak_setRotationParams(1, 0), 1);
    makeBigFile(live(), 1048577);
    dak_syslog(3, "a");
    EXPECT_FALSE(fs::exists(live() + ".1"));
    EXPECT_GT(fs::file_size(live()), 1048577u);
}

TEST_F(LogTest, KeptOpenFileRotatesToo)
{
    // At LOG_DEBUG the stream stays open between messages, so rotation also has to move the log to
    // a new stream.
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_DEBUG");
    dak_setRotationParams(1, 2);
    dak_syslog(3, "first");
    // The kept-open stream appends to the live file; grow it past the limit.
    makeBigFile(live() + ".big", 1048577);
    {
        // Appending through a second stream enlarges the very file the log has open. Its first
        // line stays in place, so the rotated file ends up larger than 1048577 bytes.
        FILE *f = fopen(live().c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::string big = kivtest::readFile(live() + ".big");
        fwrite(big.data(), 1, big.size(), f);
        fclose(f);
    }
    clock.advance(1);
    dak_syslog(3, "second");
    EXPECT_GT(fs::file_size(live() + ".1"), 1048577u);
    EXPECT_EQ(kivtest::readLines(live()), (std::vector<std::string>{stamp(16, 0, 1) + " ERROR " + ids() + " second"}));
}

TEST_F(LogTest, FileIsReopenedForEveryMessageUnlessKeptOpen)
{
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    EXPECT_TRUE(fs::exists(live()));  // made at opening
    // At this threshold the file is opened anew for each message, so the next one creates it
    // again.
    fs::remove(live());
    dak_syslog(3, "a");
    EXPECT_EQ(kivtest::readLines(live()), (std::vector<std::string>{stamp(16, 0, 0) + " ERROR " + ids() + " a"}));
    dak_closelog();

    dak_openlog("wub", dir.path().c_str(), 0, "LOG_DEBUG");
    fs::remove(live());
    dak_syslog(3, "b");  // goes to the stream opened before the removal
    // The open stream still leads to the removed file, so no new one shows up under the name.
    EXPECT_FALSE(fs::exists(live()));
}

TEST_F(LogTest, UnusableLivePathFallsBackToTheTemporaryDirectory)
{
    // Each prepare puts something other than a plain file with a single name at the live path. The
    // log must leave it alone and write to $TMPDIR instead. A fifo is included because a plain
    // open for writing would wait there for a reader.
    struct Case {
        const char *what;
        void (*prepare)(const std::string &live, const std::string &other);
    };
    const Case cases[] = {
        {"symbolic link",
         [](const std::string &live, const std::string &other) {
             ASSERT_EQ(symlink(other.c_str(), live.c_str()), 0);
         }},
        {"directory", [](const std::string &live, const std::string &) { fs::create_directory(live); }},
        {"two hard links",
         [](const std::string &live, const std::string &other) {
             // The live path becomes a second name of the target file, so appending to it would
             // change the target.
             ASSERT_EQ(link(other.c_str(), live.c_str()), 0);
         }},
        {"fifo", [](const std::string &live, const std::string &) { ASSERT_EQ(mkfifo(live.c_str(), 0600), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kivtest::TempDir d;
        kivtest::TempDir elsewhere;
        std::string target = elsewhere.write("target", "untouched\n");
        std::string path = d.file("wub.log.hosta");
        c.prepare(path, target);
        // Clears the result of the previous case. The same text is written again each time,
        // because closing the log also ends the counting of repeats.
        fs::remove(tmpLive());
        dak_openlog("wub", d.path().c_str(), 0, "LOG_WARNING");
        dak_syslog(3, "%s: fell back", "f");
        dak_closelog();
        // For both kinds of link this shows that nothing was written through to the other file.
        EXPECT_EQ(kivtest::readFile(target), "untouched\n");
        EXPECT_EQ(kivtest::readLines(tmpLive()),
                  (std::vector<std::string>{stamp(16, 0, 0) + " ERROR " + ids() + " f: fell back"}));
    }
}

TEST_F(LogTest, LogDirectoryThatCannotBeUsed)
{
    const std::string tooLong = dir.path() + "/" + std::string(1100, 'x');
    // An empty name, a directory that does not exist and a path that is too long all lead to the
    // temporary directory.
    for (const std::string &logDir : {std::string(), dir.file("missing"), tooLong}) {
        SCOPED_TRACE(logDir.size() > 100 ? "path does not fit" : logDir);
        fs::remove(tmpLive());
        dak_openlog("wub", logDir.c_str(), 0, "LOG_WARNING");
        dak_syslog(3, "x");
        dak_closelog();
        EXPECT_EQ(kivtest::readLines(tmpLive()), (std::vector<std::string>{stamp(16, 0, 0) + " ERROR " + ids() + " x"}));
    }
    // The missing directory is not created, and no file with a shortened name appears.
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST_F(LogTest, TemporaryDirectoryDefaultsToSlashTmp)
{
    // $TMPDIR names something that does not exist, which leaves /tmp as the last directory to try.
    env.set("TMPDIR", dir.file("not-a-directory"));
    // The process number keeps test runs at the same time from sharing a file in the real /tmp.
    std::string name = "kivtest" + std::to_string(getpid());
    std::string fallback = "/tmp/" + name + ".log.hosta";
    dak_openlog(name.c_str(), nullptr, 0, "LOG_WARNING");
    dak_syslog(3, "x");
    dak_closelog();
    std::vector<std::string> lines = kivtest::readLines(fallback);
    // The fixture does not clean /tmp, so the file is removed here, after reading and before the
    // comparison.
    fs::remove(fallback);
    EXPECT_EQ(lines, (std::vector<std::string>{stamp(16, 0, 0) + " ERROR " + ids() + " x"}));
}

TEST_F(LogTest, NoUsableFileFallsBackForGoodToTheSystemLog)
{
    kivtest::TempDir elsewhere;
    std::string target = elsewhere.write("target", "untouched\n");
    // Links block the live path and the one in $TMPDIR, so no file is left to use.
    ASSERT_EQ(symlink(target.c_str(), live().c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), tmpLive().c_str()), 0);
    kivtest::StderrCapture cap;
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    dak_syslog(3, "to the system log");
    // Once on the system log the appender stays there, even when a file would do.
    fs::remove(live());
    fs::remove(tmpLive());
    dak_syslog(3, "still the system log");
    dak_closelog();
    EXPECT_EQ(kivtest::readFile(target), "untouched\n");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{});
    // Only names starting with "wub" would come from this log; other entries are ignored.
    for (const auto &name : filesIn(tmp.path()))
        EXPECT_EQ(name.rfind("wub", 0), std::string::npos) << name;
    // Falling back to the system log must not print anything to standard error.
    EXPECT_EQ(cap.take(), "");
}

TEST_F(LogTest, SystemLogOnlyWritesNoFile)
{
    kivtest::StderrCapture cap;
    dak_openlog_syslog("wub", "LOG_DEBUG");
    EXPECT_EQ(dak_getlogmask(), 7);
    // 9 is above the threshold of 7, so the message is dropped before it gets to the system log.
    dak_syslog(9, "not even sent");
    dak_syslog(7, "sent at level 7");
    dak_closelog();
    EXPECT_TRUE(filesIn(tmp.path()).empty());
    EXPECT_EQ(cap.take(), "");
}

TEST_F(LogTest, NewFileGets0644AndTheOwnerOfKivConf)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    std::string kivconf = conf.write("kiv.conf", "A=1\n");
    ASSERT_EQ(chown(kivconf.c_str(), 1234, 2345), 0);
    // This umask alone would turn 0644 into 0600, so the expected mode shows that it does not
    // depend on the caller's umask.
    mode_t old = umask(077);
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    umask(old);
    struct stat st;
    // Looks at the entry itself and would not follow a link.
    ASSERT_EQ(lstat(live().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 1234u);
    // The new log file takes user and group from the kiv.conf found through the configuration
    // directories.
    EXPECT_EQ(st.st_gid, 2345u);
}

TEST_F(LogTest, ExistingFileIsAppendedTo)
{
    dir.write("wub.log.hosta", "earlier line\n");
    // 0600 differs from the 0644 of a new file, so a changed mode would be noticed.
    chmod(live().c_str(), 0600);
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    dak_syslog(3, "new");
    EXPECT_EQ(kivtest::readLines(live()),
              (std::vector<std::string>{"earlier line", stamp(16, 0, 0) + " ERROR " + ids() + " new"}));
    struct stat st;
    ASSERT_EQ(stat(live().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // an existing file keeps its mode
}

TEST_F(LogTest, TextEndingInNewlineLeavesAnEmptyLine)
{
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_WARNING");
    dak_syslog(3, "with newline\n");
    // The log adds its own newline to every message, so one in the text gives an empty line.
    EXPECT_EQ(kivtest::readFile(live()), stamp(16, 0, 0) + " ERROR " + ids() + " with newline\n\n");
}

TEST_F(LogTest, ThreadsWriteWholeLines)
{
    dak_openlog("wub", dir.path().c_str(), 0, "LOG_DEBUG");
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            // The number changes with each message, so none counts as a repeat and all 800 lines
            // must be there.
            for (int i = 0; i < kEach; i++)
                dak_syslog(3, "thread %d message %d", t, i);
        });
    }
    for (auto &th : threads)
        th.join();
    auto lines = kivtest::readLines(live());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto &l : lines) {
        int t = -1, i = -1;
        // Starts at the bracket that closes the ids, so the stamp and the ids, which differ by
        // thread, need no parsing.
        const char *msg = strstr(l.c_str(), "] thread ");
        ASSERT_NE(msg, nullptr) << l;
        ASSERT_EQ(sscanf(msg, "] thread %d message %d", &t, &i), 2) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        // Lines of different threads may mix freely, but each thread's own numbers must run from 0
        // upwards without gaps.
        EXPECT_EQ(i, next[t]++) << l;  // each thread's lines in its own order
    }
}

TEST(HostName, VirtualHostNameIsTakenUnchanged)
{
    static char name[] = "HostA.Virtual";
    vCluster = 1;
    vHostname = name;
    char buf[64];
    EXPECT_EQ(getFQHostName(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "HostA.Virtual");
    char small[3];
    EXPECT_EQ(getFQHostName(small, sizeof(small)), 0);
    // A name that does not fit is cut, here to two characters and the terminator, and this still
    // counts as success.
    EXPECT_STREQ(small, "Ho");
    // The name is cached: later changes do not matter.
    vHostname = nullptr;
    EXPECT_EQ(getFQHostName(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "HostA.Virtual");
    EXPECT_EQ(getFQHostName(nullptr, 10), -1);
}

TEST(HostName, WithoutVirtualClusterTheResolvedNameIsLowered)
{
    // The name is cached once found, so this test needs a process that has not asked for it
    // before; a cached "HostA.Virtual" would fail the check for capitals.
    vCluster = 0;
    vHostname = nullptr;
    char buf[1025];
    ASSERT_EQ(getFQHostName(buf, sizeof(buf)), 0);
    ASSERT_NE(buf[0], '\0');
    for (const char *p = buf; *p; p++)
        EXPECT_FALSE(*p >= 'A' && *p <= 'Z') << buf;
}

TEST_F(LogTest, FailedCheckIsAlsoLoggedAtLevelThree)
{
    // The block runs in a child process that dies in it. Only the child opens the log, but the
    // file it leaves behind can be read here. The expected text is a regular expression, hence the
    // escaped plus sign.
    EXPECT_DEATH(
        {
            dak_openlog("wub", dir.path().c_str(), 0, "LOG_ERR");
            KIV_CHECK(1 + 1 == 3);
        },
        "check failed: 1 \\+ 1 == 3");
    auto lines = kivtest::readLines(live());
    ASSERT_EQ(lines.size(), 1u);
    // The line is searched in parts because its ids are those of the child process, not of this
    // one.
    EXPECT_NE(lines[0].find(" ERROR ["), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("check failed: 1 + 1 == 3"), std::string::npos) << lines[0];
}
