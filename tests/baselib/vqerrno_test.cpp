// Error texts of the base library and its line writer.
#include "baselib/vqerrno.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "baselib/errlog.h"
#include "tests/support/support.h"

namespace {

// errno is set last, directly before the call, so that nothing in between can change the value
// that the system-call texts are made from.
std::string sysmsg(int code, int err)
{
    vqerrno = code;
    errno = err;
    return vq_sysmsg();
}

// Restores the process-wide settings a case changes.
struct ErrState {
    ~ErrState()
    {
        vqerrno = 0;
        masterZovDown = 0;
        LOG_VERSION = saved;
        estMode = 0;
    }
    // Read when the object is created, so an ErrState has to stand before the first change of
    // LOG_VERSION. The other settings go back to 0 and not to their earlier values.
    const char *saved = LOG_VERSION;
};

// verrlog_ takes a va_list, so a variadic step is needed to call it with plain arguments. A "%m"
// uses the errno at the time of the call.
void logTo(FILE *f, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    verrlog_(level, f, format, ap);
    va_end(ap);
}

// What verrlog_ writes while the clock stands at the given times.
struct LogFile {
    // The order of the members matters: path is built from dir and f from path, and the destructor
    // closes f before dir is destroyed.
    kivtest::TempDir dir;
    std::string path = dir.file("base.log");
    FILE *f = fopen(path.c_str(), "w");
    ~LogFile() { fclose(f); }
    std::vector<std::string> lines()
    {
        // Written lines may still be in the stream's buffer, and the file is read through its
        // path.
        fflush(f);
        return kivtest::readLines(path);
    }
};

std::string pid()
{
    return std::to_string(getpid());
}

}  // namespace

TEST(VqErrno, TableHoldsTheListedTexts)
{
    ErrState s;
    EXPECT_EQ(vq_nerr, 152);
    int missing = 0;
    for (int i = 0; i < vq_nerr; i++)
        missing += vq_errmsg[i] == nullptr;
    // The count and the five codes together prove that no other slot is null.
    EXPECT_EQ(missing, 5);
    for (int code : {65, 107, 112, 130, 131})
        EXPECT_EQ(vq_errmsg[code], nullptr) << code;
    EXPECT_STREQ(vq_errmsg[0], "Error 0");
    EXPECT_STREQ(vq_errmsg[23], "Memory allocation failed");
    EXPECT_STREQ(vq_errmsg[68], "Bad syntax in qrm.conf");
    EXPECT_STREQ(vq_errmsg[126], "Bad string syntax.");
    // An empty text is not a missing one: vq_sysmsg returns it as it is, where a null slot gives
    // "Error 65".
    EXPECT_STREQ(vq_errmsg[136], "");
    EXPECT_STREQ(vq_errmsg[151], "Zov failed to initialize cpu binding information");
    EXPECT_STREQ(vq_errmsg[129],
                 "The host type can not be recognized. Please check QRM_WINDOWS_HOST_TYPES, "
                 "and assure the host types defined by QRM_WINDOWS_HOST_TYPES also be "
                 "defined in qrm.shared.");
}

