// The daemon core in process: the client port served by donio over real loopback
// connections, the per-socket log-on and subscription state, the master-daemon
// event queue and its drain, and the exits of the main loop. Each case runs in a
// process of its own, so the channel layer is set up once per case.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "client/libmem.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "wire/md_control.h"
#include "wire/releasereq.h"
#include "foundation/clock.h"
#include "tests/client/peer.h"
#include "tests/sim/rawclient.h"
#include "tests/sim/simfixture.h"
#include "tests/support/daemon_log.h"
#include "tests/support/support.h"

namespace {

bool logged(const kivtest::DaemonLog &log, int level, const std::string &text)
{
    for (const auto &l : log.lines())
        if (l.first == level && l.second == text)
            return true;
    return false;
}

// A context read from a minimal configuration; kept for the whole process, as the
// daemon's is.
void makeContext(const kivtest::TempDir &dir)
{
    dir.write("kivsc_conf.xml",
              "<ServiceControllerConfiguration><WUB_PORT>7870</WUB_PORT></ServiceControllerConfiguration>");
    static std::string path;
    path = dir.path();
    wub = newWUB(path.data());
    ASSERT_NE(wub, nullptr);
    exitFlagbySig = 0;
}

// The daemon's client port on an ephemeral loopback port, served one poll pass at
// a time by the test's own thread.
class ClientPort : public testing::Test {
protected:
    void SetUp() override
    {
        makeContext(dir_);
        ASSERT_EQ(nioinit(wub), 0);
        wub->listenSocket = _chanServerSocket_(0, 0);
        ASSERT_GE(wub->listenSocket, 0);
        port_ = sockfd_getport(wub->listenSocket);
        notifyChanTab = hashmake(10);
    }

    void pass(int ms = 10)
    {
        list_t *ready = nullptr;
        if (_chanPoll_(nullptr, 0, &ready, ms) > 0)
            donio(ready);
    }

    // Serves until the client has a message; one with ok false when none came.
    kivtest::SimMsg serve(kivtest::SimConn &c)
    {
        for (int i = 0; i < 300; i++) {
            pass();
            kivtest::SimMsg m = c.read(5);
            if (m.ok)
                return m;
        }
        return {};
    }

    void servePasses(int n)
    {
        for (int i = 0; i < n; i++)
            pass();
    }

    // The one key of a table of one entry.
    static std::string onlyKey(hash_t *t)
    {
        char key[64] = "";
        hash_walk_t w;
        hashwalkstart(t, &w);
        hashwalk2(&w, key, sizeof(key));
        hashwalkend(&w);
        return key;
    }

    static bool sendToken(kivtest::SimConn &c, const std::string &token)
    {
        dak_lendata ld{static_cast<int>(token.size()), const_cast<char *>(token.data())};
        return c.send(12, [&](XDR *x, header *h) { return xdr_dak_lendata(x, &ld, h) != 0; });
    }

    kivtest::TempDir dir_;
    int port_ = 0;
};

TEST_F(ClientPort, SubscriptionUnknownCodesAndHeartbeats)
{
    kivtest::DaemonLog log;
    kivtest::SimConn c(port_);
    ASSERT_TRUE(c.send(16));
    kivtest::SimMsg m = serve(c);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.hdr.operation, 17);
    EXPECT_EQ(m.hdr.status, 0);
    EXPECT_EQ(m.hdr.length, 0);
    EXPECT_EQ(notifyChanTab->count, 1);

    ASSERT_TRUE(c.send(16));
    m = serve(c);
    EXPECT_EQ(m.hdr.status, 27);
    std::string key = onlyKey(notifyChanTab);
    EXPECT_TRUE(logged(log, 4, "do_notification(): channel<" + key + "> has been subscribed already"));

