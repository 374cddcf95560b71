// Administrators and the cross-platform check against a zov-sim daemon whose cluster
// has the administrator alice and whose master m1 is of type NTX64, this host (zova)
// of type sparc. Each case runs in its own process (the answers are process-wide).
#include "baselib/qrmadmin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/sim/zovfixture.h"
#include "tests/support/support.h"

using kivtest::ParamGuard;
using kivtest::ZovCluster;
using kivtest::ZovSim;
namespace gp = kiv::gp;

namespace {

// One element of the daemon's hosts array. The arguments are pasted in without escaping, so a
// quote or backslash in any of them would break the JSON.
std::string hostEntry(const std::string &name, const std::string &type, const std::string &addr)
{
    return "{\"name\": \"" + name + "\", \"type\": \"" + type
        + "\", \"model\": \"m\", \"slots\": 1, \"resources\": [], \"address\": \"" + addr + "\"}";
}

struct Admins : ::testing::Test {
    ZovCluster cluster{{{"m1", "127.0.0.1"}}};
    ParamGuard params;

    // Starts the daemon with the master's and this host's types.
    void start(const std::string &masterType, const std::string &localType,
               const std::string &admins = "[\"alice\"]")
    {
        std::string conf = cluster.file("kiv.conf.src", "KIV_MASTER_LIST=\"zova\"\nKIV_LOGDIR=/tmp\n");
        params.set(gp::QRM_SERVER_HOSTS, nullptr);
        params.set(gp::KIV_MASTER_LIST, nullptr);
        params.set(gp::QRM_MASTER_LIST, nullptr);
        params.set(gp::QRM_CALL_ZOV_WITH_TCP, nullptr);
        params.set(gp::QRM_ZOV_API_NTRIES, nullptr);
        params.set(gp::QRM_API_RECVTIMEOUT, "2");
        params.set(gp::KIV_ZOV_PORT, nullptr);
        params.set(gp::QRM_USER_DOMAIN, nullptr);
        std::string extra = ", \"files\": {\"kiv.conf\": \"" + conf + "\"}"
            + ", \"master\": {\"name\": \"m1\", \"address\": \"127.0.0.1\"}"
            + ", \"hosts\": [" + hostEntry("m1", masterType, "127.0.0.1") + ", "
            + hostEntry("zova", localType, "127.0.0.1") + "]"
            + ", \"types\": [\"" + masterType + "\", \"" + localType + "\"]"
            + ", \"admins\": " + admins + ", \"manager\": \"alice\"";
        // ASSERT_TRUE needs a function that returns void, which is why start() reports nothing to
        // its caller. A failure leaves start() only; the calling case runs on.
        ASSERT_TRUE(cluster.start(1, {extra})) << cluster.error();
    }

    // Counts the journal lines of the first daemon whose op field equals the number, compared as
    // text. Each comparison adds 0 or 1 to the sum.
    size_t requests(int op)
    {
        size_t n = 0;
        for (const auto &l : cluster.sim(0).journal())
            n += ZovSim::field(l, "op") == std::to_string(op);
        return n;
    }
};

qrmAuth authOf(int uid, const char *name)
{
    // Zeroed first, so fields not set here are 0; snprintf cuts a long name to the field and still
    // terminates it.
    qrmAuth a{};
    a.uid = uid;
    snprintf(a.qrmUserName, sizeof a.qrmUserName, "%s", name);
    return a;
}

}  // namespace

