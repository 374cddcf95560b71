// The stand-in master's fault modes and multi-dimensional recovery as the client
// library meets them: a refused open, a silent master, a late reply, and a
// multi-dimensional registration with its allocations, decisions and reclaims.
#include <cJSON.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "tests/channel/tls_pki.h"
#include "tests/client/peer.h"
#include "tests/sim/mdrequests.h"
#include "tests/sim/rawclient.h"
#include "tests/sim/simdump.h"
#include "tests/sim/simfixture.h"
#include "client/dakalloc.h"
#include "wire/consumer.h"
#include "wire/md_alloc.h"
#include "wire/md_control.h"

using kivtest::SimDaemon;
using kivtest::cs;

namespace {

using clock_type = std::chrono::steady_clock;

// What the callbacks saw; they are plain functions, so there is one recorder.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    int lost = 0;
    clock_type::time_point lostAt;
    std::vector<std::string> mdGrants;    // "A1 d4@h2"
    std::vector<std::string> mdReclaims;  // "mdcli d1@h1"
    std::vector<std::string> recoveries;  // "A1: A1:d1@h1,d2@h1" per push, entries as they came
    void reset()
    {
        std::lock_guard<std::mutex> lock(m);
        lost = 0;
        mdGrants.clear();
        mdReclaims.clear();
        recoveries.clear();
    }
    template <class P>
    bool waitFor(P &&pred, int seconds = 10)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), pred);
    }
} rec;

std::string decisionsText(kiv_decision_md **ds, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += std::string(i ? "," : "") + ds[i]->decisionId + "@" + ds[i]->hostName;
    return s;
}

int onLost(char *)
{
    std::lock_guard<std::mutex> lock(rec.m);
    rec.lost++;
    rec.lostAt = clock_type::now();
    rec.cv.notify_all();
    return 0;
}
// One more event seen, under the recorder's lock.
int note(std::vector<std::string> &to, const std::string &what)
{
    std::lock_guard<std::mutex> lock(rec.m);
    to.push_back(what);
    rec.cv.notify_all();
    return 0;
}
int onMdGrant(kiv_allocreply_md *g)
{
    return note(rec.mdGrants,
                std::string(g->allocId) + " " + decisionsText(g->decisions, g->decisionCount));
}
int onMdReclaim(kiv_allocreclaim_md *r)
{
    return note(rec.mdReclaims,
                std::string(r->clientName) + " " + decisionsText(r->decisions, r->decisionCount));
}
int onRecovery(kiv_recoveryreply_md *r)
{
    std::string s;
    for (int i = 0; i < r->allocationCount; i++)
        s += std::string(i ? " " : "") + r->allocations[i]->allocId + ":"
            + decisionsText(r->allocations[i]->decisions, r->allocations[i]->decisionCount);
    return note(rec.recoveries, s);
}

dak_callbacks_t callbacks()
{
    dak_callbacks_t cb{};
    cb.connectionLost = onLost;
    cb.addResourceMDS = onMdGrant;
    cb.reclaimForceMDS = onMdReclaim;
    cb.recoverMDS = onRecovery;
    return cb;
}

bool ctlOk(const SimDaemon &sim, const std::vector<std::string> &args)
{
    return sim.ctl(args).find("\"ok\":true") != std::string::npos;
}

// The stand-in and the library configured for it as master m1 (see simfixture.h
// for why every test of this binary names it so).
class SimLibrary : public testing::Test {
protected:
    void SetUp() override
    {
        rec.reset();
        ASSERT_TRUE(sim.start()) << sim.errText();
        marker = clienttest::Config::marker("m1", sim.port());
    }
    void TearDown() override
    {
        dak_close(h);
        h = nullptr;
        if (sim.pid() <= 0)
            return;
        int st = sim.stop();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
    }
    void open(int readTimeout)
    {
        conf.write("m1", sim.port(), "KIV_READ_TIMEOUT=" + std::to_string(readTimeout) + "\n");
        h = dak_open(nullptr);
        ASSERT_NE(h, nullptr) << dak_strerror(dak_errno);
    }
    int registerClassic(const char *name, dak_callbacks_t *cb)
    {
        dak_registerreq reg{cs(name), cs("url=h:1"), cb, 0, 0};
        dak_allocation_info_reply allocs{};
        dak_container_info_reply containers{};
        dak_reclaim_info_reply reclaims{};
        int rc = dak_register2(h, &reg, &allocs, &containers, &reclaims);
        dak_clear_allocationInfoReply(&allocs);
        dak_clear_containerInfoReply(&containers);
        dak_clear_reclaimInfoReply(&reclaims);
        return rc == 0 ? 0 : dak_errno;
    }
    // A request through the library's exchange; the reply's status, or -1.
    template <class F>
    int raw(int op, int bound, F &&fn)
    {
        kiv::Reply reply;
        int rc = kiv::exchangeWith(h, kiv::Call{op, op + 1, kiv::kCallNoStatus}, bound, fn, &reply);
        return rc == 0 ? reply.hdr.status : -1;
    }

