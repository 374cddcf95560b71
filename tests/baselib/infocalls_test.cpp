// The cluster and host information calls and the placement calls against a zov-sim
// daemon that answers from its cluster tables: cluster, host, model, configuration,
// shared-resource information and placements, with the requests the journal shows. Each case runs in its own
// process (the library's results are process-wide).
#include "baselib/zov/infocalls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstring>
#include <string>
#include <vector>

#include "baselib/hosts/conntbl.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/zov/placement.h"
#include "tests/baselib/baselib_support.h"
#include "tests/sim/zovfixture.h"
#include "tests/support/support.h"

using kivtest::ParamGuard;
using kivtest::ZovCluster;
using kivtest::ZovSim;
namespace gp = kiv::gp;

namespace {

struct Info : ::testing::Test {
    // Declared before the parameter guard and therefore destroyed after it: the settings come back
    // while the cluster object still exists.
    ZovCluster cluster{kivtest::kZovInfoHosts};
    ParamGuard params;

    void SetUp() override
    {
        // The file has to exist before start(), as the daemon's configuration refers to it by
        // path.
        std::string conf = cluster.file("kiv.conf.src", "KIV_MASTER_LIST=\"zova\"\nKIV_LOGDIR=/tmp\n");
        kivtest::zovSimLookup(params);
        std::string files = ", \"files\": {\"kiv.conf\": \"" + conf + "\"}";
        // A fatal failure in SetUp() keeps the test body from running, so the cases can rely on a
        // started daemon.
        ASSERT_TRUE(cluster.start(1, {files + kivtest::kZovInfoConf})) << cluster.error();
    }

    ZovSim &sim() { return cluster.sim(0); }

    // The journal lines of request op.
    std::vector<std::string> requests(int op)
    {
        // The journal is read afresh at every call and its order is kept, so back() is the latest
        // request. The cases use 1 for placement, 6 for hosts, 7 for a model, 8 for the
        // configuration, 9 for clusters, 12 for the cluster list and 14 for shared resources.
        std::vector<std::string> out;
        for (const auto &l : sim().journal())
            if (ZovSim::field(l, "op") == std::to_string(op))
                out.push_back(l);
        return out;
    }
};

std::vector<std::string> hostNames(const hostInfo *h, int n)
{
    // Copying the names into strings lets them be compared as one vector with the expected list.
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.emplace_back(h[i].hostName);
    return out;
}

}  // namespace

TEST_F(Info, ClusterInformation)
{
    int n = -1;
    char *bad[] = {const_cast<char *>("nosuch")};
    vqerrno = 0;
    // The name is checked against the cluster list, which costs one request 12. An unknown name
    // then fails with 51 before any request 9 is sent.
    EXPECT_EQ(vq_clusterinfo(nullptr, &n, bad, 1, 0), nullptr);
    EXPECT_EQ(vqerrno, 51);
    EXPECT_TRUE(requests(9).empty());
    EXPECT_EQ(requests(12).size(), 1u);

    // A count of 1 with a null list is a bad argument, reported as 3.
    EXPECT_EQ(vq_clusterinfo(nullptr, &n, nullptr, 1, 0), nullptr);
    EXPECT_EQ(vqerrno, 3);

    // A null list with a count of 0 asks for all clusters; the request carries nClus 0.
    clusterInfo *ci = vq_clusterinfo(nullptr, &n, nullptr, 0, 0);
    ASSERT_NE(ci, nullptr) << vqerrno;
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(ci[0].clusterName, "sim1");
    EXPECT_STREQ(ci[0].masterName, "zova");
    EXPECT_STREQ(ci[0].adminName, "qrmadmin");
    ASSERT_EQ(ci[0].nAdmins, 2);
    EXPECT_STREQ(ci[0].admins[0], "qrmadmin");
    EXPECT_STREQ(ci[0].admins[1], "ops");
    ASSERT_EQ(ci[0].nModels, 2);
    auto lines = requests(9);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ZovSim::field(lines[0], "proto"), "tcp");
    EXPECT_EQ(ZovSim::field(lines[0], "nClus"), "0");

    char *named[] = {const_cast<char *>("sim1")};
    // The resource text, the name and the options are given together; the journal shows the name
    // and the options arriving unchanged.
    ASSERT_NE(vq_clusterinfo("mem>1", &n, named, 1, 3), nullptr);
    lines = requests(9);
    EXPECT_EQ(ZovSim::field(lines.back(), "clusters"), "sim1");
    EXPECT_EQ(ZovSim::field(lines.back(), "options"), "3");
    EXPECT_EQ(requests(12).size(), 1u);  // the cluster list is fetched once
}

