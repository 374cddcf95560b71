// The bounds of the client port over real loopback connections, with the channel
// layer's clock injected: a pipelining client is served one request at a time, a
// body over its limit before log-on closes the connection, a frame left incomplete
// and output left unread are closed after their time-outs, a subscriber that reads
// nothing is let go, and a large reply waits for room in the budget of held bytes
// while the connections that read nothing make it: a waiting query is answered
// once room frees, audited once, small replies never wait, and a request that the
// budget has no room for waits without being timed out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "channel/chan_internal.h"
#include "channel/chanlimits.h"
#include "controller/model/wubsm.h"
#include "controller/server/wubcreate.h"
#include "controller/wubproto.h"
#include "foundation/auditlog.h"
#include "tests/controller/queryreply.h"
#include "tests/controller/request_support.h"

namespace {

using reqtest::kAlicePw;

// The layer takes a time of 0 for "none": the injected clock starts well after it.
constexpr long long kT0 = 1000000;
long long fakeNowMs = 0;

constexpr int kQueryOp = 8;
constexpr int kQueryReplyOp = 9;
// What the controller lets a client send before its log-on.
constexpr int kBodyBeforeLogon = 256 * 1024;
// The socket buffers of a connection whose output is to back up: small, so that a
// reply of a MiB cannot sit in them whole.
constexpr int kNarrowBuffer = 16 * 1024;
constexpr int kServices = 32;


// The body of a request naming one service (empty: every service), as XDR codes a
// string: its length, then its bytes padded to four.
std::string nameBody(const std::string &name)
{
    std::string b(4, '\0');
    uint32_t n = htonl(static_cast<uint32_t>(name.size()));
    std::memcpy(b.data(), &n, 4);
    b += name;
    b.append((4 - name.size() % 4) % 4, '\0');
    return b;
}

int localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// How the controller names the peer of a connection in its log.
std::string whoOf(const kivtest::SimConn &c)
{
    return std::to_string(localPort(c.fd())) + "@127.0.0.1";
}

// What a client has received so far, read without waiting and cut into messages:
// the test serves the port on this thread, so a client here may never block.
class Inbox {
public:
    // keep false: only the bytes are counted.
    explicit Inbox(const kivtest::SimConn &c, bool keep = true) : fd_(c.fd()), keep_(keep) {}

    // Reads at most max bytes of what has arrived; false once the peer has closed.
    bool take(size_t max = SIZE_MAX)
    {
        char buf[65536];
        while (max > 0) {
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, max), MSG_DONTWAIT);
            if (r == 0)
                return false;
            if (r < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            bytes += static_cast<size_t>(r);
            max -= static_cast<size_t>(r);
            if (keep_) {
                pending_.append(buf, static_cast<size_t>(r));
                cut();
            }
        }
        return true;
    }

    // The size (header and body) of the message being received; -1 before its header.
    long long announced() const
    {
        if (pending_.size() < DAK_HEADER_LEN)
            return -1;
        uint32_t length = 0;
        std::memcpy(&length, pending_.data() + 8, 4);
        return DAK_HEADER_LEN + static_cast<long long>(ntohl(length));
    }

    std::vector<kivtest::SimMsg> msgs;
    size_t bytes = 0;

private:
    void cut()
    {
        for (kivtest::SimMsg m; kivtest::cutMessage(&pending_, &m);)
            msgs.push_back(std::move(m));
    }

    int fd_;
    bool keep_;
    std::string pending_;
};

using kivtest::serviceNames;

// The warnings of the log that contain every one of parts.
std::vector<std::string> warnings(const kivtest::DaemonLog &log, std::initializer_list<std::string> parts)
{
    std::vector<std::string> out;
    for (const auto &[level, text] : log.lines()) {
        bool all = level == 4;
        for (const std::string &p : parts)
            all = all && text.find(p) != std::string::npos;
        if (all)
            out.push_back(text);
    }
    return out;
}

// How many requests the log says waited for room; the bytes the last one asked for
// in *asked.
int roomWaits(const kivtest::DaemonLog &log, long long *asked = nullptr)
{
    int waits = 0;
    for (const auto &[level, text] : log.lines()) {
        const size_t at = text.find(" bytes waits for room");
        if (at == std::string::npos)
            continue;
        waits++;
        if (asked != nullptr)
            *asked = std::atoll(text.substr(text.rfind(' ', at - 1) + 1).c_str());
    }
    return waits;
}

class ClientPortLimits : public reqtest::Requests {
protected:
    void SetUp() override
    {
        Requests::SetUp();
        fakeNowMs = kT0;
        clock_ = kiv::server::waitClockMs;
        kiv::server::waitClockMs = [] { return fakeNowMs; };
        reqtest::master().rights = {{"alice", "KIV_SERVICE_VIEW", "/A"}};
    }
    void TearDown() override
    {
        kiv::server::waitClockMs = clock_;
        Requests::TearDown();
    }

    // The accepted record on the other end of c; null when there is none (yet).
    static chanRecord *serverSideOf(const kivtest::SimConn &c)
    {
        int port = localPort(c.fd());
        list_t *active = kiv::chanActive();
        for (auto *ch = reinterpret_cast<chanRecord *>(active->forw); ch != reinterpret_cast<chanRecord *>(active);
             ch = ch->forw)
            if (ch->connected && ch->state != CHAN_DORMANT && ch->peer.ss_family == AF_INET
                && ntohs(reinterpret_cast<const sockaddr_in *>(&ch->peer)->sin_port) == port)
                return ch;
        return nullptr;
    }