    // None of these is answered: the first reply after them belongs to the
    // subscription sent last, and the connection is still served.
    for (int op : {1, 9, 10, 11, 20, 21})
        ASSERT_TRUE(c.send(op));
    ASSERT_TRUE(c.send(16));
    m = serve(c);
    EXPECT_EQ(m.hdr.operation, 17);
    EXPECT_EQ(m.hdr.status, 27);
    for (int op : {1, 9, 20, 21})
        EXPECT_TRUE(logged(log, 3, "processMsg: Unknown request type <" + std::to_string(op) + ">")) << op;
    for (int op : {10, 11})
        EXPECT_FALSE(logged(log, 3, "processMsg: Unknown request type <" + std::to_string(op) + ">")) << op;
    EXPECT_TRUE(logged(log, 7, "processMsg: received msg <11>"));
}

TEST_F(ClientPort, OperationFilterAndLaterHandlers)
{
    header h{};
    for (int op : {0, 1, 20, 57}) {
        h.operation = op;
        EXPECT_EQ(isValidOpCode(&h), 1) << op;
    }
    for (int op : {-1, 58, 1000}) {
        h.operation = op;
        EXPECT_EQ(isValidOpCode(&h), 0) << op;
    }
    for (int op : {1, 3, 9, 13, 17, 20, 21, 56, 57})
        EXPECT_EQ(kiv::server::requestHandler(op), nullptr) << op;

    kivtest::SimConn c(port_);
    // Create and update want a log-on first; a removal, or an instance control
    // request, without its body cannot be decoded.
    for (auto [op, status] :
         {std::pair{0, 15}, std::pair{22, 15}, std::pair{6, 3}, std::pair{18, 3}, std::pair{24, 3}}) {
        ASSERT_TRUE(c.send(op));
        kivtest::SimMsg m = serve(c);
        EXPECT_EQ(m.hdr.operation, op + 1);
        EXPECT_EQ(m.hdr.status, status) << op;
    }
}

TEST_F(ClientPort, LogonWithoutPluginAndBadBody)
{
    kivtest::SimConn c(port_);
    ASSERT_TRUE(sendToken(c, "abc"));
    kivtest::SimMsg m = serve(c);
    EXPECT_EQ(m.hdr.operation, 13);
    EXPECT_EQ(m.hdr.status, 4);
    ASSERT_TRUE(c.send(14));
    m = serve(c);
    EXPECT_EQ(m.hdr.operation, 15);
    EXPECT_EQ(m.hdr.status, 4);
    // A body that is no counted byte string.
    ASSERT_TRUE(c.send(12, [](XDR *x, header *) {
        int n = 1000;
        return xdr_int(x, &n) != 0;
    }));
    m = serve(c);
    EXPECT_EQ(m.hdr.operation, 13);
    EXPECT_EQ(m.hdr.status, 3);
}

TEST_F(ClientPort, ClosedConnectionLeavesNoStateForTheNextOnTheSameSocket)
{
    std::string users = kivtest::SimDaemon::userFile(dir_);
    ASSERT_FALSE(users.empty());
    ASSERT_EQ(security_init(KIV_SEC_PLUGIN_DIR, nullptr, users.c_str()), 0);
    ASSERT_STREQ(wub->secPluginName, "sec_kiv_default");

    auto a = std::make_unique<kivtest::SimConn>(port_);
    // A first log-on step for a known user: the exchange is open, its context kept.
    std::string hello = std::string("\x01\0\0\x01\xe0", 5) + "alice";
    ASSERT_TRUE(sendToken(*a, hello));
    kivtest::SimMsg m = serve(*a);
    EXPECT_EQ(m.hdr.operation, 13);
    EXPECT_EQ(m.hdr.status, 0);
    EXPECT_GT(m.hdr.length, 4) << "the plug-in's challenge";
    EXPECT_EQ(sectab->count, 1);
    ASSERT_TRUE(a->send(16));
    EXPECT_EQ(serve(*a).hdr.status, 0);
    std::string key = onlyKey(notifyChanTab);
    EXPECT_EQ(onlyKey(sectab), key);

    a->closeNow();
    for (int i = 0; i < 100 && (notifyChanTab->count > 0 || sectab->count > 0); i++)
        pass();
    EXPECT_EQ(notifyChanTab->count, 0);
    EXPECT_EQ(sectab->count, 0);

    kivtest::SimConn b(port_);
    ASSERT_TRUE(b.send(16));
    m = serve(b);
    EXPECT_EQ(m.hdr.status, 0) << "nothing inherited";
    EXPECT_EQ(onlyKey(notifyChanTab), key) << "the new connection got the same socket number";

    // A step the plug-in rejects is answered with status 0 and its token; the
    // exchange is over.
    ASSERT_TRUE(sendToken(b, hello));
    EXPECT_EQ(serve(b).hdr.status, 0);
    EXPECT_EQ(sectab->count, 1);
    ASSERT_TRUE(sendToken(b, "\x04wrong"));
    m = serve(b);
    EXPECT_EQ(m.hdr.operation, 13);
    EXPECT_EQ(m.hdr.status, 0);
    EXPECT_GT(m.hdr.length, 4);
    EXPECT_EQ(sectab->count, 0);

    // Log-off forgets an open exchange.
    ASSERT_TRUE(sendToken(b, hello));
    serve(b);
    EXPECT_EQ(sectab->count, 1);
    ASSERT_TRUE(b.send(14));
    m = serve(b);
    EXPECT_EQ(m.hdr.operation, 15);
    EXPECT_EQ(m.hdr.status, 0);
    EXPECT_EQ(sectab->count, 0);
}

