// Environment variables, the dynamic-linker variables, wait-status texts, user
// switching (in children, as root; skipped otherwise), the display entry and the
// release of the base library's caches.
#include "baselib/procutil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "baselib/confwords.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

using kivtest::inChild;

namespace {

// Keeps an unset variable apart from one set to an empty text, a difference the checks below
// depend on.
std::string envOf(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr ? v : "(unset)";
}

// Collects the step numbers handed to the callback. It is a global because the callback is a plain
// function with no other place to put them; a forked child fills its own copy.
std::string calls;
void noteFailure(int step) { calls += std::to_string(step); }

}  // namespace

// A null value is stored as an empty text, and a null or empty name is quietly accepted with 0.
TEST(ProcEnv, PutEnvSetsOverwritesAndIgnoresNoName)
{
    kivtest::EnvGuard env;
    env.unset("R5_PUTENV");
    EXPECT_EQ(putEnv("R5_PUTENV", "one"), 0);
    EXPECT_EQ(envOf("R5_PUTENV"), "one");
    EXPECT_EQ(putEnv("R5_PUTENV", nullptr), 0);
    EXPECT_EQ(envOf("R5_PUTENV"), "");
    EXPECT_EQ(putEnv(nullptr, "x"), 0);
    EXPECT_EQ(putEnv("", "x"), 0);
    EXPECT_EQ(putEnv("A=B", "x"), -1);  // setenv refuses a name with '='
}

TEST(ProcEnv, LinkerVariablesAreRemovedOnlyForRoot)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string out = inChild([] {
        setenv("LD_LIBRARY_PATH", "/tmp/evil", 1);
        setenv("LD_PRELOAD", "/tmp/evil.so", 1);
        int cc = removeLDenvVariables();
        std::string r = std::to_string(cc) + " " + envOf("LD_LIBRARY_PATH") + " "
            + envOf("LD_PRELOAD");
        setenv("LD_LIBRARY_PATH", "/tmp/x", 1);
        cc = removeLDenvVariables();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        r += " " + std::to_string(cc) + " " + envOf("LD_LIBRARY_PATH");
#pragma GCC diagnostic pop
        // Not root: nothing changes.
        setenv("LD_LIBRARY_PATH", "/tmp/y", 1);
        // Real, effective and saved ids all go, so the process cannot get back to root.
        // removeLDenvVariables then still gives 0 but leaves the variable alone.
        if (setresuid(65534, 65534, 65534) != 0)
            return std::string("setresuid failed");
        cc = removeLDenvVariables();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        r += " " + std::to_string(cc) + " " + envOf("LD_LIBRARY_PATH");
#pragma GCC diagnostic pop
        return r;
    });
    EXPECT_EQ(out, "0 (unset) (unset) 0 (unset) 0 /tmp/y");
}