    clienttest::Config conf;
    SimDaemon sim;
    dak_handle_t *h = nullptr;
    std::string marker;
};

}  // namespace

TEST_F(SimLibrary, ARefusedOpenFailsWith25AndMarksTheHost)
{
    ASSERT_TRUE(ctlOk(sim, {"refuse"}));
    conf.write("m1", sim.port());
    dak_errno = 0;
    EXPECT_EQ(dak_open(nullptr), nullptr);
    EXPECT_EQ(dak_errno, 25);
    EXPECT_TRUE(clienttest::Config::exists(marker));
    // Listening again, the host is reached and loses its marker.
    ASSERT_TRUE(ctlOk(sim, {"accept"}));
    ASSERT_NO_FATAL_FAILURE(open(60));
    EXPECT_FALSE(clienttest::Config::exists(marker));
}

TEST_F(SimLibrary, ASilencedMasterIsLostWithinTwoReadTimeouts)
{
    ASSERT_NO_FATAL_FAILURE(open(2));
    dak_callbacks_t cb = callbacks();
    ASSERT_EQ(registerClassic("quiet", &cb), 0);
    auto silenced = clock_type::now();
    ASSERT_TRUE(ctlOk(sim, {"silence", "quiet"}));
    // The idle check asks after one read time-out, the unanswered question fails the
    // connection after another: about 4 s, counted in whole seconds.
    ASSERT_TRUE(rec.waitFor([] { return rec.lost > 0; }, 15));
    std::lock_guard<std::mutex> lock(rec.m);
    auto took = rec.lostAt - silenced;
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    EXPECT_LE(took, std::chrono::milliseconds(6500));
    EXPECT_EQ(rec.lost, 1);
}

TEST_F(SimLibrary, ALateReplyIsDroppedAndTheFreshOneTaken)
{
    ASSERT_NO_FATAL_FAILURE(open(1));
    ASSERT_TRUE(ctlOk(sim, {"delay", "0", "3000", "1"}));
    kivtest::LogCapture log;
    dak_errno = 0;
    EXPECT_EQ(dak_uname(h), nullptr);
    EXPECT_EQ(dak_errno, 27);
    // Once the held reply has gone out, the next request reads it first and drops it.
    ASSERT_TRUE(kivtest::waitFor(
        [&] { return sim.logText().find("a held reply goes out") != std::string::npos; }));
    dakname *n = dak_uname(h);
    ASSERT_NE(n, nullptr) << dak_strerror(dak_errno);
    EXPECT_STREQ(n->clusterName, "sim1");
    dak_free_uname(n);
    std::string lines = log.take();
    EXPECT_NE(lines.find("dropping the late reply 1 of a request that timed out"), std::string::npos)
        << lines;
}

