// The base log writer: file, standard-error and system-log destinations, repeat
// folding, unusable paths, rotation, the log owner and the small helpers beside it.
#include "baselib/baselog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "baselib/errlog.h"
#include "baselib/etcpath.h"
#include "baselib/params.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace {

// Drives the base log through its public calls under a fake clock and compares whole log files, or
// the calls made to the system log, with expected text. The fixture puts a recorder in place of
// the system-log calls, so opens, sends, closes and masks land in sysRecords and sent() picks out
// the messages. The log state belongs to the whole process, so the fixture resets it on both sides
// of a case, and a case that opens the main log again resets it first. The helper cases at the end
// run without the fixture.
struct SysRecord {
    std::string what;  // "open", "send", "close", "mask"
    std::string ident;
    int value = 0;     // priority or mask
    std::string text;
};

std::vector<SysRecord> sysRecords;
// SetUp clears the records but not this, so a send in a case that never opened the system log
// carries the identity of an earlier open.
std::string recordedIdent;

// The entries are plain function pointers, so the lambdas cannot capture and have to write to the
// globals above. Only the open call brings an identity; the other three stamp the one remembered
// from it, which lets a case check the name a message went out under.
const kiv::SysLogCalls recorder = {
    [](const char *ident, int, int) {
        recordedIdent = ident != nullptr ? ident : "";
        sysRecords.push_back({"open", recordedIdent, 0, ""});
    },
    [](int priority, const char *text) { sysRecords.push_back({"send", recordedIdent, priority, text}); },
    []() { sysRecords.push_back({"close", recordedIdent, 0, ""}); },
    [](int mask) { sysRecords.push_back({"mask", recordedIdent, mask, ""}); },
};

std::vector<SysRecord> sent()
{
    std::vector<SysRecord> out;
    for (const auto &r : sysRecords)
        if (r.what == "send")
            out.push_back(r);
    return out;
}

using kivtest::readFile;

class BaseLog : public testing::Test {
protected:
    // The environment comes first because the expected lines depend on it: TZ makes the printed
    // times UTC, and VIRTUAL_HOSTNAME gives the ".h1" ending of the file names. The records are
    // cleared after the reset and the change of recorder, so a case starts with an empty list
    // whatever those two calls did.
    void SetUp() override
    {
        env.set("TZ", "UTC");
        tzset();
        env.set("VIRTUAL_HOSTNAME", "h1");
        env.unset("KIV_CONFDIR");
        env.unset("QRM_ENVDIR");
        kiv::resetBaseLog();
        kiv::setSysLogCalls(&recorder);
        sysRecords.clear();
        // The old value is freed and the new one comes from strdup, so this global has to hold
        // heap memory or null; a literal assigned here would break the next SetUp.
        free(vqTmpDir_);
        vqTmpDir_ = strdup(tmp.path().c_str());
        setLogVersion("10.1");
    }
    // The recorder goes out before the reset, so the reset no longer reaches it. The last call
    // brings back the standard-error log that the test environment opened at the start, which
    // later cases in the same program read.
    void TearDown() override
    {
        kiv::setSysLogCalls(nullptr);
        kiv::resetBaseLog();
        kivtest::openBaseLogOnStderr();
    }
    std::string pid() const { return std::to_string(getpid()); }

    kivtest::EnvGuard env;
    kivtest::TempDir dir;
    kivtest::TempDir tmp;
    kivtest::FakeClock clock{kivtest::utc(2026, 12, 14, 16, 0, 0)};
};

