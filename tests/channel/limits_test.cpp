// The bounds on accepted connections over real loopback sockets: one request at a
// time, the body limit, bodies that grow as they arrive, the frame and stall
// time-outs, the budget of held bytes with its evictions and the order of the
// requests that wait for it, messages refused room, and the pause of a listener
// that runs out of descriptors. Time is the injected clock throughout.
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "channel/chanlimits.h"
#include "tests/channel/chantest.h"
#include "tests/channel/tls_pki.h"
#include "tests/support/support.h"

using namespace chantest;

namespace {

constexpr long long kStart = 1'000'000;
long long gNowMs = kStart;
long long fakeMs()
{
    return gNowMs;
}

int gBodyLimit = 0;
int bodyLimit(chanRecord *)
{
    return gBodyLimit;
}

// Every case starts the clock anew and leaves the layer without bounds.
class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override { gNowMs = kStart; }
    void TearDown() override { kiv::chanSetLimits(kiv::ChanLimits{}); }

    static kiv::ChanLimits limits()
    {
        kiv::ChanLimits l;
        l.clockMs = fakeMs;
        return l;
    }

    // The table ready, and the bounds on the fake clock with what set adds.
    static void bound(void (*set)(kiv::ChanLimits &))
    {
        init();
        kiv::ChanLimits l = limits();
        set(l);
        kiv::chanSetLimits(l);
    }
};

using ChanLimitsOneRequest = LimitsTest;
using ChanLimitsGrowth = LimitsTest;
using ChanLimitsTimeout = LimitsTest;
using ChanLimitsBudget = LimitsTest;
using ChanLimitsAccept = LimitsTest;

void enqueue(chanRecord *ch, const std::string &bytes)
{
    ASSERT_EQ(_chanEnque_(ch, heapCopy(bytes), static_cast<int>(bytes.size())), 0);
}

void pass(int waitMs = 0)
{
    list_t *out = nullptr;
    _chanPoll_(nullptr, 0, &out, waitMs);
}

// A small send buffer on the layer's side, so that a large reply stays mostly
// queued until the peer reads it (whose receive window stays at its first size
// while it reads nothing).
void narrow(const Conn &c)
{
    int small = 4096;
    setsockopt(c.ch->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
}

// Bytes of the output queued to ch that have not gone out yet.
long long unwritten(const chanRecord *ch)
{
    long long n = 0;
    for (auto *b = reinterpret_cast<chanBuffer *>(ch->send->forw);
         b != reinterpret_cast<chanBuffer *>(ch->send); b = b->forw)
        n += b->length - b->position;
    return n;
}

// Runs passes at the current time until ch writes nothing more (its peer reads
// nothing meanwhile), so that its last progress is now: quiet for three passes,
// long enough for the acknowledgements still on their way.
void writeUntilFull(chanRecord *ch)
{
    long long last = unwritten(ch);
    for (int quiet = 0, i = 0; quiet < 3 && i < 200; i++) {
        pass(50);
        quiet = unwritten(ch) == last ? quiet + 1 : 0;
        last = unwritten(ch);
    }
}

// Passes until the message being read on ch holds n bytes.
bool holdsBytes(chanRecord *ch, int n)
{
    return pump([&] {
        chanBuffer *b = nullptr;
        return _chanPeek_(ch, &b) == 0 && b->position == n;
    });
}

// Sends bytes from the peer while passes run, so neither side waits for the other.
bool feed(Peer &p, const std::string &bytes)
{
    size_t off = 0;
    for (int i = 0; i < 20000 && off < bytes.size(); i++) {
        ssize_t w = ::send(p.fd(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0)
            off += static_cast<size_t>(w);
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pass(5);
    }
    return off == bytes.size();
}

// The peer of c reads whatever reaches it while passes run, into *got, until
// `until` holds after a pass (as an owner looks at its channels after each).
bool readUntil(Conn &c, std::string *got, const std::function<bool()> &until)
{
    for (int i = 0; i < 20000; i++) {
        pass(5);
        if (until())
            return true;
        char buf[65536];
        ssize_t r = ::recv(c.peer->fd(), buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0)
            got->append(buf, static_cast<size_t>(r));
    }
    return false;
}

// The peer reads n bytes while passes run.
std::string drain(Conn &c, size_t n)
{
    std::string got;
    readUntil(c, &got, [&] { return got.size() >= n; });
    return got;
}

// A body whose bytes tell where they stand.
std::string patterned(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// The captured log lines that contain text.
std::vector<std::string> linesWith(const std::string &log, const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(pos, end - pos);
        if (line.find(text) != std::string::npos)
            out.push_back(line);
        pos = end + 1;
    }
    return out;
}

// Exactly one line of the log carries text, at the given level.
void expectOneLine(const std::string &log, const std::string &level, const std::string &text)
{
    std::vector<std::string> lines = linesWith(log, text);
    ASSERT_EQ(lines.size(), 1u) << text << "\nin:\n" << log;
    EXPECT_NE(lines[0].find(" " + level + " ["), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - text.size()), text) << lines[0];
}

}  // namespace

// --- one request at a time ---------------------------------------------------

TEST_F(ChanLimitsOneRequest, PipelinedRequestsAreDeliveredOnePerWrittenReply)
{
    bound([](kiv::ChanLimits &l) { l.oneRequestAtATime = true; });
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    narrow(c);

    // Two requests in one send: the second is taken in with the first.
    const std::string r1 = message(11, "one"), r2 = message(12, "two"), r3 = message(13, "three");
    ASSERT_TRUE(c.peer->send(r1 + r2));
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(c.ch), r1);
    const std::string reply = message(21, patterned(1024 * 1024));
    enqueue(c.ch, reply);
    ASSERT_GT(c.ch->send->count, 0);

    // The third comes through the socket while the reply is still queued.
    ASSERT_TRUE(c.peer->send(r3));
    for (int i = 0; i < 10; i++) {
        pass(20);
        ASSERT_NE(c.ch->pollFlags, CHAN_POLL_READY) << "pass " << i;
    }

    // The peer reads; each next request comes once the reply before it is out.
    std::string got;
    const std::string small = message(22, "ok");
    for (const std::string *next : {&r2, &r3}) {
        bool queuedAtStart = c.ch->send->count > 0, early = false;
        ASSERT_TRUE(readUntil(c, &got, [&] {
            bool ready = c.ch->pollFlags == CHAN_POLL_READY;
            early = early || (ready && queuedAtStart);
            queuedAtStart = c.ch->send->count > 0;
            return ready;
        }));
        EXPECT_FALSE(early);
        EXPECT_EQ(c.ch->send->count, 0);
        EXPECT_EQ(takeMessage(c.ch), *next);
        if (next == &r2)
            enqueue(c.ch, small);
    }
    got += drain(c, reply.size() + small.size() - got.size());
    EXPECT_TRUE(got == reply + small) << got.size();
}

TEST_F(ChanLimitsOneRequest, HeldReadsTakeNothingInUntilReleased)
{
    bound([](kiv::ChanLimits &l) { l.oneRequestAtATime = true; });
    Conn c;
    ASSERT_NE(c.ch, nullptr);

    kiv::chanHoldReads(c.ch, true);
    const std::string req = message(31, "held");
    ASSERT_TRUE(c.peer->send(req));
    for (int i = 0; i < 5; i++) {
        pass(20);
        ASSERT_EQ(c.ch->pollFlags, 0) << "pass " << i;
    }
    EXPECT_EQ(c.ch->recv->count, 0);

    kiv::chanHoldReads(c.ch, false);
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(c.ch), req);
}

namespace {

int gTlsConnected = -1;
void onTlsConnect(chanRecord *, int ok)
{
    gTlsConnected = ok;
}

// A TLS listener, a client channel of this table opened to it and the server
// side accepted, pumped until the client's handshake has ended.
struct TlsPair {
    chanRecord *client = nullptr;
    chanRecord *server = nullptr;
    SSL_CTX *ctx = nullptr;

    TlsPair()
    {
        const auto &pki = kivtest::TestPki::get();
        int s = chanSSLServerSocket(0, pki.serverParam("hostA").c_str(), "hostA");
        if (s < 0)
            return;
        auto *listener = reinterpret_cast<chanRecord *>(kiv::chanActive()->forw);
        auto addr = loopback(sockfd_getport(s));
        gTlsConnected = -1;
        client = _chanSSLOpenAsync_(sa(addr), 5000, &ctx, onTlsConnect, pki.clientParam().c_str(), "dakkd",
                                    "hostA");
        if (client == nullptr)
            return;
        pump([&] {
            if (server == nullptr && listener->pollFlags == CHAN_POLL_READY)
                server = _chanAccept_(listener);
            return gTlsConnected != -1 && server != nullptr;
        });
    }
    ~TlsPair() { chan_SSL_CTX_free(ctx); }
    TlsPair(const TlsPair &) = delete;
    TlsPair &operator=(const TlsPair &) = delete;
};

}  // namespace

TEST_F(ChanLimitsOneRequest, OverTlsARequestAlreadyDecryptedWaitsWhileHeld)
{
    bound([](kiv::ChanLimits &l) { l.oneRequestAtATime = true; });
    TlsPair p;
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(gTlsConnected, 1);

    // One write, one record: the second request is decrypted with the first.
    const std::string r1 = message(14, "first"), r2 = message(15, "second");
    enqueue(p.client, r1 + r2);
    ASSERT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(p.server), r1);

    // Held by its owner while the rest of the table is busy: the client writes a
    // third request meanwhile.
    kiv::chanHoldReads(p.server, true);
    const std::string r3 = message(16, "third");
    enqueue(p.client, r3);
    for (int i = 0; i < 5; i++) {
        pass(20);
        ASSERT_NE(p.server->pollFlags, CHAN_POLL_READY) << "pass " << i;
    }
    EXPECT_EQ(p.client->send->count, 0);
    kiv::chanHoldReads(p.server, false);
    ASSERT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(p.server), r2);
    ASSERT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(p.server), r3);
}

// A peer that goes away while its connection is held is noticed at once: held by
// its owner with nothing queued, or held by output it does not read.
class HeldPeerCloses : public LimitsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldPeerCloses, FailsTheChannel)
{
    const bool byOutput = GetParam();
    bound([](kiv::ChanLimits &l) { l.oneRequestAtATime = true; });
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    narrow(c);
    if (byOutput) {
        // The reply to its request, larger than the socket takes.
        ASSERT_TRUE(c.peer->send(message(40, "ask")));
        ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }));
        chanBuffer *msg = _chanDequeue_(c.ch);
        enqueue(c.ch, message(41, std::string(1024 * 1024, 'o')));
        EXPECT_FALSE(kiv::chanEndRequest(c.ch, msg));
        _chanFreeBuf_(msg);
        writeUntilFull(c.ch);
        ASSERT_GT(c.ch->send->count, 0);
    } else {
        kiv::chanHoldReads(c.ch, true);
    }
    // A request the layer does not read, and the peer leaves.
    ASSERT_TRUE(c.peer->send(message(42, "bye")));
    pass(20);
    ASSERT_EQ(c.ch->pollFlags, 0);
    c.peer->close();
    EXPECT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_FAILED; }, 40));
}

INSTANTIATE_TEST_SUITE_P(ChanLimits, HeldPeerCloses, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "ByQueuedOutput" : "ByItsOwner"; });

// --- the body limit ----------------------------------------------------------

struct BodyCase {
    const char *name;
    int body;
    bool delivered;
};

void PrintTo(const BodyCase &tc, std::ostream *os)
{
    *os << tc.body << " bytes";
}

class BodyLimit : public LimitsTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyLimit, ABodyOverTheLimitIsRefusedAtItsHeader)
{
    const BodyCase &tc = GetParam();
    init();
    gBodyLimit = 1000;
    kiv::ChanLimits lim = limits();
    lim.bodyLimit = bodyLimit;
    kiv::chanSetLimits(lim);
    Conn c;
    ASSERT_NE(c.ch, nullptr);

    kivtest::StderrCapture cap;
    const std::string req = message(51, patterned(static_cast<size_t>(tc.body)));
    // The refusal comes at the header: of a huge body only its start is sent.
    ASSERT_TRUE(c.peer->send(req.substr(0, 64 * 1024)));
    bool settled = pump([&] { return c.ch->pollFlags != 0; });
    std::string log = cap.take();
    ASSERT_TRUE(settled);
    if (tc.delivered) {
        EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_READY);
        EXPECT_EQ(takeMessage(c.ch), req);
        EXPECT_TRUE(linesWith(log, "was announced").empty()) << log;
    } else {
        EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_FAILED);
        expectOneLine(log, "WARN",
                      "_doread_(): connection of " + c.peer->who() + " closed: a body of "
                          + std::to_string(tc.body) + " bytes was announced, over its limit of 1000 bytes");
        // Nothing was allocated for the refused body.
        chanBuffer *b = nullptr;
        ASSERT_EQ(_chanPeek_(c.ch, &b), 0);
        EXPECT_EQ(b->length, DAK_HEADER_LEN);
    }
}

INSTANTIATE_TEST_SUITE_P(ChanLimits, BodyLimit,
                         ::testing::Values(BodyCase{"BelowTheLimit", 999, true},
                                           BodyCase{"AtTheLimit", 1000, true},
                                           BodyCase{"OneOver", 1001, false},
                                           BodyCase{"FarOver", 4 * 1024 * 1024, false}),
                         [](const auto &info) { return std::string(info.param.name); });

using ChanLimitsScope = LimitsTest;