TEST_F(ClientPort, PluginNameWithASlashIsRefused)
{
    kivtest::DaemonLog log;
    EXPECT_EQ(security_init(KIV_SEC_PLUGIN_DIR, "../sec_kiv_default", nullptr), -1);
    EXPECT_TRUE(logged(log, 3, "security_init: plug-in name <../sec_kiv_default> must not hold \"/\""));
    EXPECT_TRUE(logged(log, 3, "security_init: failed to initialize security module."));
    EXPECT_EQ(sectab, nullptr);
}

TEST_F(ClientPort, BurstOfConnectionsOverSeveralPasses)
{
    wub->WUB_CONNECTIONS_PER_LOOP = 2;
    std::vector<std::unique_ptr<kivtest::SimConn>> conns;
    for (int i = 0; i < 5; i++)
        conns.push_back(std::make_unique<kivtest::SimConn>(port_));
    for (auto &c : conns)
        ASSERT_TRUE(c->send(16));
    for (auto &c : conns) {
        kivtest::SimMsg m = serve(*c);
        EXPECT_EQ(m.hdr.operation, 17);
        EXPECT_EQ(m.hdr.status, 0);
    }
    EXPECT_EQ(notifyChanTab->count, 5);
}

// Every accepted connection sends at once: a second reply queued behind the first
// does not wait for the client's delayed acknowledgement.
TEST_F(ClientPort, AcceptedConnectionsSendWithoutDelay)
{
    wub->WUB_CONNECTIONS_PER_LOOP = 2;
    std::vector<std::unique_ptr<kivtest::SimConn>> conns;
    for (int i = 0; i < 3; i++)
        conns.push_back(std::make_unique<kivtest::SimConn>(port_));
    for (auto &c : conns) {
        ASSERT_TRUE(c->send(16));
        EXPECT_EQ(serve(*c).hdr.operation, 17);
    }
    list_t *active = nullptr;
    _chanPoll_(nullptr, 0, &active, 0);
    ASSERT_NE(active, nullptr);
    int accepted = 0;
    for (auto *ch = reinterpret_cast<chanRecord *>(active->forw); ch != reinterpret_cast<chanRecord *>(active);
         ch = ch->forw) {
        if (!ch->connected || ch->state == CHAN_DORMANT)
            continue;
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(ch->sock, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_NE(on, 0) << "socket " << ch->sock;
        accepted++;
    }
    EXPECT_EQ(accepted, 3);
}

// ---- The event queue ----------------------------------------------------------------

class EventQueue : public testing::Test {
protected:
    void SetUp() override { makeContext(dir_); }
    void TearDown() override { kiv::clockSet(nullptr); }

    std::vector<int> types() const
    {
        std::vector<int> out;
        for (auto *m = reinterpret_cast<wub_message_t *>(wub->events->forw);
             m != reinterpret_cast<wub_message_t *>(wub->events); m = m->forw)
            out.push_back(m->type);
        return out;
    }

    kivtest::TempDir dir_;
};

TEST_F(EventQueue, CallbacksQueueCopiesInOrder)
{
    char host[] = "h1";
    char alloc[] = "A1";
    char cid[] = "C1";
    char client[] = "KIV_SERVICE_CONTROLLER";
    char empty[] = "";
    hoststatechange hs{};
    hs.hostName = host;
    EXPECT_EQ(callback_hostStateChg(&hs), 0);
    containerUserInfoUpdate ui{cid, client, empty};
    EXPECT_EQ(callback_containerUserInfoUpdate(&ui), 0);
    allocreply grant{};
    grant.allocId = alloc;
    EXPECT_EQ(callback_addResource(&grant), 0);
    containerstatechg cs{};
    cs.containerId = cid;
    EXPECT_EQ(callback_containerStateChg(&cs), 0);

    // Nothing for a missing record, nothing from the unit-update callback.
    EXPECT_EQ(callback_addResource(nullptr), 0);
    EXPECT_EQ(callback_containerStateChg(nullptr), 0);
    EXPECT_EQ(callback_containerUserInfoUpdate(nullptr), 0);
    EXPECT_EQ(callback_addResourceMDS(nullptr), 0);
    EXPECT_EQ(callback_allocUnitUpdateMDS(nullptr), 0);
    EXPECT_EQ(types(), (std::vector<int>{4, 8, 1, 3}));

    // The copies are the queue's own.
    auto *m = reinterpret_cast<wub_message_t *>(wub->events->forw->forw);
    auto *copy = static_cast<containerUserInfoUpdate *>(m->msg);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->containerId, cid);
    EXPECT_STREQ(copy->containerId, "C1");
    EXPECT_STREQ(copy->clientName, "KIV_SERVICE_CONTROLLER");
    EXPECT_EQ(copy->userInfo, nullptr) << "an empty user info is kept as none";

    EXPECT_EQ(kiv::server::pollTimeout(), 0) << "events wait";
    dodakkd();
    EXPECT_EQ(wub->events->count, 0);
    EXPECT_EQ(kiv::server::pollTimeout(), 2000);
}

