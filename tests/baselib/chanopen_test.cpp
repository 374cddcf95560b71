// Buffered channels over loopback: adopting a descriptor, the accepts (one of them
// onto reserved high descriptor numbers, checked in a child whose descriptor numbers
// are known) and the opens that do not wait.
#include "baselib/chan/chanopen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "baselib/chan/basechan.h"
#include "baselib/chan/chanmux.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/bufchan_support.h"
#include "tests/baselib/chan_support.h"
#include "tests/support/support.h"

using namespace kivtest;

namespace {

// Gives each test a channel table set up by chanInit_ and torn down by chanCleanup_, so channel
// numbers start afresh. The member is constructed before SetUp and destroyed after TearDown, so it
// covers both calls.
class Opens : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(chanInit_(), 0); }
    void TearDown() override { chanCleanup_(); }
    UnprivilegedOpens unprivileged;
};

// Ask this about an open descriptor. On a closed one fcntl gives -1, whose bits are all set, and
// the answer would be true.
bool nonBlocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// The first two fields choose the call and its options; the last two are what the channel must
// look like afterwards.
struct Adopt {
    int options;
    bool viaSock2;
    bool nonblocking;
    bool queues;
};

TEST_F(Opens, AdoptedDescriptorFollowsTheOptions)
{
    // The two options act independently: CHAN_OP_NONBLOCK decides the descriptor's mode and
    // CHAN_OP_RAW leaves out both queues. The last row repeats the first through the other call.
    const Adopt cases[] = {
        {CHAN_OP_NONBLOCK, false, true, true},
        {0, false, false, true},
        {CHAN_OP_RAW, false, false, false},
        {CHAN_OP_RAW | CHAN_OP_NONBLOCK, false, true, false},
        {CHAN_OP_NONBLOCK, true, true, true},
    };
    for (const Adopt &k : cases) {
        SCOPED_TRACE("options " + std::to_string(k.options) + (k.viaSock2 ? " sock2" : ""));
        TcpPair p;
        int c = k.viaSock2 ? chanOpenSock2_(p.a, k.options, 1) : chanOpenSock_(p.a, k.options);
        ASSERT_GE(c, 0);
        // The channel owns the descriptor from here and chanClose_ below ends it, so the pair must
        // give up its number.
        p.a = -1;
        const baseChannel &ch = slotOf(c);
        EXPECT_EQ(ch.type, CH_TYPE_TCP);
        EXPECT_EQ(ch.state, CH_CONNECTED);
        EXPECT_EQ(nonBlocking(ch.handle), k.nonblocking);
        EXPECT_EQ(ch.send != nullptr && ch.recv != nullptr, k.queues);
        // The line above cannot catch a raw channel with just one queue: there "both set" is
        // false, as expected. This one then fails, because "both null" is false too.
        EXPECT_EQ(ch.send == nullptr && ch.recv == nullptr, !k.queues);
        EXPECT_EQ(chanClose_(c), 0);
    }
}