TEST_F(ChanLimitsScope, ConnectionsAcceptedBeforeTheLimitsAreSetKeepTheirOldTerms)
{
    init();
    int port = 0;
    chanRecord *l = listenAny(&port);
    Peer before(port);
    chanRecord *old = acceptOne(l);
    ASSERT_NE(old, nullptr);

    gBodyLimit = 1000;
    kiv::ChanLimits lim = limits();
    lim.bodyLimit = bodyLimit;
    lim.oneRequestAtATime = true;
    kiv::chanSetLimits(lim);
    Peer after(port);
    chanRecord *fresh = acceptOne(l);
    ASSERT_NE(fresh, nullptr);

    const std::string req = message(52, patterned(5000));
    ASSERT_TRUE(before.send(req));
    ASSERT_TRUE(after.send(req));
    ASSERT_TRUE(pump([&] { return old->pollFlags != 0 && fresh->pollFlags != 0; }));
    EXPECT_EQ(fresh->pollFlags, CHAN_POLL_FAILED);
    ASSERT_EQ(old->pollFlags, CHAN_POLL_READY);
    EXPECT_EQ(takeMessage(old), req);
    // Queued output neither holds its next request nor counts anywhere.
    pass();
    const long long held = kiv::chanHeld();
    enqueue(old, message(53, "late"));
    ASSERT_EQ(old->send->count, 1);
    EXPECT_EQ(kiv::chanQueued(old), 0);
    EXPECT_EQ(kiv::chanHeld(), held);
    ASSERT_TRUE(before.send(message(54, "next")));
    ASSERT_TRUE(pump([&] { return old->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(old), message(54, "next"));
}

// --- gradual growth ----------------------------------------------------------

TEST_F(ChanLimitsGrowth, ABodyHoldsWhatHasArrivedNotWhatWasAnnounced)
{
    bound([](kiv::ChanLimits &l) { l.oneRequestAtATime = true; });
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    ASSERT_EQ(kiv::chanHeld(), 0);

    const size_t body = 1024 * 1024, first = 100 * 1024;
    const std::string req = message(61, patterned(body));
    ASSERT_TRUE(feed(*c.peer, req.substr(0, DAK_HEADER_LEN + first)));
    ASSERT_TRUE(pump([&] {
        chanBuffer *b = nullptr;
        return _chanPeek_(c.ch, &b) == 0 && b->position == static_cast<int>(DAK_HEADER_LEN + first);
    }));
    EXPECT_NE(c.ch->pollFlags, CHAN_POLL_READY);
    EXPECT_GE(kiv::chanHeld(), static_cast<long long>(DAK_HEADER_LEN + first));
    EXPECT_LT(kiv::chanHeld(), 256 * 1024);

    ASSERT_TRUE(feed(*c.peer, req.substr(DAK_HEADER_LEN + first)));
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(kiv::chanHeld(), static_cast<long long>(req.size()));
    EXPECT_TRUE(takeMessage(c.ch) == req);
    EXPECT_EQ(kiv::chanHeld(), 0);
}

class Announced : public LimitsTest, public ::testing::WithParamInterface<bool> {};

// Connections that announce a large body and send a byte of it hold about what
// they sent, not a part of the body allocated at its header: the buffer grows
// for what arrives. The rest of a body, sent later, still arrives whole.
TEST_P(Announced, BodiesHoldAboutWhatHasArrivedOfThem)
{
    const bool overTls = GetParam();
    bound([](kiv::ChanLimits &l) { l.budget = 512LL * 1024 * 1024; });
    const int n = overTls ? 8 : 64;
    const int body = 4 * 1024 * 1024;
    const std::string req = message(64, patterned(body));
    struct {
        std::vector<std::unique_ptr<Conn>> conns;
        std::vector<std::unique_ptr<TlsPair>> tls;
        std::vector<chanRecord *> servers;  // the layer's side of each
    } a;
    for (int i = 0; i < n; i++) {
        if (overTls) {
            a.tls.push_back(std::make_unique<TlsPair>());
            ASSERT_NE(a.tls.back()->server, nullptr);
            ASSERT_EQ(gTlsConnected, 1);
            a.servers.push_back(a.tls.back()->server);
            enqueue(a.tls.back()->client, req.substr(0, DAK_HEADER_LEN + 1));
        } else {
            a.conns.push_back(std::make_unique<Conn>());
            ASSERT_NE(a.conns.back()->ch, nullptr);
            a.servers.push_back(a.conns.back()->ch);
            ASSERT_TRUE(a.conns.back()->peer->send(req.substr(0, DAK_HEADER_LEN + 1)));
        }
    }
    ASSERT_TRUE(pump([&] {
        return std::all_of(a.servers.begin(), a.servers.end(), [](chanRecord *ch) {
            chanBuffer *b = nullptr;
            return _chanPeek_(ch, &b) == 0 && b->position == DAK_HEADER_LEN + 1;
        });
    }));
    // Twice what came at most: the buffer doubles as it grows.
    EXPECT_LE(kiv::chanHeld(), n * 2 * (DAK_HEADER_LEN + 1)) << "held by " << n << " connections";

    // The first sends the rest, which arrives whole.
    chanRecord *first = a.servers[0];
    if (overTls) {
        enqueue(a.tls[0]->client, req.substr(DAK_HEADER_LEN + 1));
        ASSERT_TRUE(pump([&] { return first->pollFlags == CHAN_POLL_READY; }, 20000, 5));
    } else {
        ASSERT_TRUE(feed(*a.conns[0]->peer, req.substr(DAK_HEADER_LEN + 1)));
        ASSERT_TRUE(pump([&] { return first->pollFlags == CHAN_POLL_READY; }));
    }
    EXPECT_TRUE(takeMessage(first) == req);
    EXPECT_LE(kiv::chanHeld(), (n - 1) * 2 * (DAK_HEADER_LEN + 1));
}

INSTANTIATE_TEST_SUITE_P(ChanLimits, Announced, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "OverTls" : "Plain"; });

// A peer that has a large frame waiting whole in its socket is read a step per
// pass, not all of it in one: a pass that reads many such peers stays short, and
// another connection's request is delivered beside it. The frame arrives intact.
TEST_F(ChanLimitsGrowth, AFrameWaitingInItsSocketIsTakenAStepAPassAndArrivesIntact)
{
    bound([](kiv::ChanLimits &l) { l.budget = 64 * 1024 * 1024; });
    Conn big, small;
    ASSERT_NE(big.ch, nullptr);
    ASSERT_NE(small.ch, nullptr);
    const std::string req = message(62, patterned(2 * 1024 * 1024));
    const std::string hello = message(63, "hello");
    ASSERT_TRUE(small.peer->send(hello));

    size_t off = 0;
    int last = 0, largest = 0, passes = 0;
    bool helloFirst = false;
    for (; passes < 20000 && big.ch->pollFlags != CHAN_POLL_READY; passes++) {
        while (off < req.size()) {
            ssize_t w = ::send(big.peer->fd(), req.data() + off, req.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w <= 0)
                break;
            off += static_cast<size_t>(w);
        }
        pass(5);
        if (passes == 0)
            helloFirst = small.ch->pollFlags == CHAN_POLL_READY;
        chanBuffer *b = nullptr;
        if (_chanPeek_(big.ch, &b) == 0 && b->length > DAK_HEADER_LEN) {
            if (last > 0)
                largest = std::max(largest, b->position - last);
            last = b->position;
        }
    }
    EXPECT_TRUE(helloFirst);
    ASSERT_EQ(big.ch->pollFlags, CHAN_POLL_READY);
    EXPECT_LE(largest, 64 * 1024);
    EXPECT_GT(largest, 0);
    EXPECT_TRUE(takeMessage(big.ch) == req);
    EXPECT_EQ(takeMessage(small.ch), hello);
}

// --- time-outs ---------------------------------------------------------------

TEST_F(ChanLimitsTimeout, AFrameNotWholeWithinItsTimeFailsTheChannel)
{
    bound([](kiv::ChanLimits &l) { l.frameTimeoutMs = 30000; });
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    const std::string req = message(71, patterned(100));
    auto received = [&](int n) { return holdsBytes(c.ch, n); };

    // A frame that trickles in: its later bytes do not restart its time.
    ASSERT_TRUE(c.peer->send(req.substr(0, 38)));
    ASSERT_TRUE(received(38));
    gNowMs = kStart + 20000;
    ASSERT_TRUE(c.peer->send(req.substr(38, 10)));
    ASSERT_TRUE(received(48));

    kivtest::StderrCapture cap;
    gNowMs = kStart + 29999;
    pass();
    EXPECT_NE(c.ch->pollFlags, CHAN_POLL_FAILED);
    gNowMs = kStart + 30000;
    pass();
    std::string log = cap.take();
    EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_FAILED);
    expectOneLine(log, "WARN",
                  "_chanPoll_(): connection of " + c.peer->who()
                      + " closed: a request was not complete within 30 s (48 of 128 bytes received)");
}

TEST_F(ChanLimitsTimeout, AFrameCompletedInTimeLeavesNoTimerBehind)
{
    bound([](kiv::ChanLimits &l) { l.frameTimeoutMs = 30000; });
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    const std::string req = message(72, patterned(100));
    auto received = [&](int n) { return holdsBytes(c.ch, n); };
    ASSERT_TRUE(c.peer->send(req.substr(0, 50)));
    ASSERT_TRUE(received(50));
    gNowMs = kStart + 29999;
    ASSERT_TRUE(c.peer->send(req.substr(50)));
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(c.ch), req);

    // Idle long after, then a new frame (a header in part) gets its own full time.
    gNowMs = kStart + 100000;
    pass();
    EXPECT_EQ(c.ch->pollFlags, 0);
    ASSERT_TRUE(c.peer->send(req.substr(0, 10)));
    ASSERT_TRUE(received(10));
    gNowMs = kStart + 129999;
    pass();
    EXPECT_NE(c.ch->pollFlags, CHAN_POLL_FAILED);
    gNowMs = kStart + 130000;
    pass();
    EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_FAILED);
}

TEST_F(ChanLimitsTimeout, OutputWithoutProgressFailsTheChannelAndProgressRestartsItsTime)
{
    bound([](kiv::ChanLimits &l) { l.stallTimeoutMs = 30000; });
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    narrow(c);
    enqueue(c.ch, message(81, std::string(1024 * 1024, 's')));
    writeUntilFull(c.ch);

    gNowMs = kStart + 29999;
    pass();
    ASSERT_NE(c.ch->pollFlags, CHAN_POLL_FAILED);
    // The peer reads a little: the writes that follow are progress, now.
    long long before = unwritten(c.ch);
    for (int i = 0; i < 200 && unwritten(c.ch) == before; i++) {
        char buf[16384];
        ::recv(c.peer->fd(), buf, sizeof(buf), MSG_DONTWAIT);
        pass(20);
    }
    ASSERT_LT(unwritten(c.ch), before);
    writeUntilFull(c.ch);
    ASSERT_GT(unwritten(c.ch), 0);

    kivtest::StderrCapture cap;
    gNowMs = kStart + 30000;
    pass();
    EXPECT_NE(c.ch->pollFlags, CHAN_POLL_FAILED);
    gNowMs = kStart + 29999 + 29999;
    pass();
    EXPECT_NE(c.ch->pollFlags, CHAN_POLL_FAILED);
    const long long left = unwritten(c.ch);
    gNowMs = kStart + 29999 + 30000;
    pass();
    std::string log = cap.take();
    EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_FAILED);
    expectOneLine(log, "WARN",
                  "_chanPoll_(): connection of " + c.peer->who() + " closed: its output made no progress for 30 s, "
                      + std::to_string(left) + " bytes left unread");
}

namespace {

// What the client of p writes in `write`, as it would send it, made without sending
// it: the client writes into memory meanwhile. Empty when `write` fails.
std::string written(TlsPair &p, const std::function<bool(SSL *)> &write)
{
    auto *ssl = static_cast<SSL *>(p.client->ssl);
    BIO *sock = SSL_get_wbio(ssl);
    BIO_up_ref(sock);
    BIO *mem = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, mem);
    const bool ok = write(ssl);
    char *data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    std::string bytes = ok && n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
    SSL_set0_wbio(ssl, sock);
    return bytes;
}

// The bytes of one TLS record carrying plain.
std::string sealed(TlsPair &p, const std::string &plain)
{
    return written(p, [&](SSL *ssl) {
        return SSL_write(ssl, plain.data(), static_cast<int>(plain.size())) == static_cast<int>(plain.size());
    });
}

// The bytes of a TLS 1.3 key update, a record that carries no plaintext.
std::string keyUpdate(TlsPair &p)
{
    return written(p, [](SSL *ssl) {
        return SSL_version(ssl) == TLS1_3_VERSION && SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1
            && SSL_do_handshake(ssl) == 1;
    });
}

// The client of p sends bytes on its socket as they are.
void sendRaw(TlsPair &p, const std::string &bytes)
{
    ASSERT_EQ(::send(p.client->sock, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A TLS pair whose server side has delivered one whole request, taken by its owner.
void deliverOne(TlsPair &p)
{
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(gTlsConnected, 1);
    const std::string req = message(73, patterned(100));
    enqueue(p.client, req);
    ASSERT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(p.server), req);
}

}  // namespace

TEST_F(ChanLimitsTimeout, OverTlsARecordStartedAndNotCompleteFailsTheChannelLikeAPlainFrame)
{
    bound([](kiv::ChanLimits &l) { l.frameTimeoutMs = 60000; });
    TlsPair p;
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(gTlsConnected, 1);

    // A whole request, then a long silence: nothing of the handshake or of the
    // request left a clock running.
    const std::string req = message(73, patterned(100));
    enqueue(p.client, req);
    ASSERT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(p.server), req);
    gNowMs = kStart + 200000;
    pass();
    ASSERT_NE(p.server->pollFlags, CHAN_POLL_FAILED);

    // The next request's record all but its last bytes: no plaintext comes of it.
    const std::string record = sealed(p, req);
    ASSERT_GT(record.size(), req.size());
    ASSERT_EQ(::send(p.client->sock, record.data(), record.size() - 5, MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size() - 5));
    for (int i = 0; i < 10; i++)
        pass(20);
    ASSERT_NE(p.server->pollFlags, CHAN_POLL_FAILED);

    kivtest::StderrCapture cap;
    gNowMs = kStart + 200000 + 59999;
    pass();
    EXPECT_NE(p.server->pollFlags, CHAN_POLL_FAILED);
    gNowMs = kStart + 200000 + 60000;
    pass();
    std::string log = cap.take();
    EXPECT_EQ(p.server->pollFlags, CHAN_POLL_FAILED);
    expectOneLine(log, "WARN",
                  "_chanPoll_(): connection of " + std::string(p.server->who)
                      + " closed: a request was not complete within 60 s (0 of 28 bytes received)");
}

// A key update whose record comes in two segments: part of a record is in for a
// while, then the record ends without plaintext. Nothing of a request began; the
// client, idle after its request, is never closed for it.
TEST_F(ChanLimitsTimeout, OverTlsARecordWithoutPlaintextInTwoSegmentsLeavesNoClockBehind)
{
    bound([](kiv::ChanLimits &l) {
        l.frameTimeoutMs = 60000;
        l.firstRequestMs = 60000;
    });
    TlsPair p;
    ASSERT_NO_FATAL_FAILURE(deliverOne(p));
    const std::string update = keyUpdate(p);
    ASSERT_FALSE(update.empty());
    ASSERT_NO_FATAL_FAILURE(sendRaw(p, update.substr(0, update.size() - 3)));
    for (int i = 0; i < 5; i++)
        pass(20);
    gNowMs = kStart + 30000;
    ASSERT_NO_FATAL_FAILURE(sendRaw(p, update.substr(update.size() - 3)));
    for (int i = 0; i < 5; i++)
        pass(20);
    EXPECT_EQ(kiv::chanHeld(), 0);

    for (long long at : {60000, 120000, 600000}) {
        gNowMs = kStart + at;
        pass();
        ASSERT_NE(p.server->pollFlags, CHAN_POLL_FAILED) << at << " ms";
    }
    // It is served as before, under its new keys.
    const std::string next = message(74, "next");
    enqueue(p.client, next);
    ASSERT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(p.server), next);
}