// An event queued by a receiving thread while the main loop waits in its poll ends
// the wait: the loop polls the wake-up counter beside its channels.
TEST_F(EventQueue, QueuedEventWakesThePoll)
{
    int fd = kiv::server::eventWakeFd();
    ASSERT_GE(fd, 0);
    kiv::server::drainMainLoopWake();
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing queued yet";
    std::thread receiver([] {
        hoststatechange hs{};
        callback_hostStateChg(&hs);
    });
    // Far longer than the loop's idle time-out: a wake that never comes fails here.
    EXPECT_EQ(poll(&p, 1, 20000), 1);
    receiver.join();
    kiv::server::drainMainLoopWake();
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the pass takes the count back";
    dodakkd();
    EXPECT_EQ(wub->events->count, 0);
}

TEST_F(EventQueue, BusyQueueIsSkippedAndPollsAtOnce)
{
    kivtest::DaemonLog log;
    hoststatechange hs{};
    callback_hostStateChg(&hs);
    pthread_mutex_lock(&wub->eventMutex);
    EXPECT_EQ(kiv::server::pollTimeout(), 0);
    dodakkd();
    EXPECT_EQ(wub->events->count, 1) << "the drain is skipped";
    pthread_mutex_unlock(&wub->eventMutex);
    EXPECT_TRUE(logged(log, 7, "wub/main: DAKKD message Queue cannot be locked: 16"));
    EXPECT_TRUE(logged(log, 7, "dodakkd(): DAKKD message Queue cannot be locked: 16"));
    dodakkd();
    EXPECT_EQ(wub->events->count, 0);
}

time_t gTicks = 1000;
time_t tickingClock()
{
    return gTicks++;
}

