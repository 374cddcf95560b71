/*
 * Drives the audit log through real files: a test sets it up in a temporary directory, writes
 * records and compares the lines read back. A fake clock fixes the time, which makes the stamps
 * exact and lets the rotation tests step from one second to the next. The settings live in the
 * globals kiv::g_audit and kiv::auditthreshold, so a later set-up call works on what an earlier
 * one left. The AuditLogMessages tests also capture the daemon log, where the audit code reports
 * its own failures.
 */
#include "foundation/auditlog.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/libstate.h"
#include "foundation/libsyslog.h"
#include "tests/support/daemon_log.h"
#include "tests/support/support.h"

namespace {

using kivtest::DaemonLog;

using kivtest::FakeClock;
using kivtest::readLines;
using kivtest::TempDir;
using kivtest::utc;

// kStamp is this same moment as a record shows it, with the blank that follows; the two must be
// changed together.
const time_t kNow = utc(2026, 12, 14, 16, 0, 0);
const std::string kStamp = "2026-12-14 16:00:00.000 UTC ";

// Uses lstat, so a symbolic link would be judged itself and not its target. The mask drops the
// file type and keeps the permission and special bits.
mode_t modeOf(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

TEST(AuditLog, FirstRecordCreatesThePrivateFile)
{
    FakeClock clock(kNow);
    TempDir d;
    ASSERT_EQ(audit_init("kivservice.audit", d.path().c_str(), 0), 0);
    // The numbers index the word tables: type 1 is CONTROL, object 4 is SERVICE, action 27 is
    // "started". The stem given to audit_init gets ".log" added.
    log_audit(1, "admin", 4, "web", 27, "ok");
    std::string path = d.file("kivservice.audit.log");
    EXPECT_EQ(readLines(path),
              std::vector<std::string>{kStamp + "INFO CONTROL admin SERVICE web started. ok"});
    EXPECT_EQ(modeOf(path), 0600u);

    clock.advance(1);
    // A null detail leaves the record ending in the blank after "query.".
    log_audit(3, "root", 6, "web 1", 61, nullptr);
    std::vector<std::string> lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "2026-12-14 16:00:01.000 UTC INFO CONTROL root SERVICE INSTANCE web 1 "
                        "query. ");
}

TEST(AuditLog, ExistingFileIsAppendedAndMadePrivate)
{
    FakeClock clock(kNow);
    TempDir d;
    std::string path = d.write("a.log", "earlier line\n");
    // Starts with a mode open to others, so that the 0600 below must come from the audit code.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(audit_init("a", d.path().c_str(), 1), 0);
    log_audit(4, "u", 0, "h1", 0, "x");
    EXPECT_EQ(readLines(path), (std::vector<std::string>{
                                   "earlier line", kStamp + "INFO QUERY u HOST h1 opened. x"}));
    EXPECT_EQ(modeOf(path), 0600u);
    // The flag is stored, yet the file still ends up with mode 0600.
    EXPECT_EQ(kiv::g_audit.inheritPermission, 1);
}

// A null or empty user or name becomes "-", while a missing detail stays empty. Each carriage
// return or line feed turns into one blank, so "w\r\neb" gets two, and a record cannot spread over
// several lines. Indices 5, 7 and 69 are the first past the ends of their tables; they and -1 give
// UNKNOWN.
TEST(AuditLog, FieldsForMissingValuesLineEndsAndUnknownIndices)
{
    FakeClock clock(kNow);
    TempDir d;
    ASSERT_EQ(audit_init("f", d.path().c_str(), 0), 0);
    struct Case {
        int type;
        const char *user;
        int object;
        const char *name;
        int action;
        const char *detail;
        std::string want;
    } cases[] = {
        {0, nullptr, 1, nullptr, 14, nullptr, "INFO CONFIG - USER - logon. "},
        {2, "", 5, "", 63, "", "INFO SECURITY - ROLE - permission_assigned. "},
        {1, "a\nb", 4, "w\r\neb", 33, "two\nlines\r", "INFO CONTROL a b SERVICE w  eb "
                                                      "closed and reclaimed. two lines "},
        {5, "u", 7, "n", 69, "d", "INFO UNKNOWN u UNKNOWN n UNKNOWN. d"},
        {-1, "u", -1, "n", -1, "d", "INFO UNKNOWN u UNKNOWN n UNKNOWN. d"},
        {4, "u", 6, "n", 68, "d", "INFO QUERY u SERVICE INSTANCE n is_allowed_failed. d"},
    };
    for (const Case &c : cases)
        log_audit(c.type, c.user, c.object, c.name, c.action, c.detail);
    std::vector<std::string> lines = readLines(d.file("f.log"));
    // Has to stop the test on a mismatch, since the loop below indexes cases by line number.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], kStamp + cases[i].want) << i;
}

// Callers pass bare numbers, so a word moved or inserted in a table would change the meaning of
// existing calls. A null entry closes the type, object and action tables, at 5, 7 and 69.
TEST(AuditLog, WordTablesInOrder)
{
    EXPECT_STREQ(kiv::audit_level_str[0], "ERR");
    EXPECT_STREQ(kiv::audit_level_str[4], "DEBUG");
    EXPECT_STREQ(kiv::audit_type_str[3], "CONTROL");
    EXPECT_EQ(kiv::audit_type_str[5], nullptr);
    EXPECT_STREQ(kiv::audit_obj_str[6], "SERVICE INSTANCE");
    EXPECT_EQ(kiv::audit_obj_str[7], nullptr);
    EXPECT_STREQ(kiv::audit_action_str[0], "opened");
    EXPECT_STREQ(kiv::audit_action_str[12], "un-assigned");
    EXPECT_STREQ(kiv::audit_action_str[34], "close and reclaim failed");
    EXPECT_STREQ(kiv::audit_action_str[47], "removed");
    EXPECT_STREQ(kiv::audit_action_str[66], "update_role_permission_failed");
    EXPECT_STREQ(kiv::audit_action_str[68], "is_allowed_failed");
    EXPECT_EQ(kiv::audit_action_str[69], nullptr);
    // One word stands at several indices, so an index cannot be found back from its word.
    for (int i : {6, 19, 23, 39})
        EXPECT_STREQ(kiv::audit_action_str[i], "modified") << i;
}

TEST(AuditLog, ThresholdSelectsRecords)
{
    // Names must match exactly, including case; anything else, null included, falls back to 3, the
    // INFO level.
    struct {
        const char *name;
        int value;
    } names[] = {{"LOG_ERR", 0},  {"LOG_WARNING", 1}, {"LOG_NOTICE", 2}, {"LOG_INFO", 3},
                 {"LOG_DEBUG", 4}, {"LOG_CRIT", 3},   {"log_err", 3},    {nullptr, 3}};
    for (const auto &n : names)
        EXPECT_EQ(get_audit_log_threshold(n.name), n.value) << (n.name ? n.name : "null");

    FakeClock clock(kNow);
    TempDir d;
    ASSERT_EQ(audit_init2("t", d.path().c_str(), 0, "LOG_NOTICE"), 0);
    EXPECT_EQ(kiv::auditthreshold, 2);
    // log_audit writes at INFO, which is 3 and above the threshold of 2, so this record is
    // dropped.
    log_audit(1, "u", 4, "s", 27, "dropped");
    // A lower number is more severe, and a record passes when its level is not above the
    // threshold: 0, 1 and 2 are written, 3 and 4 are not.
    for (int level = 0; level <= 4; ++level)
        log_audit2(level, 1, "u", 4, "s", 29, std::to_string(level).c_str());
    // -1 is below the threshold and so is written, with UNKNOWN as its level word.
    log_audit2(-1, 1, "u", 4, "s", 29, "neg");
    EXPECT_EQ(readLines(d.file("t.log")),
              (std::vector<std::string>{kStamp + "ERR CONTROL u SERVICE s stopped. 0",
                                        kStamp + "WARNING CONTROL u SERVICE s stopped. 1",
                                        kStamp + "NOTICE CONTROL u SERVICE s stopped. 2",
                                        kStamp + "UNKNOWN CONTROL u SERVICE s stopped. neg"}));

    // A later plain set-up keeps the threshold.
    ASSERT_EQ(audit_init("t", d.path().c_str(), 0), 0);
    // An INFO record logged at this point would still be dropped; only the directory and file
    // settings were renewed.
    EXPECT_EQ(kiv::auditthreshold, 2);
}

TEST(AuditLog, NothingIsWrittenWhileOff)
{
    FakeClock clock(kNow);
    TempDir d;
    log_audit(1, "u", 4, "s", 27, "before set-up");
    log_audit2(0, 1, "u", 4, "s", 27, "before set-up");
    ASSERT_EQ(audit_init("x", d.path().c_str(), 0), 0);
    log_audit(1, "u", 4, "s", 27, "on");
    // A failed set-up switches auditing off and does not fall back to the earlier directory, so
    // the record after it is lost.
    EXPECT_EQ(audit_init("x", "", 0), -1);
    EXPECT_EQ(audit_init("x", nullptr, 0), -1);
    log_audit(1, "u", 4, "s", 27, "after a failed set-up");
    EXPECT_EQ(readLines(d.file("x.log")),
              std::vector<std::string>{kStamp + "INFO CONTROL u SERVICE s started. on"});
}

TEST(AuditLog, DirectoryIsCreatedOrAcceptedOrRefused)
{
    FakeClock clock(kNow);
    TempDir d;
    std::string sub = d.file("audit");
    ASSERT_EQ(audit_init("s", sub.c_str(), 0), 0);
    // The mask can only be read by setting it, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The directory is asked for with 0744 and the process mask takes its share: a mask of 077
    // would leave 0700.
    EXPECT_EQ(modeOf(sub), 0744u & ~mask);
    EXPECT_EQ(audit_init("s", sub.c_str(), 0), 0);  // exists already
    log_audit(1, "u", 4, "s", 27, "");
    EXPECT_TRUE(exists(sub + "/s.log"));

    // Only the last directory of the path is created, so a missing parent makes set-up fail and
    // leaves auditing off.
    EXPECT_EQ(audit_init("s", d.file("no/such/parent").c_str(), 0), -1);
    EXPECT_EQ(kiv::g_audit.enabled, 0);
}

TEST(AuditLog, DefaultStemAndPathLimit)
{
    FakeClock clock(kNow);
    TempDir d;
    ASSERT_EQ(audit_init(nullptr, d.path().c_str(), 0), 0);
    EXPECT_EQ(std::string(kiv::g_audit.path), d.file("kiv.audit.log"));
    ASSERT_EQ(audit_init("", d.path().c_str(), 0), 0);
    EXPECT_EQ(std::string(kiv::g_audit.path), d.file("kiv.audit.log"));

    std::string longStem(600, 's');
    ASSERT_EQ(audit_init(longStem.c_str(), d.path().c_str(), 0), 0);
    // A path that is too long is cut to 511 characters and set-up still succeeds; here the cut
    // falls inside the stem, so the ".log" ending is lost.
    EXPECT_EQ(strlen(kiv::g_audit.path), 511u);
}

// Fills the live file past size megabytes.
void grow(const std::string &path, int sizeMB)
{
    FILE *fp = fopen(path.c_str(), "a");
    ASSERT_NE(fp, nullptr);
    std::string chunk(65536, 'x');
    // Sixteen chunks of 65536 bytes make one megabyte, 1048576 bytes.
    for (int i = 0; i < sizeMB * 16; ++i)
        fwrite(chunk.data(), 1, chunk.size(), fp);
    // These five bytes take the file past the limit, and the line end makes the whole filler read
    // back as one line.
    fputs("over\n", fp);
    fclose(fp);
}

TEST(AuditLog, RotationShiftsOldFilesAtMostOncePerSecond)
{
    FakeClock clock(kNow);
    TempDir d;
    ASSERT_EQ(audit_init(nullptr, d.path().c_str(), 0), 0);
    // One megabyte per file and two old files kept.
    EXPECT_EQ(set_audit_rotation_params(1, 2), 1);
    std::string live = d.file("kiv.audit.log");
    d.write("kiv.audit.log.1", "old one\n");
    d.write("kiv.audit.log.2", "old two\n");
    // This write uses up the size check for the current second, so the next one goes into the live
    // file although that is now too large.
    log_audit(1, "u", 4, "s", 27, "first");
    grow(live, 1);

    log_audit(1, "u", 4, "s", 27, "same second");  // no check within the second
    EXPECT_EQ(readLines(d.file("kiv.audit.log.1")), std::vector<std::string>{"old one"});

    clock.advance(1);
    // The check comes before the write: the live file becomes .1, the old .1 becomes .2, the old
    // .2 is lost, and this record starts a new live file.
    log_audit(1, "u", 4, "s", 27, "rotated");
    EXPECT_EQ(readLines(live), std::vector<std::string>{
                                   "2026-12-14 16:00:01.000 UTC INFO CONTROL u SERVICE s "
                                   "started. rotated"});
    std::vector<std::string> one = readLines(d.file("kiv.audit.log.1"));
    // The first record, the filler line and the "same second" record.
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one.front(), kStamp + "INFO CONTROL u SERVICE s started. first");
    EXPECT_EQ(readLines(d.file("kiv.audit.log.2")), std::vector<std::string>{"old one"});
    EXPECT_FALSE(exists(d.file("kiv.audit.log.3")));

