// The select and poll loops over base channels on loopback: messages held back until
// whole, connects completed or failed, output drained, several channels served from
// one loop, hang-ups, the caller's own descriptors, and what the loops leave out.
#include "baselib/chan/chanmux.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "baselib/chan/basechan.h"
#include "baselib/chan/chanopen.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/bufchan_support.h"
#include "tests/baselib/chan_support.h"
#include "tests/support/support.h"

using namespace kivtest;
using kiv::basechan::setBit;
using kiv::basechan::testBit;

namespace {

constexpr int W = CHAN_SET_WORDS;

// A whole message of 8 body bytes. Made on use: the header length is decided once
// per process, and the header-mode cases must decide it themselves.
std::string message()
{
    return frameHeader(8) + "12345678";
}

// One round of either loop, read back the same way: which channels are ready,
// writable or failed, and whether the caller's descriptor is readable.
class Loop {
public:
    explicit Loop(bool usePoll) : poll_(usePoll), in_(3 * W), out_(3 * W) {}

    int run(int callerFd = -1, int timeoutMs = 5000)
    {
        callerFd_ = callerFd;
        timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (poll_) {
            entry_ = {callerFd, POLLIN, 0};
            return chanPoll_(&entry_, callerFd >= 0 ? 1 : 0, &table_, &tv);
        }
        std::fill(in_.begin(), in_.end(), 0);
        if (callerFd >= 0)
            setBit(in_.data(), callerFd);
        return chanSelect_(in_.data(), out_.data(), &tv);
    }
    bool ready(int chan) const { return bit(chan, 0, 1); }
    bool writable(int chan) const { return bit(chan, 1, 4); }
    bool failed(int chan) const { return bit(chan, 2, 8); }
    bool callerReady() const
    {
        return poll_ ? (entry_.revents & POLLIN) != 0 : testBit(in_.data(), callerFd_);
    }
    // Select only: whether the descriptor is still set in the input read set.
    bool inputHas(int fd) const { return testBit(in_.data(), fd); }

private:
    bool bit(int chan, int set, int pollBit) const
    {
        return poll_ ? (slotOf(chan).revents2 & pollBit) != 0
                     : testBit(out_.data() + set * W, chan);
    }
    bool poll_;
    std::vector<uint64_t> in_;
    std::vector<uint64_t> out_;
    pollfd entry_ = {-1, 0, 0};
    baseChannel *table_ = nullptr;
    int callerFd_ = -1;
};

std::string take(int chan)
{
    baseChanBuffer *b = nullptr;
    if (chanDequeue_(chan, &b) != 0)
        return "<none>";
    std::string s(b->data, b->len);
    chanFreeBuf_(b);
    return s;
}

void queue(int chan, const std::string &bytes)
{
    baseChanBuffer *b = nullptr;
    ASSERT_EQ(chanAllocBuf_(&b, static_cast<int>(bytes.size())), 0);
    memcpy(b->data, bytes.data(), bytes.size());
    b->len = static_cast<uint32_t>(bytes.size());
    ASSERT_EQ(chanEnqueue_(chan, b), 0);
}

std::string readExactly(int fd, size_t n)
{
    std::string s(n, '\0');
    ssize_t got = recv(fd, s.data(), n, MSG_WAITALL);
    s.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return s;
}

class Loops : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_EQ(chanInit_(), 0); }
    void TearDown() override { chanCleanup_(); }
    UnprivilegedOpens unprivileged;
    Loop loop{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(BaseChan, Loops, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "poll" : "select"; });

