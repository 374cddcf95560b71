// Registration with the stand-in master: the registration's checks, the receiving
// thread's keep-alive and lost connection, and the recovery backup following grants,
// releases and frees.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "client/dakcontainer.h"
#include "client/dakrecover.h"
#include "foundation/vector.h"
#include "tests/client/fastpause.h"
#include "tests/client/peer.h"
#include "tests/sim/simfixture.h"
#include "wire/allocreq.h"
#include "wire/releasereq.h"

namespace {

using clienttest::FastPause;
using clock_type = std::chrono::steady_clock;

// The backup as text: "A1:h1=2,h2=1 A2:..." then "| h1:A1,A2 ...", sorted.
std::string backupText(dak_handle_t *h)
{
    std::vector<std::string> allocs, hosts;
    hash_walk_t w;
    hashwalkstart(h->recovery->allocBackups, &w);
    while (auto *b = static_cast<dak_allocrecover_t *>(hashwalk(&w))) {
        std::string s = std::string(b->allocId) + ":";
        for (int i = 0; i < Vector_size(b->hosts); i++)
            s += std::string(i ? "," : "") + b->hosts[i].hostName + "=" + std::to_string(b->hosts[i].slots);
        allocs.push_back(s);
    }
    hashwalkend(&w);
    hashwalkstart(h->recovery->hostIndex, &w);
    while (auto *e = static_cast<dak_hostrecover_t *>(hashwalk(&w))) {
        std::string s = std::string(e->hostName) + ":";
        for (int i = 0; i < Vector_size(e->allocs); i++)
            s += std::string(i ? "," : "") + e->allocs[i]->allocId;
        hosts.push_back(s);
    }
    hashwalkend(&w);
    std::sort(allocs.begin(), allocs.end());
    std::sort(hosts.begin(), hosts.end());
    std::string out;
    for (auto &a : allocs)
        out += a + " ";
    out += "|";
    for (auto &e : hosts)
        out += " " + e;
    return out;
}

// What the callbacks saw; callbacks are plain functions, so one recorder per
// process (each test case runs in a process of its own).
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    dak_handle_t *h = nullptr;
    std::vector<std::string> grants;     // "A1 h1:2 attrs=N"
    std::vector<std::string> snapshots;  // the backup when each grant arrived
    std::vector<std::string> log;        // every callback in order, described
    int events = 0;                      // every event callback
    int lost = 0;
    int failed = 0;
    int failReason = 0;
    int reconnected = 0;
    clock_type::time_point lostAt;

    void reset(dak_handle_t *handle)
    {
        std::lock_guard<std::mutex> lock(m);
        h = handle;
        grants.clear();
        snapshots.clear();
        log.clear();
        events = lost = failed = failReason = reconnected = 0;
    }

    template <class P>
    bool waitFor(P &&pred, int seconds = 10)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), pred);
    }
} rec;

std::string text(const char *s)
{
    return s != nullptr ? s : "(null)";
}