// One request at a time holds a connection while its output is queued, but a TLS
// record begun is read on, as a plain frame begun is: its last bytes are not left
// in the socket to run out its time.
TEST_F(ChanLimitsOneRequest, OverTlsARecordBegunIsReadOnWhileTheConnectionsOutputWaits)
{
    bound([](kiv::ChanLimits &l) {
        l.oneRequestAtATime = true;
        l.frameTimeoutMs = 60000;
    });
    TlsPair p;
    ASSERT_NO_FATAL_FAILURE(deliverOne(p));
    const std::string next = message(75, patterned(300));
    const std::string record = sealed(p, next);
    ASSERT_GT(record.size(), 5u);
    ASSERT_NO_FATAL_FAILURE(sendRaw(p, record.substr(0, record.size() - 5)));
    for (int i = 0; i < 5; i++)
        pass(20);

    // Output the client reads slowly is queued meanwhile, then the record ends.
    int small = 4096;
    setsockopt(p.server->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    enqueue(p.server, message(76, std::string(8 * 1024 * 1024, 'n')));
    pass(20);
    ASSERT_GT(p.server->send->count, 0);
    ASSERT_NO_FATAL_FAILURE(sendRaw(p, record.substr(record.size() - 5)));
    gNowMs = kStart + 59000;
    ASSERT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_READY; }, 50, 20));
    EXPECT_GT(p.server->send->count, 0) << "read on while its output waits";
    EXPECT_EQ(takeMessage(p.server), next);
    gNowMs = kStart + 120000;
    pass();
    EXPECT_NE(p.server->pollFlags, CHAN_POLL_FAILED);
}

// --- slow passes -----------------------------------------------------------------