    // A connection whose output backs up at once: small buffers on both ends, the
    // client's set before its connect so that its window never grows. Logged on as
    // alice when logOn; the server side in *side.
    kivtest::SimConn &narrow(bool asAlice, chanRecord **side)
    {
        conns_.push_back(std::make_unique<kivtest::SimConn>(port_, kNarrowBuffer));
        kivtest::SimConn &c = *conns_.back();
        for (int i = 0; i < 100 && serverSideOf(c) == nullptr; i++)
            pass(1);
        *side = serverSideOf(c);
        EXPECT_NE(*side, nullptr);
        if (*side != nullptr) {
            int size = kNarrowBuffer;
            EXPECT_EQ(setsockopt((*side)->sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        }
        if (asAlice) {
            EXPECT_TRUE(logOn(c, "alice", kAlicePw));
        }
        return c;
    }

    // A new connection, not logged on, that lives as long as the test.
    kivtest::SimConn &connection()
    {
        conns_.push_back(std::make_unique<kivtest::SimConn>(port_));
        return *conns_.back();
    }

    // The services of consumer /A, svc0 to svc31: a query of one of them has a
    // reply of about 32 KiB, one of all of them a reply of about 1 MiB.
    void services()
    {
        for (int i = 0; i < kServices; i++)
            service(("svc" + std::to_string(i)).c_str(), "/A");
        describe(32 * 1024);
    }

    // Gives each of svc0 to svc31 a description of this many bytes.
    static void describe(size_t bytes)
    {
        for (int i = 0; i < kServices; i++)
            describe(getService(("svc" + std::to_string(i)).c_str()), bytes);
    }
    static void describe(wub_service_t *s, size_t bytes)
    {
        ASSERT_NE(s, nullptr);
        std::free(s->context->Description);
        s->context->Description = strdup(std::string(bytes, 'd').c_str());
        kiv::model::definitionChanged(s);
    }

    // A client logged on as alice that asks for every service and reads nothing;
    // its server side in *side once the controller has written what the sockets take.
    kivtest::SimConn &stalledReader(chanRecord **side)
    {
        kivtest::SimConn &c = narrow(true, side);
        EXPECT_TRUE(send(c, kivtest::wireFrame(kQueryOp, nameBody(""))));
        EXPECT_GT(settle(*side), 0);
        return c;
    }

    // The budget of held bytes scaled down, through the layer's own setting.
    static void budget(long long bytes)
    {
        kiv::ChanLimits limits = kiv::chanLimits();
        limits.budget = bytes;
        kiv::chanSetLimits(limits);
    }

    // Passes until nothing has been written to any connection for 300 ms (the
    // clients that read nothing have filled the socket buffers, and the kernel
    // has stopped taking the few bytes more it takes a while after); the bytes
    // then queued to ch. A wait for the sockets, bounded, not a measurement.
    long long settle(chanRecord *ch)
    {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + std::chrono::seconds(5);
        auto quietSince = Clock::now();
        unsigned long last = kiv::chanIoCounts().writes;
        while (Clock::now() - quietSince < std::chrono::milliseconds(300) && Clock::now() < end) {
            pass(1);
            if (kiv::chanIoCounts().writes != last) {
                last = kiv::chanIoCounts().writes;
                quietSince = Clock::now();
            }
        }
        return kiv::chanQueued(ch);
    }

    // Sends bytes on c, serving the port whenever the socket is full.
    bool send(kivtest::SimConn &c, const std::string &bytes, size_t count = std::string::npos)
    {
        size_t end = std::min(count, bytes.size());
        size_t off = 0;
        for (int i = 0; i < 20000 && off < end; i++) {
            ssize_t w = ::send(c.fd(), bytes.data() + off, end - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0)
                off += static_cast<size_t>(w);
            else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            if (off < end)
                pass(1);
        }
        return off == end;
    }

    bool served(const kivtest::SimConn &c) { return serverSideOf(c) != nullptr; }

    // A client logged on as alice queries one service and reads the reply.
    void queryOne(const std::string &name)
    {
        kivtest::SimConn &reader = loggedOn("alice", kAlicePw);
        ASSERT_TRUE(send(reader, kivtest::wireFrame(kQueryOp, nameBody(name))));
        ASSERT_EQ(readAll(reader, 1).size(), 1u);
    }

    // A client logged on as alice asks for every service, and 20 passes bring no
    // reply: what reaches it from then on.
    Inbox queryAllThatWaits()
    {
        kivtest::SimConn &c = loggedOn("alice", kAlicePw);
        EXPECT_TRUE(send(c, kivtest::wireFrame(kQueryOp, nameBody(""))));
        Inbox in(c);
        for (int i = 0; i < 20; i++) {
            pass(1);
            EXPECT_TRUE(in.take());
        }
        EXPECT_TRUE(in.msgs.empty()) << "no room yet";
        return in;
    }

    // Passes until the controller has closed its end of c, at most n passes. The
    // client reads nothing meanwhile: reading would be progress.
    bool closedWithin(const kivtest::SimConn &c, int n = 50)
    {
        for (int i = 0; i < n; i++) {
            pass(1);
            if (!served(c)) {
                pass(1);  // the pass after the failure closes the socket
                return true;
            }
        }
        return false;
    }

    // Serves and reads c until it has `count` messages (or the passes run out).
    std::vector<kivtest::SimMsg> readAll(kivtest::SimConn &c, size_t count)
    {
        Inbox in(c);
        for (int i = 0; i < 20000 && in.msgs.size() < count; i++) {
            pass(1);
            if (!in.take())
                break;
        }
        return in.msgs;
    }

    kivtest::DaemonLog log_;
    long long (*clock_)() = nullptr;
};

// ---- One request at a time -----------------------------------------------------------

TEST_F(ClientPortLimits, APipeliningClientIsServedOneRequestAtATimeAndGetsEveryReplyInOrder)
{
    services();
    chanRecord *ch = nullptr;
    kivtest::SimConn &c = narrow(true, &ch);
    ASSERT_NE(ch, nullptr);

    // The size of one reply to a query of every service, asked alone.
    kivtest::SimConn &probe = loggedOn("alice", kAlicePw);
    ASSERT_TRUE(send(probe, kivtest::wireFrame(kQueryOp, nameBody(""))));
    std::vector<kivtest::SimMsg> alone = readAll(probe, 1);
    ASSERT_EQ(alone.size(), 1u);
    const long long reply = DAK_HEADER_LEN + alone[0].hdr.length;
    ASSERT_GT(reply, 1000 * 1000);

    // Five queries of every service and a log-off, sent at once without reading.
    std::string burst;
    for (int i = 0; i < 5; i++)
        burst += kivtest::wireFrame(kQueryOp, nameBody(""));
    burst += kivtest::wireFrame(14, "");
    ASSERT_TRUE(send(c, burst));
    long long queued = settle(ch);
    EXPECT_GT(queued, 0) << "the first reply waits for the client";
    EXPECT_LE(queued, reply);

    // Another client is served meanwhile, and its traffic makes the blocked one
    // read nothing more.
    kivtest::SimConn other(port_);
    ASSERT_TRUE(send(other, kivtest::wireFrame(kQueryOp, nameBody("svc1"))));
    std::vector<kivtest::SimMsg> answered = readAll(other, 1);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].hdr.operation, kQueryReplyOp);
    for (int i = 0; i < 20; i++) {
        pass(1);
        EXPECT_LE(kiv::chanQueued(ch), reply) << "pass " << i << " while the client reads nothing";
    }