std::string describe(const dak_allocreclaim *r)
{
    std::string s = "reclaim";
    for (int i = 0; i < r->reclaimCount; i++) {
        const reclaim &e = r->reclaims[i];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        s += " " + text(e.allocId);
#pragma GCC diagnostic pop
        for (int j = 0; j < e.hostCount; j++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            s += " " + text(e.hosts[j].hostName) + ":" + std::to_string(e.hosts[j].slots);
#pragma GCC diagnostic pop
        s += " whole=" + std::to_string(e.reclaimScope);
    }
    return s;
}
std::string describe(const dak_allocreclaim_ext *r)
{
    std::string s = "reclaim-ext";
    for (int i = 0; i < r->reclaimCount; i++) {
        const reclaim_ext &e = *r->reclaims[i];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        s += " " + text(e.allocId);
#pragma GCC diagnostic pop
        for (int j = 0; j < e.hostCount; j++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            s += " " + text(e.hosts[j].hostName) + ":" + std::to_string(e.hosts[j].slots);
#pragma GCC diagnostic pop
        s += " whole=" + std::to_string(e.reclaimScope);
    }
    return s;
}
std::string describe(const containerstatechg *c)
{
    return "container " + text(c->containerId) + " state=" + std::to_string(c->state) + " " + text(c->allocId);
}
std::string describe(const hoststatechange *c)
{
    return "host " + text(c->hostName) + " state=" + std::to_string(c->state) + " " + text(c->allocId) + " "
        + text(c->text2) + " slots=" + std::to_string(c->number);
}
std::string describe(const containerUsageUpdate *)
{
    return "usage";
}

int onGrant(allocreply *g)
{
    std::string s = g->allocId;
    for (int i = 0; i < g->hostCount; i++)
        s += std::string(" ") + g->hosts[i].hostName + ":" + std::to_string(g->hosts[i].slots)
            + " attrs=" + std::to_string(g->hostAttrs[i].count);
    std::lock_guard<std::mutex> lock(rec.m);
    rec.snapshots.push_back(backupText(rec.h));
    rec.grants.push_back(s);
    rec.log.push_back("grant " + s);
    rec.events++;
    rec.cv.notify_all();
    return 0;
}
template <class T>
int onEvent(T *e)
{
    std::lock_guard<std::mutex> lock(rec.m);
    rec.log.push_back(describe(e));
    rec.events++;
    rec.cv.notify_all();
    return 0;
}
int onReconnected(char *)
{
    std::lock_guard<std::mutex> lock(rec.m);
    rec.reconnected++;
    rec.log.push_back("reconnected");
    rec.cv.notify_all();
    return 0;
}
int onLost(char *)
{
    std::lock_guard<std::mutex> lock(rec.m);
    rec.lost++;
    rec.lostAt = clock_type::now();
    rec.cv.notify_all();
    return 0;
}
int onFailed(char *, int reason)
{
    std::lock_guard<std::mutex> lock(rec.m);
    rec.failed++;
    rec.failReason = reason;
    rec.cv.notify_all();
    return 0;
}

dak_callbacks_t callbacks()
{
    dak_callbacks_t cb{};
    cb.addResource = onGrant;
    cb.reclaimForce = onEvent<dak_allocreclaim>;
    cb.containerStateChg = onEvent<containerstatechg>;
    cb.hostStateChg = onEvent<hoststatechange>;
    cb.connectionLost = onLost;
    cb.recoveryFailed = onFailed;
    cb.reconnected = onReconnected;
    cb.reclaimForceExt = onEvent<dak_allocreclaim_ext>;
    cb.usageUpdate = onEvent<containerUsageUpdate>;
    return cb;
}

// The default stand-in with h3 (2 slots) outside group rg: grants for rg never
// reach it, so only set-slots puts it into an allocation.
std::string withThirdHost(const kivtest::TempDir &dir)
{
    std::string conf = kivtest::SimDaemon::defaultConf(dir);
    const std::string last = R"({"name": "h2", "slots": 1, "attrs": {"rgroup": "rg"}})";
    size_t at = conf.find(last);
    if (at != std::string::npos)
        conf.insert(at + last.size(), R"(, {"name": "h3", "slots": 2, "attrs": {"rgroup": "other"}})");
    return conf;
}

// The stand-in and a handle opened to it through kiv.conf.
class SimClient : public ::testing::Test {
protected:
    void open(int readTimeout = 60, const std::string &simConf = "")
    {
        ASSERT_TRUE(sim.start(simConf)) << sim.errText();
        conf.confDir.write("hosts", "127.0.0.1 simhost\n");
        conf.write("simhost", sim.port(), "KIV_READ_TIMEOUT=" + std::to_string(readTimeout) + "\n");
        h = dak_open(nullptr);
        ASSERT_NE(h, nullptr) << dak_strerror(dak_errno);
        rec.reset(h);
    }
    void TearDown() override
    {
        kill(sim.pid(), SIGCONT);
        dak_close(h);
    }
    // 0 or the error number of a registration of name with flags and minutes.
    // 0 or the error number of a registration (the extended form when extended).
    int registerAs(const std::string &name, int flags, int minutes, dak_callbacks_t *cb, bool extended = false)
    {
        dak_registerreq reg{const_cast<char *>(name.c_str()), const_cast<char *>("url=h:7870"), cb,
                            flags, minutes};
        dak_allocation_info_reply allocs{};
        dak_container_info_reply containers{};
        dak_reclaim_info_reply reclaims{};
        dak_reclaim_ext_info_reply extReclaims{};
        int rc = extended ? dak_register3(h, &reg, &allocs, &containers, &extReclaims)
                          : dak_register2(h, &reg, &allocs, &containers, &reclaims);
        int err = rc == 0 ? 0 : dak_errno;
        EXPECT_EQ(allocs.allocationCount, 0);
        EXPECT_EQ(containers.containerCount, 0);
        EXPECT_EQ(reclaims.reclaimCount + extReclaims.reclaimCount, 0);
        dak_clear_allocationInfoReply(&allocs);
        dak_clear_containerInfoReply(&containers);
        dak_clear_reclaimInfoReply(&reclaims);
        dak_clear_reclaimextInfoReply(&extReclaims);
        return err;
    }
    int countOps(const std::string &dir, int op)
    {
        std::string log = sim.logText();
        std::regex re(dir + " conn=[0-9]+ op=" + std::to_string(op) + " ");
        return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), re),
                                              std::sregex_iterator()));
    }
    // A raw request through the primitive, coded by fn; the reply's status.
    template <class F>
    int raw(int op, int replyOp, int bound, F &&fn)
    {
        kiv::Reply reply;
        int rc = kiv::exchangeWith(h, kiv::Call{op, replyOp, kiv::kCallNoStatus}, bound, fn, &reply);
        return rc == 0 ? reply.hdr.status : -1;
    }
    int allocate(const char *group, int maxslots)
    {
        dak_allocreq rq{};
        rq.name = const_cast<char *>("svc");
        rq.consumer = const_cast<char *>("/C");
        rq.groupName = const_cast<char *>(group);
        rq.maxslots = maxslots;
        return raw(8, 9, xdrsize_dak_allocreq_ext(&rq),
                   [&](XDR *x, header *hh) { return xdr_dak_allocreq_ext(x, &rq, hh) != 0; });
    }
    int release(const char *allocId, const char *host, int slots, int flags)
    {
        dak_host hosts[1] = {};
        hosts[0].hostName = const_cast<char *>(host);
        hosts[0].slots = slots;
        dak_releasereq rq{};
        rq.allocId = const_cast<char *>(allocId);
        rq.hostCount = 1;
        rq.hosts = hosts;
        rq.flags = flags;
        return raw(47, 48, xdrsize_dak_releasereq(&rq),
                   [&](XDR *x, header *hh) { return xdr_dak_releasereq(x, &rq, hh) != 0; });
    }
    int freeAlloc(const char *allocId)
    {
        char *id = const_cast<char *>(allocId);
        return raw(10, 11, kiv::xdrsizeString(id), [&](XDR *x, header *) { return xdr_string2(x, &id) != 0; });
    }

    // A container of allocId on host that keeps running; its id.
    std::string startSleeper(const char *allocId, const char *host)
    {
        dak_container_spec *spec = dak_create_containerSpec();
        spec->command = strdup("sleep 60");
        dak_container_start_req req{};
        req.allocId = const_cast<char *>(allocId);
        req.hostName = const_cast<char *>(host);
        req.tag = const_cast<char *>("web.1");
        req.spec = spec;
        char *id = nullptr;
        EXPECT_EQ(dak_startcontainer(h, &req, &id), 0) << dak_errno;
        dak_free_containerSpec(spec);
        std::string out = id != nullptr ? id : "";
        free(id);
        return out;
    }
    // Registers "svc" with the recording callbacks and gets allocation A1 of 3 slots
    // of rg (h1 2, h2 1) in one grant.
    void registerWithA1(bool extended = false)
    {
        dak_callbacks_t cb = callbacks();
        ASSERT_EQ(registerAs("svc", 0, 0, &cb, extended), 0) << dak_strerror(dak_errno);
        ASSERT_EQ(allocate("rg", 3), 0);
        ASSERT_TRUE(rec.waitFor([] { return rec.grants.size() == 1; }));
        ASSERT_EQ(rec.grants[0].rfind("A1 h1:2 attrs=", 0), 0u) << rec.grants[0];
        ASSERT_NE(rec.grants[0].find(" h2:1 attrs="), std::string::npos) << rec.grants[0];
    }
    // Cuts the client off: new connections are refused, the current one dropped.
    void cutOff()
    {
        ctl({"refuse"});
        ctl({"drop", "svc"});
        ASSERT_TRUE(rec.waitFor([] { return rec.lost == 1; }));
    }
    void ctl(const std::vector<std::string> &args)
    {
        int rc = -1;
        std::string out = sim.ctl(args, &rc);
        EXPECT_EQ(rc, 0) << out;
    }
    // The connection ids of the stand-in's log lines of a received op.
    std::vector<std::string> connsOf(int op)
    {
        std::string log = sim.logText();
        std::regex re("recv conn=([0-9]+) op=" + std::to_string(op) + " ");
        std::vector<std::string> out;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    }

    clienttest::Config conf;
    kivtest::SimDaemon sim;
    dak_handle_t *h = nullptr;
};