TEST_P(Loops, HalfMessageIsHeldBackUntilTheRestArrives)
{
    PeeredChannel pc;
    ReadablePipe caller;
    ASSERT_GE(pc.chan, 0);
    sendAll(pc.peer, message().substr(0, 12));
    ASSERT_TRUE(waitReadable(pc.fd()));
    // The system counts the pipe and the channel; the channel yielded no message.
    EXPECT_EQ(loop.run(caller.fd()), 1);
    EXPECT_FALSE(loop.ready(pc.chan));
    EXPECT_FALSE(loop.failed(pc.chan));
    EXPECT_TRUE(loop.callerReady());
    EXPECT_EQ(take(pc.chan), "<none>");
    EXPECT_EQ(cherrno, 10);

    sendAll(pc.peer, message().substr(12));
    ASSERT_TRUE(waitReadable(pc.fd()));
    EXPECT_EQ(loop.run(caller.fd()), 2);
    EXPECT_TRUE(loop.ready(pc.chan));
    EXPECT_TRUE(loop.writable(pc.chan));
    EXPECT_TRUE(loop.callerReady());
    if (!GetParam()) {
        EXPECT_FALSE(loop.inputHas(pc.fd()));
    }
    EXPECT_EQ(take(pc.chan), message());
}

TEST_P(Loops, ConnectCompletesAndQueuedOutputDrains)
{
    Listener l;
    sockaddr_in a = l.addr();
    int c = chanOpen_(reinterpret_cast<unsigned char *>(&a.sin_addr), l.port(), 0);
    ASSERT_GE(c, 0);
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    bool wasConnecting = slotOf(c).state == CH_CONNECTING;
    if (wasConnecting) {
        EXPECT_EQ(slotOf(c).send, nullptr);
        EXPECT_EQ(loop.run(), 1);
        EXPECT_TRUE(loop.writable(c));
        EXPECT_FALSE(loop.failed(c));
    }
    ASSERT_EQ(slotOf(c).state, CH_CONNECTED);
    ASSERT_NE(slotOf(c).send, nullptr);
    ASSERT_NE(slotOf(c).recv, nullptr);

    queue(c, message());
    queue(c, message());
    // One writer step a round, each writing the oldest buffer.
    int rounds = 0;
    while (slotOf(c).send->forw != slotOf(c).send && rounds < 10) {
        EXPECT_GE(loop.run(), 1);
        EXPECT_TRUE(loop.writable(c));
        rounds++;
    }
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(readExactly(peer, 2 * message().size()), message() + message());
    close(peer);
}

TEST_P(Loops, RefusedOpenIsReportedFailedNeverConnected)
{
    DeadPort dead;
    sockaddr_storage to{};
    sockaddr_in a = dead.addr();
    memcpy(&to, &a, sizeof(a));
    int c = chanOpenExt_(&to, static_cast<unsigned short>(dead.port()), 0);
    if (c < 0) {
        EXPECT_EQ(cherrno, 3);
        return;
    }
    ASSERT_EQ(slotOf(c).state, CH_CONNECTING);
    EXPECT_EQ(loop.run(), 1);
    EXPECT_TRUE(loop.failed(c));
    EXPECT_FALSE(loop.writable(c));
    EXPECT_EQ(slotOf(c).chanerr, 3);
    EXPECT_NE(slotOf(c).state, CH_CONNECTED);
    if (GetParam()) {
        EXPECT_EQ(slotOf(c).revents2, 8);
    }
    EXPECT_EQ(chanQueueOk_(c), -1);
    EXPECT_EQ(chanClose_(c), 0);
}

// The peer closes while a whole message waits untaken: the message is reported and
// the end of file is not, until the message has been taken; then the next round
// reports the end of file as a failed read.
TEST_P(Loops, EndOfFileIsReportedOnceTheWaitingMessageIsTaken)
{
    PeeredChannel pc;
    sendAll(pc.peer, message());
    ASSERT_TRUE(waitReadable(pc.fd()));
    EXPECT_EQ(loop.run(), 1);
    EXPECT_TRUE(loop.ready(pc.chan));
    shutdown(pc.peer, SHUT_WR);
    ASSERT_TRUE(waitReadable(pc.fd()));   // the message is queued: this is the end of file
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(loop.run(), 1);
        EXPECT_TRUE(loop.ready(pc.chan));
        EXPECT_FALSE(loop.failed(pc.chan));
    }
    EXPECT_EQ(take(pc.chan), message());
    EXPECT_EQ(loop.run(), 1);
    EXPECT_FALSE(loop.ready(pc.chan));
    EXPECT_TRUE(loop.failed(pc.chan));
    EXPECT_EQ(slotOf(pc.chan).chanerr, 11);
}

