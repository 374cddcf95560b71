// initenv_: the first call reads the configuration, the environment, the sudoers
// files, mirrors the pairs and sets the switches; later calls fill the caller's table.
#include "baselib/initenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "baselib/etcpath.h"
#include "baselib/params.h"
#include "baselib/sizeunits.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/conf_support.h"

using namespace kivtest;
namespace gp = kiv::gp;
namespace sp = kiv::sp;

namespace {

struct Initenv : testing::Test {
    ConfState state;

    // Writes both configuration files into a subdirectory and returns its path, ready to pass to
    // initenv_. Calling it again with the same name rewrites the files.
    std::string dir(const std::string &name, const std::string &qrm, const std::string &kiv)
    {
        state.file(name + "/qrm.conf", qrm);
        state.file(name + "/kiv.conf", kiv);
        return state.dir().file(name);
    }
    // Both directory settings are put into the configurations that should pass, because leaving
    // QRM_SERVERDIR out makes initenv_ fail with vqerrno 25.
    static constexpr const char *kDirs = "QRM_CONFDIR=/c\nQRM_SERVERDIR=/s\n";
};

}  // namespace

// Two lifetimes are told apart here: genParams_ is filled once, while a caller's table is read
// afresh on each call, yet from the files found first.
TEST_F(Initenv, FirstCallReadsOnceLaterCallsFillTheTableFromTheSameFiles)
{
    std::string d = dir("one", std::string(kDirs) + "QRB_SHAREDIR=/s1\nQRM_UNIT_FOR_LIMITS=MB\n",
                        "KIV_LOGDIR=/l\n");
    ASSERT_EQ(initenv_(nullptr, d.c_str()), 0) << vqerrno;
    EXPECT_EQ(vqerrno, 0);
    EXPECT_EQ(genShown(gp::QRM_CONFDIR), "/c");
    EXPECT_EQ(genShown(gp::KIV_LOGDIR), "/l");
    // Neither file sets this parameter or the next one, so the values seen are defaults.
    EXPECT_EQ(genShown(gp::QRM_KRB_SERVICE), "qrmd");
    EXPECT_EQ(genShown(gp::QRM_KRB_SRVTAB_FILE), "/etc/krb-srvtab");
    EXPECT_EQ(unifiedUnit, 2);
    EXPECT_STREQ(vqTmpDir_, getTempDir_());

    // Another directory and changed files: nothing is read for genParams_ again, and
    // the caller's table comes from the files the first call found.
    std::string other = dir("two", std::string(kDirs) + "QRB_SHAREDIR=/other\n", "");
    // Three different values show the source: /s1 was read first, /s2 is now in the first
    // directory and /other is in the second.
    state.file("one/qrm.conf", std::string(kDirs) + "QRB_SHAREDIR=/s2\n");
    EXPECT_EQ(initenv_(nullptr, other.c_str()), 0);
    EXPECT_EQ(genShown(gp::QRB_SHAREDIR), "/s1");
    // A null name ends the table. The value slot starts out null, and initenv_ puts an allocated
    // string there that the caller has to free.
    confParam own[] = {{"QRB_SHAREDIR", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(initenv_(own, other.c_str()), 0);
    EXPECT_EQ(shown(own[0].value), "/s2");
    std::free(own[0].value);
}

TEST_F(Initenv, QuotesInHostListsBecomeBlanks)
{
    std::string d = dir("q", kDirs, "");
    state.env().set("QRM_SERVER_HOSTS", "\"a\" \"b\"");
    state.env().set("QRM_MASTER_LIST", "\"m1\"");
    ASSERT_EQ(initenv_(nullptr, d.c_str()), 0);
    // Each quote turns into one blank and nothing is removed: the quote, blank and quote between
    // the two names become three blanks.
    EXPECT_EQ(genShown(gp::QRM_SERVER_HOSTS), " a   b ");
    EXPECT_EQ(genShown(gp::QRM_MASTER_LIST), " m1 ");
}

TEST_F(Initenv, AMissingDirectorySettingIsRememberedAsAFailure)
{
    // QRM_SERVERDIR is missing; the other settings are valid, so they can still be checked after
    // the failure.
    std::string d = dir("m", "QRM_CONFDIR=/c\nQRB_SHAREDIR=/s\n", "");
    EXPECT_EQ(initenv_(nullptr, d.c_str()), -1);
    EXPECT_EQ(vqerrno, 25);
    // The broken configuration is not called good later, and what was read stays.
    vqerrno = 0;
    // The error code was cleared just before, so the 25 is set again by this call, which reads
    // nothing new.
    EXPECT_EQ(initenv_(nullptr, nullptr), -1);
    EXPECT_EQ(vqerrno, 25);
    EXPECT_EQ(genShown(gp::QRB_SHAREDIR), "/s");
}

TEST_F(Initenv, AFailedReadIsReturned)
{
    // The third line has no equals sign, and the call passes the reader's failure on with vqerrno
    // 68.
    std::string d = dir("bad", std::string(kDirs) + "BAD LINE\n", "");
    EXPECT_EQ(initenv_(nullptr, d.c_str()), -1);
    EXPECT_EQ(vqerrno, 68);
}

// The first round lets the environment win everywhere. In the second, QRM_ENV_OVERRIDE=N keeps
// /file in genParams_, while the caller's own table still takes /env.
TEST_F(Initenv, TheEnvironmentOverridesUnlessEtcQrmConfForbidsIt)
{
    struct Case {
        const char *override;
        std::string general;
        std::string own;
    } cases[] = {{nullptr, "/env", "/env"}, {"QRM_ENV_OVERRIDE=N\n", "/file", "/env"}};
    for (const Case &c : cases) {
        // Without this reset the second round would count as a later call and would not fill
        // genParams_ again.
        resetConfiguration();
        std::string d = dir("e", std::string(kDirs) + "QRM_LOGDIR=/file\nQRB_SHAREDIR=/file\n", "");
        if (c.override != nullptr) {
            // Only "/etc/qrm.conf" is read then.
            state.etcFile("qrm.conf", std::string(c.override) + kDirs + "QRM_LOGDIR=/file\n");
            state.etcFile("kiv.conf", "");
        }
        state.env().set("QRM_LOGDIR", "/env");
        state.env().set("QRB_SHAREDIR", "/env");
        confParam own[] = {{"QRB_SHAREDIR", nullptr}, {nullptr, nullptr}};
        ASSERT_EQ(initenv_(own, d.c_str()), 0) << vqerrno;
        EXPECT_EQ(genShown(gp::QRM_LOGDIR), c.general);
        EXPECT_EQ(shown(own[0].value), c.own);
        std::free(own[0].value);
    }
}

// The environment gives e1 and kiv.conf gives k1 under the KIV name. The result k1 shows that the
// mirrored value is written after the environment's.
TEST_F(Initenv, MirroringComesAfterTheEnvironment)
{
    std::string d = dir("mi", kDirs, "KIV_MASTER_LIST=k1\n");
    state.env().set("QRM_MASTER_LIST", "e1");
    ASSERT_EQ(initenv_(nullptr, d.c_str()), 0);
    EXPECT_EQ(genShown(gp::QRM_MASTER_LIST), "k1");
}

// The two start-up lists are joined with a blank under the KIV name, the KIV users first, while
// the QRM entry keeps its own list.
TEST_F(Initenv, SudoersSettingsAreReadAndTheStartUpUsersJoined)
{
    std::string d = dir("su", kDirs, "");
    state.etcFile("kiv.sudoers", "KIV_STARTUP_USERS=kim\n", 0600);
    state.etcFile("qrm.sudoers", "QRM_STARTUP_USERS=quinn\nQRM_KIV_ADMIN_PASSWD=pw\n", 0600);
    ASSERT_EQ(initenv_(nullptr, d.c_str()), 0);
    EXPECT_EQ(shown(sudoParams_[sp::KIV_STARTUP_USERS].value), "kim quinn");
    EXPECT_EQ(shown(sudoParams_[sp::QRM_STARTUP_USERS].value), "quinn");
    EXPECT_EQ(shown(sudoParams_[sp::QRM_KIV_ADMIN_PASSWD].value), "pw");
}

TEST_F(Initenv, RefusedSudoersFilesLeaveTheSettingsUnset)
{
    std::string d = dir("sr", kDirs, "");
    // Mode 0644 lets group and others read the file. It is then ignored without an error: the call
    // returns 0 and vqerrno stays 0.
    state.etcFile("qrm.sudoers", "QRM_STARTUP_USERS=quinn\n", 0644);
    ASSERT_EQ(initenv_(nullptr, d.c_str()), 0);
    EXPECT_EQ(vqerrno, 0);
    EXPECT_EQ(sudoParams_[sp::QRM_STARTUP_USERS].value, nullptr);
}

TEST_F(Initenv, TheSampleConfigurationPasses)
{
    // The sample kiv.conf comes with the sample cluster; without one the read falls
    // back to an empty "/etc/kiv.conf".
    state.etcFile("kiv.conf", "");
    std::string examples = std::string(KIV_SOURCE_DIR) + "/examples";
    EXPECT_EQ(initenv_(nullptr, examples.c_str()), 0) << vqerrno << " line " << errLineNum_;
    // Only the presence of the two directories is checked, so the sample's paths may change
    // freely.
    EXPECT_NE(genParams_[gp::QRM_CONFDIR].value, nullptr);
    EXPECT_NE(genParams_[gp::QRM_SERVERDIR].value, nullptr);
}

TEST(ConfParams, GetAndSetByName)
{
    ConfState state;
    genParams_[gp::QRM_LOGDIR].value = putstr_("0123456789");
    char buf[16] = "x";
    EXPECT_EQ(getConfParam("QRM_LOGDIR", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "0123456789");
    char small[4] = "x";
    // Ten characters and a terminator do not fit into four bytes. The buffer is emptied, not given
    // a cut value, and the result is still 1 because the name is known.
    EXPECT_EQ(getConfParam("QRM_LOGDIR", small, sizeof(small)), 1);
    EXPECT_STREQ(small, "");
    // Refilled so that the empty string below must have been written by the call: a known but
    // unset parameter gives 1 and an empty text, an unknown name gives 0.
    strcpy(buf, "x");
    EXPECT_EQ(getConfParam("QRM_TMPDIR", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(getConfParam("NO_SUCH", buf, sizeof(buf)), 0);
    EXPECT_EQ(getConfParam(nullptr, buf, sizeof(buf)), 0);
    EXPECT_EQ(getConfParam("QRM_LOGDIR", nullptr, 4), 0);

    EXPECT_EQ(setConfParam("QRM_TMPDIR", "/t"), 0);
    EXPECT_STREQ(genParams_[gp::QRM_TMPDIR].value, "/t");
    // A null value unsets the parameter.
    EXPECT_EQ(setConfParam("QRM_TMPDIR", nullptr), 0);
    EXPECT_EQ(genParams_[gp::QRM_TMPDIR].value, nullptr);
    EXPECT_EQ(setConfParam("NO_SUCH", "v"), -1);
    EXPECT_EQ(setConfParam(nullptr, "v"), -1);

    sudoParams_[sp::QRM_KELPA_KEY].value = putstr_("k");
    // One cleanup call clears both tables, the general parameters and the sudoers settings.
    EXPECT_EQ(cleanupConfParams4Base(), 0);
    EXPECT_EQ(genParams_[gp::QRM_LOGDIR].value, nullptr);
    EXPECT_EQ(sudoParams_[sp::QRM_KELPA_KEY].value, nullptr);
}