// A full table: the adopted descriptor stays the caller's, an accepted one is closed,
// and the opens say so in cherrno.
TEST(BaseChanOpensFull, NoFreeChannel)
{
    // The lowered descriptor limit and the filled table stay in the child process. Its results
    // come back as one string, compared at the end.
    std::string out = inChild([] {
        UnprivilegedOpens unprivileged;
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &rl);
        // The table is set up again after the limit has been lowered, so the one filled below was
        // made under the limit of 64.
        chanCleanup_();
        chanInit_();
        Listener l;
        // The channel gets a duplicate, so the listener keeps a descriptor of its own. This has to
        // come before the table is filled, since the accept below needs a listening channel.
        int listening = chanAddServSocket_(dup(l.fd()), SOCK_STREAM, 0);
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        // The same datagram descriptor is added again and again until a call is refused. That uses
        // up channels without using up descriptors, so the later failures come from the full
        // table.
        while (chanAddServSocket_(udp, SOCK_DGRAM, 0) >= 0) {
        }
        // Each result is taken before its error number is read.
        auto result = [](int rc, int err) { return std::to_string(rc) + "/" + std::to_string(err); };
        TcpPair p;
        vqerrno = 0;
        int rc = chanOpenSock_(p.a, CHAN_OP_NONBLOCK);
        std::string r = result(rc, vqerrno) + (isOpen(p.a) ? " open" : " closed");
        int client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = l.addr();
        connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        // Counted once the client is connected, so a descriptor left over from the accept would be
        // the only difference.
        int before = openDescriptors();
        vqerrno = 0;
        rc = chanAccept_(listening, nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        r += " " + result(rc, vqerrno) + (openDescriptors() == before ? " closed" : " leaked");
#pragma GCC diagnostic pop
        cherrno = 0;
        rc = chanOpen_(reinterpret_cast<unsigned char *>(&a.sin_addr),
                       static_cast<unsigned short>(l.port()), 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        r += " " + result(rc, cherrno);
#pragma GCC diagnostic pop
        return r;
    });
    // In order: the adopted descriptor is refused with vqerrno 81 and stays open, the accept is
    // refused with 81 and leaves no descriptor behind, and the open is refused with cherrno 5.
    EXPECT_EQ(out, "-1/81 open -1/81 closed -1/5");
}

// Runs the same tests over four accept calls. The parameter is the number of the call, from 0 to
// 3.
class Accepts : public Opens, public ::testing::WithParamInterface<int> {
protected:
    // The calls differ in the address type they take. A sockaddr_storage is large enough and
    // suitably aligned for either, so one buffer serves them all.
    int accept(int chan, sockaddr_storage *from)
    {
        switch (GetParam()) {
        case 0:
            return chanAccept_(chan, reinterpret_cast<sockaddr_in *>(from));
        case 1:
            return chanAcceptExt_(chan, reinterpret_cast<sockaddr *>(from));
        case 2:
            return chanAccept2_(chan, reinterpret_cast<sockaddr_in *>(from));
        default:
            return chanAccept2Ext_(chan, reinterpret_cast<sockaddr *>(from));
        }
    }
};

// Indexed by the test parameter, so the order must be that of the switch in accept(). The names
// end up in the test names, where googletest takes only letters, digits and underscores.
const char *const kAcceptNames[] = {"chanAccept_", "chanAcceptExt_", "chanAccept2_",
                                    "chanAccept2Ext_"};

INSTANTIATE_TEST_SUITE_P(BaseChan, Accepts, ::testing::Values(0, 1, 2, 3),
                         [](const auto &info) { return std::string(kAcceptNames[info.param]); });

TEST_P(Accepts, GivesABufferedNonBlockingChannelAndThePeer)
{
    int lfd = boundLoopback(SOCK_STREAM, 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    int listening = chanAddServSocket_(lfd, SOCK_STREAM, 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(portOf(lfd));
    // The system completes a loopback connection from the listen queue, so connecting before the
    // accept does not deadlock this single thread.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    sockaddr_storage from{};
    int c = accept(listening, &from);
    ASSERT_GE(c, 0);
    const baseChannel &ch = slotOf(c);
    EXPECT_EQ(ch.state, CH_CONNECTED);
    EXPECT_EQ(ch.type, CH_TYPE_TCP);
    EXPECT_NE(ch.send, nullptr);
    EXPECT_NE(ch.recv, nullptr);
    EXPECT_TRUE(nonBlocking(ch.handle));
    EXPECT_EQ(from.ss_family, AF_INET);
    // The client's own local port proves that the address is the peer's and not that of the
    // listening socket.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&from)->sin_port), portOf(client));
    close(client);
}

TEST_P(Accepts, RefusesAChannelThatDoesNotListen)
{
    int udp = boundLoopback(SOCK_DGRAM, 0);
    int datagram = chanAddServSocket_(udp, SOCK_DGRAM, 0);
    ASSERT_GE(datagram, 0);
    sockaddr_storage from{};
    // A valid channel of the wrong kind, a number below the table and the table size itself must
    // all give the same error.
    for (int chan : {datagram, -1, getChanMaxSize_()}) {
        vqerrno = 0;
        EXPECT_EQ(accept(chan, &from), -1) << chan;
        EXPECT_EQ(vqerrno, 83) << chan;
    }
}

TEST(BaseChanAccept2, MovesTheConnectionToAReservedHighNumber)
{
    // The expected numbers hold only if descriptors 0 to 2 are taken and 3 is the lowest free one,
    // as the system hands out the lowest free number.
    std::string out = inBareChild([] {
        chanCleanup_();
        chanInit_();
        int lfd = boundLoopback(SOCK_STREAM, 0);   // 3
        listen(lfd, 4);
        int listening = chanAddServSocket_(lfd, SOCK_STREAM, 0);
        sockaddr_in a = loopback(portOf(lfd));
        int c1 = socket(AF_INET, SOCK_STREAM, 0);   // 4
        connect(c1, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        int n1 = chanAccept2_(listening, nullptr);   // accepted as 5
        // The pointer is kept and read again after the second accept and after the close, so it
        // shows the entries as they change.
        int *fds = kiv::basechan::acceptFds();
        std::string r = std::to_string(c1) + " " + std::to_string(chanSock_(n1)) + " " +
                        std::to_string(fds[0]) + (isOpen(5) ? " 5-open" : " 5-free");
        int c2 = socket(AF_INET, SOCK_STREAM, 0);   // 5 again
        connect(c2, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        int n2 = chanAccept2_(listening, nullptr);   // accepted as 6; entry 0 is taken
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        r += " " + std::to_string(chanSock_(n2)) + " " + std::to_string(fds[1]);
#pragma GCC diagnostic pop
        chanClose_(n1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        r += " " + std::to_string(fds[0]) + (isOpen(37) ? " 37-open" : " 37-free");
#pragma GCC diagnostic pop
        chanCleanup_();
        return r;
    });
    // The connection accepted as 5 moves to 37 and frees 5; the next, accepted as 6, moves to 39
    // and fills entry 1. Closing the first channel sets entry 0 back to -1 and frees 37.
    EXPECT_EQ(out, "4 37 37 5-free 39 39 -1 37-free");
}

TEST_F(Opens, OpenConnectsAtOnceOrLeavesTheChannelConnecting)
{
    Listener l;
    sockaddr_in a = l.addr();
    sockaddr_storage ss{};
    memcpy(&ss, &a, sizeof(a));
    reinterpret_cast<sockaddr_in *>(&ss)->sin_port = 0;   // the port argument counts
    for (bool ext : {false, true}) {
        SCOPED_TRACE(ext ? "chanOpenExt_" : "chanOpen_");
        int c = ext ? chanOpenExt_(&ss, static_cast<unsigned short>(l.port()), 0)
                    : chanOpen_(reinterpret_cast<unsigned char *>(&a.sin_addr),
                                static_cast<unsigned short>(l.port()), 0);
        ASSERT_GE(c, 0);
        int peer = l.accept();
        ASSERT_GE(peer, 0);
        const baseChannel &ch = slotOf(c);
        EXPECT_TRUE(nonBlocking(ch.handle));
        EXPECT_EQ(ch.type, CH_TYPE_TCP);
        // Whether a non-blocking connect over loopback finishes at once is up to the system, so
        // both outcomes are accepted. A channel still connecting has no send queue yet, and
        // chanQueueOk_ reports that with cherrno 2.
        if (ch.state == CH_CONNECTING) {
            EXPECT_EQ(ch.send, nullptr);
            cherrno = 0;
            EXPECT_EQ(chanQueueOk_(c), -1);
            EXPECT_EQ(cherrno, 2);
        } else {
            EXPECT_EQ(ch.state, CH_CONNECTED);
            EXPECT_NE(ch.send, nullptr);
            EXPECT_EQ(chanQueueOk_(c), 0);
        }
        close(peer);
        chanClose_(c);
    }
    cherrno = 0;
    EXPECT_EQ(chanOpenExt_(nullptr, 1, 0), -1);
    EXPECT_EQ(cherrno, 4);
    cherrno = 0;
    EXPECT_EQ(chanOpen_(nullptr, 1, 0), -1);
    EXPECT_EQ(cherrno, 4);
}

// A multicast destination is refused by the system at once (no packet leaves): the
// open fails, logs both lines, closes its socket and leaves the slot free.
TEST_F(Opens, OpenThatFailsAtOnceLogsAndFreesTheSlot)
{
    sockaddr_in group = loopback(9);
    // Replaces the loopback address but keeps port 9, which the log lines below must show.
    inet_pton(AF_INET, "224.0.0.1", &group.sin_addr);
    sockaddr_storage ss{};
    memcpy(&ss, &group, sizeof(group));
    struct Case {
        bool ext;
        const char *first;
    } cases[] = {{false, "3 chanOpen: connect() failed, cc=-1, errno="},
                 {true, "3 chanOpenExt_: connect() failed, cc=-1, errno="}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.first);
        int before = openDescriptors();
        StderrCapture cap;
        cherrno = 0;
        int c = k.ext ? chanOpenExt_(&ss, 9, 0)
                      : chanOpen_(reinterpret_cast<unsigned char *>(&group.sin_addr), 9, 0);
        std::string log = kivtest::baseLogTexts(cap.take());
        EXPECT_EQ(c, -1);
        EXPECT_EQ(cherrno, 3);
        // Position 0 means that the log begins with this line. The second line carries the name
        // chanOpen for both calls.
        EXPECT_EQ(log.find(k.first), 0u) << log;
        EXPECT_NE(log.find("\n3 chanOpen: connect() failed, laddr=0.0.0.0:"), std::string::npos)
            << log;
        EXPECT_NE(log.find(", addr=224.0.0.1:9\n"), std::string::npos) << log;
        EXPECT_EQ(openDescriptors(), before);
        // No other channel is open in this test, so slot 0 is the one the failed open would have
        // used.
        EXPECT_EQ(slotOf(0).handle, -1);
    }
}

TEST_F(Opens, Open2ExtCompletesAClientSocketWithoutWaiting)
{
    PeeredChannel first;   // takes channel 0, so the new one is not numbered 0
    Listener l;
    sockaddr_in a = l.addr();
    int c = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    // A result of 0 means "still connecting" and the channel's own number means "connected". On
    // channel 0 the two could not be told apart.
    ASSERT_GT(c, 0);
    int rc = chanOpen2Ext_(c, reinterpret_cast<sockaddr *>(&a), 0);
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    if (rc == 0) {
        EXPECT_EQ(slotOf(c).state, CH_CONNECTING);
        baseChannel *t = nullptr;
        timeval tv = {5, 0};
        // Polling is what completes the connection: the state moves from CH_CONNECTING to
        // CH_CONNECTED here, within five seconds at most.
        EXPECT_EQ(chanPoll_(nullptr, 0, &t, &tv), 1);
    } else {
        EXPECT_EQ(rc, c);
    }
    EXPECT_EQ(slotOf(c).state, CH_CONNECTED);
    EXPECT_NE(slotOf(c).send, nullptr);
    EXPECT_NE(slotOf(c).recv, nullptr);
    EXPECT_TRUE(nonBlocking(chanSock_(c)));

    // Only a created client socket is taken.
    vqerrno = 0;
    EXPECT_EQ(chanOpen2Ext_(c, reinterpret_cast<sockaddr *>(&a), 0), -1);
    EXPECT_EQ(vqerrno, 83);
    close(peer);

    sockaddr_in group = loopback(9);
    inet_pton(AF_INET, "224.0.0.1", &group.sin_addr);
    int d = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_GE(d, 0);
    int before = openDescriptors();
    StderrCapture cap;
    cherrno = 0;
    EXPECT_EQ(chanOpen2Ext_(d, reinterpret_cast<sockaddr *>(&group), 0), -1);
    std::string log = kivtest::baseLogTexts(cap.take());
    EXPECT_EQ(cherrno, 3);
    EXPECT_EQ(log.find("3 chanOpen2Ext_: connect() failed, cc=-1, errno="), 0u) << log;
    EXPECT_NE(log.find(", peer=224.0.0.1:9\n"), std::string::npos) << log;
    EXPECT_EQ(slotOf(d).handle, -1);
    // The count before included the socket of d. The failed open closes it along with its channel,
    // hence one less.
    EXPECT_EQ(openDescriptors(), before - 1);
}

}  // namespace