// Clients open without waiting, a listening channel accepts them, each server side
// answers every request it assembles, until every client holds its reply.
TEST_P(Loops, ServesSeveralChannelsFromOneLoop)
{
    int lfd = boundLoopback(SOCK_STREAM, 0);
    ASSERT_EQ(listen(lfd, 8), 0);
    int listening = chanAddServSocket_(lfd, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in a = loopback(portOf(lfd));
    std::map<int, std::string> replies;   // client channel -> reply received
    std::map<int, bool> asked;
    for (int i = 0; i < 3; i++) {
        int c = chanOpen_(reinterpret_cast<unsigned char *>(&a.sin_addr),
                          static_cast<unsigned short>(portOf(lfd)), 0);
        ASSERT_GE(c, 0);
        replies[c] = "";
        asked[c] = false;
    }
    std::vector<int> servers;
    auto done = [&] {
        for (auto &[c, r] : replies)
            if (r.empty())
                return false;
        return true;
    };
    for (int round = 0; round < 50 && !done(); round++) {
        ASSERT_GE(loop.run(), 0);
        if (loop.ready(listening)) {
            sockaddr_in from{};
            int s = chanAccept_(listening, &from);
            ASSERT_GE(s, 0);
            EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
            servers.push_back(s);
        }
        for (auto &[c, r] : replies) {
            EXPECT_FALSE(loop.failed(c)) << "client " << c;
            if (slotOf(c).state == CH_CONNECTED && !asked[c]) {
                queue(c, frameHeader(4, static_cast<short>(c)) + "ping");
                asked[c] = true;
            }
            if (r.empty() && !chanNoMsg(c))
                r = take(c);
        }
        for (int s : servers) {
            while (!chanNoMsg(s)) {
                std::string req = take(s);
                queue(s, frameHeader(8) + "pong" + req.substr(req.size() - 4));
            }
        }
    }
    ASSERT_TRUE(done());
    EXPECT_EQ(servers.size(), 3u);
    for (auto &[c, r] : replies) {
        EXPECT_EQ(r, frameHeader(8) + "pongping") << "client " << c;
        EXPECT_EQ(slotOf(c).send->forw, slotOf(c).send);
    }
}

// A raw adopted descriptor, an inactive channel and a datagram client socket never
// take part, whatever waits on them.
TEST_P(Loops, LeavesOutChannelsThatDoNotTakePart)
{
    TcpPair raw;
    int r = chanOpenSock_(raw.a, CHAN_OP_RAW);
    ASSERT_GE(r, 0);
    raw.a = -1;
    EXPECT_EQ(slotOf(r).send, nullptr);
    PeeredChannel idle;
    chanInactivate_(idle.chan);
    int u = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_GE(u, 0);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(portOf(chanSock_(u)));
    sendto(sender, "d", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    sendAll(raw.b, message());
    sendAll(idle.peer, message());
    ASSERT_TRUE(waitReadable(chanSock_(r)));
    ASSERT_TRUE(waitReadable(idle.fd()));
    ASSERT_TRUE(waitReadable(chanSock_(u)));

    ReadablePipe caller;
    EXPECT_EQ(loop.run(caller.fd(), 0), 1);
    for (int c : {r, idle.chan, u})
        EXPECT_FALSE(loop.ready(c) || loop.writable(c) || loop.failed(c)) << "channel " << c;
    EXPECT_EQ(take(idle.chan), "<none>");
    close(sender);
}

class PollLoop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(chanInit_(), 0); }
    void TearDown() override { chanCleanup_(); }
    UnprivilegedOpens unprivileged;
};

