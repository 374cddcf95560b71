// The site-program runners against the stand-in programs of fixtures/site: output
// collected whole, the abort value, the user each program runs as, its process group
// and environment, and the failures before and inside the child.
#include "baselib/auth/siteprog.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/site_support.h"
#include "tests/support/support.h"

using kivtest::SiteDir;

namespace {

struct Site : ::testing::Test {
    SiteDir site;
    kivtest::EnvGuard env;
    lenData out{};

    void SetUp() override
    {
        // Values inherited from the shell that launched the tests would change return codes and
        // the recorded execuser, so both start unset and a test sets what it needs.
        env.unset("QRB_SUB_ABORT_VALUE");
        env.unset("QRB_JOB_EXECUSER");
        site.params().set(kiv::gp::QRM_MLS_LOG, nullptr);
    }
    // A run without output leaves data null, which free() accepts.
    void TearDown() override { free(out.data); }
};

// The sudoers setting of pluvo's user for a scope.
struct PluvoUser {
    // This guard works on sudoParams_, unlike the one in SiteDir, and as a member it is ready
    // before the constructor body sets the user.
    kivtest::ParamGuard sudo{sudoParams_};
    explicit PluvoUser(const char *user) { sudo.set(kiv::sp::QRM_PLUVO_USER, user); }
};

// Builds the same text the programs record after "groups=": numeric ids, the primary group among
// them, parted by single spaces. The comparison is textual, so the order getgrouplist gives
// matters too. An unknown user gives "".
std::string groupsOf(const char *user)
{
    struct passwd *pw = getpwnam(user);
    if (pw == nullptr)
        return "";
    gid_t groups[64];
    int n = 64;
    getgrouplist(user, pw->pw_gid, groups, &n);
    std::string s;
    for (int i = 0; i < n; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        s += (i ? " " : "") + std::to_string(groups[i]);
#pragma GCC diagnostic pop
    return s;
}

}  // namespace

TEST_F(Site, TarnOutputArrivesWhole)
{
    // The sizes run from no output and a single byte to 16384 bytes and 40000, which is twice
    // 16384 plus 7232, so neither an exact block nor a partial last one may lose bytes.
    for (int n : {0, 1, 16384, 40000}) {
        SCOPED_TRACE(n);
        site.control("print " + std::to_string(n) + "\n");
        free(out.data);
        out = {};
        ASSERT_EQ(runTarn_(&out, nullptr), 0);
        ASSERT_EQ(out.len, n);
        if (n == 0) {
            // No output is a success with a null pointer, not an empty string.
            EXPECT_EQ(out.data, nullptr);
            continue;
        }
        ASSERT_NE(out.data, nullptr);
        // The terminator lies behind the counted bytes: len stays n, yet data can be used as a C
        // string.
        EXPECT_EQ(out.data[n], '\0');
        EXPECT_EQ(std::string(out.data, static_cast<size_t>(n)), std::string(static_cast<size_t>(n), 'x'));
    }
    auto runs = site.runs();
    // The run that printed nothing was recorded as well, hence four.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0]["prog"], "tarn");
    EXPECT_EQ(runs[0]["argv"], "");
}

TEST_F(Site, AbortValueAndSignals)
{
    // With an abort value set, exiting with exactly that value or dying by a signal gives -2 and
    // drops the 5 bytes already printed; exit 96 against 97 still counts as success. Without one,
    // neither the signal nor exit 97 spoils the run, and the output is kept.
    struct Case {
        const char *abortValue;  // null: unset
        const char *control;
        int rc;
        int len;
    } cases[] = {
        {"97", "print 5\nexit 97\n", -2, 0},
        {"97", "print 5\nexit 96\n", 0, 5},
        {"97", "print 5\nkill\n", -2, 0},
        {nullptr, "print 5\nkill\n", 0, 5},
        {nullptr, "print 5\nexit 97\n", 0, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.control);
        if (c.abortValue != nullptr)
            env.set("QRB_SUB_ABORT_VALUE", c.abortValue);
        else
            env.unset("QRB_SUB_ABORT_VALUE");
        site.control(c.control);
        free(out.data);
        out = {};
        EXPECT_EQ(runTarn_(&out, nullptr), c.rc);
        EXPECT_EQ(out.len, c.len);
        // Both sides are truth values: data must be null exactly when the length is 0.
        EXPECT_EQ(out.data == nullptr, c.len == 0);
    }
}

TEST_F(Site, DirectoryGivesMinusRAndEmptyOrMissingIsRefused)
{
    site.control("text hello\n");
    // Naming the directory explicitly is what adds "-r"; the null directory in
    // TarnOutputArrivesWhole gives an empty argument list.
    ASSERT_EQ(runBitarn_(&out, site.path().c_str()), 0);
    EXPECT_STREQ(out.data, "hello");
    auto runs = site.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["prog"], "bitarn");
    EXPECT_EQ(runs[0]["argv"], "-r");

