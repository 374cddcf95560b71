// Host-name patterns and the operating-system shims.
#include "baselib/hosts/hostmatch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "baselib/os/osshim.h"
#include "baselib/params.h"
#include "tests/support/support.h"

TEST(HostMatch, Patterns)
{
    struct {
        const char *pattern;
        const char *name;
        // Expected results of matchName, matchNameEx and matchNameExWrap, in that order. The three
        // differ on purpose: node*[1-4] against node12 gives 1, 0, 1, and an empty name against an
        // empty pattern gives 1, 1, 0.
        int prefix, glob, wrap;
    } cases[] = {
        {"host*", "host12", 1, 1, 1},
        {"host[1-3]", "host", 1, 0, 1},
        {"host[1-3]", "host[7]", 1, 0, 1},
        {"host[1-3]", "host/x", 1, 0, 0},
        {"host[1-3]", "host1", 0, 0, 0},
        {"h*st", "host", 1, 1, 1},
        {"h*st", "hst", 1, 1, 1},
        {"h*st", "hostx", 1, 0, 0},
        {"", "", 1, 1, 0},
        {"", "x", 0, 0, 0},
        {"[1-4]", "[2]", 1, 0, 0},
        {"**", "", 1, 1, 0},
        {"a*", "a", 1, 1, 1},
        {"node*[1-4]", "node12", 1, 0, 1},
        {"a*b*c", "axxbyyc", 1, 1, 1},
        {"a*b*c", "axxbyy", 1, 0, 0},
        {"Host", "host", 0, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(matchName(c.pattern, c.name), c.prefix) << c.pattern << " " << c.name;
        EXPECT_EQ(matchNameEx(c.pattern, c.name), c.glob) << c.pattern << " " << c.name;
        EXPECT_EQ(matchNameExWrap(c.pattern, c.name), c.wrap) << c.pattern << " " << c.name;
    }
    EXPECT_EQ(matchName(nullptr, "a"), 0);
    EXPECT_EQ(matchNameExWrap("a", nullptr), 0);
}

TEST(OsShim, OneTimeSetUp)
{
    // -1 marks the tick count as not yet set, so nothing earlier in this process may have called
    // osInit_.
    ASSERT_EQ(clockticks, -1);
    EXPECT_EQ(osInit_(), 0);
    EXPECT_EQ(clockticks, sysconf(_SC_CLK_TCK));
    // 7 is a marker: if the second call asked the system again, it would be overwritten.
    clockticks = 7;
    EXPECT_EQ(osInit_(), 0);  // a second call touches nothing
    EXPECT_EQ(clockticks, 7);
    clockticks = -1;
}

TEST(OsShim, PathsHomeAndProcesses)
{
    // A writable array, because the conversion changes the buffer in place and returns the same
    // pointer.
    char path[] = "C:\\dir\\file";
    EXPECT_EQ(osConvertPath_(path), path);
    EXPECT_STREQ(path, "C:/dir/file");
    EXPECT_STREQ(osPathName_("a/b"), "a/b");
    EXPECT_EQ(osIsVista(), 0);
    {
        kivtest::EnvGuard env;
        env.set("HOME", "/home/x");
        EXPECT_STREQ(osHomeEnvVar_(), "/home/x");
        env.unset("HOME");
        EXPECT_EQ(osHomeEnvVar_(), nullptr);
    }

    EXPECT_EQ(osProcAlive_(getpid()), 0);
    pid_t child = fork();
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // program.
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    // The child must be reaped first: until then it stays a zombie and its pid still exists.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(osProcAlive_(child), -1);
}

TEST(OsShim, CriticalSectionsExclude)
{
    critSect cs;
    critSectInit_(&cs);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            critSectEnter_(&cs);
            // A plain, non-atomic increment, so overlapping threads could lose updates. Only if
            // the section excludes them is the sum sure to be 2 x 20000 = 40000.
            counter++;
            critSectLeave_(&cs);
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}