TEST_F(BaseLog, RepeatedMessagesAreFoldedInTheFile)
{
    _vq_openlog("/opt/bin/zov", dir.path().c_str(), 0, "LOG_INFO");
    EXPECT_EQ(getLog_dest(), 1);
    EXPECT_EQ(std::string(getLogFile()), dir.file("zov.log.h1"));
    // The first message is written in full at 16:00:00 and the other four, at :01 to :04, are only
    // counted. "g: next" arrives at :05 and first brings out the count, stamped :04 for the last
    // repeat and not for the time of writing. The level 7 message is above LOG_INFO (6) and leaves
    // no trace.
    for (int i = 0; i < 5; i++) {
        vq_syslog(3, "f: boom");
        clock.advance(1);
    }
    vq_syslog(4, "g: next");
    vq_syslog(7, "dropped: above LOG_INFO");
    EXPECT_EQ(readFile(dir.file("zov.log.h1")),
              "Dec 14 16:00:00 2026 " + pid() + " 3 10.1 f: boom\n"
              "Dec 14 16:00:04 2026 " + pid() + " Last message repeated 4 time(s).\n"
              "Dec 14 16:00:05 2026 " + pid() + " 4 10.1 g: next\n");
    EXPECT_TRUE(sent().empty());
    struct stat st;
    ASSERT_EQ(stat(dir.file("zov.log.h1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(BaseLog, NothingIsWrittenBeforeAnOpener)
{
    vq_syslog(3, "early");
    EXPECT_TRUE(sysRecords.empty());
    // Bit n of the mask lets level n through, so 15 (bits 0 to 3) passes level 3. Setting a mask
    // is enough to get a message out without any opener, and it then goes to the system log.
    vq_setlogmask(15);
    vq_syslog(3, "now sent");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].text, "now sent");
}

// A link, a second hard link or a FIFO at the log path is never written: the opener
// falls back to the system log, and so does the writer when one appears later.
TEST_F(BaseLog, UnusableLogPathsGoToTheSystemLog)
{
    std::string target = dir.write("F", "kept\n");
    struct Case {
        const char *name;
        int (*plant)(const std::string &target, const std::string &path);
    } cases[] = {
        {"symlink", [](const std::string &t, const std::string &p) { return symlink(t.c_str(), p.c_str()); }},
        {"hardlink", [](const std::string &t, const std::string &p) { return link(t.c_str(), p.c_str()); }},
        {"fifo", [](const std::string &, const std::string &p) { return mkfifo(p.c_str(), 0644); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("zov.log.h1");
        // All three rounds plant at the same path, and symlink, link and mkfifo fail if something
        // is already there.
        unlink(path.c_str());
        ASSERT_EQ(c.plant(target, path), 0);
        kiv::resetBaseLog();
        sysRecords.clear();
        _vq_openlog("/opt/bin/zov", dir.path().c_str(), 0, "LOG_INFO");
        EXPECT_EQ(getLog_dest(), 0);
        EXPECT_STREQ(getLogFile(), "");
        vq_syslog(3, "f: boom %s", c.name);
        // Text reaching the target would show that the writer followed the link. The FIFO has no
        // tie to the target; there a plain blocking open for writing would hang the case, since
        // nobody reads from it.
        EXPECT_EQ(readFile(target), "kept\n");
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].value, 3);
        EXPECT_EQ(sent()[0].ident, "zov");
        EXPECT_EQ(sent()[0].text, std::string("f: boom ") + c.name);

        // Planted after a good open: the writer sends that message to the system log
        // and tries the file again for the next.
        unlink(path.c_str());
        kiv::resetBaseLog();
        sysRecords.clear();
        _vq_openlog("/opt/bin/zov", dir.path().c_str(), 0, "LOG_INFO");
        ASSERT_EQ(getLog_dest(), 1);
        // The log file is swapped behind the writer's back, so a check made only at open time
        // would not catch it; the path has to be looked at again when the message is written.
        unlink(path.c_str());
        ASSERT_EQ(c.plant(target, path), 0);
        vq_syslog(3, "later");
        EXPECT_EQ(readFile(target), "kept\n");
        EXPECT_EQ(getLog_dest(), 0);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].text, "later");
        // Once the path is free, the next message creates the file anew and the destination goes
        // from 0 back to 1, without another open.
        unlink(path.c_str());
        vq_syslog(3, "back in the file: %s", c.name);
        EXPECT_EQ(getLog_dest(), 1);
        EXPECT_NE(readFile(path).find(std::string("back in the file: ") + c.name), std::string::npos);
    }
}