    // Three ways to have no usable directory: an empty name, a null one falling back to a
    // QRM_SERVERDIR that does not exist, and an explicit path that does not exist. The changed
    // parameter stays in force for the third case.
    struct Case {
        const char *dir;
        bool serverDirSet;
    } cases[] = {{"", true}, {nullptr, false}, {"/no/such/dir", true}};
    free(out.data);
    out = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir != nullptr ? c.dir : "(null)");
        if (!c.serverDirSet)
            site.params().set(kiv::gp::QRM_SERVERDIR, (site.path() + "/empty").c_str());
        vqerrno = 0;
        EXPECT_EQ(runTarn_(&out, c.dir), -1);
        EXPECT_EQ(vqerrno, 77);
        EXPECT_EQ(runBitarn_(&out, c.dir), -1);
        EXPECT_EQ(vqerrno, 77);
    }
    EXPECT_EQ(site.runs().size(), 1u);  // nothing else was started
}

TEST_F(Site, ProgramThatCannotBeExecutedIsAFailedRun)
{
    // Without an execute bit execv is refused even to root, so the case holds for whichever user
    // runs the tests.
    site.chmodProgram("tarn", 0644);
    vqerrno = 0;
    kivtest::StderrCapture cap;
    // The failure arises at execv, after the runner has set out to start the program, so it comes
    // back as the failed run -2 and not as the -1 of a missing directory.
    EXPECT_EQ(runTarn_(&out, nullptr), -2);
    std::string log = kivtest::baseLogTexts(cap.take());
    EXPECT_EQ(vqerrno, 77);
    EXPECT_EQ(out.len, 0);
    EXPECT_NE(log.find("3 getEData: execv(" + site.file("tarn") + ") failed, Permission denied."),
              std::string::npos)
        << log;
}

TEST_F(Site, PluvoAsTheConfiguredUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    struct passwd *pw = getpwnam("daemon");
    if (pw == nullptr)
        GTEST_SKIP() << "no user daemon";
    // Copied into strings at once, because groupsOf calls getpwnam again and that may overwrite
    // the record pw points to.
    std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
    PluvoUser user("daemon");
    env.set("LD_PRELOAD", "/no/such/libpreload.so");
    // A made-up name beside LD_PRELOAD shows that removal is not limited to the variables the
    // loader knows.
    env.set("LD_KIVTEST", "1");
    char input[] = "job input\n";
    // strlen leaves out the terminator, so the program must receive exactly the 10 bytes of the
    // text.
    lenData in{static_cast<int>(strlen(input)), input};
    ASSERT_EQ(runPluvo_("-r", 42, &in, site.path().c_str()), 0);
    auto runs = site.runs();
    ASSERT_EQ(runs.size(), 1u);
    auto &r = runs[0];
    EXPECT_EQ(r["prog"], "pluvo");
    EXPECT_EQ(r["argv"], "-r");
    EXPECT_EQ(r["uid"], uid);
    EXPECT_EQ(r["gid"], gid);
    // The supplementary groups must be daemon's; root's own would show up here if they were kept
    // across the switch.
    EXPECT_EQ(r["groups"], groupsOf("daemon"));
    EXPECT_EQ(r["pgid"], "own");
    // count() is used because operator[] would insert an empty value and hide the difference
    // between an absent variable and an empty one.
    EXPECT_EQ(r.count("env:LD_PRELOAD"), 0u);
    EXPECT_EQ(r.count("env:LD_KIVTEST"), 0u);
    EXPECT_EQ(r["execuser"], "daemon");
    EXPECT_EQ(kivtest::readFile(site.file("stdin")), "job input\n");
}