TEST_F(SimClient, RegistersOnceAndUnregistersOnce)
{
    open();
    dak_callbacks_t cb = callbacks();
    ASSERT_EQ(registerAs("KIV_SERVICE_CONTROLLER", 2, 5256000, &cb), 0) << dak_strerror(dak_errno);
    EXPECT_TRUE(h->callbackerValid);
    std::string dump = sim.ctl({"dump"});
    EXPECT_NE(dump.find("\"name\":\"KIV_SERVICE_CONTROLLER\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"minutes\":5256000"), std::string::npos) << dump;

    EXPECT_EQ(registerAs("KIV_SERVICE_CONTROLLER", 2, 5256000, &cb), 1);
    EXPECT_EQ(countOps("recv", 4), 1);
    EXPECT_EQ(dak_unregister(h), 0);
    EXPECT_FALSE(h->callbackerValid);
    EXPECT_EQ(dak_unregister(h), -1);
    EXPECT_EQ(dak_errno, 19);
}

TEST_F(SimClient, NameLengthAndTimeValueAreCheckedBeforeSending)
{
    open();
    struct Case {
        size_t nameLength;
        int flags;
        int minutes;
        int err;
    };
    const Case cases[] = {
        {256, 0, 0, 0},           {257, 0, 0, 221},        {10, 2, 35791394, 0},
        {10, 2, 35791395, 39},    {10, 2, -1, 39},         {10, 0, -1, 0},
    };
    int sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nameLength) + " " + std::to_string(c.minutes));
        int err = registerAs(std::string(c.nameLength, 'n'), c.flags, c.minutes, nullptr);
        EXPECT_EQ(err, c.err);
        if (err == 0) {
            sent++;
            EXPECT_FALSE(h->callbackerValid);  // no callbacks: no thread
            EXPECT_EQ(dak_unregister(h), 0);
        }
        EXPECT_EQ(countOps("recv", 4), sent);
    }
}

