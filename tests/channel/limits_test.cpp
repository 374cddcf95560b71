// The bounds on accepted connections over real loopback sockets: one request at a
// time, the body limit, bodies that grow as they arrive, the frame and stall
// time-outs, the budget of held bytes with its evictions, and the pause of a
// listener that runs out of descriptors. Time is the injected clock throughout.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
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
        enqueue(c.ch, message(41, std::string(1024 * 1024, 'o')));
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

// Queues a reply of `bytes` to c, whose peer reads none of it, and writes what
// the sockets take now.
void stallWith(Conn &c, long long bytes)
{
    narrow(c);
    enqueue(c.ch, message(90, std::string(static_cast<size_t>(bytes) - DAK_HEADER_LEN, 'b')));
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

TEST_F(ChanLimitsBudget, AReplyThatDoesNotFitWaitsAndItsRequestComesBackOnceRoomFrees)
{
    init();
    kiv::chanSetLimits(budgetLimits());
    Conn a, b;
    ASSERT_NE(a.ch, nullptr);
    ASSERT_NE(b.ch, nullptr);
    stallWith(a, 768 * 1024);
    ASSERT_EQ(kiv::chanQueued(a.ch), 768 * 1024);
    ASSERT_EQ(kiv::chanHeld(), 768 * 1024);

    const std::string req = message(91, "large please");
    chanBuffer *msg = request(b, req);
    ASSERT_NE(msg, nullptr);
    ASSERT_FALSE(kiv::chanReserve(b.ch, 512 * 1024));
    ASSERT_TRUE(kiv::chanEndRequest(b.ch, msg));
    // Waiting, its request counts as held, and nothing more is read from it.
    EXPECT_EQ(kiv::chanHeld(), 768 * 1024 + static_cast<long long>(req.size()));
    ASSERT_TRUE(b.peer->send(message(92, "behind")));
    for (int i = 0; i < 5; i++) {
        pass(20);
        ASSERT_NE(b.ch->pollFlags, CHAN_POLL_READY) << "pass " << i;
    }

    // The stalled peer reads its reply after all, and the room is there.
    std::string gotA;
    ASSERT_TRUE(readUntil(a, &gotA, [&] { return b.ch->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(a.ch->send->count, 0);
    msg = _chanDequeue_(b.ch);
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

    // Nothing held at all: even a reply over the whole budget goes out.
    ASSERT_EQ(kiv::chanHeld(), 0);
    EXPECT_TRUE(kiv::chanReserve(b.ch, 4 * kBudget));
    // What fills the budget exactly still fits.
    stallWith(a, 768 * 1024);
    ASSERT_EQ(kiv::chanHeld(), 768 * 1024);
    EXPECT_TRUE(kiv::chanReserve(b.ch, 256 * 1024));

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
    chanBuffer *msg = request(b, req);
    ASSERT_NE(msg, nullptr);
    ASSERT_FALSE(kiv::chanReserve(b.ch, 512 * 1024));
    ASSERT_TRUE(kiv::chanEndRequest(b.ch, msg));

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
                      + " closed to make room for a reply: its output made no progress for 6 s, "
                      + std::to_string(aLeft) + " bytes left unread");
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