TEST_F(PollLoop, NothingToWaitForReturnsAtOnce)
{
    // An hour's time-out: a poll that waited would hold the case up until CTest
    // gives up on it.
    timeval hour = {3600, 0};
    baseChannel *t = nullptr;
    EXPECT_EQ(chanPoll_(nullptr, 0, &t, &hour), 0);
    int u = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);   // never eligible
    ASSERT_GE(u, 0);
    pollfd none = {-1, POLLIN, 0x5a};
    EXPECT_EQ(chanPoll_(&none, 1, &t, &hour), 0);
    EXPECT_EQ(none.revents, 0x5a);
}

TEST_F(PollLoop, CallerEntriesComeBackAndNegativeOnesStayUntouched)
{
    ReadablePipe caller;
    int quiet[2];
    ASSERT_EQ(pipe(quiet), 0);
    setUseEPoll(1);   // stays on the poll path whatever is asked
    pollfd e[3] = {{-1, POLLIN, 0x1234}, {quiet[0], POLLIN, 0x40}, {caller.fd(), POLLIN, 0}};
    timeval tv = {5, 0};
    baseChannel *t = nullptr;
    EXPECT_EQ(chanPoll_(e, 3, &t, &tv), 1);
    EXPECT_EQ(e[0].revents, 0x1234);
    EXPECT_EQ(e[1].revents, 0);
    EXPECT_EQ(e[2].revents, POLLIN);
    close(quiet[0]);
    close(quiet[1]);
}