TEST(VqErrno, SysmsgTexts)
{
    ErrState s;
    // Codes 70, 69 and 2 add the text of errno. Code 152 is one past the table and -1 is before
    // it; both fall back to the number, as the null slots 65 and 131 do.
    struct {
        int code;
        int err;
        const char *text;
    } cases[] = {
        {70, ECONNREFUSED, "A connect sys call failed: Connection refused"},
        {70, 0, "A connect sys call failed: unknown system error 0"},
        {69, 99999, "File operation failed: unknown system error 99999"},
        {2, EPIPE, "Failed in sending/receiving a message: Broken pipe"},
        {68, ENOENT, "Bad syntax in qrm.conf"},  // not a system-call code
        {152, 0, "Error 152"},
        {-1, 0, "Error -1"},
        {65, 0, "Error 65"},
        {131, 0, "Error 131"},
        {5, 0, "ZOV is down; try later"},
        {136, 0, ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(sysmsg(c.code, c.err), c.text) << c.code;

    masterZovDown = 1;
    EXPECT_EQ(sysmsg(5, 0), "Master ZOV is down; try later");
    EXPECT_EQ(sysmsg(4, 0), "Cannot locate master ZOV now, try later");

    // The caller's errno survives.
    vqerrno = 70;
    errno = EINTR;
    vq_sysmsg();
    EXPECT_EQ(errno, EINTR);
}

TEST(VqErrno, PerrorWritesPrefixAndText)
{
    ErrState s;
    kivtest::StderrCapture cap;
    vqerrno = 23;
    vq_perror("conf");
    // Without a prefix the ": " is left out as well.
    vq_perror(nullptr);
    EXPECT_EQ(cap.take(), "conf: Memory allocation failed\nMemory allocation failed\n");
}

TEST(ErrLog, FormatExpansion)
{
    ErrState s;
    // err_str_ is not told a size, so the destination must have the 4096 bytes it fills at most.
    char dest[4096];
    vqerrno = 68;
    // The result is again a format for printf. One placeholder is replaced, and the "%" of another
    // is doubled so that printf does not act on it, while "%s" and "%%" pass through unchanged.
    struct {
        const char *format;
        const char *result;
    } cases[] = {
        {"f: %m", "f: No such file or directory"},
        {"f: %k", "f: No such file or directory"},
        {"%M, %m", "Bad syntax in qrm.conf, %%m"},   // only the first placeholder
        {"%k and %m", "%%k and No such file or directory"},  // "%m" before "%k"
        {"100%% %M", "100%% Bad syntax in qrm.conf"},
        {"%%M %m", "%%M No such file or directory"},  // "%%M" is no placeholder
        {"%s %M", "%s Bad syntax in qrm.conf"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(err_str_(ENOENT, c.format, dest), c.result) << c.format;

    const char *plain = "no placeholder %d";
    // Compares addresses: without a placeholder the format itself comes back, so callers must use
    // the returned pointer and not dest.
    EXPECT_EQ(err_str_(ENOENT, plain, dest), plain);
    EXPECT_STREQ(err_str_(99999, "%m", dest), "error 99999");

    // A "%" of an inserted text is doubled, so the formatting prints it as it stands.
    const char *saved = vq_errmsg[3];
    vq_errmsg[3] = "50% done %s";
    vqerrno = 3;
    char out[64];
    // The text goes in as "50%% done %%s". Undoubled, its "%s" would take the 7 as a pointer.
    snprintf(out, sizeof(out), err_str_(0, "[%M] %d", dest), 7);
    EXPECT_STREQ(out, "[50% done %s] 7");
    vq_errmsg[3] = saved;

    // The result is cut at the destination's size.
    std::string big(5000, 'x');
    std::string fmt = big + "%m";
    char *r = err_str_(ENOENT, fmt.c_str(), dest);
    EXPECT_EQ(strlen(r), 4095u);

    // A cut through "%%" never leaves a lone "%".
    std::string pct = std::string(4094, 'y') + "%%%m";
    r = err_str_(ENOENT, pct.c_str(), dest);
    EXPECT_EQ(std::string(r), std::string(4094, 'y'));
}

TEST(ErrLog, LineLayoutAndRepeats)
{
    ErrState s;
    kivtest::FakeClock clock(kivtest::utc(1993, 6, 30, 21, 49, 8));
    LOG_VERSION = "10.1";
    LogFile log;
    // The first line is written at 21:49:08 and the four up to 21:53:08 are only counted. The
    // different line at 21:54:08 makes the count appear. errno is set in each round because the
    // calls in between may change it.
    for (int i = 0; i < 5; i++) {
        errno = ENOENT;
        logTo(log.f, 3, "f: %m");
        clock.advance(60);
    }
    logTo(log.f, 4, "g %d", 7);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Jun 30 21:49:08 1993 " + pid() + " 3 10.1 f: No such file or directory");
    // The repeat line carries the time of the last repetition.
    EXPECT_EQ(lines[1], "Jun 30 21:53:08 1993 " + pid() + " Last message repeated 4 time(s).");
    EXPECT_EQ(lines[2], "Jun 30 21:54:08 1993 " + pid() + " 4 10.1 g 7");
}

TEST(ErrLog, RepeatWindowAndStreams)
{
    ErrState s;
    kivtest::FakeClock clock(kivtest::utc(2020, 1, 2, 3, 4, 5));
    LOG_VERSION = "v";
    LogFile a;
    LogFile b;
    logTo(a.f, 6, "same");
    // The window runs from the line last written: at 599 seconds the text is still suppressed, at
    // 600 it is written again after its repeat line.
    clock.advance(599);
    logTo(b.f, 6, "same");  // another stream still counts as a repetition
    clock.advance(1);
    logTo(a.f, 6, "same");  // 600 seconds after the written line: written again
    logTo(a.f, -1, "plain");
    auto la = a.lines();
    ASSERT_EQ(la.size(), 4u);
    EXPECT_EQ(la[1], "Jan  2 03:14:04 2020 " + pid() + " Last message repeated 1 time(s).");
    EXPECT_EQ(la[2], "Jan  2 03:14:05 2020 " + pid() + " 6 v same");
    // A level of -1 leaves the level out of the line.
    EXPECT_EQ(la[3], "Jan  2 03:14:05 2020 " + pid() + " v plain");
    // The repetition is remembered across streams, so the second stream gets neither the text nor
    // the repeat line, which goes to the stream of the next written line.
    EXPECT_TRUE(b.lines().empty());

    estMode = 2;
    EXPECT_EQ(getEstimatorLogMode(), 2);
    logTo(a.f, 7, "est");
    // A nonzero estMode puts the time in angle brackets before the text.
    EXPECT_EQ(a.lines().back(),
              "Jan  2 03:14:05 2020 " + pid() + " 7 v <Jan  2 03:14:05 2020> est");
}

TEST(ErrLog, QueryLinesAndErrlog)
{
    ErrState s;
    kivtest::FakeClock clock(kivtest::utc(2021, 12, 1, 0, 0, 1));
    LOG_VERSION = "v";
    LogFile log;
    auto query = [&](const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        verrlogQuery_(log.f, format, ap);
        va_end(ap);
    };
    query("q %d", 1);
    query("q %d", 1);  // no repeat control
    vq_errlog(log.f, "e %s", "x");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // A query line has no process number or version and ends in a blank.
    EXPECT_EQ(lines[0], "Dec  1 00:00:01 2021 q 1 ");
    EXPECT_EQ(lines[1], lines[0]);
    // vq_errlog writes no level.
    EXPECT_EQ(lines[2], "Dec  1 00:00:01 2021 " + pid() + " v e x");
}