// The low byte tells how the process ended, the high byte the exit code or stopping signal: 0x137f
// is a stop with 0x13 = 19. Bit 0x80 does not change the text for signal 9 in 0x0089, while 0x0185
// gives "Core dump". With a high byte of 1 beside a bare signal 5, 0x0105 fits no form and is
// shown in decimal, 261.
TEST(ProcStatus, WaitStatusTexts)
{
    struct {
        int status;
        const char *text;
    } cases[] = {
        {0x0100, "Exited with code 1"},   {0x0000, "Exited with code 0"},
        {0x0009, "Terminated by signal 9"}, {0x0089, "Terminated by signal 9"},
        {0x137f, "Stopped by signal 19"}, {0x0185, "Core dump"},
        {0x0105, "Invalid status 261"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(exitStatus2str(c.status), c.text) << std::hex << c.status;
}

TEST(ProcUser, SwitchingTheEffectiveUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string out = inChild([] {
        std::string r;
        // chuser_ has already run when this body starts, as its result is the argument, so an
        // entry reads old effective id, new effective id, real id. The real id staying 0 is what
        // lets later switches go back through root.
        auto step = [&r](uid_t got) {
            r += std::to_string(got) + ":" + std::to_string(geteuid()) + ":"
                + std::to_string(getuid()) + " ";
        };
        step(chuser_(100, 0, noteFailure));  // 0 -> 100
        step(chuser_(100, 0, noteFailure));  // already
        // A second argument of 1 leaves the user as it is, so 100 stays in force.
        step(chuser_(200, 1, noteFailure));  // kept
        step(chuser_(200, 0, noteFailure));  // 100 -> 0 -> 200
        step(chuser_(0, 0, noteFailure));    // back to root
        r += "[" + calls + "]";
        // In this mode both calls report 0 and the effective user stays root.
        setBatchEstimatorMode(1);
        int cc = chuserId(300, noteFailure);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        r += " " + std::to_string(cc) + ":" + std::to_string(geteuid());
#pragma GCC diagnostic pop
        uid_t was = chuser_(300, 0, noteFailure);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        r += " " + std::to_string(was) + ":" + std::to_string(geteuid());
#pragma GCC diagnostic pop
        setBatchEstimatorMode(0);
        return r;
    });
    EXPECT_EQ(out, "0:100:0 100:100:0 100:100:0 100:200:0 200:0:0 [] 0:0 0:0");
}

TEST(ProcUser, FailedSwitchesAreLoggedAndToldToTheCallback)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string out = inChild([] {
        // With all three ids at 100 there is no way back to root, so each switch below must fail.
        if (setresuid(100, 100, 100) != 0)
            return std::string("setresuid failed");
        kivtest::StderrCapture err;
        // An arbitrary value that must survive the failed switch, although the failing system
        // calls set errno themselves.
        errno = 42;
        uid_t before = chuser_(200, 0, noteFailure);
        int savedErrno = errno;
        // A null callback is accepted; the failure still shows in the return value and the log.
        int cc = chuserId(300, nullptr);
        std::string lines = kivtest::baseLogTexts(err.take());
        return std::to_string(before) + " " + std::to_string(savedErrno) + " [" + calls + "] "
            + std::to_string(cc) + "\n" + lines;
    });
    // Switching 100 -> 200 first tries root, then 200; both fail.
    EXPECT_EQ(out.substr(0, out.find('\n')), "100 42 [00] -1");
    EXPECT_NE(out.find("3 chuserId: setresuid/seteuid(0) failed, Operation not permitted."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("3 chuserId: setresuid/seteuid(200) failed"), std::string::npos) << out;
    EXPECT_NE(out.find("3 chuserId: setresuid/seteuid(300) failed"), std::string::npos) << out;
}

TEST(ProcUser, UserAndGroupTogether)
{
    struct passwd *pw = getpwnam("nobody");
    if (getuid() != 0 || pw == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // Only the user id goes in, so chuserAndGroup has to find the matching group by itself.
    std::string out = inChild([uid] {
        chuserAndGroup(uid);
        return std::to_string(geteuid()) + " " + std::to_string(getegid());
    });
    EXPECT_EQ(out, std::to_string(uid) + " " + std::to_string(gid));
}

TEST(ProcDisplay, LocalDisplaysNameThisHost)
{
    kivtest::EnvGuard env;
    env.set("VIRTUAL_HOSTNAME", "myhost");
    struct {
        const char *entry;
        const char *result;  // null: the entry itself
    } cases[] = {
        {"DISPLAY=:0.0", "DISPLAY=myhost:0.0"},
        {"DISPLAY=localhost:10.0", "DISPLAY=myhost:10.0"},
        {"DISPLAY=unix:0", "DISPLAY=myhost:0"},
        {"DISPLAY=other:0", nullptr},
        {"DISPLAY=", nullptr},
        {"DISPLAY", nullptr},
    };
    for (auto &c : cases) {
        std::string text = c.entry;
        // An entry that needs no change comes back as the same pointer, so that case is compared
        // by address. A rewritten one has its host part replaced and the display number kept, as
        // in localhost:10.0 to myhost:10.0.
        char *got = chDisplay_(text.data());
        if (c.result == nullptr)
            EXPECT_EQ(got, text.data()) << c.entry;
        else
            EXPECT_STREQ(got, c.result) << c.entry;
    }
}

TEST(ProcCleanup, ReleasesTheCachesAndMayRunAgain)
{
    std::string text = "one two";
    char *cursor = text.data();
    ASSERT_NE(getNextWord_(&cursor), nullptr);
    EXPECT_EQ(cleanup4Base(), 0);
    // The second call has to cope with caches that the first has already released.
    EXPECT_EQ(cleanup4Base(), 0);
}