TEST_F(SimClient, IdleConnectionIsKeptAliveAndASilentMasterIsLost)
{
    open(2);
    dak_callbacks_t cb = callbacks();
    ASSERT_EQ(registerAs("KIV_SERVICE_CONTROLLER", 2, 5256000, &cb), 0);
    // Two keep-alives at 2-second idle intervals, each answered.
    auto start = clock_type::now();
    while (countOps("send", 107) < 2 && clock_type::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(countOps("recv", 106), 2);
    EXPECT_GE(countOps("send", 107), 2);
    // Idle time is counted in whole seconds: the first keep-alive may leave after
    // one second, the second two seconds after the first answer.
    auto took = clock_type::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    {
        std::lock_guard<std::mutex> lock(rec.m);
        EXPECT_EQ(rec.events, 0);
        EXPECT_EQ(rec.lost, 0);
    }
    int answered = countOps("send", 107);
    ASSERT_EQ(kill(sim.pid(), SIGSTOP), 0);
    auto stopped = clock_type::now();
    ASSERT_TRUE(rec.waitFor([] { return rec.lost > 0; }, 15));
    // While the thread reconnects, other threads' requests are refused.
    EXPECT_EQ(dak_uname(h), nullptr);
    EXPECT_EQ(dak_errno, 64);
    // The recovery ends one way or the other once the master runs again: the
    // stand-in may still hold the old connection when the new one registers.
    ASSERT_EQ(kill(sim.pid(), SIGCONT), 0);
    ASSERT_TRUE(rec.waitFor([] { return rec.reconnected > 0 || rec.failed > 0; }, 15));
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.lost, 1);
    EXPECT_EQ(rec.reconnected + rec.failed, 1);
    // Lost one keep-alive interval after an unanswered keep-alive: about 4 s after
    // the last traffic, which came at most 2 s before the stop (whole seconds).
    auto lostAfter = rec.lostAt - stopped;
    EXPECT_LE(lostAfter, std::chrono::milliseconds(6000));
    EXPECT_GE(lostAfter, std::chrono::milliseconds(1000));
    EXPECT_EQ(rec.events, 0);
    EXPECT_GE(answered, 2);
}