    // A file at the size limit exactly stays.
    clock.advance(1);
    // The clock has moved on, so the check really runs; 1048576 bytes is the limit itself, and
    // only a larger file is rotated.
    ASSERT_EQ(truncate(live.c_str(), 1048576), 0);
    EXPECT_EQ(rotate_audit_log(), 0);
    EXPECT_TRUE(exists(live));
}

TEST(AuditLog, RotationSettings)
{
    FakeClock clock(kNow);
    TempDir d;
    ASSERT_EQ(audit_init("r", d.path().c_str(), 0), 0);
    std::string live = d.file("r.log");
    EXPECT_EQ(set_audit_rotation_params(3, 4), 3);
    EXPECT_EQ(kiv::g_audit.rotateSize, 3);
    EXPECT_EQ(kiv::g_audit.rotateCount, 4);
    // If either value is negative, neither is stored. The call returns the size it was given in
    // both cases, so 5 comes back although nothing changed; only the fields show whether a setting
    // was taken.
    EXPECT_EQ(set_audit_rotation_params(-1, 5), -1);
    EXPECT_EQ(set_audit_rotation_params(5, -1), 5);
    EXPECT_EQ(kiv::g_audit.rotateSize, 3);
    EXPECT_EQ(kiv::g_audit.rotateCount, 4);

    // (0, 0) switches rotation off.
    EXPECT_EQ(set_audit_rotation_params(0, 0), 0);
    log_audit(1, "u", 4, "s", 27, "");
    grow(live, 1);
    // Past the one-second pause, so that only the (0, 0) setting can be what holds rotation back.
    clock.advance(2);
    log_audit(1, "u", 4, "s", 27, "");
    EXPECT_FALSE(exists(live + ".1"));

    // A missing live file is nothing to rotate; with auditing off the check fails.
    ASSERT_EQ(unlink(live.c_str()), 0);
    EXPECT_EQ(rotate_audit_log(), 0);
    log_audit(1, "u", 4, "s", 27, "");
    // The empty directory is used here just to switch auditing off.
    audit_init("r", "", 0);
    EXPECT_EQ(rotate_audit_log(), -1);
}