TEST_F(BaseLog, IdentityAndDirectoryChoice)
{
    // The system log gets the first nine characters; the file name the whole identity.
    _vq_openlog("/opt/bin/averylongname", dir.path().c_str(), 0, "LOG_INFO");
    // ident has room for nine characters and the terminator. The -1 start values show that the
    // zeros checked below were written by the call.
    char file[1024], ident[10], used[1024];
    int size = -1, backups = -1;
    _vq_getSysLogInfo(file, ident, used, &size, &backups);
    EXPECT_STREQ(ident, "averylong");
    EXPECT_EQ(std::string(file), dir.file("averylongname.log.h1"));
    EXPECT_EQ(std::string(used), dir.path());
    EXPECT_EQ(size, 0);
    EXPECT_EQ(backups, 0);

    // A missing log directory moves the log to the temporary directory.
    kiv::resetBaseLog();
    // The fallback is the directory in vqTmpDir_, which SetUp pointed at tmp.
    _vq_openlog("zov", dir.file("missing").c_str(), 0, "LOG_INFO");
    EXPECT_EQ(std::string(getLogFile()), tmp.file("zov.log.h1"));
    vq_syslog(3, "in tmp");
    EXPECT_NE(readFile(tmp.file("zov.log.h1")).find("3 10.1 in tmp"), std::string::npos);

    // No directory, or one too long for the buffer: the system log.
    for (const std::string &d : {std::string(), std::string(1100, 'd')}) {
        kiv::resetBaseLog();
        _vq_openlog("zov", d.empty() ? nullptr : d.c_str(), 0, "LOG_INFO");
        EXPECT_EQ(getLog_dest(), 0);
        EXPECT_STREQ(getLogFile(), "");
    }
}

TEST_F(BaseLog, PerformanceAndQueryLogs)
{
    _vq_openperflog("zov", dir.path().c_str(), 0, "LOG_INFO");
    _vq_openquerylog("zov", dir.path().c_str(), 0, "LOG_INFO");
    vq_perflog(6, "perf %d", 1);
    vq_querylog(6, "query %d", 2);
    // The three logs share a directory and differ in the middle part of the file name. A
    // performance line has the layout of the main log, while a query line has only the time and
    // the text, followed by a space.
    EXPECT_EQ(readFile(dir.file("zov.perflog.h1")), "Dec 14 16:00:00 2026 " + pid() + " 6 10.1 perf 1\n");
    EXPECT_EQ(readFile(dir.file("zov.querylog.h1")), "Dec 14 16:00:00 2026 query 2 \n");
}

TEST_F(BaseLog, StandardErrorModeAndMaskWarning)
{
    kivtest::StderrCapture capture;
    // With 1 as the third argument the directory is not used, which the access check below
    // confirms. LOG_NOTICE is 5, so level 6 is dropped.
    _vq_openlog("zov", dir.path().c_str(), 1, "LOG_NOTICE");
    vq_syslog(5, "to stderr");
    vq_syslog(6, "dropped");
    std::string out = capture.take();
    EXPECT_EQ(out, "Dec 14 16:00:00 2026 " + pid() + " 5 10.1 to stderr\n");
    EXPECT_EQ(access(dir.file("zov.log.h1").c_str(), F_OK), -1);

    // An unknown mask name gives the warning mask and logs the warning once open.
    kiv::resetBaseLog();
    _vq_openlog("zov", dir.path().c_str(), 0, "LOG_NONSENSE");
    // 31 has bits 0 to 4 set, so levels up to 4 pass. The complaint about the name is written at
    // level 3 and therefore gets through the very mask it reports.
    EXPECT_EQ(getCurLogMask(), 31);
    EXPECT_NE(readFile(dir.file("zov.log.h1")).find(" 3 10.1 "), std::string::npos);
}

TEST_F(BaseLog, ErrnoIsKeptAndExpanded)
{
    _vq_openlog("zov", dir.path().c_str(), 0, "LOG_INFO");
    // The writer makes system calls of its own, so it has to keep the caller's errno both for
    // expanding %m and for handing it back unchanged.
    errno = ENOSPC;
    vq_syslog(3, "write: %m");
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_NE(readFile(dir.file("zov.log.h1")).find(std::string("write: ") + strerror(ENOSPC)),
              std::string::npos);
}