TEST_F(Info, ClusterNamesAndTheirCleanUp)
{
    EXPECT_EQ(vq_isclustername(nullptr), 0);
    EXPECT_EQ(vq_isclustername("sim1"), 1);
    // Cluster names are compared with case, and the answer comes from the list already fetched:
    // three calls, one request.
    EXPECT_EQ(vq_isclustername("SIM1"), 0);
    EXPECT_EQ(requests(12).size(), 1u);
    // The clean-up drops the cached cluster list, so the next name check has to ask the daemon
    // again.
    EXPECT_EQ(free4hostinfo(), 0);
    EXPECT_EQ(vq_isclustername("sim1"), 1);
    EXPECT_EQ(requests(12).size(), 2u);  // fetched again after the clean-up
}

TEST_F(Info, HostInformation)
{
    int n = 0;
    hostInfo *h = vq_gethostinfo(nullptr, &n, nullptr, 0, 0);
    ASSERT_NE(h, nullptr) << vqerrno;
    ASSERT_EQ(n, 2);
    EXPECT_EQ(hostNames(h, n), std::vector<std::string>({"hostA", "hostB"}));
    EXPECT_STREQ(h[0].hostType, "X86_64");
    EXPECT_STREQ(h[0].hostModel, "m2");
    EXPECT_FLOAT_EQ(h[0].cpuFactor, 2.5f);
    EXPECT_EQ(h[0].capacity1, 2);
    EXPECT_STREQ(h[0].addrText, "127.0.0.4");
    ASSERT_EQ(h[0].nRes, 2);
    EXPECT_STREQ(h[0].resources[0], "gpu");
    EXPECT_STREQ(h[1].hostType, "ARM64");
    // With no names given the scope is 0 and the preferred hosts hold just the requesting host,
    // zova. It takes the first place in the later requests too.
    auto line = requests(6).back();
    EXPECT_EQ(ZovSim::field(line, "proto"), "tcp");
    EXPECT_EQ(ZovSim::field(line, "scope"), "0");
    EXPECT_EQ(ZovSim::field(line, "nPrefHosts"), "1");
    EXPECT_EQ(ZovSim::field(line, "prefHosts"), "zova");

    // Names that do not resolve are skipped with a line on standard error.
    char *names[] = {const_cast<char *>("hostB"), const_cast<char *>("nosuch"),
                     const_cast<char *>("hostA")};
    kivtest::StderrCapture err;
    h = vq_gethostinfo("-", &n, names, 3, VQ_SKIP_UNKNOWN_HOSTS);
    std::string text = err.take();
    ASSERT_NE(h, nullptr) << vqerrno;
    EXPECT_EQ(text, "nosuch: unknown host name.\n");
    line = requests(6).back();
    // The requesting host plus the two names that resolved make 3; "nosuch" is not counted. The
    // names go out in lower case, in the caller's order.
    EXPECT_EQ(ZovSim::field(line, "nPrefHosts"), "3");
    EXPECT_EQ(ZovSim::field(line, "scope"), "1");
    EXPECT_EQ(ZovSim::field(line, "prefHosts"), "zova,hostb,hosta");
    EXPECT_EQ(ZovSim::field(line, "options"), std::to_string(VQ_SKIP_UNKNOWN_HOSTS));

    // The same without the option; every name skipped; a bad cluster part.
    size_t sent = requests(6).size();
    vqerrno = 0;
    // Without the option a single unknown name fails the whole call with 46. With it, a list that
    // has no name left fails with the same number.
    EXPECT_EQ(vq_gethostinfo("-", &n, names, 3, 0), nullptr);
    EXPECT_EQ(vqerrno, 46);
    EXPECT_EQ(vq_gethostinfo("-", &n, names + 1, 1, VQ_SKIP_UNKNOWN_HOSTS), nullptr);
    EXPECT_EQ(vqerrno, 46);
    // Here the host is known but the cluster part is not, which gives 51 instead of 46.
    char *atBad[] = {const_cast<char *>("hostA@nocluster")};
    EXPECT_EQ(vq_gethostinfo("-", &n, atBad, 1, 0), nullptr);
    EXPECT_EQ(vqerrno, 51);
    // All three calls failed before anything was sent, so the count of requests has not moved.
    EXPECT_EQ(requests(6).size(), sent);
    // The failed calls kept the records of the last good one.
    EXPECT_EQ(hostNames(h, 2), std::vector<std::string>({"hostA", "hostB"}));

    // host@cluster and a condensed entry that is refused.
    char *at[] = {const_cast<char *>("hostB@sim1")};
    h = vq_gethostinfo("-", &n, at, 1, 0);
    ASSERT_NE(h, nullptr) << vqerrno;
    // The cluster part stays attached in the request, as "hostb@sim1", while the record that comes
    // back bears the plain host name.
    EXPECT_EQ(hostNames(h, n), std::vector<std::string>({"hostB"}));
    EXPECT_EQ(ZovSim::field(requests(6).back(), "prefHosts"), "zova,hostb@sim1");
    // The range runs backwards, from 3 down to 1. The entry is refused with 143 and named on
    // standard error.
    char *condensed[] = {const_cast<char *>("host[3-1]")};
    kivtest::StderrCapture err2;
    EXPECT_EQ(vq_gethostinfo("-", &n, condensed, 1, 0), nullptr);
    EXPECT_EQ(vqerrno, 143);
    EXPECT_NE(err2.take().find("host[3-1]: "), std::string::npos);
}