// The audit file is never reached through a symbolic link.
TEST(AuditLog, LinkAtTheLivePathIsRefused)
{
    FakeClock clock(kNow);
    TempDir d;
    std::string target = d.write("elsewhere", "keep\n");
    // A mode other than 0600, so that a change of permissions made through the link would show as
    // well.
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(symlink(target.c_str(), d.file("l.log").c_str()), 0);
    // Set-up succeeds because the link is only met when a record is written.
    ASSERT_EQ(audit_init("l", d.path().c_str(), 0), 0);
    log_audit(1, "u", 4, "s", 27, "x");
    EXPECT_EQ(kivtest::readFile(target), "keep\n");
    EXPECT_EQ(modeOf(target), 0644u);
}

// The function does not create files: a missing path gives null and leaves nothing behind. An
// existing file is set to 0600 and opened for appending, and the caller closes it. A link is
// refused even when it leads to a plain file that was accepted just before.
TEST(AuditLog, CreatsecureFileOpensOnlyExistingPlainFiles)
{
    TempDir d;
    EXPECT_EQ(CreatsecureFile(d.file("absent").c_str(), 0), nullptr);
    EXPECT_FALSE(exists(d.file("absent")));
    EXPECT_EQ(CreatsecureFile(nullptr, 0), nullptr);

    std::string path = d.write("f", "a\n");
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    FILE *fp = CreatsecureFile(path.c_str(), 0);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(modeOf(path), 0600u);
    fputs("b\n", fp);
    fclose(fp);
    EXPECT_EQ(kivtest::readFile(path), "a\nb\n");

    ASSERT_EQ(symlink(path.c_str(), d.file("link").c_str()), 0);
    EXPECT_EQ(CreatsecureFile(d.file("link").c_str(), 0), nullptr);
}