    // Reading, the client gets its replies one after the other; no more than one
    // of them is ever queued.
    Inbox in(c);
    long long most = 0;
    for (int i = 0; i < 40000 && in.msgs.size() < 6; i++) {
        pass(1);
        most = std::max(most, kiv::chanQueued(ch));
        ASSERT_TRUE(in.take()) << "closed after " << in.msgs.size() << " replies";
    }
    EXPECT_LE(most, reply);
    ASSERT_EQ(in.msgs.size(), 6u);
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(in.msgs[i].hdr.operation, kQueryReplyOp);
        EXPECT_EQ(in.msgs[i].hdr.status, 0);
        EXPECT_EQ(in.msgs[i].body, alone[0].body);
    }
    EXPECT_EQ(in.msgs[5].hdr.operation, 15) << "the log-off is answered last";
    EXPECT_EQ(kiv::chanQueued(ch), 0);
}

// ---- The body limit before log-on ----------------------------------------------------

// Every reading of the clock takes 30 ms, so that every request of the twelve
// busy clients has been slow to serve: a pass serves the first of their burst
// until its share of time is spent and leaves the rest for the next passes, by
// age, and a client whose first request comes meanwhile, light, is answered in the
// pass after it.
TEST_F(ClientPortLimits, APassServesRequestsForItsShareOfTimeAndANewClientIsNotKeptBehindTheRest)
{
    services();
    std::vector<kivtest::SimConn *> burst;
    for (int i = 0; i < 12; i++)
        burst.push_back(&loggedOn("alice", kAlicePw));
    const std::string q = kivtest::wireFrame(kQueryOp, nameBody("svc1"));
    std::vector<Inbox> in;
    auto ask = [&] {
        for (kivtest::SimConn *c : burst)
            ASSERT_EQ(::send(c->fd(), q.data(), q.size(), MSG_NOSIGNAL), static_cast<ssize_t>(q.size()));
    };
    for (kivtest::SimConn *c : burst)
        in.emplace_back(*c);
    auto answered = [&] {
        int n = 0;
        for (Inbox &i : in) {
            EXPECT_TRUE(i.take());
            n += i.msgs.empty() ? 0 : 1;
        }
        return n;
    };
    kiv::server::waitClockMs = [] { return fakeNowMs += 30; };
    // A first round shows their requests slow.
    ASSERT_NO_FATAL_FAILURE(ask());
    for (int i = 0; i < 60 && answered() < 12; i++)
        pass(1);
    ASSERT_EQ(answered(), 12);
    for (Inbox &i : in)
        i.msgs.clear();

    ASSERT_NO_FATAL_FAILURE(ask());
    pass(1);
    const int first = answered();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 12) << "the whole burst in one pass";

    kivtest::SimConn &late = connection();
    ASSERT_EQ(::send(late.fd(), q.data(), q.size(), MSG_NOSIGNAL), static_cast<ssize_t>(q.size()));
    Inbox lateIn(late);
    int passes = 0;
    for (; passes < 10 && lateIn.msgs.empty(); passes++) {
        pass(1);
        ASSERT_TRUE(lateIn.take());
    }
    EXPECT_EQ(lateIn.msgs.size(), 1u);
    EXPECT_LE(passes, 3) << "accepted in one pass, answered in the next";
    EXPECT_LT(answered(), 12) << "it did not wait for the rest of the burst";
    for (int i = 0; i < 30 && answered() < 12; i++)
        pass(1);
    EXPECT_EQ(answered(), 12);
}

TEST_F(ClientPortLimits, ABodyOverTheLimitBeforeLogOnClosesTheConnectionAndALoggedOnClientMaySendIt)
{
    service("svc0", "/A");
    struct Case {
        bool logOn;
        int body;  // bytes the header announces
        bool answered;
    } cases[] = {
        {false, kBodyBeforeLogon, true},
        {false, kBodyBeforeLogon + 4, false},
        {false, 1 << 20, false},
        {true, 1 << 20, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.body) + (k.logOn ? " logged on" : " not logged on"));
        kivtest::SimConn *c = k.logOn ? &loggedOn("alice", kAlicePw) : &connection();
        // A query of one service whose name fills the body.
        std::string f = kivtest::wireFrame(kQueryOp, nameBody(std::string(static_cast<size_t>(k.body) - 4, 'n')));
        if (k.answered) {
            ASSERT_TRUE(send(*c, f));
            std::vector<kivtest::SimMsg> got = readAll(*c, 1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].hdr.operation, kQueryReplyOp);
            EXPECT_EQ(got[0].hdr.status, 6) << "no such service";
            EXPECT_FALSE(closedWithin(*c, 5));
        } else {
            // The header and a little of the body: the refusal comes at the header.
            ASSERT_TRUE(send(*c, f, DAK_HEADER_LEN + 1000));
            EXPECT_TRUE(closedWithin(*c));
            EXPECT_TRUE(c->closedByPeer(1000));
            EXPECT_EQ(warnings(log_, {"connection of " + whoOf(*c) + " closed: a body of " + std::to_string(k.body)
                                          + " bytes was announced, over its limit of 262144 bytes"})
                          .size(),
                      1u);
        }
    }
    EXPECT_EQ(kiv::chanHeld(), 0) << "nothing of the refused bodies is kept";
}

// ---- The frame time-out --------------------------------------------------------------