namespace {

// The peer's send buffer takes what the layer does not read yet.
void roomyPeer(const Conn &c)
{
    int big = 512 * 1024;
    setsockopt(c.peer->fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
}

// Runs passes of two seconds each on the clock, `between` before each, until ch
// has a whole message or fails; the seconds they took. Before the first, the peer
// is given time to fill the socket well past a step (a MiB), so that its next step
// is there at every pass however busy the machine is.
long long slowPasses(chanRecord *ch, const std::function<void()> &between)
{
    int big = 2 * 1024 * 1024;
    setsockopt(ch->sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    int waiting = 0;
    for (int i = 0; i < 2000 && waiting < 1024 * 1024; i++) {
        between();
        usleep(1000);
        if (ioctl(ch->sock, FIONREAD, &waiting) != 0)
            waiting = 0;
    }
    const long long from = gNowMs;
    for (int i = 0; i < 5000 && ch->pollFlags != CHAN_POLL_READY && ch->pollFlags != CHAN_POLL_FAILED; i++) {
        between();
        gNowMs += 2000;
        pass(5);
    }
    return (gNowMs - from) / 1000;
}

}  // namespace

// A frame sent whole at once is read a step a pass; each pass takes two seconds
// (others' requests cost it), so its reading takes over two minutes. Its next step
// always waits in the socket: the layer holds it, and it is never timed out.
TEST_F(ChanLimitsTimeout, AFrameWhoseNextStepWaitsInTheSocketIsNotTimedOutHoweverSlowThePasses)
{
    bound([](kiv::ChanLimits &l) {
        l.frameTimeoutMs = 60000;
        l.firstRequestMs = 60000;
    });
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    roomyPeer(c);
    const std::string req = message(77, patterned(4 * 1024 * 1024));
    size_t off = 0;
    const long long took = slowPasses(c.ch, [&] {
        ssize_t w;
        while ((w = ::send(c.peer->fd(), req.data() + off, req.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT)) > 0)
            off += static_cast<size_t>(w);
    });
    ASSERT_EQ(c.ch->pollFlags, CHAN_POLL_READY) << "after " << took << " s";
    EXPECT_GT(took, 120);
    EXPECT_TRUE(takeMessage(c.ch) == req);
}

// The same over TLS: a pass takes a step of records, the rest wait in the socket.
TEST_F(ChanLimitsTimeout, OverTlsAFrameWhoseRecordsWaitInTheSocketIsNotTimedOutHoweverSlowThePasses)
{
    bound([](kiv::ChanLimits &l) {
        l.frameTimeoutMs = 60000;
        l.firstRequestMs = 60000;
    });
    TlsPair p;
    ASSERT_NO_FATAL_FAILURE(deliverOne(p));
    pass();
    // The records of the whole frame, which the test writes to the socket as fast
    // as it takes them.
    const std::string req = message(78, patterned(4 * 1024 * 1024));
    const std::string records = written(p, [&](SSL *ssl) {
        for (size_t off = 0; off < req.size();) {
            const int w = SSL_write(ssl, req.data() + off, static_cast<int>(std::min<size_t>(req.size() - off, 16384)));
            if (w <= 0)
                return false;
            off += static_cast<size_t>(w);
        }
        return true;
    });
    ASSERT_GT(records.size(), req.size());
    int roomy = 1024 * 1024;
    setsockopt(p.client->sock, SOL_SOCKET, SO_SNDBUF, &roomy, sizeof(roomy));
    size_t off = 0;
    const long long took = slowPasses(p.server, [&] {
        ssize_t w;
        while ((w = ::send(p.client->sock, records.data() + off, records.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT))
               > 0)
            off += static_cast<size_t>(w);
    });
    ASSERT_EQ(p.server->pollFlags, CHAN_POLL_READY) << "after " << took << " s";
    EXPECT_GT(took, 120);
    EXPECT_TRUE(takeMessage(p.server) == req);
}

// Over TLS a reply larger than a socket takes goes out over many passes: each
// record that reaches the socket is progress, so that a client reading it all
// along, however slowly, is never closed for output that made none.
TEST_F(ChanLimitsTimeout, OverTlsAReplyReadSlowlyMakesProgressWithEveryRecord)
{
    bound([](kiv::ChanLimits &l) { l.stallTimeoutMs = 30000; });
    TlsPair p;
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(gTlsConnected, 1);
    int small = 4096;
    setsockopt(p.server->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const std::string reply = message(79, patterned(2 * 1024 * 1024));
    enqueue(p.server, reply);
    // A pass takes a second of the clock; the client reads a record a pass.
    int passes = 0;
    for (; passes < 2000 && p.client->pollFlags != CHAN_POLL_READY; passes++) {
        gNowMs += 1000;
        pass(5);
        ASSERT_NE(p.server->pollFlags, CHAN_POLL_FAILED) << "pass " << passes;
    }
    ASSERT_EQ(p.client->pollFlags, CHAN_POLL_READY);
    EXPECT_GT(passes, 60) << "the reply went in less than twice the stall time";
    EXPECT_TRUE(takeMessage(p.client) == reply);
}

// --- the budget --------------------------------------------------------------

namespace {

constexpr long long kBudget = 1024 * 1024;

// Limits with a budget of 1 MiB and the fake clock.
kiv::ChanLimits budgetLimits()
{
    kiv::ChanLimits l;
    l.clockMs = fakeMs;
    l.budget = kBudget;
    return l;
}

// Queues a reply of `bytes` to c as its owner does, in the room asked for it
// (given whatever else is held: nothing waits yet).
void queueReply(Conn &c, long long bytes, int op = 90)
{
    ASSERT_TRUE(kiv::chanReserve(c.ch, bytes));
    enqueue(c.ch, message(op, std::string(static_cast<size_t>(bytes) - DAK_HEADER_LEN, 'b')));
    EXPECT_FALSE(kiv::chanEndRequest(c.ch, nullptr));
}

// Queues a reply of `bytes` to c, whose peer reads none of it, and writes what
// the sockets take now.
void stallWith(Conn &c, long long bytes)
{
    narrow(c);
    queueReply(c, bytes);
    writeUntilFull(c.ch);
}

// The request sent by the peer of c, taken off as its owner would.
chanBuffer *request(Conn &c, const std::string &req)
{
    if (!c.peer->send(req) || !pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }))
        return nullptr;
    return _chanDequeue_(c.ch);
}

std::string text(const chanBuffer *b)
{
    return std::string(b->data, static_cast<size_t>(b->length));
}

}  // namespace

// The request req of b asks for room for `reply` bytes, does not get it and is
// handed back to wait.
void waitsForRoom(Conn &b, const std::string &req, long long reply)
{
    chanBuffer *msg = request(b, req);
    ASSERT_NE(msg, nullptr);
    ASSERT_FALSE(kiv::chanReserve(b.ch, reply));
    ASSERT_TRUE(kiv::chanEndRequest(b.ch, msg));
}

// a holds 768 KiB that its peer never reads; b's request waits for room. Waiting,
// its request counts as held.
void waitBehindStalled(Conn &a, Conn &b, const std::string &req, long long reply)
{
    stallWith(a, 768 * 1024);
    ASSERT_EQ(kiv::chanQueued(a.ch), 768 * 1024);
    ASSERT_EQ(kiv::chanHeld(), 768 * 1024);
    ASSERT_NO_FATAL_FAILURE(waitsForRoom(b, req, reply));
    EXPECT_EQ(kiv::chanHeld(), 768 * 1024 + static_cast<long long>(req.size()));
}

TEST_F(ChanLimitsBudget, AReplyThatDoesNotFitWaitsAndItsRequestComesBackOnceRoomFrees)
{
    init();
    kiv::chanSetLimits(budgetLimits());
    Conn a, b;
    ASSERT_NE(a.ch, nullptr);
    ASSERT_NE(b.ch, nullptr);
    const std::string req = message(91, "large please");
    ASSERT_NO_FATAL_FAILURE(waitBehindStalled(a, b, req, 512 * 1024));
    // Nothing more is read from it meanwhile.
    ASSERT_TRUE(b.peer->send(message(92, "behind")));
    for (int i = 0; i < 5; i++) {
        pass(20);
        ASSERT_NE(b.ch->pollFlags, CHAN_POLL_READY) << "pass " << i;
    }

    // The stalled peer reads its reply after all, and the room is there.
    std::string gotA;
    ASSERT_TRUE(readUntil(a, &gotA, [&] { return b.ch->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(a.ch->send->count, 0);
    chanBuffer *msg = _chanDequeue_(b.ch);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(text(msg), req);
    EXPECT_TRUE(kiv::chanReserve(b.ch, 512 * 1024));
    const std::string reply = message(93, std::string(512 * 1024, 'r'));
    enqueue(b.ch, reply);
    EXPECT_FALSE(kiv::chanEndRequest(b.ch, msg));
    _chanFreeBuf_(msg);
    // Then the request that came behind it is read.
    std::string gotB;
    ASSERT_TRUE(readUntil(b, &gotB, [&] { return b.ch->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(b.ch), message(92, "behind"));
    gotB += drain(b, reply.size() - gotB.size());
    EXPECT_TRUE(gotB == reply) << gotB.size();
}

TEST_F(ChanLimitsBudget, WhatFitsAndSmallRepliesAreNeverHeld)
{
    init();
    kiv::chanSetLimits(budgetLimits());
    Conn a, b;
    ASSERT_NE(a.ch, nullptr);
    ASSERT_NE(b.ch, nullptr);

    // Nothing held at all: even a reply over the whole budget goes out. (Each ask
    // here is another request's: the room of a request lasts until it ends.)
    ASSERT_EQ(kiv::chanHeld(), 0);
    EXPECT_TRUE(kiv::chanReserve(b.ch, 4 * kBudget));
    EXPECT_FALSE(kiv::chanEndRequest(b.ch, nullptr));
    // What fills the budget exactly still fits.
    stallWith(a, 768 * 1024);
    ASSERT_EQ(kiv::chanHeld(), 768 * 1024);
    EXPECT_TRUE(kiv::chanReserve(b.ch, 256 * 1024));
    EXPECT_FALSE(kiv::chanEndRequest(b.ch, nullptr));

    // With the budget overrun a reply just under the small size still goes out;
    // one of that size waits.
    enqueue(a.ch, message(94, std::string(512 * 1024, 'x')));
    ASSERT_GT(kiv::chanHeld(), kBudget);
    EXPECT_TRUE(kiv::chanReserve(b.ch, 64 * 1024 - 1));
    chanBuffer *msg = request(b, message(95, "small"));
    ASSERT_NE(msg, nullptr);
    EXPECT_FALSE(kiv::chanReserve(b.ch, 64 * 1024));
    EXPECT_TRUE(kiv::chanEndRequest(b.ch, msg));
}

TEST_F(ChanLimitsBudget, TheLongestStalledConnectionIsClosedToMakeRoomAfterFiveSeconds)
{
    init();
    kiv::chanSetLimits(budgetLimits());
    Conn a, c, b;
    ASSERT_NE(a.ch, nullptr);
    ASSERT_NE(c.ch, nullptr);
    ASSERT_NE(b.ch, nullptr);
    stallWith(a, 400 * 1024);
    const long long aLeft = unwritten(a.ch);
    gNowMs = kStart + 1000;
    stallWith(c, 400 * 1024);
    ASSERT_EQ(unwritten(a.ch), aLeft);  // a made no progress after its start

    const std::string req = message(96, "room");
    ASSERT_NO_FATAL_FAILURE(waitsForRoom(b, req, 512 * 1024));

    kivtest::StderrCapture cap;
    // Stalled under five seconds: nobody is closed for the room.
    gNowMs = kStart + 4999;
    pass();
    EXPECT_EQ(a.ch->pollFlags, 0);
    EXPECT_EQ(c.ch->pollFlags, 0);
    EXPECT_NE(b.ch->pollFlags, CHAN_POLL_READY);

    // Both are past it; closing the one stalled longest makes room enough.
    gNowMs = kStart + 6000;
    pass();
    EXPECT_EQ(a.ch->pollFlags, CHAN_POLL_FAILED);
    EXPECT_TRUE(kiv::chanFailing(a.ch));
    EXPECT_EQ(c.ch->pollFlags, 0);
    EXPECT_FALSE(kiv::chanFailing(c.ch));
    const std::string aWho = a.peer->who();
    _chanClose_(a.ch);
    ASSERT_TRUE(pump([&] { return b.ch->pollFlags == CHAN_POLL_READY; }, 5, 0));
    std::string log = cap.take();
    EXPECT_EQ(c.ch->pollFlags, 0);
    EXPECT_EQ(takeMessage(b.ch), req);
    EXPECT_TRUE(kiv::chanReserve(b.ch, 512 * 1024));
    EXPECT_EQ(linesWith(log, "to make room").size(), 1u) << log;
    expectOneLine(log, "WARN",
                  "_chanPoll_(): connection of " + aWho
                      + " closed to make room in the budget: its output made no progress for 6 s, "
                      + std::to_string(aLeft) + " bytes left unread");
}

TEST_F(ChanLimitsBudget, AReplyLargerThanTheBudgetGoesOutOnceNothingButItsOwnRequestIsHeld)
{
    init();
    kiv::chanSetLimits(budgetLimits());
    Conn a, b;
    ASSERT_NE(a.ch, nullptr);
    ASSERT_NE(b.ch, nullptr);
    const std::string req = message(98, "everything");
    ASSERT_NO_FATAL_FAILURE(waitBehindStalled(a, b, req, 4 * kBudget));

    // The connection that held the room reads everything and goes: what is held
    // now is the waiting request itself.
    std::string gotA;
    ASSERT_TRUE(readUntil(a, &gotA, [&] { return a.ch->send->count == 0; }));
    a.peer->close();
    ASSERT_TRUE(pump([&] { return a.ch->state == CHAN_DORMANT || a.ch->pollFlags == CHAN_POLL_FAILED; }));
    _chanClose_(a.ch);
    EXPECT_EQ(kiv::chanHeld(), static_cast<long long>(req.size()));
    ASSERT_TRUE(pump([&] { return b.ch->pollFlags == CHAN_POLL_READY; }, 20));
    EXPECT_EQ(takeMessage(b.ch), req);
    EXPECT_TRUE(kiv::chanReserve(b.ch, 4 * kBudget));
    EXPECT_EQ(kiv::chanHeld(), 0);
}

// The reply of a request given room grows past it: room given is room for what was
// asked, and more is asked like any room. It waits again without losing its request
// and is served once the room for its new size is there.
TEST_F(ChanLimitsBudget, RoomGivenToAWaitingReplyIsForWhatItAskedAndMoreIsAskedLikeAnyRoom)
{
    init();
    kiv::chanSetLimits(budgetLimits());
    Conn a, b;
    ASSERT_NE(a.ch, nullptr);
    ASSERT_NE(b.ch, nullptr);
    // a holds three replies of 256 KiB that its peer does not read yet.
    narrow(a);
    for (int i = 0; i < 3; i++)
        queueReply(a, 256 * 1024);
    writeUntilFull(a.ch);
    const std::string req = message(97, "grows");
    ASSERT_NO_FATAL_FAILURE(waitsForRoom(b, req, 512 * 1024));

    // a reads its first reply: the room for 512 KiB is there, a holds the rest.
    std::string gotA;
    ASSERT_TRUE(readUntil(a, &gotA, [&] { return b.ch->pollFlags == CHAN_POLL_READY; }));
    ASSERT_GT(kiv::chanQueued(a.ch), 0);
    chanBuffer *msg = _chanDequeue_(b.ch);
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(kiv::chanReserve(b.ch, 512 * 1024));
    ASSERT_GT(kiv::chanHeld() + 900 * 1024, kBudget);
    EXPECT_FALSE(kiv::chanReserve(b.ch, 900 * 1024)) << "900 KiB beside the " << kiv::chanHeld() << " bytes held";
    ASSERT_TRUE(kiv::chanEndRequest(b.ch, msg));
    EXPECT_EQ(kiv::chanHeld(), kiv::chanQueued(a.ch) + static_cast<long long>(req.size()));

    // a reads the rest: the request comes back, with room for 900 KiB.
    ASSERT_TRUE(readUntil(a, &gotA, [&] { return b.ch->pollFlags == CHAN_POLL_READY; }));
    msg = _chanDequeue_(b.ch);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(text(msg), req);
    EXPECT_TRUE(kiv::chanReserve(b.ch, 900 * 1024));
    enqueue(b.ch, message(93, std::string(900 * 1024 - DAK_HEADER_LEN, 'r')));
    EXPECT_FALSE(kiv::chanEndRequest(b.ch, msg));
    _chanFreeBuf_(msg);
    EXPECT_LE(kiv::chanHeld(), kBudget);
}

// A waiter whose room is over the whole budget does not stop the grants behind it,
// and a peer that keeps a header begun (it never logs on, never completes it) does
// not keep it waiting once the output that held the room has been read.
TEST_F(ChanLimitsBudget, AWaiterThatCannotHaveRoomNowStopsNoGrantBehindItNorDoesAHeaderKeptBegunStopIt)
{
    init();
    kiv::chanSetLimits(budgetLimits());
    Conn a, big, small, trickle;
    for (Conn *c : {&a, &big, &small, &trickle})
        ASSERT_NE(c->ch, nullptr);
    ASSERT_TRUE(trickle.peer->send(message(120, "x").substr(0, 1)));
    ASSERT_TRUE(holdsBytes(trickle.ch, 1));
    stallWith(a, 768 * 1024);

    const std::string bigReq = message(121, "everything"), smallReq = message(122, "some");
    ASSERT_NO_FATAL_FAILURE(waitsForRoom(big, bigReq, 4 * kBudget));
    // 128 KiB fits beside what a holds; asked while big waits, it waits its turn.
    ASSERT_LE(kiv::chanHeld() + 128 * 1024, kBudget);
    ASSERT_NO_FATAL_FAILURE(waitsForRoom(small, smallReq, 128 * 1024));
    ASSERT_TRUE(pump([&] { return small.ch->pollFlags == CHAN_POLL_READY; }, 20)) << "behind the large waiter";
    EXPECT_NE(big.ch->pollFlags, CHAN_POLL_READY);
    chanBuffer *m = _chanDequeue_(small.ch);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(text(m), smallReq);
    EXPECT_TRUE(kiv::chanReserve(small.ch, 128 * 1024));
    const std::string reply = message(123, std::string(128 * 1024 - DAK_HEADER_LEN, 's'));
    enqueue(small.ch, reply);
    EXPECT_FALSE(kiv::chanEndRequest(small.ch, m));
    _chanFreeBuf_(m);
    EXPECT_TRUE(drain(small, reply.size()) == reply);

    // a reads everything; the trickling peer still holds its header begun.
    std::string gotA;
    ASSERT_TRUE(readUntil(a, &gotA, [&] { return big.ch->pollFlags == CHAN_POLL_READY; }))
        << kiv::chanHeld() << " bytes held";
    chanBuffer *held = nullptr;
    ASSERT_EQ(_chanPeek_(trickle.ch, &held), 0);
    EXPECT_EQ(held->position, 1);
    EXPECT_EQ(takeMessage(big.ch), bigReq);
    EXPECT_TRUE(kiv::chanReserve(big.ch, 4 * kBudget));
}

// --- where the budget meets output that flows ---------------------------------

namespace {

// A reply of `bytes` in all whose body carries n, so that a reader can tell the
// messages it gets apart.
std::string numbered(int op, long long bytes, uint32_t n)
{
    std::string body(static_cast<size_t>(bytes) - DAK_HEADER_LEN, 'p');
    const uint32_t w = htonl(n);
    memcpy(body.data(), &w, 4);
    return message(op, body);
}

// A peer's side of a connection that reads at most `rate` bytes at each call,
// cutting what it gets into messages.
struct Reader {
    Conn *c;
    long long rate;
    std::string part;
    std::vector<std::string> msgs;

    void read()
    {
        char buf[65536];
        long long left = rate;
        while (left > 0) {
            ssize_t r = ::recv(c->peer->fd(), buf, static_cast<size_t>(std::min<long long>(left, sizeof(buf))),
                               MSG_DONTWAIT);
            if (r <= 0)
                break;
            part.append(buf, static_cast<size_t>(r));
            left -= r;
        }
        while (part.size() >= static_cast<size_t>(DAK_HEADER_LEN)) {
            uint32_t len = 0;
            memcpy(&len, part.data() + 8, 4);
            const size_t whole = DAK_HEADER_LEN + ntohl(len);
            if (part.size() < whole)
                break;
            msgs.push_back(part.substr(0, whole));
            part.erase(0, whole);
        }
    }
};

// The owner's turn at c: a request ready is taken and answered with a reply of
// `bytes`, in room asked for it first; without room it is handed back to wait.
// True when a reply was queued.
bool serve(Conn &c, long long bytes)
{
    if (c.ch->pollFlags != CHAN_POLL_READY)
        return false;
    chanBuffer *m = _chanDequeue_(c.ch);
    if (m == nullptr)
        return false;
    if (!kiv::chanReserve(c.ch, bytes)) {
        EXPECT_TRUE(kiv::chanEndRequest(c.ch, m));
        return false;
    }
    enqueue(c.ch, numbered(93, bytes, 0));
    EXPECT_FALSE(kiv::chanEndRequest(c.ch, m));
    _chanFreeBuf_(m);
    return true;
}

// A connection whose output stays queued to it until its peer reads: small
// buffers on both ends.
constexpr int kSmallWindow = 8192;
std::unique_ptr<Conn> slowConn()
{
    auto c = std::make_unique<Conn>(kSmallWindow);
    if (c->ch != nullptr)
        narrow(*c);
    return c;
}

}  // namespace

// Eight clients read their 128 KiB replies slowly and ask again as soon as one is
// whole, so that replies given room are in flight at every pass; a request for a
// reply four times the budget waits among them. Until it has waited five seconds
// their requests go beside it; then none is given room beside it, theirs are read,
// and it goes.
TEST_F(ChanLimitsBudget, AReplyOverTheBudgetGoesWhileClientsThatReadAskAgainAndAgain)
{
    init();
    kiv::chanSetLimits(budgetLimits());
    const std::string ask = message(130, "again");
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<Reader> readers;
    for (int i = 0; i < 8; i++) {
        conns.push_back(slowConn());
        ASSERT_NE(conns.back()->ch, nullptr);
    }
    for (auto &c : conns)
        readers.push_back(Reader{c.get(), 16 * 1024, {}, {}});
    Conn big;
    ASSERT_NE(big.ch, nullptr);

    long long begun = 0, bigAt = -1;
    int servedBefore = 0;
    std::vector<size_t> had(readers.size(), 0);
    for (int i = 0; i < 400 && bigAt < 0; i++) {
        // Each reader starts a pass after the one before it, so they never all
        // stand between replies at once; the large request comes once they run.
        if (i < static_cast<int>(readers.size())) {
            ASSERT_TRUE(readers[static_cast<size_t>(i)].c->peer->send(ask));
        }
        if (i == 20) {
            ASSERT_TRUE(big.peer->send(message(131, "everything")));
            begun = gNowMs;
        }
        gNowMs += 100;
        pass(5);
        if (bigAt < 0 && serve(big, 4 * kBudget))
            bigAt = gNowMs;
        for (size_t r = 0; r < readers.size(); r++) {
            if (serve(*readers[r].c, 128 * 1024))
                servedBefore++;
            readers[r].read();
            if (readers[r].msgs.size() > had[r]) {
                had[r] = readers[r].msgs.size();
                ASSERT_TRUE(readers[r].c->peer->send(ask));
            }
        }
    }
    ASSERT_GE(bigAt, 0) << "never answered in 40 s; " << servedBefore << " replies went beside it";
    EXPECT_GE(bigAt - begun, 5000);
    EXPECT_LE(bigAt - begun, 8000);
    EXPECT_GT(servedBefore, 16) << "the readers were served while it had waited less than 5 s";
}

// A subscriber reads every push as it comes, one a pass, so output is queued at
// every pass; a reply given room beside a request for a reply four times the
// budget is read slowly. Pushes never keep that request waiting: it goes once the
// reply beside it is read.
TEST_F(ChanLimitsBudget, AReplyOverTheBudgetIsNotKeptWaitingByPushesToASubscriberThatReadsThem)
{
    init();
    kiv::chanSetLimits(budgetLimits());
    Conn sub, big;
    std::unique_ptr<Conn> holderConn = slowConn();
    Conn &holder = *holderConn;
    for (Conn *c : {&sub, &holder, &big})
        ASSERT_NE(c->ch, nullptr);
    Reader subReads{&sub, 1 << 20, {}, {}}, holderReads{&holder, 32 * 1024, {}, {}};
    queueReply(holder, 768 * 1024);
    ASSERT_TRUE(big.peer->send(message(132, "everything")));

    long long bigAt = -1, holderDoneAt = -1;
    for (uint32_t i = 0; i < 400 && bigAt < 0; i++) {
        gNowMs += 100;
        pass(5);
        if (serve(big, 4 * kBudget))
            bigAt = gNowMs;
        enqueue(sub.ch, numbered(101, 200, i));
        subReads.read();
        holderReads.read();
        if (holderDoneAt < 0 && !holderReads.msgs.empty())
            holderDoneAt = gNowMs;
    }
    ASSERT_GE(bigAt, 0) << "never answered in 40 s";
    ASSERT_GE(holderDoneAt, 0);
    EXPECT_LE(bigAt - holderDoneAt, 500) << "it went " << (bigAt - holderDoneAt) << " ms after the reply beside it";
    EXPECT_GE(subReads.msgs.size(), static_cast<size_t>((bigAt - kStart) / 100) - 2);
}

// Subscribers that stop reading while pushes flow hold more and more. Once what is
// held passes the budget, those whose output has made no progress for 5 s are
// closed, the longest stalled first and no more than it takes, though no request
// waits; a subscriber that reads is never closed.
TEST_F(ChanLimitsBudget, SubscribersThatStopReadingAreClosedOnceWhatIsHeldPassesTheBudget)
{
    init();
    kiv::ChanLimits lim = budgetLimits();
    lim.stallTimeoutMs = 60000;
    kiv::chanSetLimits(lim);
    std::vector<std::unique_ptr<Conn>> stopped;
    for (int i = 0; i < 4; i++) {
        stopped.push_back(slowConn());
        ASSERT_NE(stopped.back()->ch, nullptr);
    }
    Conn reads;
    ASSERT_NE(reads.ch, nullptr);
    Reader r{&reads, 1 << 20, {}, {}};

    kivtest::StderrCapture cap;
    const long long begun = gNowMs;
    std::vector<long long> closedAt(stopped.size(), -1);
    // When each was last seen to write: a peer that reads nothing still takes a
    // little now and then (its kernel packs what it holds), and that is progress.
    std::vector<long long> wroteAt(stopped.size(), begun);
    long long overAt = -1;
    int firstCloses = 0;
    std::vector<std::string> keptOver;
    for (uint32_t i = 0; i < 300; i++) {
        std::vector<long long> before(stopped.size());
        const std::vector<long long> wroteBefore = wroteAt;
        for (size_t k = 0; k < stopped.size(); k++)
            before[k] = closedAt[k] < 0 ? unwritten(stopped[k]->ch) : 0;
        gNowMs += 100;
        pass(5);
        const bool noneYet = std::count(closedAt.begin(), closedAt.end(), -1) == static_cast<long>(stopped.size());
        for (size_t k = 0; k < stopped.size(); k++) {
            chanRecord *ch = stopped[k]->ch;
            if (closedAt[k] < 0 && ch->pollFlags == CHAN_POLL_FAILED) {
                closedAt[k] = gNowMs - begun;
                _chanClose_(ch);
                if (noneYet)
                    firstCloses++;
            } else if (closedAt[k] < 0 && unwritten(ch) < before[k]) {
                wroteAt[k] = gNowMs;
            }
        }
        // What is held passes the budget after a pass only while none left open
        // had made no progress for 5 s when the pass looked.
        if (kiv::chanHeld() > kBudget)
            for (size_t k = 0; k < stopped.size(); k++)
                if (closedAt[k] < 0 && gNowMs - wroteBefore[k] >= 5000)
                    keptOver.push_back("pass " + std::to_string(i) + ": " + std::to_string(k) + " stalled "
                                       + std::to_string(gNowMs - wroteBefore[k]) + " ms, held "
                                       + std::to_string(kiv::chanHeld()));
        for (size_t k = 0; k < stopped.size(); k++)
            if (closedAt[k] < 0)
                enqueue(stopped[k]->ch, numbered(101, 8 * 1024, i));
        ASSERT_NE(reads.ch->pollFlags, CHAN_POLL_FAILED) << "pass " << i;
        enqueue(reads.ch, numbered(101, 8 * 1024, i));
        r.read();
        if (overAt < 0 && kiv::chanHeld() > kBudget)
            overAt = gNowMs - begun;
    }
    std::string log = cap.take();
    ASSERT_GE(overAt, 0);
    const long long first = *std::min_element(closedAt.begin(), closedAt.end(),
                                              [](long long a, long long b) { return (a < 0 ? LLONG_MAX : a) < (b < 0 ? LLONG_MAX : b); });
    ASSERT_GE(first, 0) << "none closed in 30 s; held " << kiv::chanHeld();
    EXPECT_GE(first, std::max(overAt, 5000LL));
    EXPECT_LT(firstCloses, 4) << "more were closed than it took";
    EXPECT_TRUE(keptOver.empty()) << keptOver.front();
    EXPECT_GE(r.msgs.size(), 298u);
    EXPECT_EQ(linesWith(log, "closed to make room in the budget").size(),
              static_cast<size_t>(std::count_if(closedAt.begin(), closedAt.end(), [](long long t) { return t >= 0; })))
        << log;
}

// A burst of pushes queued at once reaches a subscriber that reads at the pace it
// reads, in order: a pass writes what its socket takes, not one message.
TEST_F(ChanLimitsOneRequest, ASubscriberThatReadsGetsABurstOfPushesAtThePaceItReads)
{
    init();
    kiv::ChanLimits lim = budgetLimits();
    lim.oneRequestAtATime = true;
    lim.stallTimeoutMs = 60000;
    kiv::chanSetLimits(lim);
    Conn sub;
    ASSERT_NE(sub.ch, nullptr);
    for (uint32_t i = 0; i < 5000; i++)
        enqueue(sub.ch, numbered(101, 200, i));
    Reader r{&sub, 1 << 20, {}, {}};
    int passes = 0;
    for (; passes < 100 && r.msgs.size() < 5000; passes++) {
        gNowMs += 100;
        pass(5);
        ASSERT_NE(sub.ch->pollFlags, CHAN_POLL_FAILED);
        r.read();
    }
    ASSERT_EQ(r.msgs.size(), 5000u) << "in " << passes << " passes";
    EXPECT_LT(passes, 20);
    for (uint32_t i = 0; i < 5000; i++)
        ASSERT_TRUE(r.msgs[i] == numbered(101, 200, i)) << "push " << i;
    EXPECT_EQ(kiv::chanHeld(), 0);
}

// Pushes queued behind others to a subscriber take a few buffers between them,
// not one each, so that one who falls behind costs little more than its bytes; and
// they reach it whole and in order, plain or over TLS, however the writes cut them.
class QueuedPushes : public LimitsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QueuedPushes, ShareBuffersAndArriveWholeInOrder)
{
    const bool tls = GetParam();
    bound([](kiv::ChanLimits &l) { l.stallTimeoutMs = 60000; });
    std::unique_ptr<TlsPair> p;
    std::unique_ptr<Conn> c;
    chanRecord *sub = nullptr;
    if (tls) {
        p = std::make_unique<TlsPair>();
        ASSERT_NE(p->server, nullptr);
        sub = p->server;
    } else {
        c = std::make_unique<Conn>();
        ASSERT_NE(c->ch, nullptr);
        sub = c->ch;
    }
    int small = 4096;
    setsockopt(sub->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::vector<std::string> sent;
    sent.push_back(numbered(100, 256 * 1024, 0));
    enqueue(sub, sent.back());
    for (uint32_t i = 1; i <= 5000; i++) {
        sent.push_back(numbered(101, 40 + i % 200, i));
        enqueue(sub, sent.back());
    }
    EXPECT_LT(sub->send->count, 100) << "5,001 messages queued";

    // The peer reads; more pushes come meanwhile, joining what is being written.
    std::vector<std::string> got;
    Reader r{c.get(), 1 << 20, {}, {}};
    // (The client end of the TLS pair takes one message a pass.)
    for (int passes = 0; passes < 40000 && got.size() < sent.size(); passes++) {
        if (passes < 100)
            for (uint32_t i = 0; i < 50; i++) {
                sent.push_back(numbered(101, 40 + i, static_cast<uint32_t>(sent.size())));
                enqueue(sub, sent.back());
            }
        pass(5);
        ASSERT_NE(sub->pollFlags, CHAN_POLL_FAILED);
        if (tls) {
            if (p->client->pollFlags == CHAN_POLL_READY)
                got.push_back(takeMessage(p->client));
        } else {
            r.read();
            got.insert(got.end(), r.msgs.begin(), r.msgs.end());
            r.msgs.clear();
        }
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++)
        ASSERT_TRUE(got[i] == sent[i]) << "message " << i << ": " << got[i].size() << " bytes of " << sent[i].size();
    EXPECT_EQ(kiv::chanHeld(), 0);
}

INSTANTIATE_TEST_SUITE_P(ChanLimits, QueuedPushes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "OverTls" : "Plain"; });

// --- the order of waiting requests -------------------------------------------

namespace {

// Whom a connection acts for: those named heavy act for one user, everyone else
// for another.
std::vector<const chanRecord *> gHeavy;
const char *actsFor(chanRecord *ch)
{
    return std::find(gHeavy.begin(), gHeavy.end(), ch) != gHeavy.end() ? "heavy" : "light";
}

constexpr long long kLargeReply = 768 * 1024;

}  // namespace

// Room for one large reply at a time, and before every grant a newer request asks
// for room just as the room frees. Grants go by turns to the oldest waiting request
// and to the first by who holds least (the newest within a user): none waits for
// ever behind newer ones. The oldest waiter acts for the same user as the rest, or
// for one who holds more than they all.
class WaitingOrder : public LimitsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitingOrder, GrantsGoByTurnsToTheOldestWaitingAndToTheFirstByWhoHoldsLeast)
{
    const bool oldestHoldsMost = GetParam();
    init();
    kiv::ChanLimits lim = budgetLimits();
    lim.actsFor = actsFor;
    kiv::chanSetLimits(lim);

    struct Waiter {
        std::unique_ptr<Conn> c;
        int id;
    };
    std::vector<Waiter> waiting;  // in the order they began to wait
    auto ask = [&](Conn &c, int id) {
        chanBuffer *m = _chanDequeue_(c.ch);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(text(m), message(100 + id, "all"));
        EXPECT_FALSE(kiv::chanReserve(c.ch, kLargeReply)) << "request " << id << " goes before older ones";
        ASSERT_TRUE(kiv::chanEndRequest(c.ch, m));
    };
    // A new connection whose request has been read and waits for its owner.
    auto arrive = [&](int id) {
        auto c = std::make_unique<Conn>();
        narrow(*c);
        EXPECT_TRUE(c->peer->send(message(100 + id, "all")));
        EXPECT_TRUE(pump([&] { return c->ch->pollFlags == CHAN_POLL_READY; }));
        return c;
    };

    // Whoever holds the one reply there is room for; the oldest's user also holds
    // some output that it never reads.
    Conn holder;
    stallWith(holder, kLargeReply);
    std::unique_ptr<Conn> heavy;
    if (oldestHoldsMost) {
        heavy = std::make_unique<Conn>();
        stallWith(*heavy, 128 * 1024);
        gHeavy.push_back(heavy->ch);
    }
    for (int id = 0; id < 2; id++) {
        waiting.push_back({arrive(id), id});
        if (id == 0 && oldestHoldsMost)
            gHeavy.push_back(waiting.back().c->ch);
        ask(*waiting.back().c, id);
    }

    Conn *current = &holder;
    std::vector<std::unique_ptr<Conn>> served;
    std::vector<std::string> turns;
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int id = round + 2;
        std::unique_ptr<Conn> fresh = arrive(id);
        // The holder reads its reply; the newer request asks as the room frees,
        // before any pass has given it to those waiting.
        std::string got;
        ASSERT_TRUE(readUntil(*current, &got, [&] { return current->ch->send->count == 0; }));
        ask(*fresh, id);
        waiting.push_back({std::move(fresh), id});

        size_t granted = waiting.size();
        ASSERT_TRUE(pump([&] {
            for (size_t i = 0; i < waiting.size(); i++)
                if (waiting[i].c->ch->pollFlags == CHAN_POLL_READY)
                    granted = i;
            return granted < waiting.size();
        }));
        turns.push_back(granted == 0 ? "oldest" : granted == waiting.size() - 1 ? "newest" : "other");
        if (turns.size() > 1) {
            EXPECT_NE(turns.back(), turns[turns.size() - 2]) << "grant of request " << waiting[granted].id;
        }
        EXPECT_NE(turns.back(), "other") << "grant of request " << waiting[granted].id;

        // It runs, and its reply holds the room until the next round.
        Conn &g = *waiting[granted].c;
        chanBuffer *m = _chanDequeue_(g.ch);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(text(m), message(100 + waiting[granted].id, "all"));
        EXPECT_TRUE(kiv::chanReserve(g.ch, kLargeReply));
        enqueue(g.ch, message(99, std::string(static_cast<size_t>(kLargeReply) - DAK_HEADER_LEN, 'r')));
        EXPECT_FALSE(kiv::chanEndRequest(g.ch, m));
        _chanFreeBuf_(m);
        served.push_back(std::move(waiting[granted].c));
        current = served.back().get();
        waiting.erase(waiting.begin() + static_cast<long>(granted));
        // The first two waiters, the oldest of all, are among the first four served.
        if (round == 3) {
            for (const Waiter &w : waiting)
                EXPECT_GT(w.id, 1) << "request " << w.id << " still waits";
        }
    }
    gHeavy.clear();
}

INSTANTIATE_TEST_SUITE_P(ChanLimits, WaitingOrder, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "OldestsUserHoldsMost" : "OneUser"; });

// --- a message refused room ----------------------------------------------------

namespace {

// Poll passes of up to 50 ms each that run within 300 ms of wall time.
int passesIn300Ms()
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(300);
    int n = 0;
    while (Clock::now() < end) {
        pass(50);
        n++;
    }
    return n;
}

// A budget of 1 MiB of which a connection that reads nothing holds 900 KiB, and a
// request of 200 KiB sent whole by the peer of b: its first 64 KiB are read, the
// next step of its growth would pass the budget.
constexpr long long kStalled = 900 * 1024;
constexpr int kFirstRead = DAK_HEADER_LEN + 64 * 1024;

void refusedRoom(Conn &a, Conn &b, const std::string &req)
{
    stallWith(a, kStalled);
    roomyPeer(b);
    ASSERT_TRUE(feed(*b.peer, req));
    ASSERT_TRUE(holdsBytes(b.ch, kFirstRead));
    pass();
    ASSERT_LT(kiv::chanHeld(), kBudget);
    ASSERT_GT(kiv::chanHeld() + kFirstRead, kBudget);
}

}  // namespace

// The table with a budget of 1 MiB (and a frame time when given), a connection a
// that reads nothing, and b, whose peer sends req and is refused room for it.
class ChanLimitsRefusedRoom : public LimitsTest {
protected:
    void start(const std::string &req, long long frameTimeoutMs = 0)
    {
        init();
        kiv::ChanLimits lim = budgetLimits();
        lim.frameTimeoutMs = frameTimeoutMs;
        kiv::chanSetLimits(lim);
        a = std::make_unique<Conn>();
        b = std::make_unique<Conn>();
        ASSERT_NE(a->ch, nullptr);
        ASSERT_NE(b->ch, nullptr);
        refusedRoom(*a, *b, req);
    }