TEST_F(SimClient, GrantsReleasesAndFreesFollowTheBackup)
{
    open();
    // h2 stays out, so every grant comes from h1.
    int rc = 0;
    sim.ctl({"host", "h2", "closed"}, &rc);
    ASSERT_EQ(rc, 0);
    dak_callbacks_t cb = callbacks();
    ASSERT_EQ(registerAs("KIV_SERVICE_CONTROLLER", 2, 5256000, &cb), 0);

    ASSERT_EQ(allocate("rg", 2), 0);
    ASSERT_TRUE(rec.waitFor([] { return rec.grants.size() == 1; }));
    // Releasing h1 (and keeping it from A1) queues event 16; the next grant shows
    // that the thread has applied it.
    ASSERT_EQ(release("A1", "h1", 2, 0x2), 0);
    ASSERT_EQ(allocate("rg", 1), 0);
    ASSERT_TRUE(rec.waitFor([] { return rec.grants.size() == 2; }));
    ASSERT_EQ(freeAlloc("A2"), 0);
    ASSERT_EQ(allocate("rg", 1), 0);
    ASSERT_TRUE(rec.waitFor([] { return rec.grants.size() == 3; }));
    ASSERT_EQ(dak_unregister(h), 0);  // joins the thread: the backup is still

    std::lock_guard<std::mutex> lock(rec.m);
    ASSERT_EQ(rec.grants.size(), 3u);
    const char *want[] = {"A1 h1:2 attrs=", "A2 h1:1 attrs=", "A3 h1:1 attrs="};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rec.grants[i].rfind(want[i], 0), 0u) << rec.grants[i];
        EXPECT_NE(rec.grants[i].substr(strlen(want[i])), "0");  // the host's attributes came along
    }
    EXPECT_EQ(rec.events, 3);                    // the backup events reach no callback
    ASSERT_EQ(rec.snapshots.size(), 3u);
    EXPECT_EQ(rec.snapshots[0], "|");
    EXPECT_EQ(rec.snapshots[1], "|");  // A1 and h1's index entry are gone
    EXPECT_EQ(rec.snapshots[2], "|");  // A2 removed whole
    EXPECT_EQ(backupText(h), "A3:h1=1 | h1:A3");
}

TEST_F(SimClient, AGrantIsBackedUpWithItsHostsAndSlots)
{
    open();
    int rc = 0;
    sim.ctl({"host", "h2", "closed"}, &rc);
    dak_callbacks_t cb = callbacks();
    ASSERT_EQ(registerAs("KIV_SERVICE_CONTROLLER", 2, 5256000, &cb), 0);
    ASSERT_EQ(allocate("rg", 2), 0);
    ASSERT_TRUE(rec.waitFor([] { return rec.grants.size() == 1; }));
    ASSERT_EQ(dak_unregister(h), 0);
    EXPECT_EQ(backupText(h), "A1:h1=2 | h1:A1");
}