TEST_F(ClientPortLimits, AFrameLeftIncompleteIsClosedSixtySecondsAfterItsFirstByte)
{
    // An idle client between whole requests is never timed out.
    kivtest::SimConn idle(port_);
    ASSERT_EQ(ask(idle, kQueryOp, "svc0").hdr.operation, kQueryReplyOp);

    struct Case {
        const char *what;
        std::string first;               // sent at the start
        std::vector<std::string> later;  // one every 10 s after it
        const char *received;            // "<bytes> of <length>" when closed
    } cases[] = {
        {"part of a header", kivtest::wireFrame(kQueryOp, nameBody("svc0")).substr(0, 10), {}, "10 of 28"},
        {"part of a body", kivtest::wireFrame(kQueryOp, std::string(40, 'x'), 100), {}, "68 of 128"},
        {"a body that trickles in", kivtest::wireFrame(kQueryOp, "", 100), {"a", "b", "c", "d", "e"}, "33 of 128"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const long long start = fakeNowMs;
        kivtest::SimConn c(port_);
        ASSERT_TRUE(send(c, k.first));
        for (int i = 0; i < 5; i++)
            pass(1);
        for (const std::string &more : k.later) {
            fakeNowMs += 10000;
            ASSERT_TRUE(send(c, more));
            EXPECT_FALSE(closedWithin(c, 5));
        }
        fakeNowMs = start + 59999;
        EXPECT_FALSE(closedWithin(c, 10)) << "not before 60 s";
        fakeNowMs = start + 60000;
        EXPECT_TRUE(closedWithin(c));
        EXPECT_TRUE(c.closedByPeer(1000));
        EXPECT_EQ(warnings(log_, {"connection of " + whoOf(c) + " closed: a request was not complete within 60 s ("
                                      + k.received + " bytes received)"})
                      .size(),
                  1u);
        fakeNowMs += 1000;
    }
    EXPECT_FALSE(closedWithin(idle, 5)) << "idle for " << (fakeNowMs - kT0) / 1000 << " s";
    EXPECT_EQ(ask(idle, kQueryOp, "svc0").hdr.operation, kQueryReplyOp);
}

// ---- The time-out on output that is not read ------------------------------------

TEST_F(ClientPortLimits, AClientThatStopsReadingItsReplyIsClosedAfterSixtySecondsWithoutProgress)
{
    services();
    chanRecord *ch = nullptr;
    kivtest::SimConn &c = narrow(true, &ch);
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(send(c, kivtest::wireFrame(kQueryOp, nameBody(""))));
    ASSERT_GT(settle(ch), 0);

    // Reading some of it at 50 s is progress: the time-out counts from there.
    Inbox in(c);
    fakeNowMs = kT0 + 50000;
    for (int i = 0; i < 2000 && in.bytes < 256 * 1024; i++) {
        pass(1);
        ASSERT_TRUE(in.take(256 * 1024 - in.bytes));
    }
    ASSERT_GT(settle(ch), 0);
    const long long progress = fakeNowMs;
    fakeNowMs = kT0 + 60000;
    EXPECT_FALSE(closedWithin(c, 10)) << "10 s after the last progress";

    // What the client has not read: the reply less what it took, what waits in its
    // socket and what the controller's socket has not sent yet.
    ASSERT_GT(in.announced(), 0);
    int inClient = 0;
    int inServer = 0;
    ASSERT_EQ(ioctl(c.fd(), FIONREAD, &inClient), 0);
    ASSERT_EQ(ioctl(ch->sock, SIOCOUTQNSD, &inServer), 0);
    const long long unread = in.announced() - static_cast<long long>(in.bytes) - inClient - inServer;
    ASSERT_GT(unread, 0);

    fakeNowMs = progress + 59999;
    EXPECT_FALSE(closedWithin(c, 10)) << "not before 60 s";
    fakeNowMs = progress + 60000;
    const std::string who = whoOf(c);
    EXPECT_TRUE(closedWithin(c));
    EXPECT_EQ(warnings(log_, {"connection of " + who + " closed: its output made no progress for 60 s, "
                                  + std::to_string(unread) + " bytes left unread"})
                  .size(),
              1u);
    EXPECT_EQ(kiv::chanHeld(), 0);
    // What the sockets held still reaches the client, and then the end.
    const long long written = in.announced() - unread;
    for (int i = 0; i < 1000 && in.take(); i++) {
        pollfd p{c.fd(), POLLIN, 0};
        poll(&p, 1, 10);
    }
    EXPECT_EQ(static_cast<long long>(in.bytes), written);
}

// ---- A subscriber that reads nothing -----------------------------------------------

TEST_F(ClientPortLimits, ASubscriberWhoseUnreadNotificationsPass32MiBIsClosed)
{
    // Notifications of 4 MiB each, framed as the pushed state changes are.
    const int chunk = 4 << 20;
    const std::string notification = kivtest::wireFrame(20, std::string(static_cast<size_t>(chunk) - DAK_HEADER_LEN, 'n'));
    auto subscribe = [&](kivtest::SimConn &c) {
        kivtest::SimMsg m = ask(c, 16, "");
        EXPECT_EQ(m.hdr.operation, 17);
        EXPECT_EQ(m.hdr.status, 0);
    };

    // One that reads what it is sent gets far more than the limit over time.
    kivtest::SimConn reader(port_);
    subscribe(reader);
    chanRecord *r = serverSideOf(reader);
    ASSERT_NE(r, nullptr);
    Inbox got(reader, false);
    for (size_t i = 1; i <= 12; i++) {
        ASSERT_EQ(sendBuftoChan(r, notification.data(), chunk), 0) << i;
        for (int k = 0; k < 20000 && got.bytes < i * chunk; k++) {
            pass(1);
            ASSERT_TRUE(got.take());
        }
    }
    EXPECT_EQ(got.bytes, 12u * chunk);
    EXPECT_FALSE(kiv::chanFailing(r));

    // One that reads nothing: exactly 32 MiB unread is still kept...
    chanRecord *d = nullptr;
    kivtest::SimConn &deaf = narrow(false, &d);
    ASSERT_NE(d, nullptr);
    subscribe(deaf);
    const std::string key = std::to_string(d->sock);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(sendBuftoChan(d, notification.data(), chunk), 0) << i;
    EXPECT_EQ(kiv::chanQueued(d), 32LL << 20);
    EXPECT_FALSE(kiv::chanFailing(d));
    EXPECT_TRUE(warnings(log_, {"subscriber "}).empty());

    // ... one byte more and it is let go: nothing more is queued to it, and the
    // next pass closes it and forgets its subscription.
    ASSERT_EQ(sendBuftoChan(d, "x", 1), 0);
    EXPECT_TRUE(kiv::chanFailing(d));
    EXPECT_EQ(warnings(log_, {"subscriber " + whoOf(deaf) + " closed: 33554433 bytes of notifications left unread"})
                  .size(),
              1u);
    EXPECT_EQ(sendBuftoChan(d, notification.data(), chunk), -1);
    EXPECT_EQ(kiv::chanQueued(d), (32LL << 20) + 1);
    EXPECT_TRUE(closedWithin(deaf));
    EXPECT_EQ(hashlookup(notifyChanTab, key.c_str()), nullptr);
    EXPECT_FALSE(closedWithin(reader, 5));
    EXPECT_EQ(kiv::chanHeld(), 0);
}

// ---- The budget of held bytes ----------------------------------------------------------

TEST_F(ClientPortLimits, ALargeReplyWaitsForRoomWhileSmallOnesGoAndStalledClientsMakeTheRoom)
{
    // The daemon's budget is 512 MiB; here it is scaled down, through the layer's
    // own setting, to what three stalled clients hold, the daemon's other bounds
    // as they are.
    EXPECT_EQ(kiv::chanLimits().budget, 512LL << 20);
    services();

    // Three clients ask for every service and read nothing, one second apart.
    std::vector<kivtest::SimConn *> stalled;
    std::vector<std::string> who;
    for (int i = 0; i < 3; i++) {
        fakeNowMs = kT0 + 1000 * i;
        chanRecord *ch = nullptr;
        kivtest::SimConn &s = narrow(true, &ch);
        ASSERT_NE(ch, nullptr);
        ASSERT_TRUE(send(s, kivtest::wireFrame(kQueryOp, nameBody(""))));
        ASSERT_GT(settle(ch), 0);
        stalled.push_back(&s);
        who.push_back(whoOf(s));
    }
    budget(kiv::chanHeld());

    // A fresh client: its small query is answered at once, its large one waits,
    // unread, and another client is answered meanwhile.
    fakeNowMs = kT0 + 3000;
    kivtest::SimConn &fresh = loggedOn("alice", kAlicePw);
    ASSERT_TRUE(send(fresh, kivtest::wireFrame(kQueryOp, nameBody("svc0"))));
    std::vector<kivtest::SimMsg> small = readAll(fresh, 1);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].hdr.status, 0);
    EXPECT_EQ(serviceNames(small[0]), std::vector<std::string>{"svc0"});

    ASSERT_TRUE(send(fresh, kivtest::wireFrame(kQueryOp, nameBody(""))));
    Inbox in(fresh);
    auto passes = [&](int n) {
        for (int i = 0; i < n; i++) {
            pass(1);
            ASSERT_TRUE(in.take());
        }
    };
    passes(20);
    EXPECT_TRUE(in.msgs.empty()) << "no room yet";
    kivtest::SimConn other(port_);
    EXPECT_EQ(ask(other, kQueryOp, "svc0").hdr.operation, kQueryReplyOp);

    // Nothing is closed while no stalled client has waited 5 s...
    fakeNowMs = kT0 + 4999;
    passes(20);
    EXPECT_TRUE(in.msgs.empty());
    EXPECT_TRUE(warnings(log_, {"closed to make room"}).empty());

    // ... then the longest stalled goes first, and only as many as make the room:
    // the first one's bytes are not enough, the second one's are.
    fakeNowMs = kT0 + 5000;
    passes(20);
    EXPECT_TRUE(in.msgs.empty());
    EXPECT_TRUE(closedWithin(*stalled[0], 5));
    fakeNowMs = kT0 + 6000;
    for (int i = 0; i < 20000 && in.msgs.empty(); i++) {
        pass(1);
        ASSERT_TRUE(in.take());
    }
    ASSERT_EQ(in.msgs.size(), 1u);
    EXPECT_EQ(in.msgs[0].hdr.operation, kQueryReplyOp);
    EXPECT_EQ(serviceNames(in.msgs[0]).size(), static_cast<size_t>(kServices));
    EXPECT_TRUE(closedWithin(*stalled[1], 5));
    EXPECT_FALSE(closedWithin(*stalled[2], 5)) << "stalled for 4 s only";
    std::vector<std::string> w = warnings(log_, {"closed to make room in the budget: its output made no progress for "});
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NE(w[0].find("connection of " + who[0] + " closed"), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("for 5 s, "), std::string::npos) << w[0];
    EXPECT_NE(w[1].find("connection of " + who[1] + " closed"), std::string::npos) << w[1];
}