    std::unique_ptr<Conn> a, b;
};

TEST_F(ChanLimitsRefusedRoom, ItsConnectionIsNotPolledForReadingAndReadsOnOnceRoomFrees)
{
    const std::string req = message(110, patterned(200 * 1024));
    ASSERT_NO_FATAL_FAILURE(start(req));

    // Nothing to read from it and nothing else to do: each pass waits its time.
    const unsigned long reads = kiv::chanIoCounts().reads;
    EXPECT_LE(passesIn300Ms(), 10);
    EXPECT_EQ(kiv::chanIoCounts().reads, reads);
    chanBuffer *held = nullptr;
    ASSERT_EQ(_chanPeek_(b->ch, &held), 0);
    EXPECT_EQ(held->position, kFirstRead);

    // The stalled peer reads its reply: the request is read on, whole and intact.
    std::string got;
    ASSERT_TRUE(readUntil(*a, &got, [&] { return b->ch->pollFlags == CHAN_POLL_READY; }));
    EXPECT_TRUE(takeMessage(b->ch) == req);
}

TEST_F(ChanLimitsRefusedRoom, RoomThatFreesLaterInAPassIsSeenWithoutWaitingForTheCallersTime)
{
    const std::string req = message(113, patterned(200 * 1024));
    ASSERT_NO_FATAL_FAILURE(start(req));

    // The owner drops the stalled connection; the pass closes it after it has
    // looked at b, which has no event to wake it. A pass that would wait a minute
    // comes round within a bound while b waits for room.
    a->ch->state = CHAN_DORMANT;
    using Clock = std::chrono::steady_clock;
    const auto begun = Clock::now();
    for (int i = 0; i < 20 && b->ch->pollFlags != CHAN_POLL_READY; i++)
        pass(60000);
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(10));
    EXPECT_TRUE(takeMessage(b->ch) == req);
}

TEST_F(ChanLimitsRefusedRoom, TheTimeItWaitsForRoomDoesNotCountTowardsItsFrameTime)
{
    // The peer sends 150 KiB of its 200 KiB request and then nothing more.
    const std::string req = message(111, patterned(200 * 1024));
    const int sent = DAK_HEADER_LEN + 150 * 1024;
    ASSERT_NO_FATAL_FAILURE(start(req.substr(0, static_cast<size_t>(sent)), 60000));

    // Two minutes waiting for room.
    for (int i = 1; i <= 6; i++) {
        gNowMs = kStart + 20000 * i;
        pass();
        ASSERT_NE(b->ch->pollFlags, CHAN_POLL_FAILED) << gNowMs - kStart << " ms";
    }
    // Room comes, and the request is read as far as it was sent; from there its
    // time runs again.
    std::string got;
    ASSERT_TRUE(readUntil(*a, &got, [&] { return a->ch->send->count == 0; }));
    ASSERT_TRUE(holdsBytes(b->ch, sent));

    kivtest::StderrCapture cap;
    gNowMs = kStart + 120000 + 59999;
    pass();
    EXPECT_NE(b->ch->pollFlags, CHAN_POLL_FAILED);
    gNowMs = kStart + 120000 + 60000;
    pass();
    std::string log = cap.take();
    EXPECT_EQ(b->ch->pollFlags, CHAN_POLL_FAILED);
    expectOneLine(log, "WARN",
                  "_chanPoll_(): connection of " + b->peer->who() + " closed: a request was not complete within 60 s ("
                      + std::to_string(sent) + " of " + std::to_string(req.size()) + " bytes received)");
}