TEST_F(EventQueue, DrainStopsWhenTheSecondsMoveOnByTwo)
{
    for (int i = 0; i < 5; i++) {
        hoststatechange hs{};
        hs.number = i;
        callback_hostStateChg(&hs);
    }
    // Every reading of the clock is one second later: the start, then one after
    // each message.
    kiv::clockSet(tickingClock);
    dodakkd();
    EXPECT_EQ(wub->events->count, 3);
    auto *next = static_cast<hoststatechange *>(reinterpret_cast<wub_message_t *>(wub->events->forw)->msg);
    EXPECT_EQ(next->number, 2) << "the rest keeps its order";
    kiv::clockSet(nullptr);
    dodakkd();
    EXPECT_EQ(wub->events->count, 0);
}

TEST_F(EventQueue, MessageTypes)
{
    EXPECT_EQ(processDAKMsg(nullptr), 0);
    wub_message_t m{};
    for (int type : {1, 3, 4, 8, 9, 12}) {
        m.type = type;
        EXPECT_EQ(processDAKMsg(&m), 0) << type << ": a null payload is no work";
    }
    // A usage update or a reclaim without records cannot be used.
    for (int type : {0, 2, 5, 6, 7, 10, 11, 13, 14}) {
        m.type = type;
        EXPECT_EQ(processDAKMsg(&m), -1) << type;
    }
}

TEST_F(EventQueue, LostConnectionRaisesTheExitCause)
{
    char name[] = "KIV_SERVICE_CONTROLLER_MD";
    EXPECT_EQ(callback_connectionLost(name), 0);
    EXPECT_EQ(exitFlagbySig.load(), 105);
    EXPECT_EQ(wub->events->count, 0);
    EXPECT_TRUE(exitFlagbySig.is_lock_free());
}

// ---- Giving held hosts back ----------------------------------------------------------

wub_releaseHost_t *pending(const char *host)
{
    auto *e = static_cast<wub_releaseHost_t *>(std::calloc(1, sizeof(wub_releaseHost_t)));
    e->host = strdup(host);
    return e;
}

class Release : public testing::Test {
protected:
    void SetUp() override { makeContext(dir_); }
    void TearDown() override
    {
        session_.finish();
        wub->dakHandle = wub->dakHandleMD = nullptr;
    }
    kivtest::TempDir dir_;
    clienttest::Session session_;
};