// ---- Requests waiting for room ----------------------------------------------------

TEST_F(ClientPortLimits, AQueryOverTheWholeBudgetIsAnsweredOnceNothingButItWaits)
{
    services();
    // svc0's description is 1 MiB: the reply of every service is some 2 MiB, a little
    // more than what the stalled client holds, which is the whole budget.
    describe(getService("svc0"), 1 << 20);
    chanRecord *ch = nullptr;
    kivtest::SimConn &stalled = stalledReader(&ch);
    ASSERT_NE(ch, nullptr);
    budget(kiv::chanHeld());

    // It asks once, for its whole size, more than the whole budget.
    Inbox in = queryAllThatWaits();
    ASSERT_TRUE(in.msgs.empty());
    long long asked = 0;
    EXPECT_EQ(roomWaits(log_, &asked), 1);
    EXPECT_GT(asked, kiv::chanLimits().budget);

    // The client that held the room reads everything and goes; two minutes pass.
    ASSERT_EQ(readAll(stalled, 1).size(), 1u);
    stalled.closeNow();
    for (int i = 0; i < 12 && in.msgs.empty(); i++) {
        fakeNowMs += 10000;
        for (int k = 0; k < 2000 && in.msgs.empty(); k++) {
            pass(1);
            ASSERT_TRUE(in.take());
        }
    }
    ASSERT_EQ(in.msgs.size(), 1u) << "not answered " << (fakeNowMs - kT0) / 1000 << " s on";
    EXPECT_EQ(in.msgs[0].hdr.status, 0);
    EXPECT_EQ(serviceNames(in.msgs[0]).size(), static_cast<size_t>(kServices));
    EXPECT_GE(asked, DAK_HEADER_LEN + in.msgs[0].hdr.length);
    EXPECT_EQ(roomWaits(log_), 1);
}

// Where the large services of a reply come: first or last.
struct OrderCase {
    const char *name;
    bool largeFirst;
};

void PrintTo(const OrderCase &tc, std::ostream *os)
{
    *os << (tc.largeFirst ? "large services first" : "large services last");
}

// A reply's room is asked once, for the size it will come to, before it is built:
// wherever its large services come, and whatever reply went before it.
class WholeReplyRoom : public ClientPortLimits, public ::testing::WithParamInterface<OrderCase> {
protected:
    static constexpr int kLarge = 4;

    // svc0 to svc31 with descriptions of 4 KiB, four of them of 512 KiB, first or
    // last; a client stalled on their reply holds some 2 MiB (its server side in
    // *side), and then a client reads the reply of one large service. The bytes of
    // the reply of every service in *reply.
    kivtest::SimConn &behindAStalledReader(chanRecord **side, long long *reply)
    {
        services();
        describe(4 * 1024);
        std::string large;
        for (int k = 0; k < kLarge; k++) {
            large = "svc" + std::to_string(GetParam().largeFirst ? k : kServices - 1 - k);
            describe(getService(large.c_str()), 512 * 1024);
        }
        kivtest::SimConn &reader = loggedOn("alice", kAlicePw);
        EXPECT_TRUE(send(reader, kivtest::wireFrame(kQueryOp, nameBody(""))));
        std::vector<kivtest::SimMsg> all = readAll(reader, 1);
        EXPECT_EQ(all.size(), 1u);
        *reply = all.empty() ? 0 : DAK_HEADER_LEN + all[0].hdr.length;
        kivtest::SimConn &stalled = stalledReader(side);
        EXPECT_NE(*side, nullptr);
        queryOne(large);
        return stalled;
    }

    // A client logged on as alice asks for every service; what reaches it.
    Inbox queryAll()
    {
        kivtest::SimConn &c = loggedOn("alice", kAlicePw);
        EXPECT_TRUE(send(c, kivtest::wireFrame(kQueryOp, nameBody(""))));
        return Inbox(c);
    }
};