TEST(AuditLogMessages, SetUpProblemsGoToTheDaemonLog)
{
    TempDir d;
    DaemonLog log;
    EXPECT_EQ(audit_init("s", "", 0), -1);
    std::string bad = d.file("no/such/parent");
    EXPECT_EQ(audit_init("s", bad.c_str(), 0), -1);
    // Pairs of daemon-log level and text: a missing directory setting is reported at level 4, a
    // directory that cannot be created at level 3.
    std::vector<std::pair<int, std::string>> want = {
        {4, "audit_init(): audit logging is disabled because the log directory is not "
            "specified or not valid. Check the parameter KIV_AUDIT_LOGDIR defined in kiv.conf."},
        {3, "audit_init(): create directory " + bad + " fail"},
    };
    EXPECT_EQ(log.lines(), want);
}

TEST(AuditLogMessages, LinkAtTheLivePathIsAnOpenError)
{
    FakeClock clock(kNow);
    TempDir d;
    DaemonLog log;
    std::string target = d.write("elsewhere", "keep\n");
    std::string live = d.file("l.log");
    ASSERT_EQ(symlink(target.c_str(), live.c_str()), 0);
    ASSERT_EQ(audit_init("l", d.path().c_str(), 0), 0);
    log_audit(1, "u", 4, "s", 27, "x");
    // The two writers name themselves differently in their messages, so both are called. Set-up
    // adds no message of its own, which leaves exactly two.
    log_audit2(1, 1, "u", 4, "s", 27, "x");
    std::vector<std::pair<int, std::string>> want = {
        {3, "audit_log_dump: open file " + live + " error"},
        {3, "audit_log_dump2: open file " + live + " error"},
    };
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(kivtest::readFile(target), "keep\n");
}