namespace {

// The peer of c sends 640 KiB of a body of 4 MiB: its buffer grows past 512 KiB and
// the next step would pass the budget of 1 MiB. With nothing else held that could
// free the room, its time runs, and the time-out ends it at 60 s from kStart, not a
// millisecond before.
void refusedAloneTimesOut(Conn &c)
{
    const std::string req = message(112, patterned(4 * 1024 * 1024));
    const int sent = 640 * 1024;
    roomyPeer(c);
    ASSERT_TRUE(feed(*c.peer, req.substr(0, sent)));
    chanBuffer *m = nullptr;
    ASSERT_TRUE(pump([&] { return _chanPeek_(c.ch, &m) == 0 && m->position >= 512 * 1024; }));
    pass();
    const int got = m->position;
    pass();
    ASSERT_EQ(m->position, got);
    ASSERT_LT(got, sent);

    kivtest::StderrCapture cap;
    gNowMs = kStart + 59999;
    pass();
    EXPECT_NE(c.ch->pollFlags, CHAN_POLL_FAILED);
    gNowMs = kStart + 60000;
    pass();
    std::string log = cap.take();
    EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_FAILED);
    EXPECT_EQ(linesWith(log, "a request was not complete within 60 s").size(), 1u) << log;
}

}  // namespace

TEST_F(ChanLimitsRefusedRoom, WhenNothingHeldFreesByItselfItsTimeRunsAndTheTimeOutEndsIt)
{
    init();
    kiv::ChanLimits lim = budgetLimits();
    lim.frameTimeoutMs = 60000;
    kiv::chanSetLimits(lim);
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    refusedAloneTimesOut(c);
}

// A key update (a whole record without plaintext) leaves nothing held: not even the
// buffer of a header. So when a message refused room is all that is held besides,
// nothing can free the room, and that message's time-out still ends it.
TEST_F(ChanLimitsTimeout, OverTlsAKeyUpdateLeavesNothingHeldSoARefusedMessageStillTimesOut)
{
    init();
    kiv::ChanLimits lim = budgetLimits();
    lim.frameTimeoutMs = 60000;
    kiv::chanSetLimits(lim);
    TlsPair p;
    ASSERT_NO_FATAL_FAILURE(deliverOne(p));
    const std::string update = keyUpdate(p);
    ASSERT_FALSE(update.empty());
    ASSERT_NO_FATAL_FAILURE(sendRaw(p, update));
    for (int i = 0; i < 5; i++)
        pass(20);
    EXPECT_EQ(kiv::chanHeld(), 0);
    EXPECT_EQ(p.server->recv->count, 0);

    Conn c;
    ASSERT_NE(c.ch, nullptr);
    refusedAloneTimesOut(c);
    EXPECT_NE(p.server->pollFlags, CHAN_POLL_FAILED);
}

// A peer sends 640 KiB of a 4 MiB frame and stops: its 512 KiB buffer is half the
// budget, and the step to 1 MiB is refused. Beside it the only thing held that
// frees by itself is a header begun by another peer, a new one every 50 s (each
// closed by its own first-request time): far less than the room the frame lacks,
// so the frame's time runs and ends it after 60 s.
TEST_F(ChanLimitsRefusedRoom, ItsTimeRunsWhileWhatFreesByItselfIsLessThanTheRoomItLacks)
{
    init();
    kiv::ChanLimits lim = budgetLimits();
    lim.frameTimeoutMs = 60000;
    lim.firstRequestMs = 60000;
    lim.bodyLimit = bodyLimit;
    gBodyLimit = 4 * 1024 * 1024;
    kiv::chanSetLimits(lim);
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    roomyPeer(c);
    const std::string req = message(115, patterned(4 * 1024 * 1024));
    ASSERT_TRUE(feed(*c.peer, req.substr(0, DAK_HEADER_LEN + 640 * 1024)));
    chanBuffer *m = nullptr;
    ASSERT_TRUE(pump([&] { return _chanPeek_(c.ch, &m) == 0 && m->position >= 512 * 1024; }));
    pass();
    ASSERT_GT(kiv::chanHeld() + 512 * 1024, kBudget);

    kivtest::StderrCapture cap;
    std::vector<std::unique_ptr<Peer>> tricklers;
    const long long begun = gNowMs;
    long long closedAt = 0;
    for (long long t = 0; t <= 600000 && closedAt == 0; t += 1000) {
        if (t % 50000 == 0) {
            tricklers.push_back(std::make_unique<Peer>(c.port));
            ASSERT_TRUE(tricklers.back()->send(message(116, "x").substr(0, 1)));
        }
        gNowMs = begun + t;
        list_t *out = nullptr;
        _chanPoll_(nullptr, 0, &out, 5);
        // The owner accepts newcomers and closes what failed, as a server does.
        for (auto *ch = reinterpret_cast<chanRecord *>(out->forw); ch != reinterpret_cast<chanRecord *>(out);) {
            auto *next = ch->forw;
            if (ch == c.ch && ch->pollFlags == CHAN_POLL_FAILED)
                closedAt = t;
            else if (ch->pollFlags == CHAN_POLL_FAILED)
                _chanClose_(ch);
            else if (!ch->connected && ch->pollFlags == CHAN_POLL_READY)
                _chanAccept_(ch);
            ch = next;
        }
    }
    std::string log = cap.take();
    ASSERT_GT(closedAt, 0) << "still held after 600 s";
    EXPECT_GE(closedAt, 59000);
    EXPECT_LE(closedAt, 61000);
    EXPECT_EQ(linesWith(log, "connection of " + c.peer->who() + " closed: a request was not complete within 60 s")
                  .size(),
              1u)
        << log;
    gBodyLimit = 0;
}

// --- a listener out of descriptors -----------------------------------------

namespace {

// Takes every descriptor the process may still open (under a soft limit lowered
// to a little above those in use) and gives them all back at the end of the scope.
class Exhaust {
public:
    Exhaust()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highestOpen() + 16);
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            int fd = dup(STDERR_FILENO);
            if (fd < 0) {
                full_ = errno == EMFILE;
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~Exhaust() { release(); }
    Exhaust(const Exhaust &) = delete;
    Exhaust &operator=(const Exhaust &) = delete;

    bool full() const { return full_; }
    void release()
    {
        for (int fd : fds_)
            close(fd);
        fds_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    static int highestOpen()
    {
        int high = 2;
        DIR *d = opendir("/proc/self/fd");
        if (d == nullptr)
            return 1024;
        while (struct dirent *e = readdir(d))
            high = std::max(high, atoi(e->d_name));
        closedir(d);
        return high;
    }

    struct rlimit saved_{};
    std::vector<int> fds_;
    bool full_ = false;
};

}  // namespace

TEST_F(ChanLimitsAccept, AListenerOutOfDescriptorsPausesDoublingAndResumesOnceTheyFree)
{
    init();
    kiv::chanSetLimits(limits());
    int port = 0;
    chanRecord *l = listenAny(&port);
    ASSERT_NE(l, nullptr);
    Peer first(port), second(port);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(pump([&] { return l->pollFlags == CHAN_POLL_READY; }));
    const std::string sock = std::to_string(l->sock);
    const std::string warning = "_chanAccept_(): cannot accept connections on socket " + sock
                                + " (Too many open files); accepting pauses until descriptors free";
    const std::string again = "_chanAccept_(): accepting connections on socket " + sock + " again";

    kivtest::StderrCapture cap;
    {
        Exhaust ex;
        ASSERT_TRUE(ex.full());
        errno = 0;
        ASSERT_EQ(_chanAccept_(l), nullptr);
        EXPECT_EQ(errno, EMFILE);
        EXPECT_TRUE(kiv::chanAcceptPaused(l));
        // Each pause is sat out (the waiting connection is not reported), then the
        // listener is tried again; while the descriptors stay taken the pause
        // doubles up to a second.
        for (long long pause : {100, 200, 400, 800, 1000, 1000}) {
            SCOPED_TRACE(pause);
            const long long from = gNowMs;
            gNowMs = from + pause - 1;
            pass();
            ASSERT_EQ(l->pollFlags, 0);
            gNowMs = from + pause;
            pass(1000);
            ASSERT_EQ(l->pollFlags, CHAN_POLL_READY);
            ASSERT_EQ(_chanAccept_(l), nullptr);
            ASSERT_TRUE(kiv::chanAcceptPaused(l));
        }
    }

    // The descriptors are back: after its pause the listener accepts again.
    gNowMs += 1000;
    chanRecord *ch = acceptOne(l);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(std::string(ch->who), first.who());
    EXPECT_FALSE(kiv::chanAcceptPaused(l));
    std::string log = cap.take();
    expectOneLine(log, "WARN", warning);
    expectOneLine(log, "INFO", again);

    // A new episode warns again and starts from the shortest pause.
    kivtest::StderrCapture cap2;
    {
        Exhaust ex;
        ASSERT_TRUE(ex.full());
        ASSERT_TRUE(pump([&] { return l->pollFlags == CHAN_POLL_READY; }));
        ASSERT_EQ(_chanAccept_(l), nullptr);
        gNowMs += 99;
        pass();
        EXPECT_EQ(l->pollFlags, 0);
    }
    gNowMs += 1;
    chanRecord *ch2 = acceptOne(l);
    ASSERT_NE(ch2, nullptr);
    EXPECT_EQ(std::string(ch2->who), second.who());
    log = cap2.take();
    expectOneLine(log, "WARN", warning);
    expectOneLine(log, "INFO", again);
}

// --- admission ---------------------------------------------------------------

namespace {

using ChanLimitsAdmission = LimitsTest;

// One pass and what an owner does after it: the connections reported failed are
// closed, and a listener reported ready accepts one connection, which comes back
// (null when none was accepted).
chanRecord *ownerPass(chanRecord *listener)
{
    pass(5);
    list_t *active = kiv::chanActive();
    for (auto *c = reinterpret_cast<chanRecord *>(active->forw); c != reinterpret_cast<chanRecord *>(active);
         c = c->forw)
        if (c->connected && c->state != CHAN_DORMANT && c->pollFlags == CHAN_POLL_FAILED)
            c->state = CHAN_DORMANT;
    return listener->pollFlags == CHAN_POLL_READY ? _chanAccept_(listener) : nullptr;
}

// A client of the listener on port and the record the owner accepted for it.
struct Client {
    std::unique_ptr<Peer> peer;
    chanRecord *ch = nullptr;
    std::string who;