TEST_F(Site, PluvoAsTheRealUserKeepsAPresetExecUser)
{
    env.set("QRMUSER", "daemon");  // never consulted
    env.set("USER", "daemon");
    site.params().set(kiv::gp::QRM_SERVERDIR, site.path().c_str());
    lenData in{};
    // A null option gives no arguments, and a null directory falls back to QRM_SERVERDIR.
    ASSERT_EQ(runPluvo_(nullptr, 1, &in, nullptr), 0);
    // Set between the two runs, so the first shows the default, the real user's name, and the
    // second shows that an existing value is not replaced.
    env.set("QRB_JOB_EXECUSER", "preset");
    ASSERT_EQ(runPluvo_(nullptr, 2, &in, nullptr), 0);
    auto runs = site.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["uid"], std::to_string(getuid()));
    EXPECT_EQ(runs[0]["argv"], "");
    EXPECT_EQ(runs[0]["execuser"], SiteDir::me());
    EXPECT_EQ(runs[1]["execuser"], "preset");
}

TEST_F(Site, PluvoFailures)
{
    lenData in{};
    vqerrno = 0;
    EXPECT_EQ(runPluvo_("-r", 1, &in, ""), -1);
    EXPECT_EQ(vqerrno, 77);

    site.chmodProgram("pluvo", 0644);
    vqerrno = 0;
    // The missing execute bit gives -1 here, where runTarn_ reports the same condition as -2.
    EXPECT_EQ(runPluvo_("-r", 1, &in, site.path().c_str()), -1);
    EXPECT_EQ(vqerrno, 77);
    // Made executable again so that the unknown user is the sole reason for the next failure.
    site.chmodProgram("pluvo", 0755);

    {
        PluvoUser user("no-such-user-kivtest");
        vqerrno = 0;
        EXPECT_EQ(runPluvo_("-r", 1, &in, site.path().c_str()), -1);
        EXPECT_EQ(vqerrno, 29);
    }
    EXPECT_TRUE(site.runs().empty());
}

TEST_F(Site, NonRootCallerCannotRunAsAnotherUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to become another user first";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody";
    // The ids are taken out before the next getpwnam call can overwrite the record.
    uid_t nobodyUid = nobody->pw_uid;
    gid_t nobodyGid = nobody->pw_gid;
    if (getpwnam("daemon") == nullptr)
        GTEST_SKIP() << "no user daemon";
    PluvoUser user("daemon");
    std::string dir = site.path();
    // Giving up root cannot be undone, so it happens in a child process, which reports the return
    // code and vqerrno as one text.
    std::string got = kivtest::inChild([&] {
        // The group has to change first: once the user id is no longer root's, setgid would be
        // refused.
        if (setgid(nobodyGid) != 0 || setuid(nobodyUid) != 0)
            return std::string("setuid failed");
        lenData in{};
        vqerrno = 0;
        int rc = runPluvo_("-r", 1, &in, dir.c_str());
        return std::to_string(rc) + " " + std::to_string(vqerrno);
    });
    EXPECT_EQ(got, "-1 29");
    EXPECT_TRUE(site.runs().empty()) << kivtest::readFile(site.file("record"));
}

TEST_F(Site, PluvoThatLeavesEarlyIsNotAnErrorWithMinusP)
{
    site.control("noread\n");
    // 1 MiB is more than a Linux pipe holds by default, so the write cannot complete when the
    // program leaves without reading. The size, 1048576, appears again in the expected message.
    std::string big(1 << 20, 'i');
    lenData in{static_cast<int>(big.size()), big.data()};
    for (const char *option : {"-p", "-x"}) {
        SCOPED_TRACE(option);
        kivtest::StderrCapture cap;
        EXPECT_EQ(runPluvo_(option, 7, &in, nullptr), 0);
        std::string log = kivtest::baseLogTexts(cap.take());
        bool logged = log.find("3 runPluvo: b_write_fix(1048576) failed") != std::string::npos;
        // Both options return 0; they differ in that "-x" logs the broken write and "-p" keeps
        // quiet about it.
        EXPECT_EQ(logged, strcmp(option, "-x") == 0) << log;
    }
}