TEST_F(Admins, TheListComesFromTheClusterInformation)
{
    start("NTX64", "sparc");
    // isQRMAdmin_ only looks at the list already held, so even a real administrator gets 0 until
    // getQRMAdmins_ has run.
    EXPECT_EQ(isQRMAdmin_("alice"), 0);  // not fetched yet
    getQRMAdmins_();
    EXPECT_EQ(isQRMAdmin_("alice"), 1);
    EXPECT_EQ(isQRMAdmin_("bob"), 0);
    // Names compare with case, and while no user domain is set a domain prefix is not stripped.
    EXPECT_EQ(isQRMAdmin_("Alice"), 0);
    EXPECT_EQ(isQRMAdmin_("CORP\\alice"), 0);
    EXPECT_EQ(isQRMAdmin_(nullptr), 0);

    // The list is not fetched again here, so the domain is applied when a name is tested. Only the
    // configured prefix is accepted.
    params.set(gp::QRM_USER_DOMAIN, "CORP");
    EXPECT_EQ(isQRMAdmin_("CORP\\alice"), 1);
    EXPECT_EQ(isQRMAdmin_("OTHER\\alice"), 0);

    // A baseline, because the fetch above may already have left such requests in the journal.
    size_t before = requests(9);
    // The name is not on the list, so the 1 below can only come from uid 0.
    qrmAuth root = authOf(0, "nobody");
    EXPECT_EQ(isQRMAdmin(&root), 1);
    EXPECT_EQ(requests(9), before);  // root asks nothing
    qrmAuth alice = authOf(1000, "alice");
    EXPECT_EQ(isQRMAdmin(&alice), 1);
    qrmAuth bob = authOf(1001, "bob");
    EXPECT_EQ(isQRMAdmin(&bob), 0);
    EXPECT_EQ(requests(9), before + 2);  // one refresh per non-root test
}

TEST_F(Admins, MixedPlatformsAreDecidedOnce)
{
    start("NTX64", "sparc");
    EXPECT_EQ(isMasterCrossPlatform(), 1);
    // Taken after the first answer: an unchanged count shows that the second call used the kept
    // answer.
    size_t asked = requests(6);
    EXPECT_EQ(isMasterCrossPlatform(), 1);
    EXPECT_EQ(requests(6), asked);

    // Only the whole word "no", in either case, forbids. The abbreviation "N" and a null value
    // both allow.
    EXPECT_EQ(isAllowCross("no"), 0);
    EXPECT_EQ(isAllowCross("NO"), 0);
    EXPECT_EQ(isAllowCross("N"), 1);
    EXPECT_EQ(isAllowCross("yes"), 1);
    EXPECT_EQ(isAllowCross(nullptr), 1);
}

TEST_F(Admins, TwoWindowsHostsAreNotMixed)
{
    // The lower-case type still counts as Windows, and the two types need not be equal.
    start("NTX64", "ntx86");
    EXPECT_EQ(isMasterCrossPlatform(), 0);
}

TEST_F(Admins, TwoOtherHostsAreNotMixed)
{
    // The types differ, yet neither is a Windows one: the check asks for Windows against something
    // else, not for unequal types.
    start("X86_64", "sparc");
    EXPECT_EQ(isMasterCrossPlatform(), 0);
}

TEST(AdminsDown, RootNeedsNoListAndAFailedLookUpIsNotKept)
{
    ZovCluster cluster;  // no daemon runs
    ParamGuard params;
    // One try and a one-second timeout keep the case short, since nothing will answer.
    params.set(gp::QRM_ZOV_API_NTRIES, "1");
    params.set(gp::QRM_API_RECVTIMEOUT, "1");
    qrmAuth root = authOf(0, "root");
    EXPECT_EQ(isQRMAdmin(&root), 1);
    kivtest::StderrCapture err;
    // A failed look-up of the master is reported as 0, the same value as for hosts that are not
    // mixed.
    EXPECT_EQ(isMasterCrossPlatform(), 0);
    EXPECT_EQ(isMasterCrossPlatform(), 0);
    std::string lines = kivtest::baseLogTexts(err.take());
    size_t first = lines.find("3 isMasterCrossPlatform(): vq_getmastername() failed.");
    ASSERT_NE(first, std::string::npos) << lines;
    // Asked again: the failure was not taken as an answer.
    EXPECT_NE(lines.find("isMasterCrossPlatform(): vq_getmastername() failed.", first + 1),
              std::string::npos)
        << lines;
}
