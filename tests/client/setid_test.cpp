// The configuration directories in a set-id process: a real set-group-id copy of
// this test binary is run, and what its readers choose is compared with an ordinary
// run under the same environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/libdak.h"
#include "foundation/kivconf.h"
#include "tests/support/support.h"

namespace {

constexpr const char *kProbe = "SetIdProbe.WhatTheReadersChoose";

std::string show(const char *s)
{
    return s != nullptr ? s : "(none)";
}

}  // namespace

// Run only by the test below: prints what every directory reader chose.
TEST(SetIdProbe, WhatTheReadersChoose)
{
    if (!kivtest::inProbe(kProbe))
        GTEST_SKIP() << "a probe of SetId.EnvironmentChoosesNoConfigurationOfASetIdProcess";
    char *path = _getKivConfFilePath();
    char *master = dak_getconfparam("KIV_MASTER_LIST", nullptr);
    char *port = dak_getconfparam("KIV_KD_PORT", nullptr);
    std::printf("probe path=%s\n", show(path).c_str());
    std::printf("probe master=%s\n", show(master).c_str());
    std::printf("probe port=%s\n", show(port).c_str());
    std::printf("probe libdir=%s\n", kiv::pluginDirectory().c_str());
    std::printf("probe confdir=%s\n", show(kiv::dirEnv("KIV_CONFDIR")).c_str());
    free(path);
    free(master);
    free(port);
}

TEST(SetId, EnvironmentChoosesNoConfigurationOfASetIdProcess)
{
    if (std::filesystem::exists("/etc/kiv.conf"))
        GTEST_SKIP() << "/etc/kiv.conf exists on this machine";
    gid_t gid = kivtest::otherGroup();
    if (gid == static_cast<gid_t>(-1))
        GTEST_SKIP() << "no second group to make a set-group-id binary with";

    kivtest::TempDir conf;
    std::string confFile = conf.write(
        "kiv.conf", "KIV_MASTER_LIST=envfile\nKIV_KD_PORT=1\nKIV_LIBDIR=/conf/plugins\n");
    std::vector<std::string> env = {"KIV_ENVDIR=" + conf.path(), "KIV_CONFDIR=" + conf.path(),
                                    "KIV_LIBDIR=/env/plugins", "KIV_KD_PORT=77",
                                    "KIV_MASTER_LIST=usermaster"};

    // An ordinary process: the environment decides, as it always has.
    std::string out;
    int st = kivtest::runProbe(kivtest::selfExe(), kProbe, env, &out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("probe path=" + confFile + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("probe master=usermaster\n"), std::string::npos) << out;
    EXPECT_NE(out.find("probe port=77\n"), std::string::npos) << out;
    EXPECT_NE(out.find("probe libdir=/env/plugins\n"), std::string::npos) << out;
    EXPECT_NE(out.find("probe confdir=" + conf.path() + "\n"), std::string::npos) << out;

    // The same binary, set-group-id: no key comes from the environment, so neither
    // the file it names, nor the plug-in directory, nor a master or port of the
    // caller's choosing are used.
    kivtest::TempDir bin;
    std::string exe = kivtest::setGroupIdCopy(bin, gid);
    ASSERT_FALSE(exe.empty());
    st = kivtest::runProbe(exe, kProbe, env, &out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("probe path=/etc/kiv.conf\n"), std::string::npos) << out;
    EXPECT_NE(out.find("probe master=(none)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("probe port=(none)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("probe libdir=\n"), std::string::npos) << out;
    EXPECT_NE(out.find("probe confdir=(none)\n"), std::string::npos) << out;
}