TEST_P(WholeReplyRoom, AReplyTheBudgetHoldsBesideWhatIsHeldIsBuiltOnceAndAnsweredAtOnce)
{
    chanRecord *ch = nullptr;
    long long reply = 0;
    behindAStalledReader(&ch, &reply);
    ASSERT_FALSE(HasFailure());
    const long long limit = kiv::chanHeld() + reply + 64 * 1024;
    budget(limit);
    kiv::chanHeldPeak(true);

    Inbox in = queryAll();
    for (int i = 0; i < 20000 && in.bytes < static_cast<size_t>(reply); i++) {
        pass(1);
        ASSERT_TRUE(in.take());
    }
    for (int i = 0; i < 20; i++) {
        pass(1);
        ASSERT_TRUE(in.take());
    }
    EXPECT_EQ(roomWaits(log_), 0) << "never handed back to wait";
    ASSERT_EQ(in.msgs.size(), 1u);
    EXPECT_EQ(in.bytes, static_cast<size_t>(reply)) << "one reply, built once";
    EXPECT_EQ(in.msgs[0].hdr.status, 0);
    EXPECT_EQ(serviceNames(in.msgs[0]).size(), static_cast<size_t>(kServices));
    EXPECT_LE(kiv::chanHeldPeak(false), limit);
    EXPECT_GT(kiv::chanQueued(ch), 0) << "answered beside what the stalled client holds";
}

TEST_P(WholeReplyRoom, AReplyTooLargeBesideWhatIsHeldWaitsOnceAtItsOwnSizeAndIsBuiltOnceWhenThatRoomFrees)
{
    chanRecord *ch = nullptr;
    long long reply = 0;
    kivtest::SimConn &stalled = behindAStalledReader(&ch, &reply);
    ASSERT_FALSE(HasFailure());
    const long long limit = kiv::chanHeld() + reply / 2;
    budget(limit);
    kiv::chanHeldPeak(true);

    Inbox in = queryAll();
    for (int i = 0; i < 20; i++) {
        pass(1);
        ASSERT_TRUE(in.take());
    }
    EXPECT_EQ(in.bytes, 0u) << "no room yet";
    long long asked = 0;
    ASSERT_EQ(roomWaits(log_, &asked), 1);
    EXPECT_GE(asked, reply);
    EXPECT_LT(asked, limit) << "its own size, not the whole budget";

    // The stalled client reads until there is room for that beside what it holds,
    // and no further.
    Inbox slow(stalled, false);
    const long long leaves = limit - asked;
    for (int i = 0; i < 20000 && in.msgs.empty(); i++) {
        const long long over = kiv::chanQueued(ch) - leaves;
        if (over > 0) {
            ASSERT_TRUE(slow.take(static_cast<size_t>(std::min<long long>(over, 64 * 1024))));
        }
        pass(1);
        ASSERT_TRUE(in.take());
    }
    for (int i = 0; i < 20000 && in.bytes < static_cast<size_t>(reply); i++) {
        pass(1);
        ASSERT_TRUE(in.take());
    }
    ASSERT_EQ(in.msgs.size(), 1u);
    EXPECT_EQ(in.bytes, static_cast<size_t>(reply));
    EXPECT_EQ(serviceNames(in.msgs[0]).size(), static_cast<size_t>(kServices));
    EXPECT_EQ(roomWaits(log_), 1) << "waited once, built once";
    EXPECT_LE(kiv::chanHeldPeak(false), limit);
    EXPECT_GT(kiv::chanQueued(ch), 0) << "the stalled client still holds the rest of its reply";
}