TEST_F(Site, WandelGivesItsOutputOrWhyItCannotRun)
{
    site.control("text grpA grpB\n");
    char *text = runWandel_("u1", "g1", nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "grpA grpB");
    free(text);
    auto runs = site.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], "u1 g1");
    EXPECT_EQ(runs[0]["uid"], std::to_string(getuid()));

    site.control("");
    // Empty output is reported as null, so a caller sees no empty string.
    EXPECT_EQ(runWandel_("u1", "g1", nullptr), nullptr);

    unlink(site.file("wandel").c_str());
    char *why = nullptr;
    // Given a place for the reason, the runner stores a text there that the caller frees; with
    // null, as in the last call, the reason goes to the log.
    EXPECT_EQ(runWandel_("u1", "g1", &why), nullptr);
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(std::string(why), "Checking file " + site.file("wandel") + ", No such file or directory");
    free(why);
    kivtest::StderrCapture cap;
    EXPECT_EQ(runWandel_("u1", "g1", nullptr), nullptr);
    EXPECT_NE(kivtest::baseLogTexts(cap.take()).find("3 runWandel_: stat(" + site.file("wandel") + ") failed"),
              std::string::npos);
}

TEST_F(Site, EnvironmentRecordReachesOnlyTheChild)
{
    env.unset("QRM_KELPA_AUX_PASS");
    // The record e leaves clusterName null, so this value must pass through to the child
    // unchanged.
    env.set("QRM_KELPA_CLUSTERNAME", "untouched");
    kelpaEnvVars e{};
    e.server = const_cast<char *>("zov");
    e.auxPass = const_cast<char *>("s3cret");
    e.chunk = const_cast<char *>("2");
    std::string path = site.file("tarn");
    char *argv[] = {path.data(), nullptr};
    ASSERT_EQ(runEClient_(&out, argv, &e), 0);
    // The password was handed to the child alone; this process must not have gained it.
    EXPECT_EQ(getenv("QRM_KELPA_AUX_PASS"), nullptr);
    auto runs = site.runs();
    ASSERT_EQ(runs.size(), 1u);
    auto &r = runs[0];
    // The client field is null yet reaches the child as an empty variable, as do the two other
    // unset fields checked below, whereas a null krbImpersonate adds no variable.
    EXPECT_EQ(r["env:QRM_KELPA_CLIENT"], "");
    EXPECT_EQ(r["env:QRM_KELPA_SERVER"], "zov");
    EXPECT_EQ(r["env:QRM_KELPA_AUX_DATA"], "");
    EXPECT_EQ(r["env:QRM_KELPA_AUX_STATUS"], "");
    EXPECT_EQ(r["env:QRM_KELPA_AUX_PASS"], "s3cret");
    EXPECT_EQ(r["env:QRM_KELPA_CHUNK"], "2");
    EXPECT_EQ(r["env:QRM_KELPA_CLUSTERNAME"], "untouched");
    EXPECT_EQ(r.count("env:QRB_KRB_IMPERSONATE"), 0u);

    // In this process: the fields present, empty texts for the first six absent.
    for (const char *name : {"QRM_KELPA_CLIENT", "QRM_KELPA_SERVER", "QRM_KELPA_AUX_DATA",
                             "QRM_KELPA_AUX_STATUS", "QRM_KELPA_AUX_PASS", "QRM_KELPA_CHUNK",
                             "QRB_KRB_IMPERSONATE"})
        env.unset(name);
    // A null record changes nothing and is returned as it came.
    EXPECT_EQ(setKelpaEnvVars(nullptr), nullptr);
    EXPECT_EQ(getenv("QRM_KELPA_CLIENT"), nullptr);
    e.clusterName = const_cast<char *>("c1");
    e.krbImpersonate = const_cast<char *>("Y");
    EXPECT_EQ(setKelpaEnvVars(&e), &e);
    EXPECT_STREQ(getenv("QRM_KELPA_CLIENT"), "");
    EXPECT_STREQ(getenv("QRM_KELPA_SERVER"), "zov");
    EXPECT_STREQ(getenv("QRM_KELPA_CLUSTERNAME"), "c1");
    EXPECT_STREQ(getenv("QRB_KRB_IMPERSONATE"), "Y");
}

TEST_F(Site, UnknownUserRunsNothing)
{
    std::string path = site.file("tarn");
    char *argv[] = {path.data(), nullptr};
    vqerrno = 0;
    // The user is passed directly here, without the sudoers setting, and an unknown one gives the
    // same 29 as in PluvoFailures.
    EXPECT_EQ(getEData(&out, argv, "no-such-user-kivtest", nullptr), -1);
    EXPECT_EQ(vqerrno, 29);
    EXPECT_TRUE(site.runs().empty());
}