TEST_F(BaseLog, SystemLogThinsRepeatsAndCapsTheLevel)
{
    // 2047 sets bits 0 to 10, so that level 9 passes the mask and the cap on the priority can be
    // seen.
    vq_setlogmask(2047);
    // Of twelve equal messages the first is sent, the next ten are held back and the twelfth goes
    // out. "other" ends the run, so the "same" after it counts as a first one again, which makes
    // five sends in all.
    for (int i = 0; i < 12; i++)
        vq_syslog(3, "same");
    vq_syslog(3, "other");
    vq_syslog(3, "same");
    vq_syslog(9, "deep");
    auto s = sent();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].text, "same");
    EXPECT_EQ(s[1].text, "same");  // the twelfth
    EXPECT_EQ(s[2].text, "other");
    EXPECT_EQ(s[3].text, "same");
    EXPECT_EQ(s[4].text, "deep");
    // The system log knows priorities 0 to 7 only, so level 9 is handed over as LOG_DEBUG.
    EXPECT_EQ(s[4].value, 7);
}

TEST_F(BaseLog, RotationBySize)
{
    // The limit set below is 1 MiB, or 1048576 bytes. A file of just that size stays although the
    // new line takes it over the limit, so the size that counts is the one before the line; one
    // byte more and the file is rotated.
    struct Case {
        off_t size;
        bool rotated;
    } cases[] = {{1048577, true}, {1048576, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        kivtest::TempDir d;
        std::string f = d.file("zov.log.h1");
        // truncate stretches the empty file to the wanted size without writing a megabyte.
        ASSERT_EQ(truncate(d.write("zov.log.h1", "").c_str(), c.size), 0);
        d.write("zov.log.h1.1", "one");
        d.write("zov.log.h1.2", "two");
        d.write("zov.log.h1.3", "three");
        kiv::resetBaseLog();
        _vq_openlog("zov", d.path().c_str(), 0, "LOG_INFO");
        vq_setlogRotation(1, 3);
        clock.advance(1);
        vq_syslog(3, "trigger");
        if (c.rotated) {
            // Each name moves up by one: "two" goes from .2 to .3 and "one" from .1 to .2, while
            // "three" is lost as the oldest of three backups. The live file becomes .1, and no new
            // one exists yet when the call returns.
            EXPECT_EQ(readFile(d.file("zov.log.h1.3")), "two");
            EXPECT_EQ(readFile(d.file("zov.log.h1.2")), "one");
            struct stat st;
            ASSERT_EQ(stat(d.file("zov.log.h1.1").c_str(), &st), 0);
            EXPECT_GT(st.st_size, c.size);  // the triggering line went into the old file
            EXPECT_EQ(access(f.c_str(), F_OK), -1);
        } else {
            EXPECT_EQ(readFile(d.file("zov.log.h1.3")), "three");
        }
    }
    // Rotation stays off unless both values are above 0.
    vq_setlogRotation(0, 5);
    // A call with a zero is ignored as a whole: the 5 is not taken either, and the 1 and 3 from
    // the last round of the loop remain.
    char file[1024], ident[10], used[1024];
    int size = 0, backups = 0;
    _vq_getSysLogInfo(file, ident, used, &size, &backups);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(backups, 3);
}

TEST_F(BaseLog, AdministratorOfLogFiles)
{
    kivtest::ParamGuard params;
    // Both owner parameters are emptied because a named owner would win before either file is
    // looked at.
    params.set(kiv::gp::KIV_LOGFILE_OWNER, nullptr);
    params.set(kiv::gp::QRM_LOGFILE_OWNER, nullptr);
    uid_t uid = 12345;
    gid_t gid = 12345;

    kivtest::TempDir etc;
    kiv::setEtcPrefix(etc.path().c_str(), 0);
    EXPECT_EQ(getAdminID_r(&uid, &gid), -1);  // neither file exists

    ASSERT_EQ(mkdir((etc.path() + "/etc").c_str(), 0755), 0);
    std::string qrm = etc.write("etc/qrm.conf", "");
    struct stat st;
    ASSERT_EQ(stat(qrm.c_str(), &st), 0);
    EXPECT_EQ(getAdminID_r(&uid, &gid), 0);
    EXPECT_EQ(uid, st.st_uid);
    EXPECT_EQ(gid, st.st_gid);

    // kiv.conf in KIV_CONFDIR comes first, unless kiv is switched off.
    std::string kivConf = dir.write("kiv.conf", "");
    // Only root can give the file away. Without root both files belong to the same user, and the
    // checks below cannot tell which one was used.
    if (getuid() == 0) {
        ASSERT_EQ(chown(kivConf.c_str(), 4321, 4322), 0);
    }
    ASSERT_EQ(stat(kivConf.c_str(), &st), 0);
    env.set("KIV_CONFDIR", dir.path());
    EXPECT_EQ(getAdminID_r(&uid, &gid), 0);
    EXPECT_EQ(uid, st.st_uid);
    EXPECT_EQ(gid, st.st_gid);
    params.set(kiv::gp::QRM_ENABLE_KIV, "N");
    EXPECT_EQ(getAdminID_r(&uid, &gid), 0);
    // With kiv off the answer comes from qrm.conf again, which the test user created and still
    // owns.
    EXPECT_EQ(uid, getuid() == 0 ? 0u : getuid());

    // A named owner that exists wins over both files.
    params.set(kiv::gp::QRM_LOGFILE_OWNER, "root");
    EXPECT_EQ(getAdminID_r(&uid, &gid), 0);
    EXPECT_EQ(uid, 0u);
    // The prefix is process-wide and names a temporary directory of this case, so it must not
    // outlast it.
    kiv::setEtcPrefix(nullptr, 0);
}

TEST(BaseLogHelpers, MaskChecksAndArgumentJoiner)
{
    kiv::resetBaseLog();
    vq_setlogmask(15);
    // Level 3 is tested against bit 3, worth 8: it is in 15 but not in 7.
    EXPECT_EQ(checkLogMask(3), 1);
    vq_setlogmask(7);
    EXPECT_EQ(checkLogMask(3), 0);
    vq_setlogmask(255);
    setEstimatorLogMode(1);
    EXPECT_EQ(estMode, 2);
    setEstimatorLogMode(0);
    EXPECT_EQ(estMode, 0);
    kiv::resetBaseLog();
    // This case has no fixture to do it, so it reopens the standard-error log itself after its
    // last reset.
    kivtest::openBaseLogOnStderr();

    const char *args[] = {"a", "", "b"};
    // An empty argument still gets its separating space, hence two spaces between a and b.
    EXPECT_STREQ(argvmsg_(3, const_cast<char **>(args)), "a  b");
    std::string longArg(200, 'x');
    const char *two[] = {"cmd", longArg.c_str()};
    // "cmd", a space and 200 characters make 204, cut to 127.
    EXPECT_EQ(strlen(argvmsg_(2, const_cast<char **>(two))), 127u);
}

TEST(BaseLogHelpers, LocalCopyFile)
{
    kivtest::TempDir d;
    std::string content(1500, 'q');
    std::string src = d.write("src", content);
    // Copying a file onto itself must fail before the destination is opened for writing, since
    // truncating it would destroy the source.
    EXPECT_EQ(localCopyFile(src.c_str(), src.c_str()), -1);
    EXPECT_EQ(readFile(src), content);
    EXPECT_EQ(localCopyFile(src.c_str(), d.file("dst").c_str()), 0);
    EXPECT_EQ(readFile(d.file("dst")), content);
    // A missing source must be noticed before the destination is created, so a failed copy leaves
    // no empty file behind.
    EXPECT_EQ(localCopyFile(d.file("none").c_str(), d.file("dst2").c_str()), -1);
    EXPECT_EQ(access(d.file("dst2").c_str(), F_OK), -1);
}

}  // namespace
