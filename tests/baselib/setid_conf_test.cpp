// The configuration files and keys of a set-id process, and the host name it takes
// itself for: a real set-group-id copy of this test binary is run, and what its
// readers choose is compared with an ordinary run under the same environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/clusterconf.h"
#include "baselib/conffiles.h"
#include "baselib/hosts/hostnscache.h"
#include "baselib/initenv.h"
#include "baselib/params.h"
#include "baselib/sharedconf.h"
#include "nameservice/nsinit.h"
#include "tests/baselib/conf_support.h"
#include "tests/support/support.h"

namespace {

constexpr const char *kProbe = "BaseSetIdProbe.WhatTheReadersChoose";

}  // namespace

// Run only by the test below: the three directory variables come from PROBE_DIR,
// whose files PROBE_OWNER owns.
TEST(BaseSetIdProbe, WhatTheReadersChoose)
{
    if (!kivtest::inProbe(kProbe))
        GTEST_SKIP() << "a probe of BaseSetId.EnvironmentNamesNoFileOfASetIdProcess";
    kivtest::ConfState state;
    const char *dir = getenv("PROBE_DIR");
    ASSERT_NE(dir, nullptr);
    state.env().set("QRM_ENVDIR", dir);
    state.env().set("KIV_ENVDIR", dir);
    state.env().set("KIV_CONFDIR", dir);
    char *qrm = nullptr;
    char *kiv = nullptr;
    ASSERT_EQ(getQrmConfPath_(nullptr, &qrm), 0);
    ASSERT_EQ(getKivConfPath_(nullptr, &kiv), 0);
    std::string d = dir;
    std::printf("probe qrm=%s\n", std::string(qrm).rfind(d, 0) == 0 ? "env" : "etc");
    std::printf("probe kiv=%s\n", std::string(kiv).rfind(d, 0) == 0 ? "env" : "etc");
    // A key of the parameter tables, which the caller's environment sets.
    confParam table[] = {{"QRM_MASTER_LIST", nullptr}, {nullptr, nullptr}};
    ASSERT_EQ(doEnvParams_(table), 0);
    std::printf("probe master=%s\n", table[0].value != nullptr ? table[0].value : "(none)");
    free(table[0].value);
    // The owner of new log files: that of kiv.conf in KIV_CONFDIR, else of qrm.conf in
    // QRM_ENVDIR.
    uid_t uid = 0;
    gid_t gid = 0;
    const char *owner = getenv("PROBE_OWNER");
    ASSERT_NE(owner, nullptr);
    bool ownerFromEnv = getAdminID_r(&uid, &gid) == 0 && uid == std::stoul(owner);
    std::printf("probe owner=%s\n", ownerFromEnv ? "env" : "etc");
    // The cluster search, with the paths above forgotten so that it looks for the
    // configuration files itself: kiv.conf in KIV_ENVDIR names the directory of the
    // cluster files, of which only the one there lists this host. The host is named
    // by the library's own call, which a set-id process follows too.
    free4initVar();
    ns_setVirtualCluster_(1, "localhost");
    char name[] = "probe";
    char *clusters[] = {name};
    const char *found = getmyclustername(clusters, 1, &kiv::sharedInfo);
    std::printf("probe cluster=%s\n", found != nullptr ? "env" : "etc");
    ns_setVirtualCluster_(0, nullptr);
    // The own host name the environment gives.
    state.env().set("VIRTUAL_HOSTNAME", "forged.example");
    const char *me = vq_getmyhostname();
    std::printf("probe myname=%s\n", me != nullptr && std::string(me) == "forged.example" ? "env" : "etc");
}

TEST(BaseSetId, EnvironmentNamesNoFileOfASetIdProcess)
{
    gid_t gid = kivtest::otherGroup();
    if (gid == static_cast<gid_t>(-1))
        GTEST_SKIP() << "no second group to make a set-group-id binary with";
    kivtest::TempDir conf;
    // Files of an owner the ones in /etc do not have.
    uid_t owner = getuid() == 0 ? 4321 : getuid();
    for (std::string f : {conf.write("qrm.conf", "QRM_CONFDIR=/c\nQRM_SERVERDIR=/s\n"),
                          conf.write("kiv.conf", "KIV_CONFDIR=" + conf.path() + "\n")})
        ASSERT_EQ(chown(f.c_str(), owner, static_cast<gid_t>(-1)), 0);
    conf.write("kiv.cluster.probe", "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                                    "localhost m1 X86_64 -\nEnd Host\n");
    std::vector<std::string> env = {"PROBE_DIR=" + conf.path(), "QRM_MASTER_LIST=usermaster",
                                    "PROBE_OWNER=" + std::to_string(owner)};

    std::string out;
    int st = kivtest::runProbe(kivtest::selfExe(), kProbe, env, &out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("probe qrm=env\nprobe kiv=env\nprobe master=usermaster\nprobe owner=env\n"
                       "probe cluster=env\nprobe myname=env\n"),
              std::string::npos)
        << out;

    kivtest::TempDir bin;
    std::string exe = kivtest::setGroupIdCopy(bin, gid);
    ASSERT_FALSE(exe.empty());
    st = kivtest::runProbe(exe, kProbe, env, &out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("probe qrm=etc\nprobe kiv=etc\nprobe master=(none)\nprobe owner=etc\n"
                       "probe cluster=etc\nprobe myname=etc\n"),
              std::string::npos)
        << out;
}
