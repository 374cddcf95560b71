// What the controller's client library takes from the environment in a set-id
// process: a real set-group-id copy of this test binary is run, and what its readers
// choose is compared with an ordinary run under the same environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/libwub.h"
#include "controller/libwub_internal.h"
#include "tests/support/support.h"

namespace {

constexpr const char *kProbe = "WubSetIdProbe.WhatTheReadersChoose";

}  // namespace

// Run only by the test below: prints the read time-out and the controller's address.
TEST(WubSetIdProbe, WhatTheReadersChoose)
{
    if (!kivtest::inProbe(kProbe))
        GTEST_SKIP() << "a probe of WubSetId.EnvironmentChoosesNeitherFileNorController";
    ASSERT_EQ(getTimeoutConf(), 0);
    std::printf("probe read=%d\n", kiv::wubc::messageClock().idleMs / 1000);
    char *host = nullptr;
    int port = 0;
    int rc = getWUBAddr(&host, &port, 0);
    std::printf("probe address=%s\n",
                rc == 0 ? (std::string(host) + ":" + std::to_string(port)).c_str() : "(none)");
    free(host);
}

TEST(WubSetId, EnvironmentChoosesNeitherFileNorController)
{
    if (std::filesystem::exists("/etc/kiv.conf"))
        GTEST_SKIP() << "/etc/kiv.conf exists on this machine";
    gid_t gid = kivtest::otherGroup();
    if (gid == static_cast<gid_t>(-1))
        GTEST_SKIP() << "no second group to make a set-group-id binary with";

    kivtest::TempDir conf;
    conf.write("kiv.conf", "KIV_READ_TIMEOUT=7\n");
    kivtest::TempDir bin;
    std::string exe = kivtest::setGroupIdCopy(bin, gid);
    ASSERT_FALSE(exe.empty());

    // Either directory variable names the file of the time-outs.
    for (const char *dirVar : {"KIV_ENVDIR", "KIV_CONFDIR"}) {
        SCOPED_TRACE(dirVar);
        std::vector<std::string> env = {std::string(dirVar) + "=" + conf.path(),
                                        "KIV_SC_HOST=127.0.0.1", "KIV_SC_PORT=4711"};
        // An ordinary process: the environment decides, as it always has.
        std::string out;
        int st = kivtest::runProbe(kivtest::selfExe(), kProbe, env, &out);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
        EXPECT_NE(out.find("probe read=7\nprobe address=127.0.0.1:4711\n"), std::string::npos)
            << out;

        // The same binary, set-group-id: neither the file the environment names nor
        // the controller it points at are used.
        st = kivtest::runProbe(exe, kProbe, env, &out);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
        EXPECT_NE(out.find("probe read=60\nprobe address=(none)\n"), std::string::npos) << out;
    }
}