// A file-size limit makes every append to the (already large) audit file fail at the
// flush, while the small daemon-log file still takes its lines.
TEST(AuditLogMessages, FlushFailureIsReportedOncePerRun)
{
    FakeClock clock(kNow);
    TempDir d;
    DaemonLog log;
    ASSERT_EQ(audit_init("f", d.path().c_str(), 0), 0);
    // The file holds 8193 bytes, already past the 4096-byte limit set below.
    std::string live = d.write("f.log", std::string(8192, 'x') + "\n");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process; when it is ignored, the write fails with "File too
    // large" instead. It must be in place before the limit is lowered and stay until the limit is
    // lifted.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    // Changes the soft limit only, because an ordinary process could not raise a lowered hard
    // limit again.
    auto limit = [&saved](rlim_t n) {
        struct rlimit r = saved;
        r.rlim_cur = n;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
    };

    limit(4096);
    log_audit(1, "u", 4, "s", 27, "lost 1");
    log_audit(1, "u", 4, "s", 27, "lost 2");
    // The first failure sets the flag, and the second, finding it set, is not reported.
    EXPECT_EQ(kiv::g_audit.flushFailed, 1);
    limit(saved.rlim_cur);
    log_audit(1, "u", 4, "s", 27, "kept");
    // A successful write clears the flag, so the next failure is reported again: three lost
    // records give two messages. The last one comes from log_audit2, which shares the flag with
    // log_audit.
    EXPECT_EQ(kiv::g_audit.flushFailed, 0);
    limit(4096);
    log_audit2(0, 1, "u", 4, "s", 27, "lost 3");
    limit(saved.rlim_cur);
    signal(SIGXFSZ, oldHandler);

    std::vector<std::string> lines = readLines(live);
    // The filler line and the one record written while the limit was lifted; nothing of the lost
    // ones turns up later.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], kStamp + "INFO CONTROL u SERVICE s started. kept");
    std::vector<std::pair<int, std::string>> want = {
        {3, "audit_log_dump: flush file " + live + " error, File too large"},
        {3, "audit_log_dump2: flush file " + live + " error, File too large"},
    };
    EXPECT_EQ(log.lines(), want);
}

}  // namespace