TEST_F(SimClient, AReconnectionMakesUpForWhatWasMissedInOrder)
{
    FastPause fast;
    open(60, withThirdHost(sim.dir()));
    registerWithA1();
    std::string c1 = startSleeper("A1", "h1");
    ASSERT_FALSE(c1.empty());
    ASSERT_TRUE(rec.waitFor([&] {
        return std::any_of(rec.log.begin(), rec.log.end(),
                           [&](const std::string &e) { return e.rfind("container " + c1 + " state=2 ", 0) == 0; });
    }));
    rec.reset(h);

    cutOff();
    ctl({"set-slots", "A1", "h1", "1"});
    ctl({"set-slots", "A1", "h3", "2"});
    ctl({"lose", c1});
    ctl({"host", "h2", "unavail"});
    ctl({"accept"});
    ASSERT_TRUE(rec.waitFor([] { return rec.reconnected > 0 || rec.failed > 0; }, 20));

    {
        std::lock_guard<std::mutex> lock(rec.m);
        EXPECT_EQ(rec.failed, 0) << rec.failReason;
        ASSERT_EQ(rec.log.size(), 5u) << ::testing::PrintToString(rec.log);
        EXPECT_EQ(rec.log[0], "host h2 state=1 A1 /C slots=1");
        EXPECT_EQ(rec.log[1], "container " + c1 + " state=0 A1");
        EXPECT_EQ(rec.log[2], "reclaim A1 h1:1 whole=0");
        // The grant carries the attributes of its own host, not of the first one.
        EXPECT_EQ(rec.log[3].rfind("grant A1 h3:2 attrs=", 0), 0u) << rec.log[3];
        EXPECT_NE(rec.log[3], "grant A1 h3:2 attrs=0");
        EXPECT_EQ(rec.log[4], "reconnected");
    }
    // The new connection registered again and asked for the host states.
    std::vector<std::string> registrations = connsOf(4);
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_NE(registrations[1], registrations[0]);
    std::vector<std::string> hostQueries = connsOf(35);
    EXPECT_EQ(hostQueries, std::vector<std::string>{registrations[1]});

    ASSERT_EQ(dak_unregister(h), 0);
    // Reclaims leave the backup to the client's own release.
    EXPECT_EQ(backupText(h), "A1:h1=2,h2=1,h3=2 | h1:A1 h2:A1 h3:A1");
    EXPECT_EQ(h->recovery->containerBackups->count, 0);
}

class SimForgotten : public SimClient, public ::testing::WithParamInterface<bool> {};

// Classic and extended registrations (reclaims of event 2 or 6).
TEST_P(SimForgotten, AnAllocationTheMasterForgotIsReclaimedWholeAndStaysBackedUp)
{
    FastPause fast;
    open();
    registerWithA1(GetParam());
    rec.reset(h);
    cutOff();
    ctl({"forget", "A1"});
    ctl({"accept"});
    ASSERT_TRUE(rec.waitFor([] { return rec.reconnected > 0 || rec.failed > 0; }, 20));
    {
        std::lock_guard<std::mutex> lock(rec.m);
        std::string reclaim = GetParam() ? "reclaim-ext" : "reclaim";
        EXPECT_EQ(rec.log, (std::vector<std::string>{reclaim + " A1 h1:2 h2:1 whole=1", "reconnected"}));
    }
    ASSERT_EQ(dak_unregister(h), 0);
    EXPECT_EQ(backupText(h), "A1:h1=2,h2=1 | h1:A1 h2:A1");
}

INSTANTIATE_TEST_SUITE_P(Registrations, SimForgotten, ::testing::Bool());

TEST_F(SimClient, AnUnreachableMasterHasTheMasterListReadAgain)
{
    FastPause fast;
    open();
    registerWithA1();
    cutOff();
    // Every tenth failed pass reads KIV_MASTER_LIST again.
    conf.write("simhost  simhost", sim.port());
    int before = FastPause::pauses;
    ASSERT_TRUE(kivtest::waitFor([&] { return FastPause::pauses > before + 10; }));
    ctl({"accept"});
    ASSERT_TRUE(rec.waitFor([] { return rec.reconnected > 0 || rec.failed > 0; }, 20));
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.reconnected, 1);
    EXPECT_EQ(rec.failed, 0);
    // The thread is back to reading: the list is no longer its to change.
    EXPECT_STREQ(h->libconf->masterList, "simhost  simhost");
}

TEST_F(SimClient, ACloseDuringAReconnectionEndsItWithoutReports)
{
    FastPause fast;
    open();
    registerWithA1();
    cutOff();
    auto start = clock_type::now();
    dak_close(h);
    h = nullptr;
    // At most a connect time-out and a pause; a refused connect takes neither.
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.reconnected, 0);
    EXPECT_EQ(rec.failed, 0);
}

}  // namespace