INSTANTIATE_TEST_SUITE_P(ClientPortLimits, WholeReplyRoom,
                         ::testing::Values(OrderCase{"LargeFirst", true}, OrderCase{"LargeLast", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// An update replaces a service's definition: the next reply is sized for the new one.
TEST_F(ClientPortLimits, AfterAnUpdateEnlargesAServiceTheNextReplyAsksForItsNewSize)
{
    services();
    chanRecord *ch = nullptr;
    kivtest::SimConn &stalled = stalledReader(&ch);
    ASSERT_NE(ch, nullptr);
    budget(kiv::chanHeld() + 64 * 1024);

    // The new definition of svc0 has a description of 1 MiB.
    wub_service_t *next = modeltest::makeService(modeltest::Def{.name = "svc0"});
    next->context->AllocationSpecification->consumer = strdup("/A");
    next->context->Description = strdup(std::string(1 << 20, 'u').c_str());
    moveServiceConfiguration(getService("svc0"), next);
    wub_free_service(next);

    Inbox in = queryAllThatWaits();
    long long asked = 0;
    ASSERT_EQ(roomWaits(log_, &asked), 1);
    ASSERT_EQ(readAll(stalled, 1).size(), 1u);
    for (int i = 0; i < 20000 && in.msgs.empty(); i++) {
        pass(1);
        ASSERT_TRUE(in.take());
    }
    ASSERT_EQ(in.msgs.size(), 1u);
    EXPECT_EQ(serviceNames(in.msgs[0]).size(), static_cast<size_t>(kServices));
    EXPECT_GE(asked, DAK_HEADER_LEN + in.msgs[0].hdr.length) << "room asked for the old definition";
    EXPECT_EQ(roomWaits(log_), 1);
}

// A query whose reply is more than the whole budget is answered at once though a
// peer that never logs on keeps a header begun (a new one every 30 s, each closed
// after its 60 s); so is a second client's query behind it.
TEST_F(ClientPortLimits, AQueryOverTheWholeBudgetIsNotKeptWaitingByAPeerThatKeepsAHeaderBegun)
{
    services();
    // With svc0's 1 MiB description the reply of every service is about 2 MiB.
    describe(getService("svc0"), 1 << 20);
    budget(1LL << 20);

    std::vector<kivtest::SimConn *> tricklers;
    auto trickle = [&] {
        kivtest::SimConn &t = connection();
        ASSERT_TRUE(send(t, kivtest::wireFrame(kQueryOp, nameBody("svc0")), 1));
        tricklers.push_back(&t);
    };
    ASSERT_NO_FATAL_FAILURE(trickle());
    for (int i = 0; i < 5; i++)
        pass(1);

    kivtest::SimConn &first = loggedOn("alice", kAlicePw);
    kivtest::SimConn &second = loggedOn("alice", kAlicePw);
    ASSERT_TRUE(send(first, kivtest::wireFrame(kQueryOp, nameBody(""))));
    ASSERT_TRUE(send(second, kivtest::wireFrame(kQueryOp, nameBody(""))));
    Inbox a(first), b(second);
    const long long begun = fakeNowMs;
    for (int step = 0; step < 30 && (a.msgs.empty() || b.msgs.empty()); step++) {
        for (int i = 0; i < 2000 && (a.msgs.empty() || b.msgs.empty()); i++) {
            pass(1);
            ASSERT_TRUE(a.take());
            ASSERT_TRUE(b.take());
        }
        fakeNowMs += 10000;
        if (step % 3 == 2) {
            ASSERT_NO_FATAL_FAILURE(trickle());
        }
    }
    ASSERT_EQ(a.msgs.size(), 1u) << "not answered " << (fakeNowMs - begun) / 1000 << " s on";
    ASSERT_EQ(b.msgs.size(), 1u) << "not answered " << (fakeNowMs - begun) / 1000 << " s on";
    EXPECT_EQ(fakeNowMs - begun, 10000) << "answered at once";
    EXPECT_EQ(serviceNames(a.msgs[0]).size(), static_cast<size_t>(kServices));
    EXPECT_EQ(serviceNames(b.msgs[0]).size(), static_cast<size_t>(kServices));
    EXPECT_TRUE(served(*tricklers.back()));
}

// A query of every service, the plain one (8) or the filtered one (26).
struct AuditCase {
    const char *name;
    int op;
};

void PrintTo(const AuditCase &tc, std::ostream *os)
{
    *os << "operation " << tc.op;
}

class WaitingQueryAudit : public ClientPortLimits, public ::testing::WithParamInterface<AuditCase> {
protected:
    std::string frame() const
    {
        if (GetParam().op == kQueryOp)
            return kivtest::wireFrame(kQueryOp, nameBody(""));
        // An empty filter and no limit: every service, every instance.
        char none[] = "";
        wub_service_filter f{};
        f.serviceName = f.instanceIndex = f.hostName = f.resourceGroup = f.groupName = none;
        int limit = 0;
        char buf[256];
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
        header h;
        initheader(&h);
        bool ok = xdr_wub_service_filter(&x, &f, &h) && xdr_int(&x, &limit);
        u_int len = xdr_getpos(&x);
        xdr_destroy(&x);
        EXPECT_TRUE(ok);
        return kivtest::wireFrame(26, std::string(buf, len));
    }
};

TEST_P(WaitingQueryAudit, AQueryThatWaitsForRoomIsAuditedOnceAsItsReplyIsQueued)
{
    kivtest::TempDir auditDir;
    ASSERT_EQ(audit_init("kivservice.audit", auditDir.path().c_str(), 0), 0);
    wub->WUB_AUDIT_LOG = 1;
    const std::string audit = auditDir.file("kivservice.audit.log");
    auto queryLines = [&] {
        size_t n = 0;
        for (const std::string &l : kivtest::readLines(audit))
            n += l.find("QUERY") != std::string::npos && l.find("alice") != std::string::npos
                 && l.find("SERVICE") != std::string::npos && l.find("ALL") != std::string::npos
                 && l.find("query") != std::string::npos;
        return n;
    };

    // A reply of small services sets what each is expected to take; then they grow.
    services();
    describe(64);
    kivtest::SimConn &probe = loggedOn("alice", kAlicePw);
    ASSERT_TRUE(send(probe, frame()));
    ASSERT_EQ(readAll(probe, 1).size(), 1u);
    describe(32 * 1024);
    // The budget has room for what the stalled client holds and a quarter of a
    // reply more: the fresh query finds room for its start, then waits, and has
    // room once the stalled client has read its reply.
    chanRecord *ch = nullptr;
    kivtest::SimConn &stalled = stalledReader(&ch);
    budget(kiv::chanHeld() + 256 * 1024);
    const size_t before = queryLines();

    kivtest::SimConn &fresh = loggedOn("alice", kAlicePw);
    ASSERT_TRUE(send(fresh, frame()));
    Inbox in(fresh);
    for (int i = 0; i < 20; i++) {
        pass(1);
        ASSERT_TRUE(in.take());
    }
    ASSERT_TRUE(in.msgs.empty()) << "no room yet";
    EXPECT_EQ(queryLines(), before) << "written while the query waits";

    ASSERT_EQ(readAll(stalled, 1).size(), 1u);
    for (int i = 0; i < 20000 && in.msgs.empty(); i++) {
        pass(1);
        ASSERT_TRUE(in.take());
    }
    ASSERT_EQ(in.msgs.size(), 1u);
    EXPECT_EQ(in.msgs[0].hdr.operation, GetParam().op + 1);
    EXPECT_EQ(in.msgs[0].hdr.status, 0);
    EXPECT_EQ(queryLines(), before + 1) << kivtest::readFile(audit);
}

INSTANTIATE_TEST_SUITE_P(ClientPortLimits, WaitingQueryAudit,
                         ::testing::Values(AuditCase{"Query", kQueryOp}, AuditCase{"FilteredQuery", 26}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientPortLimits, AReplyUnderTheSmallSizeGoesAtOnceAndALargerOneWaitsAtItsOwnSize)
{
    // Every service takes 128 KiB in the reply of them all, which fills the budget.
    services();
    describe(128 * 1024);
    struct Case {
        const char *name;
        size_t description;
        bool atOnce;
    } cases[] = {
        {"tiny", 0, true},
        {"under", 60 * 1024, true},
        {"over", 70 * 1024, false},
    };
    for (const Case &k : cases) {
        wub_service_t *s = service(k.name, "/A");
        if (k.description > 0)
            describe(s, k.description);
    }
    chanRecord *ch = nullptr;
    kivtest::SimConn &stalled = stalledReader(&ch);
    budget(kiv::chanHeld());

    std::vector<std::unique_ptr<Inbox>> waiting;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kivtest::SimConn &c = loggedOn("alice", kAlicePw);
        ASSERT_TRUE(send(c, kivtest::wireFrame(kQueryOp, nameBody(k.name))));
        auto in = std::make_unique<Inbox>(c);
        for (int i = 0; i < 200 && in->msgs.empty(); i++) {
            pass(1);
            ASSERT_TRUE(in->take());
        }
        EXPECT_EQ(in->msgs.size(), k.atOnce ? 1u : 0u);
        if (!in->msgs.empty()) {
            EXPECT_EQ(serviceNames(in->msgs[0]), std::vector<std::string>{k.name});
            EXPECT_LT(DAK_HEADER_LEN + in->msgs[0].hdr.length, 64 * 1024);
        } else {
            waiting.push_back(std::move(in));
        }
    }

    // Room comes, and the one that waited gets its reply, over the small size.
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_EQ(readAll(stalled, 1).size(), 1u);
    Inbox &over = *waiting[0];
    for (int i = 0; i < 20000 && over.msgs.empty(); i++) {
        pass(1);
        ASSERT_TRUE(over.take());
    }
    ASSERT_EQ(over.msgs.size(), 1u);
    EXPECT_EQ(serviceNames(over.msgs[0]), std::vector<std::string>{"over"});
    EXPECT_GT(DAK_HEADER_LEN + over.msgs[0].hdr.length, 64 * 1024);
}

// ---- A request the budget has no room for ------------------------------------------

TEST_F(ClientPortLimits, ARequestTheBudgetHasNoRoomForIsNotTimedOutWhileItWaits)
{
    services();
    chanRecord *ch = nullptr;
    kivtest::SimConn &stalled = stalledReader(&ch);
    // Half of what the stalled client holds: what it reads now and then frees no room.
    budget(kiv::chanHeld() / 2);

    // A client not logged on sends a query of 200 KiB at once; the controller reads
    // its first 64 KiB and has no room for more.
    kivtest::SimConn &c = connection();
    int big = 512 * 1024;
    ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
    const std::string req = kivtest::wireFrame(kQueryOp, nameBody(std::string(200 * 1024 - 4, 'n')));
    ASSERT_TRUE(send(c, req));
    for (int i = 0; i < 20; i++)
        pass(1);

    // Two minutes on, the slow client reading what its socket holds every 4 s (so
    // that it is never taken for one that reads nothing).
    Inbox slow(stalled);
    for (int step = 1; step <= 30; step++) {
        fakeNowMs = kT0 + 4000 * step;
        ASSERT_TRUE(slow.take());
        for (int i = 0; i < 5; i++)
            pass(1);
        ASSERT_TRUE(served(c)) << "closed " << 4 * step << " s on";
        ASSERT_TRUE(served(stalled)) << 4 * step << " s on";
    }
    EXPECT_TRUE(warnings(log_, {"was not complete"}).empty());

    // Once the stalled client has read everything, the request is read and answered.
    for (int i = 0; i < 20000 && slow.msgs.empty(); i++) {
        pass(1);
        ASSERT_TRUE(slow.take());
    }
    ASSERT_EQ(slow.msgs.size(), 1u);
    std::vector<kivtest::SimMsg> got = readAll(c, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.operation, kQueryReplyOp);
    EXPECT_EQ(got[0].hdr.status, 6) << "no such service";
}

// ---- Connections that never log on ------------------------------------------------

TEST_F(ClientPortLimits, AConnectionWithoutARequestIsClosedSixtySecondsAfterItsAcceptAndOnesThatSentOneAreKept)
{
    service("svc0", "/A");
    kivtest::SimConn &silent = connection();
    for (int i = 0; i < 100 && !served(silent); i++)
        pass(1);
    ASSERT_TRUE(served(silent));
    const std::string who = whoOf(silent);
    // A logged-on client, a subscriber without log-on and a client that asked a
    // query without log-on, all silent afterwards.
    kivtest::SimConn &alice = loggedOn("alice", kAlicePw);
    kivtest::SimConn &subscriber = connection();
    ASSERT_EQ(ask(subscriber, 16, "").hdr.status, 0);
    kivtest::SimConn &asked = connection();
    ASSERT_EQ(ask(asked, kQueryOp, "svc0").hdr.operation, kQueryReplyOp);

    fakeNowMs = kT0 + 59999;
    EXPECT_FALSE(closedWithin(silent, 10)) << "not before 60 s";
    fakeNowMs = kT0 + 60000;
    EXPECT_TRUE(closedWithin(silent));
    EXPECT_TRUE(silent.closedByPeer(1000));
    EXPECT_EQ(warnings(log_, {"connection of " + who + " closed: no whole request within 60 s of its accept"}).size(),
              1u);

    // An hour on, the others are there; the subscriber gets what is pushed to it,
    // and the clients are answered.
    fakeNowMs = kT0 + 3600 * 1000;
    for (kivtest::SimConn *c : {&alice, &subscriber, &asked})
        EXPECT_FALSE(closedWithin(*c, 5));
    const std::string notification = kivtest::wireFrame(20, "pushed");
    chanRecord *sub = serverSideOf(subscriber);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sendBuftoChan(sub, notification.data(), static_cast<int>(notification.size())), 0);
    std::vector<kivtest::SimMsg> pushed = readAll(subscriber, 1);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].hdr.operation, 20);
    EXPECT_EQ(pushed[0].body, "pushed");
    EXPECT_EQ(ask(alice, kQueryOp, "svc0").hdr.status, 0);
    EXPECT_EQ(ask(asked, kQueryOp, "svc0").hdr.operation, kQueryReplyOp);
    EXPECT_EQ(warnings(log_, {" closed"}).size(), 1u);
}