TEST_F(SimLibrary, MultiDimensionalRegistrationGetsWhatTheMasterHolds)
{
    // A first client takes three decisions, one of them reclaimed, and goes away.
    {
        kivtest::SimConn c(sim.port());
        ASSERT_NO_FATAL_FAILURE(kivtest::registerMd(c, "mdcli"));
        ASSERT_EQ(c.expect(314).hdr.status, 0);
        ASSERT_EQ(kivtest::allocateMd(c, 3).hdr.status, 0);
        ASSERT_TRUE(c.expect(312).ok);
        ASSERT_TRUE(ctlOk(sim, {"reclaim-md", "A1", "d2"}));
        ASSERT_TRUE(c.expect(315).ok);
    }
    ASSERT_TRUE(kivtest::waitAbsent(sim, "mdcli"));
    ASSERT_NO_FATAL_FAILURE(open(60));
    dak_callbacks_t cb = callbacks();
    dak_registerreq reg{cs("mdcli"), cs("url=h:1"), &cb, 0, 0};
    kiv_recoveryinfo_md *info = nullptr;
    ASSERT_EQ(kiv_register_md(h, &reg, &info), 0) << dak_strerror(dak_errno);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->allocationCount, 1);
    EXPECT_STREQ(info->allocations[0]->allocId, "A1");
    EXPECT_EQ(decisionsText(info->allocations[0]->decisions, info->allocations[0]->decisionCount),
              "d1@h1,d2@h1,d3@h2");
    ASSERT_EQ(info->reclaimCount, 1);
    EXPECT_EQ(decisionsText(info->reclaims[0]->decisions, info->reclaims[0]->decisionCount),
              "d2@h1");
    EXPECT_EQ(info->containerCount, 0);
    kiv_free_recoveryinfo_md(info);
    // The recovery push follows. Walked from its last entry down, as the client does,
    // it gives the allocation's decisions and then the closing entry naming it.
    ASSERT_TRUE(rec.waitFor([] { return rec.recoveries.size() == 1; }));
    {
        std::lock_guard<std::mutex> lock(rec.m);
        EXPECT_EQ(rec.recoveries[0], "A1: A1:d1@h1,d2@h1,d3@h2");
    }
    // Pushes after the registration reach the callbacks.
    ASSERT_TRUE(ctlOk(sim, {"reclaim-md", "A1", "d1"}));
    ASSERT_TRUE(rec.waitFor([] { return rec.mdReclaims.size() == 1; }));
    char *d3 = cs("d3");
    kiv_releasereq_md rel{};
    rel.allocId = cs("A1");
    rel.decisionIdCount = 1;
    rel.decisionIds = &d3;
    EXPECT_EQ(raw(326, xdrsize_kiv_releasereq_md(&rel) + 64,
                  [&](XDR *x, header *hh) { return xdr_kiv_releasereq_md(x, &rel, hh) != 0; }),
              0);
    kiv_alloc_sub_demand_md more{};
    more.name = cs("dem");
    more.maxUnits = 1;
    more.resourceRequirement = cs("");
    kiv_alloc_sub_demand_md *mp = &more;
    kiv_reallocreq_md rr{};
    rr.allocId = cs("A1");
    rr.lastDecisionId = cs("");
    rr.subDemandCount = 1;
    rr.subDemands = &mp;
    EXPECT_EQ(raw(321, 4096,
                  [&](XDR *x, header *hh) { return xdr_kiv_reallocreq_md(x, &rr, hh) != 0; }),
              0);
    ASSERT_TRUE(rec.waitFor([] { return rec.mdGrants.size() == 1; }));
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.mdReclaims[0], "mdcli d1@h1");
    EXPECT_EQ(rec.mdGrants[0], "A1 d4@h2");
}

namespace {

// The run configuration with the paths and port a test can use: a free port, the
// test's directory, the built plug-in, plan files found from the source tree.
std::string runConfiguration(const SimDaemon &sim)
{
    std::string text = kivtest::readFile(KIV_SOURCE_DIR "/sim/dakkd/run/dakkd-sim.json");
    cJSON *root = cJSON_Parse(text.c_str());
    if (root == nullptr)
        return "";
    auto set = [&](const char *key, cJSON *v) { cJSON_ReplaceItemInObjectCaseSensitive(root, key, v); };
    set("port", cJSON_CreateNumber(0));
    set("port_file", cJSON_CreateString(sim.dir().file("port").c_str()));
    set("log_dir", cJSON_CreateString(sim.dir().path().c_str()));
    set("control", cJSON_CreateString(sim.socket().c_str()));
    set("state_file", cJSON_CreateString(sim.dir().file("state.json").c_str()));
    set("libdir", cJSON_CreateString(KIV_SEC_PLUGIN_DIR));
    cJSON *p;
    cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(root, "plans"))
        cJSON_SetValuestring(p, (std::string(KIV_SOURCE_DIR "/") + p->valuestring).c_str());
    char *out = cJSON_PrintUnformatted(root);
    std::string conf = out;
    cJSON_free(out);
    cJSON_Delete(root);
    return conf;
}

}  // namespace