TEST_F(Info, OwnHostOnlyGoesToTheLocalDaemon)
{
    char *other[] = {const_cast<char *>("hostA")};
    int n = 0;
    // With this option a host other than one's own is a bad argument; the call ends with 3 and
    // sends nothing.
    EXPECT_EQ(vq_gethostinfo("-", &n, other, 1, VQ_LOCAL_HOST_ONLY), nullptr);
    EXPECT_EQ(vqerrno, 3);
    EXPECT_TRUE(requests(6).empty());
    char *own[] = {const_cast<char *>("zova")};
    // zova is not a host of the daemon's tables: it answers 11, over UDP.
    EXPECT_EQ(vq_gethostinfo("-", &n, own, 1, VQ_LOCAL_HOST_ONLY), nullptr);
    auto lines = requests(6);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ZovSim::field(lines[0], "proto"), "udp");
    // The option steers the library and is removed before sending, so the daemon sees 0.
    // VQ_SKIP_UNKNOWN_HOSTS, in contrast, was passed on.
    EXPECT_EQ(ZovSim::field(lines[0], "options"), "0");
}

TEST_F(Info, HostTypeModelAndFactors)
{
    char *t = vq_gethosttype("hostA");
    ASSERT_NE(t, nullptr) << vqerrno;
    EXPECT_STREQ(t, "X86_64");
    char *m = vq_gethostmodel("hostB");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m, "m1");
    float *f = vq_gethostfactor("hostA");
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(*f, 2.5f);

    // Starting at -1 makes a written value visible. The return codes differ: 0 with the factor for
    // a host, -2 with a factor of 0 for a cluster name, and -1 for an unknown name.
    float out = -1;
    EXPECT_EQ(vq_gethostfactor4Marovane("hostB", &out), 0);
    EXPECT_FLOAT_EQ(out, 1.0f);
    EXPECT_EQ(vq_gethostfactor4Marovane("sim1", &out), -2);
    EXPECT_FLOAT_EQ(out, 0.0f);
    EXPECT_EQ(vq_gethostfactor4Marovane("nosuch", &out), -1);

    // hostA is of model m2, so asking by model gives the same 2.5 as asking by host did above.
    f = vq_getmodelfactor("m2");
    ASSERT_NE(f, nullptr) << vqerrno;
    EXPECT_FLOAT_EQ(*f, 2.5f);
    EXPECT_EQ(ZovSim::field(requests(7).back(), "model"), "m2");
    EXPECT_EQ(vq_getmodelfactor("nosuch"), nullptr);
}