TEST_F(ClientPortLimits, OverTheCapOnConnectionsNotLoggedOnTheLongestIdleGivesWayNeverALoggedOnClient)
{
    // The daemon allows 4,096; here the cap is scaled down through the layer's own
    // setting, the daemon's other bounds as they are.
    EXPECT_EQ(kiv::chanLimits().maxNotLoggedOn, 4096);
    kiv::ChanLimits limits = kiv::chanLimits();
    limits.maxNotLoggedOn = 2;
    kiv::chanSetLimits(limits);
    service("svc0", "/A");

    // alice logs on first and idles longest; then, 10 s apart, a subscriber without
    // log-on and a client that asks one query without log-on.
    kivtest::SimConn &alice = loggedOn("alice", kAlicePw);
    fakeNowMs = kT0 + 10000;
    kivtest::SimConn &subscriber = connection();
    ASSERT_EQ(ask(subscriber, 16, "").hdr.status, 0);
    fakeNowMs = kT0 + 20000;
    kivtest::SimConn &asked = connection();
    ASSERT_EQ(ask(asked, kQueryOp, "svc0").hdr.operation, kQueryReplyOp);
    EXPECT_EQ(kiv::chanNotLoggedOn(), 2);

    // A third not logged on: the client that asked gives way.
    fakeNowMs = kT0 + 30000;
    kivtest::SimConn &fresh = connection();
    EXPECT_TRUE(closedWithin(asked));
    EXPECT_TRUE(served(fresh));
    const std::string why = " closed to make room for a new connection: 2 connections have not logged on (";
    EXPECT_EQ(warnings(log_, {"connection of " + whoOf(asked) + why + "a connection idle for 10 s)"}).size(), 1u);

    // alice logs off, which makes one more: fresh goes, not the subscriber.
    fakeNowMs = kT0 + 40000;
    ASSERT_TRUE(alice.send(14));
    EXPECT_EQ(serve(alice).hdr.operation, 15);
    EXPECT_TRUE(closedWithin(fresh));
    EXPECT_EQ(warnings(log_, {"connection of " + whoOf(fresh) + why + "a connection idle for 10 s)"}).size(), 1u);
    EXPECT_EQ(warnings(log_, {" closed to make room"}).size(), 2u);
    EXPECT_FALSE(closedWithin(subscriber, 5));
    EXPECT_EQ(ask(alice, kQueryOp, "svc0").hdr.operation, kQueryReplyOp);
}

}  // namespace