// A connect that waits: the listener's accept queue is full, so its handshake does
// not finish while the case runs.
TEST_F(PollLoop, WaitingConnectCanTakeOutputAlready)
{
    int lfd = boundLoopback(SOCK_STREAM, 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    sockaddr_in a = loopback(portOf(lfd));
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    int c = chanOpen_(reinterpret_cast<unsigned char *>(&a.sin_addr),
                      static_cast<unsigned short>(portOf(lfd)), 0);
    ASSERT_GE(c, 0);
    ASSERT_EQ(slotOf(c).state, CH_CONNECTING);
    ReadablePipe caller;
    pollfd e = {caller.fd(), POLLIN, 0};
    timeval now = {0, 0};
    baseChannel *t = nullptr;
    EXPECT_EQ(chanPoll_(&e, 1, &t, &now), 1);
    EXPECT_EQ(t[c].revents2, 4);
    EXPECT_EQ(t[c].state, CH_CONNECTING);
    chanClose_(c);
    close(filler);
    close(lfd);
}

struct HangUp {
    const char *name;
    bool abortive;   // reset at once (the system reports a hang-up) or an orderly close
};

class PollHangUp : public PollLoop, public ::testing::WithParamInterface<HangUp> {};

INSTANTIATE_TEST_SUITE_P(BaseChan, PollHangUp,
                         ::testing::Values(HangUp{"abortive", true}, HangUp{"orderly", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The peer writes its last message and closes in the same instant: the message is
// never lost, and the hang-up is reported once it is taken.
TEST_P(PollHangUp, LastMessageSurvivesTheHangUp)
{
    PeeredChannel pc;
    if (GetParam().abortive) {
        linger lg = {1, 0};
        setsockopt(pc.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    sendAll(pc.peer, message());
    close(pc.peer);
    pc.peer = -1;
    ASSERT_TRUE(waitReadable(pc.fd()));
    std::vector<int> list(static_cast<size_t>(getChanMaxSize_()), -1);
    int listed = -1;
    baseChannel *t = nullptr;
    timeval tv = {5, 0};
    EXPECT_EQ(chanPoll2_(nullptr, 0, &t, &listed, list.data(), &tv), 1);
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(list[0], pc.chan);
    EXPECT_EQ(t[pc.chan].revents2, GetParam().abortive ? 1 | 8 : 1 | 4);
    EXPECT_EQ(take(pc.chan), message());

    EXPECT_EQ(chanPoll2_(nullptr, 0, &t, &listed, list.data(), &tv), 1);
    EXPECT_EQ(listed, 1);
    EXPECT_TRUE(t[pc.chan].revents2 & 8);
    EXPECT_FALSE(t[pc.chan].revents2 & 1);
    EXPECT_EQ(take(pc.chan), "<none>");
}

// A descriptor closed behind the channel's back: the first poll marks the channel
// failed as a failed read would, and a message that was waiting stays reported and
// can still be taken.
TEST_F(PollLoop, ClosedDescriptorIsFailedInTheSamePass)
{
    PeeredChannel pc;
    sendAll(pc.peer, message());
    ASSERT_TRUE(waitReadable(pc.fd()));
    std::vector<int> list(static_cast<size_t>(getChanMaxSize_()), -1);
    int listed = -1;
    baseChannel *t = nullptr;
    timeval tv = {5, 0};
    ASSERT_EQ(chanPoll2_(nullptr, 0, &t, &listed, list.data(), &tv), 1);
    ASSERT_EQ(t[pc.chan].revents2, 1 | 4);

    int fd = pc.fd();
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(chanPoll2_(nullptr, 0, &t, &listed, list.data(), &tv), 1);
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(list[0], pc.chan);
    EXPECT_EQ(t[pc.chan].revents2, 1 | 8);
    EXPECT_EQ(t[pc.chan].chanerr, 11);
    EXPECT_EQ(take(pc.chan), message());

    EXPECT_EQ(chanPoll2_(nullptr, 0, &t, &listed, list.data(), &tv), 1);
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(t[pc.chan].revents2, 8);
    // A descriptor at the number again, for the channel's own close.
    int spare = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(dup2(spare, fd), fd);
    close(spare);
}

// A datagram server whose socket holds an error (a port that refused a datagram)
// and nothing to read: the poll reports the error alone, and the channel is marked
// failed at once rather than polled again and again.
TEST_F(PollLoop, SocketErrorAloneIsFailedInTheSamePass)
{
    int gone = boundLoopback(SOCK_DGRAM, 0);
    sockaddr_in to = loopback(portOf(gone));
    close(gone);
    int fd = boundLoopback(SOCK_DGRAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    int s = chanAddServSocket_(fd, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(fd, "x", 1, 0), 1);
    pollfd p = {fd, 0, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(p.revents, POLLERR);

    std::vector<int> list(static_cast<size_t>(getChanMaxSize_()), -1);
    int listed = -1;
    baseChannel *t = nullptr;
    timeval tv = {5, 0};
    EXPECT_EQ(chanPoll2_(nullptr, 0, &t, &listed, list.data(), &tv), 1);
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(list[0], s);
    EXPECT_EQ(t[s].revents2, 8);
    EXPECT_EQ(t[s].chanerr, 11);
}

// The poll array follows the table when it grows, and makes room for the caller's
// entries on top of every channel; a poll that wrote past it would stop the child
// under the address sanitizer.
TEST(BaseChanPollState, FollowsTheTableAndTheCallersEntries)
{
    std::string out = inChild([] {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_max < 200)
            return std::string("skip");
        rl.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &rl);
        chanCleanup_();
        chanInit_();
        baseChannel *t = nullptr;
        timeval now = {0, 0};
        chanPoll_(nullptr, 0, &t, &now);
        rl.rlim_cur = 200;
        setrlimit(RLIMIT_NOFILE, &rl);
        if (chanRealloc_() != 0 || getChanMaxSize_() != 200)
            return std::string("no growth");
        // One bound datagram socket fills many server slots without using descriptors.
        int fd = boundLoopback(SOCK_DGRAM, 0);
        while (chanIndex_() < 190 && chanAddServSocket_(fd, SOCK_DGRAM, 0) >= 0) {
        }
        std::vector<pollfd> mine(30, pollfd{fd, POLLIN, 0});
        int a = chanPoll_(nullptr, 0, &t, &now);
        // More entries than the descriptor limit: the system may refuse the poll, but
        // nothing is written past the array.
        int b = chanPoll_(mine.data(), 30, &t, &now);
        return std::to_string(a) + " " + (b == 0 || (b == -1 && errno == EINVAL) ? "ok" : "bad");
    });
    if (out == "skip")
        GTEST_SKIP() << "descriptor limit too low";
    EXPECT_EQ(out, "0 ok");
}

class SelectLoop : public PollLoop {
protected:
    std::vector<uint64_t> in = std::vector<uint64_t>(3 * W);
    std::vector<uint64_t> out = std::vector<uint64_t>(3 * W);
    timeval tv = {5, 0};
};

TEST_F(SelectLoop, ReadMoreAssemblesEveryMessageThatArrived)
{
    PeeredChannel plain;
    PeeredChannel more;
    sendAll(plain.peer, message() + message());
    sendAll(more.peer, message() + message());
    ASSERT_TRUE(waitReadable(plain.fd()));
    ASSERT_TRUE(waitReadable(more.fd()));
    std::vector<uint64_t> readMore(W);
    setBit(readMore.data(), more.chan);
    EXPECT_EQ(chanSelectReadMore(in.data(), out.data(), readMore.data(), &tv), 2);
    EXPECT_TRUE(testBit(out.data(), plain.chan));
    EXPECT_TRUE(testBit(out.data(), more.chan));
    EXPECT_EQ(take(more.chan), message());
    EXPECT_EQ(take(more.chan), message());
    EXPECT_EQ(take(plain.chan), message());
    EXPECT_EQ(take(plain.chan), "<none>");
}

TEST_F(SelectLoop, BoundedFormLooksNoHigherThanItsChannels)
{
    ReadablePipe lone;
    setBit(in.data(), lone.fd());
    timeval now = {0, 0};
    // No channel at all: nothing is examined, the caller's bit does not stay set.
    EXPECT_EQ(chanSelect2_(in.data(), out.data(), &now), 0);
    EXPECT_FALSE(testBit(in.data(), lone.fd()));

    PeeredChannel pc;
    int above = fcntl(lone.fd(), F_DUPFD, pc.fd() + 1);   // readable, above the channel
    ASSERT_GT(above, pc.fd());
    sendAll(pc.peer, message());
    ASSERT_TRUE(waitReadable(pc.fd()));
    std::fill(in.begin(), in.end(), 0);
    setBit(in.data(), above);
    EXPECT_EQ(chanSelect2_(in.data(), out.data(), &tv), 1);
    EXPECT_TRUE(testBit(out.data(), pc.chan));
    EXPECT_FALSE(testBit(in.data(), above));

    std::fill(in.begin(), in.end(), 0);
    setBit(in.data(), above);
    EXPECT_EQ(chanSelect_(in.data(), out.data(), &tv), 1);
    EXPECT_TRUE(testBit(in.data(), above));
    close(above);
}

TEST_F(SelectLoop, UrgentDataAndInconsistentSlotsAreReported)
{
    PeeredChannel pc;
    ASSERT_EQ(send(pc.peer, "!", 1, MSG_OOB), 1);
    pollfd p = {pc.fd(), POLLPRI, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_GE(chanSelect_(in.data(), out.data(), &tv), 1);
    EXPECT_TRUE(testBit(out.data() + 2 * W, pc.chan));
    EXPECT_FALSE(testBit(out.data(), pc.chan));

    PeeredChannel odd;
    slotOf(odd.chan).state = CH_FREE;
    StderrCapture cap;
    timeval now = {0, 0};
    chanSelect_(in.data(), out.data(), &now);
    std::string log = kivtest::baseLogTexts(cap.take());
    slotOf(odd.chan).state = CH_CONNECTED;
    EXPECT_NE(log.find("3 chanSelect_: channel " + std::to_string(odd.chan) + " has socket " +
                       std::to_string(odd.fd()) + " but in CH_FREE state!"),
              std::string::npos)
        << log;
}

}  // namespace
