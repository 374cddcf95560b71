// The controller's client library against a scripted controller on loopback: the
// bytes of requests, logon and logoff, error codes of the transport and of the
// controller, argument checks that open no connection, the subscription and its
// listener, messages cut short, the registry look-up through the stand-in master
// daemon, and TLS.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/libdak.h"
#include "controller/libwub.h"
#include "controller/wuberr.h"
#include "controller/wubname.h"
#include "tests/channel/tls_pki.h"
#include "tests/controller/wubpeer.h"
#include "tests/sim/rawclient.h"
#include "tests/sim/simfixture.h"
#include "tests/wire/decode_check.h"
#include "wire/register.h"

namespace {

using clienttest::Peer;
using wubtest::Body;
using wubtest::Conn;
using wubtest::Message;
using Clock = std::chrono::steady_clock;

// Reads the header and the short body of a one-service query over TLS; false when
// the client went away first.
bool readQueryOverTls(SSL *ssl)
{
    char head[DAK_HEADER_LEN + 8];
    int got = 0;
    while (got < DAK_HEADER_LEN + 8) {
        int r = SSL_read(ssl, head + got, DAK_HEADER_LEN + 8 - got);
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

// A controller on 127.0.0.1 and the configuration naming it.
struct Fixture {
    Peer peer{"127.0.0.1", 0, true};
    wubtest::Env env{peer.port()};
};

int64_t msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Waits up to limitMs for cond.
template <class F>
bool within(int limitMs, F cond)
{
    auto start = Clock::now();
    while (!cond()) {
        if (msSince(start) > limitMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The two ways a peer stops in the middle of a message of operation op: inside the
// header, and after a header announcing 100 body bytes, 10 of which come.
struct CutShort {
    const char *what;
    std::string bytes;
};
std::vector<CutShort> cutShort(int op)
{
    std::string whole = clienttest::frame(op, 0, std::string(100, 'x'));
    return {{"inside the header", whole.substr(0, 10)},
            {"inside the body", whole.substr(0, DAK_HEADER_LEN + 10)}};
}

long long steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// A slow link: bytes sent in pieces of `piece` bytes with pauseMs between them. The
// time of the last piece goes into *lastMs when given.
void trickle(Conn &c, const std::string &bytes, size_t piece, int pauseMs,
             std::atomic<long long> *lastMs = nullptr)
{
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        c.sendRaw(bytes.substr(at, piece));
        if (lastMs != nullptr)
            *lastMs = steadyMs();
    }
}

TEST(WubRequest, EnableLogsOnSendsTheNameLogsOffAndCloses)
{
    Fixture f;
    std::string request;
    f.peer.serve([&](Conn &c) { request = wubtest::rawBytes(wubtest::serveLoggedOn(c, 2, 0)); });
    wuberrno = 99;
    wub_logon_info *logon = f.env.logon();
    EXPECT_EQ(wub_enableservice("svc1", logon), 0);
    EXPECT_EQ(wuberrno, 0);
    f.peer.join();
    EXPECT_EQ(wubtest::hexOf(request),
              "00 00 00 0c 00 00 00 02 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00 00 04 73 76 63 31");
    // The slot holds the plug-in's new credential, which logs on alone next time.
    ASSERT_NE(logon->credential, nullptr);
    EXPECT_EQ(std::string(logon->credential).rfind("1.", 0), 0u);
    free(logon->user);
    free(logon->password);
    logon->user = logon->password = nullptr;
    f.peer.serve([&](Conn &c) { wubtest::serveLoggedOn(c, 4, 0); });
    EXPECT_EQ(wub_disableservice("svc1", logon), 0) << wuberrno;
    f.peer.join();
}

TEST(WubRequest, ControllerStatusesAndLogonFailures)
{
    Fixture f;
    // A refusal of the controller is the error value; the connection is still logged
    // off and closed.
    f.peer.serve([&](Conn &c) { wubtest::serveLoggedOn(c, 28, 53); });
    EXPECT_EQ(wub_freezeservice("svc1", f.env.logon()), -1);
    EXPECT_EQ(wuberrno, 53);
    f.peer.join();

    // A wrong password: the server half fails the exchange.
    f.peer.serve([&](Conn &c) {
        EXPECT_EQ(wubtest::serveLogon(c), SEC_AUTH_FAILED);
        EXPECT_TRUE(c.closedByClient());
    });
    wub_logon_info *bad = f.env.logon();
    bad->password[0] ^= 1;
    EXPECT_EQ(wub_enableservice("svc1", bad), -1);
    EXPECT_EQ(wuberrno, 13);
    f.peer.join();

    // Nobody named: empty texts are offered and the plug-in refuses an empty user.
    f.peer.serve([&](Conn &c) { EXPECT_TRUE(c.closedByClient()); });
    wub_logon_info anonymous{};
    EXPECT_EQ(wub_enableservice("svc1", &anonymous), -1);
    EXPECT_EQ(wuberrno, 21);
    f.peer.join();

    // A logon reply without a body, and one with a status.
    for (int status : {0, 19}) {
        f.peer.serve([&](Conn &c) {
            c.expect(12);
            c.send(13, status, "");
            EXPECT_TRUE(c.closedByClient());
        });
        EXPECT_EQ(wub_enableservice("svc1", f.env.logon()), -1);
        EXPECT_EQ(wuberrno, status == 0 ? 18 : 19);
        f.peer.join();
    }
}

TEST(WubRequest, ConflictingControlFlagsOpenNoConnection)
{
    Fixture f;
    for (int flags : {3, 5, 6, 7}) {
        wub_service_instance_location loc{const_cast<char *>("h1"), const_cast<char *>("svc1"),
                                          const_cast<char *>("1"), flags};
        wuberrno = 0;
        EXPECT_EQ(wub_controlinstance(&loc, f.env.logon()), -1);
        EXPECT_EQ(wuberrno, 28) << flags;
    }
    EXPECT_FALSE(f.peer.hasPendingConnection());
}

TEST(WubRequest, InstanceControlKinds)
{
    Fixture f;
    struct Case {
        const char *host, *service, *index;
        int flags;
        int kind;  // -1: refused with 1 after the logon
    } cases[] = {
        {"h1", nullptr, nullptr, 0, 0},  {"h1", "svc1", nullptr, 1, 1}, {nullptr, "svc1", nullptr, 0, 2},
        {nullptr, "svc1", "2", 4, 3},    {"h1", "svc1", "2", 2, 4},     {"h1", "svc1", nullptr, 4, -1},
        {nullptr, nullptr, nullptr, 0, -1},
    };
    for (const Case &k : cases) {
        wub_service_instance_location loc{const_cast<char *>(k.host), const_cast<char *>(k.service),
                                          const_cast<char *>(k.index), k.flags};
        Message m;
        f.peer.serve([&](Conn &c) {
            EXPECT_EQ(wubtest::serveLogon(c), SEC_AUTH_OK);
            if (k.kind >= 0) {
                m = c.expect(18);
                c.send(19, 0, "");
            }
            wubtest::serveLogoff(c);
            EXPECT_TRUE(c.closedByClient());
        });
        int rc = wub_controlinstance(&loc, f.env.logon());
        f.peer.join();
        if (k.kind < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(wuberrno, 1);
            continue;
        }
        EXPECT_EQ(rc, 0) << k.kind;
        ASSERT_GE(m.body.size(), 4u);
        EXPECT_EQ(wubtest::hexOf(m.body.substr(0, 4)), "00 00 00 0" + std::to_string(k.kind));
        if (k.kind == 3) {
            // service, index, flags 4
            EXPECT_EQ(wubtest::hexOf(m.body.substr(4)),
                      "00 00 00 04 73 76 63 31 00 00 00 01 32 00 00 00 00 00 00 04");
        }
    }
}

TEST(WubRequest, ArgumentChecksComeFirst)
{
    Fixture f;
    wub_service_group_info bad{const_cast<char *>("1abc")};
    wub_service_group_info blank{const_cast<char *>("")};
    wub_service_group_info failure{};
    wub_service_filter both{0, nullptr, const_cast<char *>("1"), 0, const_cast<char *>("h1")};
    wub_service_filter grouped{0, nullptr, nullptr, 0, nullptr, nullptr, const_cast<char *>("g1")};
    wub_service_instance_control_req none{};
    wub_service_info2_reply reply2{};
    wub_service_info_reply reply{};
    struct Case {
        const char *what;
        std::function<int()> call;
        int err;
    } cases[] = {
        {"add 1abc", [&] { return wub_addservicegroup(&bad, &failure, f.env.logon()); }, 117},
        {"add empty", [&] { return wub_addservicegroup(&blank, &failure, f.env.logon()); }, 116},
        {"modify empty", [&] { return wub_modifyservicegroup(&blank, &failure, f.env.logon()); }, 116},
        {"no failure record", [&] { return wub_addservicegroup(&bad, nullptr, f.env.logon()); }, 1},
        {"control count 0", [&] { return wub_controlinstance2(&none, f.env.logon()); }, 1},
        {"index and host", [&] { return wub_queryservice2(&both, 0, &reply2); }, 1},
        {"group without logon", [&] { return wub_sec_queryservice_filter(&grouped, 0, &reply2, nullptr); }, 1},
        {"no reply", [&] { return wub_queryservice("svc1", nullptr); }, 1},
        {"no name", [&] { return wub_enableservice(nullptr, f.env.logon()); }, 1},
        {"no logon", [&] { return wub_removeservice("svc1", nullptr); }, 1},
        {"by group, no list", [&] { return wub_enableservicebygroup("g1", f.env.logon(), nullptr); }, 1},
        {"no callbacks", [&] { return wub_subscribe(nullptr) == nullptr ? -1 : 0; }, 1},
    };
    for (const auto &c : cases) {
        wuberrno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(wuberrno, c.err) << c.what;
    }
    EXPECT_FALSE(f.peer.hasPendingConnection());
    EXPECT_EQ(reply.count, 0);
}

TEST(WubRequest, TheLoggedOnFilteredQueryChecksItsFilterAfterTheLogon)
{
    Fixture f;
    wub_service_filter both{0, const_cast<char *>("svc1"), nullptr, 0, nullptr, nullptr,
                            const_cast<char *>("g1")};
    wub_service_info2_reply reply{};
    f.peer.serve([&](Conn &c) {
        EXPECT_EQ(wubtest::serveLogon(c), SEC_AUTH_OK);
        wubtest::serveLogoff(c);
        EXPECT_TRUE(c.closedByClient());
    });
    EXPECT_EQ(wub_sec_queryservice_filter(&both, 0, &reply, f.env.logon()), -1);
    EXPECT_EQ(wuberrno, 1);
    f.peer.join();

    // A sound filter travels with the limit after it.
    wub_service_filter one{0, const_cast<char *>("svc1")};
    Message m;
    f.peer.serve([&](Conn &c) { m = wubtest::serveLoggedOn(c, 26, 0, Body().i(0)); });
    EXPECT_EQ(wub_sec_queryservice_filter(&one, 3, &reply, f.env.logon()), 0) << wuberrno;
    f.peer.join();
    EXPECT_EQ(reply.count, 0);
    ASSERT_GE(m.body.size(), 4u);
    EXPECT_EQ(wubtest::hexOf(m.body.substr(m.body.size() - 4)), "00 00 00 03");
}

TEST(WubRequest, ServiceNameRule)
{
    struct Case {
        std::string name;
        int legal;
    } cases[] = {
        {"svc1", 1}, {"a", 1}, {"a-b-9", 1}, {std::string(200, 'x'), 1}, {std::string(201, 'x'), 0},
        {"", 0},     {"1abc", 0}, {"-a", 0}, {"a_b", 0}, {"a b", 0}, {"a.b", 0}, {"\xc3\xa9t\xc3\xa9", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isLegalServiceName(c.name.c_str()), c.legal) << c.name;
    EXPECT_EQ(isLegalServiceName(nullptr), 0);
}

TEST(WubRequest, RepliesDecodeIntoTheCallersRecords)
{
    Fixture f;
    // A removal whose reply has no body succeeds with an empty list.
    wub_cleanup_activity_info cleanup{};
    f.peer.serve([&](Conn &c) { wubtest::serveLoggedOn(c, 6, 0); });
    EXPECT_EQ(wub_removeservice2("svc1", &cleanup, f.env.logon()), 0);
    EXPECT_EQ(cleanup.count, 0);
    f.peer.join();

    // A group refusal carries the names at fault.
    wub_service_group_info group{const_cast<char *>("g1")};
    wub_service_group_info failure{};
    std::string names = Body().s("g1").s("").i(1).s("svcX").f(-1).i(-1).f(-1).f(-1).i(-1).i(-1).i(-1);
    f.peer.serve([&](Conn &c) { wubtest::serveLoggedOn(c, 40, 81, names); });
    wuberrno = 0;
    EXPECT_EQ(wub_addservicegroup(&group, &failure, f.env.logon()), -1);
    EXPECT_EQ(wuberrno, 81);
    ASSERT_EQ(failure.memberCount, 1);
    EXPECT_STREQ(failure.members[0], "svcX");
    wub_clear_srvgrp_info(&failure);
    f.peer.join();

    // The plain query: no logon, the reply into the caller's record.
    std::string info = Body().i(0);
    f.peer.serve([&](Conn &c) {
        Message m = c.expect(8);
        EXPECT_EQ(wubtest::hexOf(m.body), "00 00 00 00");  // all services
        c.send(9, 0, info);
        EXPECT_TRUE(c.closedByClient());
    });
    wub_service_info_reply reply{};
    wuberrno = 5;
    EXPECT_EQ(wub_queryservice(nullptr, &reply), 0);
    EXPECT_EQ(wuberrno, 0);
    EXPECT_EQ(reply.count, 0);
    f.peer.join();

    // A group query whose body does not decode fails with 3 (not an empty success).
    wub_service_group_info_reply groups{};
    f.peer.serve([&](Conn &c) { wubtest::serveLoggedOn(c, 38, 0, Body().i(5)); });
    EXPECT_EQ(wub_queryservicegroups("", &groups, f.env.logon()), -1);
    EXPECT_EQ(wuberrno, 3);
    EXPECT_EQ(groups.count, 0);
    f.peer.join();

    // Enable by group reports the status in every case.
    wub_srv_info_reply failed{};
    f.peer.serve([&](Conn &c) { wubtest::serveLoggedOn(c, 52, 6, Body().i(1).s("svcY")); });
    EXPECT_EQ(wub_enableservicebygroup("g1", f.env.logon(), &failed), -1);
    EXPECT_EQ(wuberrno, 6);
    ASSERT_EQ(failed.count, 1);
    EXPECT_STREQ(failed.names[0], "svcY");
    wub_clear_srv_info_reply(&failed);
    f.peer.join();
}

TEST(WubTransport, TimeOutOversizedBodyAndWrongReply)
{
    Fixture f;
    // A read time-out of 0 against a silent controller.
    f.env.writeConf("KIV_READ_TIMEOUT=0\n");
    f.peer.serve([&](Conn &c) {
        c.expect(8);
        EXPECT_TRUE(c.closedByClient());
    });
    wub_service_info_reply reply{};
    EXPECT_EQ(wub_queryservice("svc1", &reply), -1);
    EXPECT_EQ(wuberrno, 11);
    f.peer.join();
    f.env.writeConf("");

    // A reply header announcing 100 MiB: refused before anything of that size exists.
    f.peer.serve([&](Conn &c) {
        c.expect(8);
        c.send(9, 0, "", 100 << 20);
        EXPECT_TRUE(c.closedByClient());
    });
    kivtest::heap::watch();
    EXPECT_EQ(wub_queryservice("svc1", &reply), -1);
    EXPECT_EQ(wuberrno, 10);
    EXPECT_LT(kivtest::heap::largestSinceWatch(), static_cast<size_t>(1 << 20));
    f.peer.join();

    // Another operation than the reply, even with status 0.
    f.peer.serve([&](Conn &c) {
        c.expect(8);
        c.send(11, 0, "");
        EXPECT_TRUE(c.closedByClient());
    });
    EXPECT_EQ(wub_queryservice("svc1", &reply), -1);
    EXPECT_EQ(wuberrno, 10);
    f.peer.join();
}

// A reply that stops in the middle gives up within the read time-out (1 s here),
// however long the controller keeps the connection open.
TEST(WubTransport, AReplyCutShortTimesOutWithinTheReadTimeOut)
{
    Fixture f;
    f.env.writeConf("KIV_READ_TIMEOUT=1\n");
    for (const CutShort &k : cutShort(9)) {
        SCOPED_TRACE(k.what);
        wubtest::Gate release;
        f.peer.serve([&](Conn &c) {
            c.expect(8);
            c.sendRaw(k.bytes);
            EXPECT_TRUE(release.pass());
        });
        wub_service_info_reply reply{};
        auto t = Clock::now();
        EXPECT_EQ(wub_queryservice("svc1", &reply), -1);
        EXPECT_EQ(wuberrno, 11);
        EXPECT_LT(msSince(t), 3000);
        release.open();
        f.peer.join();
    }
}

// The read time-out (1 s here) is an idle time-out: a reply whose bytes keep coming
// is read whole however long it takes, and one that stops fails a time-out after its
// last byte, not before.
TEST(WubTransport, TheReadTimeOutCountsFromTheLastByte)
{
    Fixture f;
    f.env.writeConf("KIV_READ_TIMEOUT=1\n");
    // 32 bytes, four at a time, 250 ms apart: 1.75 s for the whole reply.
    std::string reply = clienttest::frame(9, 0, Body().i(0));
    f.peer.serve([&](Conn &c) {
        c.expect(8);
        trickle(c, reply, 4, 250);
        EXPECT_TRUE(c.closedByClient());
    });
    wub_service_info_reply info{};
    auto t = Clock::now();
    EXPECT_EQ(wub_queryservice("svc1", &info), 0) << wuberrno;
    EXPECT_GT(msSince(t), 1500);
    EXPECT_EQ(info.count, 0);
    f.peer.join();

    // The same pace up to the middle of the body, then silence.
    std::atomic<long long> lastMs{0};
    wubtest::Gate release;
    f.peer.serve([&](Conn &c) {
        c.expect(8);
        trickle(c, reply.substr(0, DAK_HEADER_LEN + 2), 4, 250, &lastMs);
        EXPECT_TRUE(release.pass());
    });
    t = Clock::now();
    EXPECT_EQ(wub_queryservice("svc1", &info), -1);
    EXPECT_EQ(wuberrno, 11);
    long long idle = steadyMs() - lastMs;
    EXPECT_GT(msSince(t), 1500);
    EXPECT_GE(idle, 900);
    EXPECT_LT(idle, 2500);
    release.open();
    f.peer.join();
}

// A query of svc1 that the controller answers with no services.
void emptyQuery(Fixture &f)
{
    f.peer.serve([](Conn &c) {
        c.expect(8);
        c.send(9, 0, Body().i(0));
    });
    wub_service_info_reply reply{};
    EXPECT_EQ(wub_queryservice("svc1", &reply), 0) << wuberrno;
    f.peer.join();
}

TEST(WubTransport, TheEnvironmentAddressAsksNoMasterDaemon)
{
    Fixture f;
    Peer master("127.0.0.1", 0, true);
    f.env.writeConf("KIV_MASTER_LIST=127.0.0.1\nKIV_KD_PORT=" + std::to_string(master.port()) + "\n");
    emptyQuery(f);
    EXPECT_FALSE(master.hasPendingConnection());

    char *host = nullptr;
    int port = 0;
    EXPECT_EQ(getWUBAddr(&host, &port, 0), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(port, f.peer.port());
    free(host);
    EXPECT_EQ(getWUBAddr(nullptr, &port, 0), -1);
    EXPECT_EQ(wuberrno, 9);
}

// A request and the next one leave at once, without waiting for the controller's
// delayed acknowledgement.
TEST(WubTransport, TheConnectionSendsWithoutDelay)
{
    Fixture f;
    wub_handle_t *h = openwub();
    ASSERT_NE(h, nullptr) << wuberrno;
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(h->sock, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
    closeHandle(h);
}

// The stand-in master daemon with the controller's registry.
struct SimFixture : Fixture {
    kivtest::SimDaemon sim;
    void start()
    {
        ASSERT_TRUE(sim.start()) << sim.errText();
        env.writeConf("KIV_MASTER_LIST=127.0.0.1\nKIV_KD_PORT=" + std::to_string(sim.port()) + "\n");
    }
};

bool registerController(kivtest::SimConn &c, const std::string &description)
{
    dak_registerreq r{};
    r.name = const_cast<char *>("KIV_SERVICE_CONTROLLER");
    r.description = const_cast<char *>(description.c_str());
    r.flags = 2;
    r.minutes = 5256000;
    if (!c.send(4, [&](XDR *x, header *h) { return xdr_dak_registerreq(x, &r, h); }))
        return false;
    kivtest::SimMsg m = c.expect(5);
    return m.ok && m.hdr.status == 0;
}

TEST(WubRegistry, ARefusedControllerWithoutRegistryEntryGives8)
{
    SimFixture f;
    ASSERT_NO_FATAL_FAILURE(f.start());
    Peer refusing("127.0.0.1", 0, false);
    f.env.pointAt(refusing.port());
    wub_service_info_reply reply{};
    EXPECT_EQ(wub_queryservice("svc1", &reply), -1);
    EXPECT_EQ(wuberrno, 8);

    dak_handle_t *h = dak_open(nullptr);
    ASSERT_NE(h, nullptr) << dak_errno;
    dak_clientinfo *infos = nullptr;
    EXPECT_EQ(dak_locate(h, "KIV_SERVICE_CONTROLLER", &infos), 0);
    EXPECT_EQ(dak_locate(nullptr, "x", &infos), -1);
    EXPECT_EQ(dak_errno, 1);
    dak_close(h);
}

TEST(WubRegistry, TheRegisteredAddressIsUsedWhenTheEnvironmentIsNot)
{
    SimFixture f;
    ASSERT_NO_FATAL_FAILURE(f.start());
    kivtest::SimConn reg(f.sim.port());
    ASSERT_TRUE(registerController(reg, "url=127.0.0.1:" + std::to_string(f.peer.port())));

    dak_handle_t *h = dak_open(nullptr);
    ASSERT_NE(h, nullptr) << dak_errno;
    dak_clientinfo *infos = nullptr;
    ASSERT_EQ(dak_locate(h, "KIV_SERVICE_CONTROLLER", &infos), 1);
    EXPECT_STREQ(infos[0].text1, "KIV_SERVICE_CONTROLLER");
    EXPECT_EQ(std::string(infos[0].text2), "url=127.0.0.1:" + std::to_string(f.peer.port()));
    dak_client_info_reply all{1, infos};
    dak_clear_clientInfoReply(&all);
    dak_close(h);

    // The environment names a port of 0: the registry is asked.
    f.env.env.set("KIV_SC_PORT", "0");
    emptyQuery(f);

    // A stale address in the environment: the refused connect is retried once after a
    // fresh look-up.
    Peer refusing("127.0.0.1", 0, false);
    f.env.pointAt(refusing.port());
    emptyQuery(f);
}

// Notifications seen by the callbacks of a subscription.
struct Seen {
    std::mutex m;
    std::vector<std::string> lines;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(s);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> l(m);
        return lines.size();
    }
};
Seen *seen = nullptr;

// A controller and the notifications the callbacks saw.
struct NotifyFixture : Fixture {
    Seen s;
    NotifyFixture() { seen = &s; }
    ~NotifyFixture() { seen = nullptr; }
};

void onService(wub_service_statechange *c)
{
    seen->add(std::string(c->serviceName) + " " + std::to_string(c->previousState) + ">"
              + std::to_string(c->newState) + " " + c->allocationId);
}

void onInstance(wub_service_instance_statechange *c)
{
    seen->add(std::string(c->serviceName) + ":" + std::to_string(c->index) + " " + c->hostName + " "
              + std::to_string(c->previousState) + ">" + std::to_string(c->newState) + " " + c->containerId
              + " " + c->errorText);
}

TEST(WubNotify, PushesReachTheCallbacksUntilTheControllerCloses)
{
    NotifyFixture f;
    Seen &s = f.s;
    wubtest::Gate closeNow;
    f.peer.serve([&](Conn &c) {
        wubtest::serveSubscribe(c);
        c.send(20, 0, wubtest::serviceChange("svc1", 0, 1, ""));
        c.send(21, 0, wubtest::instanceChange("svc1", 1, "h1", 1, 2, "7", ""));
        c.send(33, 0, Body().i(1));  // ignored
        EXPECT_TRUE(closeNow.pass());
    });
    wub_notify_callbacks cbs{onService, onInstance};
    wub_handle_t *h = wub_subscribe(&cbs);
    ASSERT_NE(h, nullptr) << wuberrno;
    EXPECT_EQ(wuberrno, 0);
    EXPECT_TRUE(within(5000, [&] { return s.size() == 2; }));
    EXPECT_EQ(s.lines, (std::vector<std::string>{"svc1 0>1 ", "svc1:1 h1 1>2 7 "}));
    EXPECT_EQ(wub_checknotification(h), 0);
    closeNow.open();
    f.peer.join();
    auto closed = Clock::now();
    EXPECT_TRUE(within(2000, [&] { return wub_checknotification(h) == -1; }));
    EXPECT_LT(msSince(closed), 2000);
    auto t = Clock::now();
    wub_unsubscribe(h);
    EXPECT_LT(msSince(t), 2000);
    EXPECT_EQ(wub_checknotification(nullptr), 0);
    wub_unsubscribe(nullptr);
}

TEST(WubNotify, UnsubscribeStopsAQuietListenerAndBadPushesEndIt)
{
    NotifyFixture f;
    Seen &s = f.s;
    wubtest::Gate done;
    f.peer.serve([&](Conn &c) {
        wubtest::serveSubscribe(c);
        EXPECT_TRUE(c.closedByClient());
    });
    wub_notify_callbacks cbs{onService, nullptr};
    wub_handle_t *h = wub_subscribe(&cbs);
    ASSERT_NE(h, nullptr);
    auto t = Clock::now();
    wub_unsubscribe(h);
    EXPECT_LT(msSince(t), 2000);
    f.peer.join();

    // A notification that does not decode ends the listener; no callback sees it.
    f.peer.serve([&](Conn &c) {
        wubtest::serveSubscribe(c);
        c.send(20, 0, Body().s("svc1").i(0));
        EXPECT_TRUE(done.pass());
    });
    h = wub_subscribe(&cbs);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(within(2000, [&] { return wub_checknotification(h) == -1; }));
    EXPECT_EQ(s.size(), 0u);
    wub_unsubscribe(h);
    done.open();
    f.peer.join();

    // The controller counts the connection as subscribed already.
    f.peer.serve([&](Conn &c) {
        wubtest::serveSubscribe(c, 27);
        EXPECT_TRUE(c.closedByClient());
    });
    EXPECT_EQ(wub_subscribe(&cbs), nullptr);
    EXPECT_EQ(wuberrno, 27);
    f.peer.join();
}

// A notification that stops in the middle: the listener gives the connection up
// within the read time-out (1 s here), as a lost one, and never holds its mutex
// longer, so neither the check nor the unsubscription waits for the controller.
TEST(WubNotify, AListenerGivesUpANotificationCutShort)
{
    NotifyFixture f;
    f.env.writeConf("KIV_READ_TIMEOUT=1\n");
    wub_notify_callbacks cbs{onService, onInstance};
    for (const CutShort &k : cutShort(20)) {
        SCOPED_TRACE(k.what);
        // Reported as a lost connection, then released at once.
        wubtest::Gate release;
        f.peer.serve([&](Conn &c) {
            wubtest::serveSubscribe(c);
            c.sendRaw(k.bytes);
            EXPECT_TRUE(release.pass());
        });
        wub_handle_t *h = wub_subscribe(&cbs);
        ASSERT_NE(h, nullptr) << wuberrno;
        auto t = Clock::now();
        EXPECT_TRUE(within(5000, [&] { return wub_checknotification(h) == -1; }));
        EXPECT_LT(msSince(t), 3500);
        t = Clock::now();
        wub_unsubscribe(h);
        EXPECT_LT(msSince(t), 2000);
        release.open();
        f.peer.join();

        // Unsubscribed while the listener waits for the rest of the message.
        wubtest::Gate sent;
        f.peer.serve([&](Conn &c) {
            wubtest::serveSubscribe(c);
            c.sendRaw(k.bytes);
            sent.open();
            EXPECT_TRUE(release.pass());
        });
        h = wub_subscribe(&cbs);
        ASSERT_NE(h, nullptr) << wuberrno;
        ASSERT_TRUE(sent.pass());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the listener is reading
        t = Clock::now();
        wub_unsubscribe(h);
        EXPECT_LT(msSince(t), 2500);
        release.open();
        f.peer.join();
    }
    EXPECT_EQ(f.s.size(), 0u);
}

// A notification that arrives slowly but steadily, for longer than the read time-out
// (1 s here), reaches its callback and keeps the listener.
TEST(WubNotify, ANotificationThatKeepsComingIsDelivered)
{
    NotifyFixture f;
    f.env.writeConf("KIV_READ_TIMEOUT=1\n");
    wub_notify_callbacks cbs{onService, onInstance};
    wubtest::Gate closeNow;
    f.peer.serve([&](Conn &c) {
        wubtest::serveSubscribe(c);
        trickle(c, clienttest::frame(20, 0, wubtest::serviceChange("svc1", 0, 1, "a1")), 8, 250);
        EXPECT_TRUE(closeNow.pass());
    });
    wub_handle_t *h = wub_subscribe(&cbs);
    ASSERT_NE(h, nullptr) << wuberrno;
    EXPECT_TRUE(within(5000, [&] { return f.s.size() == 1 || wub_checknotification(h) == -1; }));
    EXPECT_EQ(f.s.lines, std::vector<std::string>{"svc1 0>1 a1"});
    EXPECT_EQ(wub_checknotification(h), 0);
    wub_unsubscribe(h);
    closeNow.open();
    f.peer.join();
}

TEST(WubLogon, AConfiguredPluginThatCannotLoadGives16)
{
    // The plug-in loads once per process; ctest runs every case in a process of its own.
    if (kiv::secPluginCount() > 0)
        GTEST_SKIP() << "a plug-in is loaded in this process already";
    Fixture f;
    for (const char *name : {"nosuch", "../plugins/sec_kiv_default"}) {
        f.env.env.set("KIV_SEC_PLUGIN", name);
        f.peer.serve([&](Conn &c) { EXPECT_TRUE(c.closedByClient()); });
        kivtest::StderrCapture err;
        EXPECT_EQ(wub_enableservice("svc1", f.env.logon()), -1);
        err.take();
        EXPECT_EQ(wuberrno, 16) << name;
        f.peer.join();
    }
}

TEST(WubLogon, AMissingDefaultPluginSkipsTheLogon)
{
    // The plug-in loads once per process; ctest runs every case in a process of its own.
    if (kiv::secPluginCount() > 0)
        GTEST_SKIP() << "a plug-in is loaded in this process already";
    Fixture f;
    kivtest::TempDir empty;
    f.env.env.set("KIV_LIBDIR", empty.path());
    f.peer.serve([&](Conn &c) {
        c.expect(2);
        c.send(3, 0, "");
        EXPECT_TRUE(c.closedByClient());
    });
    kivtest::StderrCapture err;
    EXPECT_EQ(wub_enableservice("svc1", f.env.logon()), 0) << wuberrno;
    std::string text = err.take();
    EXPECT_NE(text.find("sec_kiv_default.so"), std::string::npos) << text;
    f.peer.join();
}

TEST(WubLogon, HelpersMapReasonsAndCopyInputs)
{
    struct {
        int reason, code;
    } reasons[] = {{2, 17}, {3, 20}, {5, 21}, {0, 13}, {8, 13}, {-1, 13}};
    for (const auto &r : reasons)
        EXPECT_EQ(secreason2wube(r.reason), r.code) << r.reason;
    char *text = reinterpret_cast<char *>(1);
    int len = 7;
    EXPECT_EQ(getstaticinput(1, const_cast<char *>("bob"), &text, &len), 0);
    EXPECT_STREQ(text, "bob");
    EXPECT_EQ(len, 3);
    free(text);
    EXPECT_EQ(getstaticinput(1, nullptr, &text, &len), 1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(getstaticinput(1, const_cast<char *>("x"), nullptr, &len), 1);
}

TEST(WubTls, RequestsTravelOverTlsAndUntrustedServersAreRefused)
{
    const kivtest::TestPki &pki = kivtest::TestPki::get();
    wubtest::Env env(1);
    env.writeConf("KIV_TRANSPORT_SECURITY=SSL\nKIV_CLIENT_TS_PARAMS=\"" + pki.clientParam() + "\"\n");
    {
        kivtest::TlsServer server(pki.serverParam("hostA"), [](SSL *ssl) {
            if (!readQueryOverTls(ssl))
                return;
            std::string reply = std::string("\0\0\0\x0c\0\0\0\x09\0\0\0\x04", 12) + std::string(16, '\0')
                + std::string(4, '\0');
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            char c;
            SSL_read(ssl, &c, 1);
        });
        env.env.set("KIV_SC_HOST", "hostA");
        env.env.set("KIV_SC_PORT", std::to_string(server.port()));
        wub_service_info_reply reply{};
        EXPECT_EQ(wub_queryservice("svc1", &reply), 0) << wuberrno;
        EXPECT_TRUE(server.accepted());
    }
    {
        kivtest::TlsServer server(pki.serverParam("foreign-hostA"));
        env.env.set("KIV_SC_PORT", std::to_string(server.port()));
        wub_service_info_reply reply{};
        EXPECT_EQ(wub_queryservice("svc1", &reply), -1);
        EXPECT_EQ(wuberrno, 34);
    }
    {
        // A trusted certificate for another name, with the name check asked for.
        env.writeConf("KIV_TRANSPORT_SECURITY=SSL\nKIV_CLIENT_TS_PARAMS=\"" + pki.clientParam("SERVER_AUTH=HOST")
                      + "\"\n");
        kivtest::TlsServer server(pki.serverParam("srvA"));
        env.env.set("KIV_SC_PORT", std::to_string(server.port()));
        wub_service_info_reply reply{};
        kivtest::StderrCapture err;
        EXPECT_EQ(wub_queryservice("svc1", &reply), -1);
        err.take();
        EXPECT_EQ(wuberrno, 32);
    }
}

// Over TLS too: a reply that stops inside its header gives up within the read
// time-out.
TEST(WubTls, AReplyCutShortTimesOutOverTls)
{
    const kivtest::TestPki &pki = kivtest::TestPki::get();
    wubtest::Env env(1);
    env.writeConf("KIV_READ_TIMEOUT=1\nKIV_TRANSPORT_SECURITY=SSL\nKIV_CLIENT_TS_PARAMS=\"" + pki.clientParam()
                  + "\"\n");
    wubtest::Gate release;
    kivtest::TlsServer server(pki.serverParam("hostA"), [&](SSL *ssl) {
        if (!readQueryOverTls(ssl))
            return;
        std::string part = clienttest::frame(9, 0, "").substr(0, 12);
        SSL_write(ssl, part.data(), static_cast<int>(part.size()));
        EXPECT_TRUE(release.pass());
    });
    env.env.set("KIV_SC_HOST", "hostA");
    env.env.set("KIV_SC_PORT", std::to_string(server.port()));
    wub_service_info_reply reply{};
    auto t = Clock::now();
    EXPECT_EQ(wub_queryservice("svc1", &reply), -1);
    EXPECT_EQ(wuberrno, 11);
    EXPECT_LT(msSince(t), 3000);
    release.open();
}

}  // namespace

namespace {

// A credential of the sample plug-in for the test's user that expired an hour ago.
std::string expiredCredential(const wubtest::Env &env)
{
    std::string body = "1." + std::to_string(static_cast<long long>(time(nullptr)) - 3600) + ".";
    for (unsigned char c : std::string(wubtest::kUser)) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", c);
        body += b;
    }
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), env.password.data(), static_cast<int>(env.password.size()),
         reinterpret_cast<const unsigned char *>(body.data()), body.size(), mac, &len);
    std::string hex;
    for (unsigned i = 0; i < len; i++) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", mac[i]);
        hex += b;
    }
    return body + "." + hex;
}

TEST(WubLogon, AnExpiredCredentialFallsBackToThePassword)
{
    Fixture f;
    // Without a password the expired credential ends the logon before any exchange.
    wub_logon_info *logon = f.env.logon();
    free(logon->password);
    logon->password = nullptr;
    logon->credential = strdup(expiredCredential(f.env).c_str());
    f.peer.serve([&](Conn &c) { EXPECT_TRUE(c.closedByClient()); });
    EXPECT_EQ(wub_enableservice("svc1", logon), -1);
    EXPECT_EQ(wuberrno, 17);
    f.peer.join();

    // With user and password the logon goes on with them and renews the credential.
    logon = f.env.logon();
    std::string old = expiredCredential(f.env);
    logon->credential = strdup(old.c_str());
    f.peer.serve([&](Conn &c) { wubtest::serveLoggedOn(c, 2, 0); });
    EXPECT_EQ(wub_enableservice("svc1", logon), 0) << wuberrno;
    f.peer.join();
    ASSERT_NE(logon->credential, nullptr);
    EXPECT_NE(std::string(logon->credential), old);
}

}  // namespace