// What the controller does at its start with its default settings: two handles, the
// classic registration and its supervisor allocation, the multi-dimensional
// registration; its consumer and plan look-ups find what they ask for.
TEST(SimRun, TheRunConfigurationServesTheControllersStartUp)
{
    SimDaemon sim;
    std::string conf = runConfiguration(sim);
    ASSERT_FALSE(conf.empty());
    ASSERT_TRUE(sim.start(conf)) << sim.errText();
    clienttest::Config kivconf;
    kivconf.write("m1", sim.port());
    dak_handle_t *h = dak_open(nullptr);
    dak_handle_t *md = dak_open(nullptr);
    ASSERT_NE(h, nullptr) << dak_strerror(dak_errno);
    ASSERT_NE(md, nullptr) << dak_strerror(dak_errno);

    dak_registerreq reg{cs("KIV_SERVICE_CONTROLLER"), cs("url=simhost1:7870"), nullptr, 2, 5256000};
    dak_allocation_info_reply allocs{};
    dak_container_info_reply containers{};
    dak_reclaim_info_reply reclaims{};
    EXPECT_EQ(dak_register2(h, &reg, &allocs, &containers, &reclaims), 0) << dak_strerror(dak_errno);
    dak_clear_allocationInfoReply(&allocs);
    dak_clear_containerInfoReply(&containers);
    dak_clear_reclaimInfoReply(&reclaims);
    dak_allocreq sup{};
    sup.name = cs("KIVSC_SUPERVISIOR_ALLOC");
    sup.consumer = cs("KIVClusterServices");
    sup.groupName = cs("InternalResourceGroup");
    sup.flags = 0x10;
    char *supId = nullptr;
    EXPECT_EQ(dak_alloc(h, &sup, &supId), 0) << dak_strerror(dak_errno);
    EXPECT_NE(supId, nullptr);
    free(supId);

    dak_registerreq mdReg{cs("KIV_SERVICE_CONTROLLER_MD"), cs("url=simhost1:7870"), nullptr, 0, 0};
    kiv_recoveryinfo_md *info = nullptr;
    EXPECT_EQ(kiv_register_md(md, &mdReg, &info), 0) << dak_strerror(dak_errno);
    kiv_free_recoveryinfo_md(info);

    // The consumer of the supervisor allocation and the sample plan are there.
    auto fetch = [&](int op, const std::function<bool(XDR *, header *)> &body, std::string *text) {
        kiv::Reply reply;
        int rc = kiv::exchangeWith(h, kiv::Call{op, op + 1, kiv::kCallNoStatus}, 4096, body, &reply);
        if (rc != 0 || reply.hdr.status != 0)
            return rc != 0 ? -1 : reply.hdr.status;
        XDR x;
        xdrmem_create(&x, reply.body, static_cast<u_int>(reply.length), XDR_DECODE);
        char *t = nullptr;
        bool ok = xdr_dak_csmtree_reply(&x, &t);
        xdr_destroy(&x);
        *text = ok && t != nullptr ? t : "";
        free(t);
        return ok ? 0 : -1;
    };
    std::string tree, plan;
    dak_consumertreereq tq{3, 0};
    EXPECT_EQ(fetch(67, [&](XDR *x, header *hh) { return xdr_dak_consumertreereq(x, &tq, hh) != 0; },
                    &tree),
              0);
    EXPECT_NE(tree.find("<Consumer ConsumerName=\"KIVClusterServices\"/>"), std::string::npos) << tree;
    kiv_resplanreq pq{cs("default"), cs("md"), 1, 0};
    EXPECT_EQ(fetch(343, [&](XDR *x, header *hh) { return xdr_kiv_resplanreq(x, &pq, hh) != 0; },
                    &plan),
              0);
    EXPECT_NE(plan.find("xmlns=\"urn:kiv:schema:resource-plan\""), std::string::npos) << plan;
    dak_close(md);
    dak_close(h);
    int st = sim.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
}