TEST_F(Release, ClassicHostsInOneRequestKeptOnFailure)
{
    kivtest::DaemonLog log;
    std::vector<int> flags;
    std::vector<std::vector<std::string>> sent;
    wub->dakHandle = session_.open([&](clienttest::Conn &c) {
        for (int status : {5, 0}) {
            clienttest::Message m = c.expect(47);
            dak_releasereq rq{};
            XDR x;
            xdrmem_create(&x, m.body.data(), static_cast<u_int>(m.body.size()), XDR_DECODE);
            EXPECT_TRUE(xdr_dak_releasereq(&x, &rq, &m.hdr));
            xdr_destroy(&x);
            EXPECT_STREQ(rq.allocId, "A7");
            flags.push_back(rq.flags);
            std::vector<std::string> names;
            for (int i = 0; i < rq.hostCount; i++)
                names.emplace_back(rq.hosts[i].hostName);
            std::sort(names.begin(), names.end());
            sent.push_back(names);
            kiv::xdrFree<xdr_dak_releasereq>(&rq, &m.hdr);
            c.send(48, status, "");
        }
    });
    hash_t *hosts = hashmake(101);
    hashinstall(hosts, "h1", pending("h1"));
    hashinstall(hosts, "h2", pending("h2"));

    EXPECT_EQ(dorelease("A7", hosts, 0, 0), -1);
    EXPECT_EQ(hosts->count, 2) << "kept for the next drain";
    bool found = false;
    for (const auto &l : log.lines())
        found = found || l.second.rfind("    dorelease(): cannot release host for allocation <A7>: ", 0) == 0;
    EXPECT_TRUE(found);

    EXPECT_EQ(dorelease("A7", hosts, 2, 0), 0);
    EXPECT_EQ(hosts->count, 0);
    session_.finish();
    EXPECT_EQ(flags, (std::vector<int>{0x40, 0x42}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (std::vector<std::string>{"h1", "h2"}));
    hashfree(hosts, nullptr);
}

TEST_F(Release, MultiDimensionalDecisionsOfTheHeldHosts)
{
    kivtest::DaemonLog log;
    // The allocation holds h1 with decisions D1 and D2, h2 with D2 and D3, h3 with
    // D4; h1 and h2 wait to be given back.
    auto *alloc = static_cast<wub_allocation_t *>(std::calloc(1, sizeof(wub_allocation_t)));
    alloc->allocId = strdup("A9");
    alloc->hosts = hashmake(101);
    std::vector<std::pair<const char *, std::vector<const char *>>> held = {
        {"h1", {"D1", "D2"}}, {"h2", {"D2", "D3"}}, {"h3", {"D4"}}};
    for (const auto &[name, decisions] : held) {
        auto *h = static_cast<wub_allocatedHost_t *>(std::calloc(1, sizeof(wub_allocatedHost_t)));
        h->name = strdup(name);
        h->decisions = hashmake(101);
        for (const char *d : decisions) {
            auto *dec = static_cast<kiv_decision_md *>(std::calloc(1, sizeof(kiv_decision_md)));
            dec->decisionId = strdup(d);
            hashinstall(h->decisions, d, dec);
        }
        hashinstall(alloc->hosts, name, h);
    }
    hashinstall(wub->allocations, "A9", alloc);
    hash_t *hosts = hashmake(101);
    hashinstall(hosts, "h1", pending("h1"));
    hashinstall(hosts, "h2", pending("h2"));
    hashinstall(hosts, "gone", pending("gone"));

    std::vector<std::string> ids;
    for (char *id : kiv::server::heldDecisions("A9", hosts))
        ids.emplace_back(id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"D1", "D2", "D3"}));
    EXPECT_TRUE(kiv::server::heldDecisions("A8", hosts).empty()) << "an allocation nobody holds";

    // A handle that is not registered for the multi-dimensional interface is
    // refused: the table waits for the next drain.
    wub->dakHandleMD = session_.open([](clienttest::Conn &) {});
    EXPECT_EQ(dorelease("A9", hosts, 0, 1), -1);
    EXPECT_EQ(hosts->count, 3);
    bool found = false;
    for (const auto &l : log.lines())
        found = found || l.second.rfind("dorelease(): cannot release host for allocation <A9>: ", 0) == 0;
    EXPECT_TRUE(found);
    while (auto *e = static_cast<wub_releaseHost_t *>(hashpop(hosts)))
        wub_free_releaseHost(e);
    hashfree(hosts, nullptr);
}

// ---- Exits of the main loop ---------------------------------------------------------

TEST(MainLoop, ParentGoneAndMissingHandle)
{
    kivtest::TempDir dir;
    makeContext(dir);
    wub->dakHandle = reinterpret_cast<dak_handle_t *>(&dir);
    kiv::server::parentPid = getppid();
    checkDakkdAlive();  // all well: returns
    // The parent is tested first; the exit closes no made-up handle.
    EXPECT_EXIT(
        {
            dak_openlog("wub", nullptr, 1, "LOG_INFO");
            kiv::server::parentPid = getppid() + 1;
            wub->dakHandle = nullptr;
            checkDakkdAlive();
        },
        testing::ExitedWithCode(0), "wubexit: DAKKD on host <localhost> down - KIVSC exiting");
    EXPECT_EXIT(
        {
            dak_openlog("wub", nullptr, 1, "LOG_INFO");
            kiv::server::parentPid = getppid();
            wub->dakHandle = nullptr;
            checkDakkdAlive();
        },
        testing::ExitedWithCode(0),
        "wubexit: The communication between DAKKD and KIVSC on host <localhost> is broken - KIVSC exiting");
    wub->dakHandle = nullptr;
}

TEST(MainLoop, SignalEndsTheNextPass)
{
    kivtest::TempDir dir;
    makeContext(dir);
    EXPECT_EXIT(
        {
            dak_openlog("wub", nullptr, 1, "LOG_INFO");
            signal_init();
            raise(SIGTERM);
            kiv::server::mainLoopPass();
        },
        testing::ExitedWithCode(0), "wubexit: terminated by signal - KIVSC on host <localhost> exiting");
    EXPECT_EQ(exitFlagbySig.load(), 0) << "only the child was signalled";
}

}  // namespace