TEST_F(Info, ConfigurationAndIndexNames)
{
    vqInfo *info = vq_info();
    ASSERT_NE(info, nullptr) << vqerrno;
    ASSERT_EQ(info->nRes, 4);
    EXPECT_STREQ(info->resTable[1].name, "gpu");
    EXPECT_EQ(info->nTypes, 2);
    EXPECT_STREQ(info->hostModels[1], "m2");
    // A null argument uses the daemon's own configuration. Of its four resources two are returned
    // as index names; gpu is in the table but not among them. A null pointer ends the array.
    char **names = vq_indexnames(nullptr);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "r15s");
    EXPECT_STREQ(names[1], "mem");
    EXPECT_EQ(names[2], nullptr);
    EXPECT_EQ(requests(8).back().find("proto=tcp") != std::string::npos, true);

    // An empty table gives an array that holds just the closing null, not a null result, so
    // callers can loop without testing the pointer first.
    vqInfo none{};
    names = vq_indexnames(&none);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names[0], nullptr);
}

TEST_F(Info, SharedResources)
{
    int n = 0;
    vqResourceInfo *r = vq_sharedresourceinfo(nullptr, &n, nullptr, 0);
    ASSERT_NE(r, nullptr) << vqerrno;
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(r[0].resourceName, "licA");
    ASSERT_EQ(r[0].nInstances, 1);
    EXPECT_EQ(r[0].instances[0].nHosts, 2);
    auto line = requests(14).back();
    // Asking for everything still sends one entry, an empty name, so the count is 1 and not 0.
    EXPECT_EQ(ZovSim::field(line, "nResources"), "1");
    EXPECT_EQ(ZovSim::field(line, "resources"), "");
    EXPECT_EQ(ZovSim::field(line, "host"), "");  // a single blank

    // 26 letters, 10 digits and "AB" make 38 characters, the longest name accepted. The daemon's
    // tables hold a resource of this very name, so a change here needs the same change there.
    std::string ok38 = "abcdefghijklmnopqrstuvwxyz0123456789AB";
    std::string bad39 = ok38 + "C";
    char *names[] = {const_cast<char *>("licA"), ok38.data()};
    // The count works both ways: the number of names going in, the number of resources coming out.
    // It is therefore set again before the calls that follow.
    n = 2;
    r = vq_sharedresourceinfo(names, &n, "hostA", 5);
    ASSERT_NE(r, nullptr) << vqerrno;
    EXPECT_EQ(n, 2);
    EXPECT_EQ(r[1].resourceName, ok38);
    line = requests(14).back();
    EXPECT_EQ(ZovSim::field(line, "host"), "hosta");  // the official name
    EXPECT_EQ(ZovSim::field(line, "options"), "5");

    size_t sent = requests(14).size();
    char *tooLong[] = {const_cast<char *>("licA"), bad39.data()};
    n = 2;
    EXPECT_EQ(vq_sharedresourceinfo(tooLong, &n, nullptr, 0), nullptr);
    EXPECT_EQ(vqerrno, 90);
    // On a name that is too long the count becomes the index of the offending entry, here 1 for
    // the second name.
    EXPECT_EQ(n, 1);
    // A negative count is a bad argument, 3, and an unknown host gives 46 as in the host calls.
    // Neither reaches the daemon.
    n = -1;
    EXPECT_EQ(vq_sharedresourceinfo(names, &n, nullptr, 0), nullptr);
    EXPECT_EQ(vqerrno, 3);
    n = 1;
    EXPECT_EQ(vq_sharedresourceinfo(names, &n, "nosuch", 0), nullptr);
    EXPECT_EQ(vqerrno, 46);
    EXPECT_EQ(requests(14).size(), sent);

    char *unknown[] = {const_cast<char *>("nolic")};
    n = 1;
    EXPECT_EQ(vq_sharedresourceinfo(unknown, &n, nullptr, 0), nullptr);
    // Unknown resource names are not caught in the library: the request goes out and the daemon
    // answers 24.
    EXPECT_EQ(ZovSim::field(requests(14).back(), "reply"), "24");
}