    Client(chanRecord *listener, int port) : peer(std::make_unique<Peer>(port)), who(peer->who())
    {
        for (int i = 0; i < 50 && ch == nullptr; i++)
            ch = ownerPass(listener);
    }
    // The layer has not closed it: no end of stream has reached the peer.
    bool open() { return !peer->sawClose(0); }
};

// The lines of log that say a connection gave way for a new one.
std::vector<std::string> gaveWay(const std::string &log)
{
    return linesWith(log, "closed to make room for a new connection");
}

// A table of maxChannels records under the bounds lim, with room made for
// newcomers, and a listener on *port.
chanRecord *makingRoom(int maxChannels, kiv::ChanLimits lim, int *port)
{
    init({.maxChannels = maxChannels});
    lim.makeRoomForNewcomers = true;
    kiv::chanSetLimits(lim);
    return listenAny(port);
}

}  // namespace

TEST_F(ChanLimitsAdmission, AConnectionWithoutAWholeRequestWithinItsTimeAfterItsAcceptFails)
{
    bound([](kiv::ChanLimits &l) { l.firstRequestMs = 60000; });
    int port = 0;
    chanRecord *plain = listenAny(&port);
    const auto &pki = kivtest::TestPki::get();
    const int tlsSock = chanSSLServerSocket(0, pki.serverParam("hostA").c_str(), "hostA");
    ASSERT_GE(tlsSock, 0);
    auto *tls = reinterpret_cast<chanRecord *>(kiv::chanActive()->forw);

    // A client that sent a whole request is never closed for its silence after.
    Client idle(plain, port);
    ASSERT_NE(idle.ch, nullptr);
    ASSERT_TRUE(idle.peer->send(message(74, "q")));
    ASSERT_TRUE(pump([&] { return idle.ch->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(takeMessage(idle.ch), message(74, "q"));

    const std::string handshake = " (its TLS handshake was not finished)";
    struct Case {
        const char *what;
        chanRecord *listener;
        int port;
        std::string sent;
        std::string detail;
    } cases[] = {
        {"silent", plain, port, "", ""},
        {"part of a header", plain, port, message(75, "x").substr(0, 10), ""},
        {"no TLS handshake", tls, sockfd_getport(tlsSock), "", handshake},
        {"half a TLS handshake", tls, sockfd_getport(tlsSock), std::string("\x16\x03\x01\x00\xff\x01", 6), handshake},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const long long start = gNowMs;
        Client c(k.listener, k.port);
        ASSERT_NE(c.ch, nullptr);
        if (!k.sent.empty()) {
            ASSERT_TRUE(c.peer->send(k.sent));
            for (int i = 0; i < 5; i++)
                pass(5);
        }
        kivtest::StderrCapture cap;
        gNowMs = start + 59999;
        ownerPass(plain);
        EXPECT_TRUE(c.open()) << "not before 60 s";
        gNowMs = start + 60000;
        ownerPass(plain);
        ownerPass(plain);
        std::string log = cap.take();
        EXPECT_TRUE(c.peer->sawClose());
        expectOneLine(log, "WARN",
                      "_chanPoll_(): connection of " + c.who + " closed: no whole request within 60 s of its accept"
                          + k.detail);
        gNowMs += 1000;
    }

    // A TLS client whose handshake is over and that sends nothing goes the same way.
    const long long start = gNowMs;
    TlsPair p;
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(gTlsConnected, 1);
    const std::string who = p.server->who;
    kivtest::StderrCapture cap;
    gNowMs = start + 59999;
    pass();
    EXPECT_NE(p.server->pollFlags, CHAN_POLL_FAILED);
    gNowMs = start + 60000;
    pass();
    std::string log = cap.take();
    EXPECT_EQ(p.server->pollFlags, CHAN_POLL_FAILED);
    expectOneLine(log, "WARN", "_chanPoll_(): connection of " + who + " closed: no whole request within 60 s of its accept");

    gNowMs += 600000;
    ownerPass(plain);
    EXPECT_TRUE(idle.open()) << "idle for " << (gNowMs - kStart) / 1000 << " s";
    EXPECT_NE(idle.ch->pollFlags, CHAN_POLL_FAILED);
}

TEST_F(ChanLimitsAdmission, AFullTableMakesTheLongestIdleNotLoggedOnGiveWaySubscribersLastNewcomersAfterThem)
{
    // The listener and four connections fill the table; they come 10 s apart.
    int port = 0;
    chanRecord *l = makingRoom(5, limits(), &port);
    Client a(l, port);  // logs on: never gives way, though idle longest
    gNowMs += 10000;
    Client b(l, port);  // subscribes without logging on
    gNowMs += 10000;
    Client c(l, port);
    gNowMs += 10000;
    Client d(l, port);
    for (Client *k : {&a, &b, &c, &d})
        ASSERT_NE(k->ch, nullptr);
    kiv::chanSetLoggedOn(a.ch, true);
    kiv::chanSetSubscribed(b.ch, true);
    ASSERT_EQ(kiv::chanInactive()->count, 0);
    EXPECT_EQ(kiv::chanNotLoggedOn(), 3);

    kivtest::StderrCapture cap;
    // e pushes out c. d is heard from after e came: for f, the one idle longest
    // is e, though d is older.
    gNowMs = kStart + 40000;
    Client e(l, port);
    ASSERT_NE(e.ch, nullptr);
    gNowMs = kStart + 45000;
    ASSERT_TRUE(d.peer->send(message(76, "x").substr(0, 4)));
    ASSERT_TRUE(holdsBytes(d.ch, 4));
    gNowMs = kStart + 50000;
    Client f(l, port);
    ASSERT_NE(f.ch, nullptr);
    kiv::chanSetLoggedOn(d.ch, true);
    // Left to give way: f and the subscriber, idle longer; f goes.
    gNowMs = kStart + 60000;
    Client g(l, port);
    ASSERT_NE(g.ch, nullptr);
    // g has not logged on a second later: a newcomer, it outlasts the subscriber.
    gNowMs = kStart + 61000;
    Client h(l, port);
    ASSERT_NE(h.ch, nullptr);
    std::string log = cap.take();

    std::vector<std::string> w = gaveWay(log);
    ASSERT_EQ(w.size(), 4u) << log;
    const std::string why = " closed to make room for a new connection: every record is in use and it has not logged on (";
    EXPECT_EQ(w[0].substr(w[0].find("_chanAccept_")), "_chanAccept_(): connection of " + c.who + why + "a connection idle for 20 s)");
    EXPECT_NE(w[1].find("connection of " + e.who + why + "a connection idle for 10 s)"), std::string::npos) << w[1];
    EXPECT_NE(w[2].find("connection of " + f.who + why + "a connection idle for 10 s)"), std::string::npos) << w[2];
    EXPECT_NE(w[3].find("connection of " + b.who + why + "a subscriber idle for 51 s)"), std::string::npos) << w[3];
    EXPECT_TRUE(linesWith(log, "_chanAccept_() failed").empty());
    for (Client *gone : {&b, &c, &e, &f})
        EXPECT_TRUE(gone->peer->sawClose()) << gone->who;
    for (Client *kept : {&a, &d, &g, &h})
        EXPECT_TRUE(kept->open()) << kept->who;
    EXPECT_EQ(kiv::chanNotLoggedOn(), 2);
}

// A first request the budget has no room for is not read on, so no byte of it is
// seen: it counts as heard all the same, and a connection that has sent nothing
// since gives way before it.
TEST_F(ChanLimitsAdmission, AMessageRefusedRoomCountsAsHeardWhenAFullTableChoosesWhoGivesWay)
{
    int port = 0;
    chanRecord *l = makingRoom(4, budgetLimits(), &port);
    Client a(l, port);  // logged on, holds 900 KiB it never reads
    Client b(l, port);  // its 200 KiB first request is refused room
    ASSERT_NE(a.ch, nullptr);
    ASSERT_NE(b.ch, nullptr);
    kiv::chanSetLoggedOn(a.ch, true);
    int small = 4096;
    setsockopt(a.ch->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    enqueue(a.ch, message(90, std::string(static_cast<size_t>(kStalled) - DAK_HEADER_LEN, 'b')));
    writeUntilFull(a.ch);
    int big = 512 * 1024;
    setsockopt(b.peer->fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    const std::string req = message(124, patterned(200 * 1024));
    ASSERT_TRUE(feed(*b.peer, req));
    ASSERT_TRUE(holdsBytes(b.ch, kFirstRead));
    pass();

    gNowMs = kStart + 10000;
    Client c(l, port);  // sends nothing
    ASSERT_NE(c.ch, nullptr);
    ASSERT_EQ(kiv::chanInactive()->count, 0);
    kivtest::StderrCapture cap;
    gNowMs = kStart + 20000;
    Client e(l, port);
    ASSERT_NE(e.ch, nullptr);
    std::string log = cap.take();
    std::vector<std::string> w = gaveWay(log);
    ASSERT_EQ(w.size(), 1u) << log;
    EXPECT_NE(w[0].find("connection of " + c.who + " closed"), std::string::npos) << w[0];
    EXPECT_TRUE(c.peer->sawClose());
    EXPECT_TRUE(b.open());

    // Once a has read its reply, b's request is read on, whole.
    std::string got;
    for (int i = 0; i < 20000 && b.ch->pollFlags != CHAN_POLL_READY; i++) {
        pass(5);
        char buf[65536];
        ssize_t r = ::recv(a.peer->fd(), buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0)
            got.append(buf, static_cast<size_t>(r));
    }
    EXPECT_TRUE(takeMessage(b.ch) == req);
}

TEST_F(ChanLimitsAdmission, WithEveryRecordLoggedOnNewcomersAreRefusedWhileTheListenerPauses)
{
    int port = 0;
    chanRecord *l = makingRoom(3, limits(), &port);
    Client a(l, port);
    gNowMs += 1000;
    Client b(l, port);
    ASSERT_NE(a.ch, nullptr);
    ASSERT_NE(b.ch, nullptr);
    kiv::chanSetLoggedOn(a.ch, true);
    kiv::chanSetLoggedOn(b.ch, true);
    const std::string sock = std::to_string(l->sock);

    kivtest::StderrCapture cap;
    // Refused as a full table always was, and the listener sits out 100 ms, then
    // 200 ms: the next connection waits on the backlog meanwhile.
    Peer first(port);
    ASSERT_EQ(ownerPass(l), nullptr);
    EXPECT_TRUE(first.sawClose());
    EXPECT_TRUE(kiv::chanAcceptPaused(l));
    for (long long pause : {100, 200}) {
        SCOPED_TRACE(pause);
        Peer next(port);
        const long long from = gNowMs;
        gNowMs = from + pause - 1;
        ownerPass(l);
        EXPECT_FALSE(next.sawClose(50));
        gNowMs = from + pause;
        ownerPass(l);
        EXPECT_TRUE(next.sawClose());
    }

    // a logs off: the next newcomer takes its place once the pause is over.
    kiv::chanSetLoggedOn(a.ch, false);
    gNowMs += 400;
    Client c(l, port);
    ASSERT_NE(c.ch, nullptr);
    EXPECT_FALSE(kiv::chanAcceptPaused(l));
    std::string log = cap.take();
    EXPECT_TRUE(a.peer->sawClose());
    EXPECT_TRUE(b.open());
    expectOneLine(log, "WARN",
                  "_chanAccept_(): connection refused on socket " + sock
                      + ": every record is in use by a connection that has logged on; accepting pauses while the "
                        "table stays full");
    ASSERT_EQ(gaveWay(log).size(), 1u) << log;
    EXPECT_NE(gaveWay(log)[0].find("connection of " + a.who + " closed"), std::string::npos);
    expectOneLine(log, "INFO", "_chanAccept_(): accepting connections on socket " + sock + " again");
}

TEST_F(ChanLimitsAdmission, OverTheCapOnConnectionsNotLoggedOnTheLongestIdleOfThemGivesWay)
{
    bound([](kiv::ChanLimits &l) { l.maxNotLoggedOn = 3; });
    int port = 0;
    chanRecord *l = listenAny(&port);
    Client on(l, port);
    ASSERT_NE(on.ch, nullptr);
    kiv::chanSetLoggedOn(on.ch, true);
    gNowMs += 1000;
    Client a(l, port);
    gNowMs += 1000;
    Client b(l, port);
    gNowMs += 1000;
    Client c(l, port);
    for (Client *k : {&a, &b, &c})
        ASSERT_NE(k->ch, nullptr);
    kiv::chanSetSubscribed(b.ch, true);
    EXPECT_EQ(kiv::chanNotLoggedOn(), 3);

    kivtest::StderrCapture cap;
    // A fourth not logged on makes a give way. A log-off (heard from as it asks
    // for it) is one more too: c goes. The next newcomer makes d go, and the
    // subscriber, idle longest, stays.
    gNowMs = kStart + 4000;
    Client d(l, port);
    ASSERT_NE(d.ch, nullptr);
    EXPECT_EQ(kiv::chanNotLoggedOn(), 3);
    gNowMs = kStart + 5000;
    ASSERT_TRUE(on.peer->send(message(77, "x").substr(0, 4)));
    ASSERT_TRUE(holdsBytes(on.ch, 4));
    kiv::chanSetLoggedOn(on.ch, false);
    EXPECT_EQ(kiv::chanNotLoggedOn(), 3);
    gNowMs = kStart + 6000;
    Client e(l, port);
    ASSERT_NE(e.ch, nullptr);
    for (int i = 0; i < 3; i++)
        ownerPass(l);
    std::string log = cap.take();

    std::vector<std::string> w = gaveWay(log);
    ASSERT_EQ(w.size(), 3u) << log;
    const std::string why = " closed to make room for a new connection: 3 connections have not logged on (";
    EXPECT_NE(w[0].find("connection of " + a.who + why + "a connection idle for 3 s)"), std::string::npos) << w[0];
    EXPECT_NE(w[1].find("connection of " + c.who + why + "a connection idle for 2 s)"), std::string::npos) << w[1];
    EXPECT_NE(w[2].find("connection of " + d.who + why + "a connection idle for 2 s)"), std::string::npos) << w[2];
    for (Client *gone : {&a, &c, &d})
        EXPECT_TRUE(gone->peer->sawClose()) << gone->who;
    for (Client *kept : {&b, &on, &e})
        EXPECT_TRUE(kept->open()) << kept->who;
    EXPECT_EQ(kiv::chanNotLoggedOn(), 3);
}

// A light request that asks room for a large reply goes back only while other
// light ones wait: one whose connection gave way to a newcomer in the pass, or
// that its owner closed, no longer waits, and the request is given its room.
class LightLeftGone : public LimitsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LightLeftGone, ALightRequestAskingRoomIsNotSentBackForOneThatIsGone)
{
    const bool givesWay = GetParam();
    bound([](kiv::ChanLimits &l) {
        l.oneRequestAtATime = true;
        l.budget = 64 * kBudget;
        l.maxNotLoggedOn = 1;
    });
    int port = 0;
    chanRecord *l = listenAny(&port);
    Client a(l, port);
    ASSERT_NE(a.ch, nullptr);
    kiv::chanSetLoggedOn(a.ch, true);  // b is the one that gives way
    Client b(l, port);
    ASSERT_NE(b.ch, nullptr);
    gNowMs += 3000;
    std::unique_ptr<Peer> newcomer;
    if (givesWay)
        newcomer = std::make_unique<Peer>(port);
    ASSERT_TRUE(a.peer->send(message(166, "all")));
    ASSERT_TRUE(b.peer->send(message(167, "all")));
    ASSERT_TRUE(pump([&] {
        return a.ch->pollFlags == CHAN_POLL_READY && b.ch->pollFlags == CHAN_POLL_READY
               && (!givesWay || l->pollFlags == CHAN_POLL_READY);
    }));
    if (!givesWay)
        _chanClose_(b.ch);

    kivtest::StderrCapture cap;
    bool reached = false;
    list_t *active = kiv::chanActive();
    for (auto *ch = reinterpret_cast<chanRecord *>(active->forw); ch != reinterpret_cast<chanRecord *>(active);
         ch = ch->forw) {
        if (ch->pollFlags != CHAN_POLL_READY)
            continue;
        if (!ch->connected) {
            EXPECT_NE(_chanAccept_(ch), nullptr);
            continue;
        }
        ASSERT_EQ(ch, a.ch);
        reached = true;
        chanBuffer *m = _chanDequeue_(ch);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(kiv::chanReserve(ch, kBudget));
        EXPECT_FALSE(kiv::chanWaitsForRoom(ch));
        enqueue(ch, message(168, std::string(kBudget - DAK_HEADER_LEN, 'a')));
        EXPECT_FALSE(kiv::chanEndRequest(ch, m));
        _chanFreeBuf_(m);
    }
    EXPECT_TRUE(reached);
    if (givesWay) {
        EXPECT_EQ(gaveWay(cap.take()).size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(ChanLimits, LightLeftGone, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "GaveWay" : "ClosedByItsOwner"; });

// --- the owner's share of a pass ------------------------------------------------

namespace {

struct BusyLoad {
    int clients;
    long long costMs;  // what each request of theirs costs its owner
};

std::ostream &operator<<(std::ostream &os, const BusyLoad &l)
{
    return os << l.clients << " clients at " << l.costMs << " ms";
}

}  // namespace

class BusyClients : public LimitsTest, public ::testing::WithParamInterface<BusyLoad> {};

// Busy clients ask again as soon as their reply is whole, and each of their
// requests takes its owner costMs on the clock, so that every pass has spent its
// share after one or two of them. Served by age, each is answered in its turn:
// none falls more than a turn behind another, and a newcomer's request, light,
// goes in the pass that reads it.
TEST_P(BusyClients, AreEachServedInTheirTurnAndANewcomerIsNotKeptBehindThem)
{
    const BusyLoad load = GetParam();
    bound([](kiv::ChanLimits &l) { l.oneRequestAtATime = true; });
    const size_t n = static_cast<size_t>(load.clients);
    std::vector<std::unique_ptr<Conn>> conns;
    for (size_t i = 0; i <= n; i++) {  // the last is the newcomer, accepted already
        conns.push_back(std::make_unique<Conn>());
        ASSERT_NE(conns.back()->ch, nullptr);
    }
    auto indexOf = [&](const chanRecord *ch) {
        for (size_t i = 0; i < conns.size(); i++)
            if (conns[i]->ch == ch)
                return i;
        return conns.size();
    };
    const std::string ask = message(140, "again"), reply = message(141, "done");
    for (size_t i = 0; i < n; i++)
        ASSERT_TRUE(conns[i]->peer->send(ask));
    std::vector<int> answers(n, 0);
    std::vector<std::string> got(n);
    constexpr int kPasses = 40, kNewcomerPass = 30;
    int newcomerServed = -1;
    for (int passNo = 0; passNo < kPasses; passNo++) {
        if (passNo == kNewcomerPass) {
            ASSERT_TRUE(conns[n]->peer->send(message(150, "hello")));
        }
        list_t *out = nullptr;
        _chanPoll_(nullptr, 0, &out, 20);
        for (auto *ch = reinterpret_cast<chanRecord *>(out->forw); ch != reinterpret_cast<chanRecord *>(out);
             ch = ch->forw) {
            if (!ch->connected || ch->pollFlags != CHAN_POLL_READY)
                continue;
            if (kiv::chanPassSpent(ch)) {
                kiv::chanServeNext(ch);
                continue;
            }
            const size_t who = indexOf(ch);
            chanBuffer *m = _chanDequeue_(ch);
            ASSERT_NE(m, nullptr);
            if (who == n) {
                newcomerServed = passNo;
                gNowMs += 1;
            } else {
                gNowMs += load.costMs;
            }
            enqueue(ch, reply);
            EXPECT_FALSE(kiv::chanEndRequest(ch, m));
            _chanFreeBuf_(m);
        }
        // Each reads what came and asks again once its reply is whole.
        for (size_t i = 0; i < n; i++) {
            char buf[256];
            ssize_t r;
            while ((r = ::recv(conns[i]->peer->fd(), buf, sizeof(buf), MSG_DONTWAIT)) > 0)
                got[i].append(buf, static_cast<size_t>(r));
            while (got[i].size() >= reply.size()) {
                ASSERT_EQ(got[i].substr(0, reply.size()), reply);
                got[i].erase(0, reply.size());
                answers[i]++;
                ASSERT_TRUE(conns[i]->peer->send(ask));
            }
        }
    }
    const int most = *std::max_element(answers.begin(), answers.end());
    const int least = *std::min_element(answers.begin(), answers.end());
    const double mean = std::accumulate(answers.begin(), answers.end(), 0.0) / static_cast<double>(n);
    std::string counts;
    for (int a : answers)
        counts += std::to_string(a) + " ";
    EXPECT_GE(least, mean / 2) << counts;
    EXPECT_LE(most - least, 2) << counts;
    EXPECT_GE(least, kPasses / static_cast<int>(n + 1) - 1) << counts;
    EXPECT_EQ(newcomerServed, kNewcomerPass);
}

INSTANTIATE_TEST_SUITE_P(ChanLimits, BusyClients,
                         ::testing::Values(BusyLoad{3, 150}, BusyLoad{5, 60}, BusyLoad{8, 40}),
                         [](const auto &info) {
                             return std::to_string(info.param.clients) + "At" + std::to_string(info.param.costMs)
                                    + "ms";
                         });

// A flood of light requests (new clients' first ones) goes first, but for a share
// of each pass only: the oldest of the others is served in every pass, and the
// light ones left over go first in the next.
TEST_F(ChanLimitsOneRequest, LightRequestsGoFirstForTheirShareOfAPassAndTheOldestOtherStillGoes)
{
    bound([](kiv::ChanLimits &l) { l.oneRequestAtATime = true; });
    Conn busy;
    ASSERT_NE(busy.ch, nullptr);
    std::vector<std::unique_ptr<Conn>> fresh;
    for (int i = 0; i < 6; i++) {
        fresh.push_back(std::make_unique<Conn>());
        ASSERT_NE(fresh.back()->ch, nullptr);
    }
    // The busy client's first request is light too; it costs 200 ms, so the next
    // is not.
    ASSERT_TRUE(busy.peer->send(message(160, "first")));
    ASSERT_TRUE(pump([&] { return busy.ch->pollFlags == CHAN_POLL_READY; }));
    chanBuffer *m = _chanDequeue_(busy.ch);
    gNowMs += 200;
    EXPECT_FALSE(kiv::chanEndRequest(busy.ch, m));
    _chanFreeBuf_(m);
    ASSERT_TRUE(busy.peer->send(message(161, "second")));
    ASSERT_TRUE(pump([&] { return busy.ch->pollFlags == CHAN_POLL_READY; }, 200, 20));
    kiv::chanServeNext(busy.ch);
    for (auto &f : fresh)
        ASSERT_TRUE(f->peer->send(message(162, "hello")));

    // Each light request costs 20 ms: two and a half fit in their share.
    std::vector<std::vector<std::string>> order;
    for (int passNo = 0; passNo < 6 && (order.empty() || order.size() < 4); passNo++) {
        list_t *out = nullptr;
        _chanPoll_(nullptr, 0, &out, 20);
        std::vector<std::string> served;
        for (auto *ch = reinterpret_cast<chanRecord *>(out->forw); ch != reinterpret_cast<chanRecord *>(out);
             ch = ch->forw) {
            if (!ch->connected || ch->pollFlags != CHAN_POLL_READY)
                continue;
            if (kiv::chanPassSpent(ch)) {
                kiv::chanServeNext(ch);
                continue;
            }
            chanBuffer *r = _chanDequeue_(ch);
            const bool isBusy = ch == busy.ch;
            gNowMs += isBusy ? 200 : 20;
            EXPECT_FALSE(kiv::chanEndRequest(ch, r));
            _chanFreeBuf_(r);
            served.push_back(isBusy ? "busy" : "light");
        }
        if (!served.empty())
            order.push_back(served);
    }
    const std::vector<std::vector<std::string>> want = {
        {"light", "light", "light", "busy"}, {"light", "light", "light"}};
    EXPECT_EQ(order, want);
}

// A burst of thirty connections' first requests, each for a large reply that
// takes its owner 5 ms to size and 60 more to build, and a newcomer's small one
// behind them. Light requests go by turns, the oldest and the newest
// connection's, so the newcomer's goes second; and the large ones are light only
// until they ask room for their replies while others wait: they go back, to be
// served by age, two a pass, and the light share is not spent on building them.
TEST_F(ChanLimitsOneRequest, FirstRequestsForLargeRepliesGoBackToTheirAgeAndANewcomerGoesFirst)
{
    bound([](kiv::ChanLimits &l) {
        l.oneRequestAtATime = true;
        l.budget = 64 * kBudget;
    });
    std::vector<std::unique_ptr<Conn>> busy;
    for (int i = 0; i < 30; i++) {
        busy.push_back(std::make_unique<Conn>());
        ASSERT_NE(busy.back()->ch, nullptr);
    }
    Conn newcomer;
    ASSERT_NE(newcomer.ch, nullptr);
    for (auto &c : busy)
        ASSERT_TRUE(c->peer->send(message(163, "all")));
    ASSERT_TRUE(pump([&] {
        return std::all_of(busy.begin(), busy.end(), [](auto &c) { return c->ch->pollFlags == CHAN_POLL_READY; });
    }));
    for (auto &c : busy)
        kiv::chanServeNext(c->ch);
    ASSERT_TRUE(newcomer.peer->send(message(164, "one")));

    int newcomerServed = -1, newcomerAt = -1, lastBuilt = -1;
    std::vector<int> builtIn(20, 0);  // busy replies built in each pass
    size_t built = 0;
    for (int passNo = 0; passNo < 20 && built < busy.size(); passNo++) {
        list_t *out = nullptr;
        _chanPoll_(nullptr, 0, &out, 20);
        int served = 0;
        for (auto *ch = reinterpret_cast<chanRecord *>(out->forw); ch != reinterpret_cast<chanRecord *>(out);
             ch = ch->forw) {
            if (!ch->connected || ch->pollFlags != CHAN_POLL_READY)
                continue;
            if (kiv::chanPassSpent(ch)) {
                kiv::chanServeNext(ch);
                continue;
            }
            chanBuffer *m = _chanDequeue_(ch);
            ASSERT_NE(m, nullptr);
            served++;
            if (ch == newcomer.ch) {
                gNowMs += 1;
                newcomerServed = passNo;
                newcomerAt = served;
            } else {
                gNowMs += 5;  // it sizes its reply
                if (!kiv::chanReserve(ch, kBudget)) {
                    EXPECT_TRUE(kiv::chanEndRequest(ch, m));
                    continue;
                }
                gNowMs += 60;
                enqueue(ch, message(165, std::string(kBudget - DAK_HEADER_LEN, 'a')));
                builtIn[static_cast<size_t>(passNo)]++;
                built++;
                lastBuilt = passNo;
            }
            EXPECT_FALSE(kiv::chanEndRequest(ch, m));
            _chanFreeBuf_(m);
        }
    }
    EXPECT_EQ(newcomerServed, 0);
    EXPECT_EQ(newcomerAt, 2);
    ASSERT_EQ(built, busy.size());
    // At most one is built as a light request (the last light of the first pass,
    // with none behind it); by age two go a pass, the 100 ms a pass has, and none
    // is kept waiting while another is built.
    std::string counts = ::testing::PrintToString(builtIn);
    for (int p = 0; p <= lastBuilt; p++) {
        EXPECT_LE(builtIn[static_cast<size_t>(p)], p == 0 ? 1 : 2) << counts;
        if (p > 0) {
            EXPECT_GE(builtIn[static_cast<size_t>(p)], 1) << counts;
        }
    }
    EXPECT_LE(lastBuilt, 17) << counts;
}

// --- a slow pass of the owner ---------------------------------------------------

namespace {

struct SlowPassCase {
    const char *name;
    bool pushes;       // the output is pushes, not the reply to its request
    bool waiter;       // another request waits for room, instead of the budget's overrun
    long long passMs;  // the owner's pass between two of the layer's
    bool reads;        // the peer read everything it was offered before that pass
};

std::ostream &operator<<(std::ostream &os, const SlowPassCase &c)
{
    return os << c.name;
}

}  // namespace

class SlowPass : public LimitsTest, public ::testing::WithParamInterface<SlowPassCase> {};

// The owner works for passMs between two passes. A peer that had read all it was
// offered is not closed for that time: its socket, found taking output again, is
// written. One that read nothing of it is closed after the same pass, for the
// budget (or for a waiter's room) after 5 s, for its output after 60 s.
TEST_P(SlowPass, ClosesOnlyAPeerThatLeftWhatItWasOfferedUnread)
{
    const SlowPassCase tc = GetParam();
    init();
    kiv::ChanLimits lim = budgetLimits();
    lim.oneRequestAtATime = true;
    lim.stallTimeoutMs = 60000;
    if (tc.passMs > 60000)
        lim.budget = 64 * kBudget;  // the output's own time-out, not the budget
    kiv::chanSetLimits(lim);
    std::unique_ptr<Conn> c = slowConn();
    ASSERT_NE(c->ch, nullptr);
    const long long bytes = tc.waiter ? 600 * 1024 : 2 * kBudget;
    if (tc.pushes) {
        for (uint32_t i = 0; i < bytes / 4096; i++)
            enqueue(c->ch, numbered(101, 4096, i));
    } else {
        chanBuffer *m = request(*c, message(170, "large"));
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(kiv::chanReserve(c->ch, bytes));
        enqueue(c->ch, numbered(171, bytes, 0));
        EXPECT_FALSE(kiv::chanEndRequest(c->ch, m));
        _chanFreeBuf_(m);
    }
    writeUntilFull(c->ch);
    Conn w;
    ASSERT_NE(w.ch, nullptr);
    if (tc.waiter) {
        ASSERT_NO_FATAL_FAILURE(waitsForRoom(w, message(172, "room"), 700 * 1024));
    }
    Reader r{c.get(), LLONG_MAX, {}, {}};
    if (tc.reads)
        r.read();
    kivtest::StderrCapture cap;
    gNowMs += tc.passMs;
    if (tc.pushes)
        enqueue(c->ch, numbered(101, 4096, 9999));  // queued by the slow pass, offered by none yet
    const long long left = unwritten(c->ch);
    pass();
    const std::string log = cap.take();
    const std::string secs = std::to_string(tc.passMs / 1000) + " s";
    if (tc.reads) {
        EXPECT_NE(c->ch->pollFlags, CHAN_POLL_FAILED) << log;
        EXPECT_FALSE(kiv::chanFailing(c->ch));
        EXPECT_LT(unwritten(c->ch), left) << "nothing was written after the pass";
        EXPECT_EQ(linesWith(log, "closed").size(), 0u) << log;
    } else {
        EXPECT_EQ(c->ch->pollFlags, CHAN_POLL_FAILED);
        const std::string why = tc.passMs > 60000 ? "closed: its output made no progress for " + secs
                                                  : "closed to make room in the budget: its output made no progress "
                                                    "for " + secs;
        expectOneLine(log, "WARN",
                      "_chanPoll_(): connection of " + c->peer->who() + " " + why + ", " + std::to_string(left)
                          + " bytes left unread");
    }
}

INSTANTIATE_TEST_SUITE_P(
    ChanLimits, SlowPass,
    ::testing::Values(SlowPassCase{"ReaderOfAReplyOverTheBudget", false, false, 6000, true},
                      SlowPassCase{"SubscriberWhosePushesPassTheBudget", true, false, 6000, true},
                      SlowPassCase{"ReaderBesideAWaiterThatLacksRoom", false, true, 6000, true},
                      SlowPassCase{"ReaderAcrossAPassLongerThanTheOutputTimeOut", false, false, 61000, true},
                      SlowPassCase{"DeafHolderOfAReplyOverTheBudget", false, false, 6000, false},
                      SlowPassCase{"DeafSubscriberOverTheBudget", true, false, 6000, false},
                      SlowPassCase{"DeafBesideAWaiterThatLacksRoom", false, true, 6000, false},
                      SlowPassCase{"DeafAcrossAPassLongerThanTheOutputTimeOut", false, false, 61000, false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- what holds a request ----------------------------------------------------------

// A subscriber that reads everything and asks something now and then, while the
// cluster queues a push to it at every pass: only the reply to its own request
// holds its next one, so each is answered at once, behind the pushes queued before
// it, and every message arrives in order.
TEST_F(ChanLimitsOneRequest, ASubscriberIsAnsweredWhilePushesAreQueuedToItAtEveryPass)
{
    bound([](kiv::ChanLimits &l) {
        l.oneRequestAtATime = true;
        l.budget = kBudget;
    });
    Conn sub;
    ASSERT_NE(sub.ch, nullptr);
    Reader r{&sub, LLONG_MAX, {}, {}};
    std::vector<std::string> sent;
    std::vector<int> askedAt, answeredAt;
    for (int passNo = 0; passNo < 60; passNo++) {
        sent.push_back(numbered(101, 200, static_cast<uint32_t>(passNo)));
        enqueue(sub.ch, sent.back());
        if (passNo % 10 == 5) {
            ASSERT_TRUE(sub.peer->send(message(60, "view")));
            askedAt.push_back(passNo);
        }
        pass(5);
        if (sub.ch->pollFlags == CHAN_POLL_READY) {
            chanBuffer *m = _chanDequeue_(sub.ch);
            ASSERT_NE(m, nullptr);
            sent.push_back(numbered(61, 300, static_cast<uint32_t>(passNo)));
            enqueue(sub.ch, sent.back());
            EXPECT_FALSE(kiv::chanEndRequest(sub.ch, m));
            _chanFreeBuf_(m);
            answeredAt.push_back(passNo);
        }
        r.read();
    }
    for (int i = 0; i < 20 && r.msgs.size() < sent.size(); i++) {
        pass(5);
        r.read();
    }
    ASSERT_EQ(answeredAt.size(), askedAt.size());
    for (size_t i = 0; i < askedAt.size(); i++)
        EXPECT_LE(answeredAt[i] - askedAt[i], 1) << "request " << i;
    ASSERT_EQ(r.msgs.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++)
        ASSERT_TRUE(r.msgs[i] == sent[i]) << "message " << i;
}