namespace {

std::vector<std::string> taskList(char **list, int n)
{
    // The strings are copies, so they stay usable when a later placement replaces the list.
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.emplace_back(list[i]);
    return out;
}

}  // namespace

TEST_F(Info, PlacementOverAllHosts)
{
    using V = std::vector<std::string>;
    int n = 3;
    char **list = vq_placereq(nullptr, &n, 0, nullptr);
    ASSERT_NE(list, nullptr) << vqerrno;
    EXPECT_EQ(n, 3);
    // The list has one entry per task, not per host: hostA took two tasks and hostB one, which
    // makes the three that were wanted.
    EXPECT_EQ(taskList(list, n), V({"hostA", "hostA", "hostB"}));
    auto line = requests(1).back();
    EXPECT_EQ(ZovSim::field(line, "proto"), "tcp");
    EXPECT_EQ(ZovSim::field(line, "wanted"), "3");
    EXPECT_EQ(ZovSim::field(line, "scope"), "0");
    EXPECT_EQ(ZovSim::field(line, "prefHosts"), "zova");

    // As many as fit: bit 0 of the options is cleared.
    n = 0;
    // A count of 0 goes out as 99999, and the count returned is what really fitted, 3.
    list = vq_placereq("-", &n, 1, nullptr);
    ASSERT_NE(list, nullptr) << vqerrno;
    EXPECT_EQ(n, 3);
    line = requests(1).back();
    EXPECT_EQ(ZovSim::field(line, "wanted"), "99999");
    EXPECT_EQ(ZovSim::field(line, "options"), "0");

    // A null count asks for one; connected hosts follow the requesting host.
    initconntbl_();
    ASSERT_EQ(connected_("hostb", 5, -1, -1), 0);
    // The last argument takes the place of the local host at the head of the preferred hosts, and
    // the connected host hostb comes after it.
    list = vq_placereq(nullptr, nullptr, 0, "zovb");
    ASSERT_NE(list, nullptr) << vqerrno;
    line = requests(1).back();
    EXPECT_EQ(ZovSim::field(line, "wanted"), "1");
    EXPECT_EQ(ZovSim::field(line, "prefHosts"), "zovb,hostb");
    // Emptied again so that hostb is not added to the requests that follow.
    initconntbl_();

    // Too few hosts with bit 0 set, and nothing placed.
    n = 4;
    // Three tasks fit, as seen above, so four cannot be placed. The count is not 0 this time, and
    // the daemon answers 4.
    EXPECT_EQ(vq_placereq(nullptr, &n, 1, nullptr), nullptr);
    EXPECT_EQ(ZovSim::field(requests(1).back(), "reply"), "4");
    // A later call and the clean-up start afresh without a double release.
    EXPECT_EQ(cleanupPlacement(), 0);
    n = 2;
    list = vq_placereq(nullptr, &n, 0, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(taskList(list, n), V({"hostA", "hostA"}));
    EXPECT_EQ(cleanupPlacement(), 0);
    // Repeating the clean-up with nothing left to release must succeed as well.
    EXPECT_EQ(cleanupPlacement(), 0);
}

TEST_F(Info, PlacementAmongListedHosts)
{
    char *hosts[] = {const_cast<char *>("hostB"), const_cast<char *>("sim1"),
                     const_cast<char *>("hostA")};
    int n = 0;
    // The list length of 1 limits the choice to the first entry, hostB.
    char **list = vq_placeofhosts(nullptr, &n, 1, nullptr, hosts, 1);
    ASSERT_NE(list, nullptr) << vqerrno;
    EXPECT_EQ(taskList(list, n), std::vector<std::string>({"hostB"}));
    n = 0;
    list = vq_placeofhosts(nullptr, &n, 1, nullptr, hosts, 3);
    ASSERT_NE(list, nullptr) << vqerrno;
    EXPECT_EQ(n, 3);
    auto line = requests(1).back();
    // A count of 0 goes out as 3, the number of listed hosts, and not as the 99999 of
    // vq_placereq().
    EXPECT_EQ(ZovSim::field(line, "wanted"), "3");
    EXPECT_EQ(ZovSim::field(line, "scope"), "1");
    EXPECT_EQ(ZovSim::field(line, "nPrefHosts"), "4");
    // The cluster name stays in the list next to the hosts; with the requesting host in front that
    // makes four entries.
    EXPECT_EQ(ZovSim::field(line, "prefHosts"), "zova,hostb,sim1,hosta");

    size_t sent = requests(1).size();
    EXPECT_EQ(vq_placeofhosts(nullptr, &n, 0, nullptr, hosts, 0), nullptr);
    EXPECT_EQ(vqerrno, 3);
    char *unknown[] = {const_cast<char *>("nosuch")};
    // An unknown host is reported as 3 here, the same as an empty list, while vq_gethostinfo()
    // gives 46 for it.
    EXPECT_EQ(vq_placeofhosts(nullptr, &n, 0, nullptr, unknown, 1), nullptr);
    EXPECT_EQ(vqerrno, 3);
    EXPECT_EQ(requests(1).size(), sent);
}

TEST(PlaceReply, CodecKeepsOneBlockAndRefusesHostileCounts)
{
    placeInfo infos[2] = {{"hostA", 2}, {"hostB", 1}};
    placeReply out{2, infos};
    char buf[1024];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_placeReply(&x, &out, nullptr));
    // The position after encoding is the exact length of the reply; the decoding rounds below use
    // it as their limit.
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);

    for (int round = 0; round < 2; round++) {  // the second decode replaces the block
        // The decoded array belongs to the codec, so it is not freed here; a later decode or
        // cleanupPlacement() does that.
        placeReply in{};
        xdrmem_create(&x, buf, len, XDR_DECODE);
        ASSERT_TRUE(xdr_placeReply(&x, &in, nullptr));
        xdr_destroy(&x);
        ASSERT_EQ(in.numHosts, 2);
        EXPECT_STREQ(in.placeInfo[1].hostName, "hostB");
        EXPECT_EQ(in.placeInfo[0].numTask, 2);
    }
    // XDR data comes in units of four bytes, so these steps try each whole-unit length short of
    // the full reply, from 0 to len - 4. A failed decode must leave the pointer null, so that no
    // caller uses a partly filled block.
    for (u_int cut = 0; cut < len; cut += 4) {
        placeReply in{};
        xdrmem_create(&x, buf, cut, XDR_DECODE);
        EXPECT_FALSE(xdr_placeReply(&x, &in, nullptr)) << cut;
        xdr_destroy(&x);
        EXPECT_EQ(in.placeInfo, nullptr);
    }
    // The first value is the largest positive int; the second reads as -1 when taken as signed.
    // Both must be refused, since the data behind them holds two entries.
    for (unsigned int word : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
        char bad[1024];
        memcpy(bad, buf, len);
        // XDR stores integers in big-endian order, and the host count is the first word of the
        // reply, so these four bytes replace the count and leave the rest valid.
        unsigned int be = htonl(word);
        memcpy(bad, &be, 4);
        placeReply in{};
        xdrmem_create(&x, bad, len, XDR_DECODE);
        EXPECT_FALSE(xdr_placeReply(&x, &in, nullptr));
        xdr_destroy(&x);
    }
    // Releases whatever block the codec still holds from the decoding above.
    cleanupPlacement();
}
