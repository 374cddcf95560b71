// Client sockets, connects, opened channels and blocking descriptor I/O.
#include <sys/wait.h>
#include <netinet/tcp.h>

#include <thread>
#include <vector>

#include "tests/support/daemon_log_env.h"
#include "tests/channel/chantest.h"
#include "tests/support/support.h"

using namespace chantest;

// Exercises the channel layer's client side against real descriptors: socket pairs for the block
// transfers, loopback listeners for connecting, and a forked child for moving descriptors. The
// tests that need the channel table call init() first, then take a port from listenAny() and turn
// it into an address with loopback(). Work that finishes later, such as accepts, asynchronous
// connects and noticing a peer's close, advances in the poll passes that pump() runs. Log text is
// captured around the calls under test, so the expected messages can be compared closely.
TEST(BlockingIo, ReadblockCollectsTheBytesOfSeveralReads)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
    std::thread later([&] {
        struct pollfd p = {sv[1], POLLOUT, 0};
        poll(&p, 1, 50);  // lets the reader see the first 10 bytes alone, mostly
        ASSERT_EQ(write(sv[1], "abcdefghijklmnopqr", 18), 18);
    });
    char buf[28];
    // The 28 bytes come from two writes, 10 and then 18, so one read may return just 10. A short
    // count here would mean readblock gave up after its first read.
    EXPECT_EQ(readblock(sv[0], buf, 28), 28);
    later.join();
    EXPECT_EQ(std::string(buf, 28), "0123456789abcdefghijklmnopqr");
    close(sv[0]);
    close(sv[1]);
}

TEST(BlockingIo, ReadblockTurnsEndOfStreamIntoAReset)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
    close(sv[1]);
    char buf[28];
    // Ten of the 28 bytes can be read before the stream ends. The partial count is not reported:
    // the caller gets -1, with errno telling it the peer is gone.
    EXPECT_EQ(readblock(sv[0], buf, 28), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(readblock(sv[0], buf, 0), 0);
    // A zero length succeeds even with an invalid descriptor, so the length has to be settled
    // before the descriptor can cause an error.
    EXPECT_EQ(readblock(-1, buf, 0), 0);
    close(sv[0]);
}

TEST(BlockingIo, WriteblockSwitchesToBlockingAndWritesEverything)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    _ioublock_(sv[0]);
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    // More than a socket pair usually buffers by default, so one non-blocking write would be cut
    // short and a blocking one needs the reader thread running beside it.
    std::string data(300000, 'z');
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < data.size()) {
            ssize_t r = read(sv[1], buf, sizeof(buf));
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
    });
    EXPECT_EQ(writeblock(sv[0], data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    // The thread appends to got without a lock, so it must have ended before got is compared.
    reader.join();
    // writeblock leaves the descriptor in blocking mode rather than restoring the mode it found.
    EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(writenonblock(sv[0], data.data(), 5), 5);
    close(sv[1]);
    EXPECT_EQ(writeblock(sv[0], data.data(), 5), -1);  // the peer is gone
    close(sv[0]);
}

TEST(BlockingIo, SocktimerReportsReadabilityAndTimeOut)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Nothing has been written yet, so a zero time-out returns 0 at once; with a byte waiting the
    // result is 1.
    EXPECT_EQ(socktimer(sv[0], 0), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(socktimer(sv[0], 1000), 1);
    close(sv[0]);
    close(sv[1]);
}

TEST(SocketSettings, NoDelayPortAndBlockingModes)
{
    init();
    int port = 0;
    listenAny(&port);
    int s = _chanClientSocket_(AF_INET, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(sockNoDelay(s), 0);
    // Starts at 0 so that a getsockopt that fails cannot look like an option that is set.
    int on = 0;
    socklen_t len = sizeof(on);
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    EXPECT_EQ(on, 1);
    // The socket is not connected, so a positive local port shows that _chanClientSocket_ has
    // already bound it, even when asked for port 0.
    EXPECT_GT(sockfd_getport(s), 0);
    EXPECT_EQ(sockfd_getport(-1), -1);
    EXPECT_EQ(chanNoDelay(nullptr), -1);

    kivtest::StderrCapture cap;
    EXPECT_EQ(sockNoDelay(-1), -1);
    EXPECT_EQ(kivtest::logTexts(cap.take()), "setsockopt(TCP_NODELAY): Bad file descriptor\n");

    // O_APPEND serves as a marker for how the flags are changed. _ioblock_ clears O_NONBLOCK and
    // keeps the marker; _ioublock_ then sets the flags to O_NONBLOCK alone, so the marker is lost.
    // Callers cannot rely on other status flags surviving _ioublock_.
    fcntl(s, F_SETFL, O_NONBLOCK | O_APPEND);
    EXPECT_EQ(_ioblock_(s), 0);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_APPEND);
    EXPECT_EQ(_ioublock_(s), 0);
    EXPECT_EQ(fcntl(s, F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK);
    close(s);
}

TEST(ClientSocket, RefusesOtherFamiliesAndBindsAGivenPort)
{
    init();
    EXPECT_EQ(_chanClientSocket_(AF_UNIX, 0), -1);
    int p = closedPort();
    int s = _chanClientSocket_(AF_INET, p);
    ASSERT_GE(s, 0);
    EXPECT_EQ(sockfd_getport(s), p);
    close(s);
}

TEST(ClientSocket, APortRangeIsUsedThenFallsBackAndClosingGivesAPortBack)
{
    // Ports outside the ephemeral range are not handed out by the kernel on its own, so the range
    // stays free for this test and the fallback port must differ from both.
    int low = kivtest::freePortsOutsideEphemeral(2);
    ASSERT_GT(low, 0);
    init({.portLow = low, .portHigh = low + 1});
    int port = 0;
    chanRecord *l = listenAny(&port);
    struct sockaddr_storage a = loopback(port);

    chanRecord *c1 = _chanOpen_(sa(a), 1000);
    chanRecord *c2 = _chanOpen_(sa(a), 1000);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c1->clientPort, low);
    EXPECT_EQ(c2->clientPort, low + 1);
    EXPECT_EQ(sockfd_getport(c1->sock), low);

    kivtest::StderrCapture cap;
    // c1 and c2 hold both ports of the range. The third open still succeeds, on a port chosen by
    // the system, and logs that port.
    chanRecord *c3 = _chanOpen_(sa(a), 1000);
    std::string log = kivtest::logTexts(cap.take());
    ASSERT_NE(c3, nullptr);
    int sys = sockfd_getport(c3->sock);
    EXPECT_NE(sys, low);
    EXPECT_NE(sys, low + 1);
    EXPECT_EQ(log, "_chanClientSocket_(): failed to bind configured port range, binding to port "
                       + std::to_string(sys) + "\n");

    // The server side closes first, so the client port is not held in TIME_WAIT.
    std::vector<chanRecord *> servers;
    // One ready report can stand for several waiting connections, so each pass accepts until the
    // backlog is empty. All three server ends are needed to find the one that belongs to c1.
    ASSERT_TRUE(pump([&] {
        while (l->pollFlags == CHAN_POLL_READY && hasMoreAccept4Chan(l))
            if (chanRecord *s = _chanAccept_(l))
                servers.push_back(s);
        return servers.size() == 3;
    }));
    chanRecord *s1 = nullptr;
    // The peer port of a server-side record is the client's local port, so the record whose peer
    // uses low is the other end of c1.
    for (chanRecord *s : servers)
        if (sockaddr_getport(reinterpret_cast<struct sockaddr *>(&s->peer)) == low)
            s1 = s;
    ASSERT_NE(s1, nullptr);
    _chanClose_(s1);
    // c1 must see the server's close before it is closed itself; this keeps the order that leaves
    // TIME_WAIT on the server's side.
    ASSERT_TRUE(pump([&] { return c1->pollFlags == CHAN_POLL_FAILED; }));
    _chanClose_(c1);
    list_t *out = nullptr;
    _chanPoll_(nullptr, 0, &out, 0);

    chanRecord *c4 = _chanOpen_(sa(a), 1000);
    ASSERT_NE(c4, nullptr);
    // c2 still holds low + 1, so getting low again shows that closing c1 returned its port to the
    // range.
    EXPECT_EQ(c4->clientPort, low);
}

TEST(Connect, ABlockingConnectLogsNothingAndReturnsTheSocket)
{
    init();
    int port = 0;
    listenAny(&port);
    struct sockaddr_storage a = loopback(port);
    int s = _chanClientSocket_(AF_INET, 0);
    kivtest::StderrCapture cap;
    EXPECT_EQ(_chanConnect_(s, sa(a), 0), s);
    EXPECT_EQ(cap.take(), "");
    close(s);

    s = _chanClientSocket_(AF_INET, 0);
    EXPECT_EQ(_chanConnect_(s, sa(a), 2000), s);
    // A connect with a time-out must also hand the socket back in blocking mode, as the caller
    // created it.
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    close(s);
}

TEST(Connect, NothingListeningFailsAtOnceRatherThanTimingOut)
{
    init();
    struct sockaddr_storage a = loopback(closedPort());
    int s = _chanClientSocket_(AF_INET, 0);
    kivtest::StderrCapture cap;
    EXPECT_EQ(_chanConnect_(s, sa(a), 60000), -1);
    std::string log = cap.take();
    EXPECT_EQ(log.find("connect timeout"), std::string::npos) << log;
    // A refusal may surface from connect itself or later through SO_ERROR, depending on timing, so
    // either message is accepted. Both differ from the time-out message, which would mean the 60 s
    // limit had been used.
    bool refused = log.find("_chanConnect_():connect failed, getsockopt SO_ERROR="
                            + std::to_string(ECONNREFUSED))
                       != std::string::npos
                   || log.find("_chanConnect_(): connect failed(Connection refused), socket="
                               + std::to_string(s) + " timeout_ms=60000")
                          != std::string::npos;
    EXPECT_TRUE(refused) << log;
    // The socket is the caller's to close.
    EXPECT_EQ(fcntl(s, F_GETFD) >= 0, true);
    close(s);
}

TEST(OpenChannel, AnOpenedChannelIsConnectedNonBlockingAndAtTheFront)
{
    init({.keepAlive = 1});
    int port = 0;
    chanRecord *l = listenAny(&port);
    struct sockaddr_storage a = loopback(port);
    EXPECT_EQ(_chanOpen_(nullptr, 0), nullptr);
    chanRecord *ch = _chanOpen_(sa(a), 1000);
    ASSERT_NE(ch, nullptr);
    expectFreshPlain(ch, std::to_string(port) + "@127.0.0.1");
    EXPECT_EQ(sockaddr_getport(reinterpret_cast<struct sockaddr *>(&ch->peer)), port);

    // Two channels of this process exchange a framed message through the loop.
    chanRecord *srv = acceptOne(l);
    ASSERT_NE(srv, nullptr);
    std::string msg = message(11, "hello");
    ASSERT_EQ(_chanEnque_(ch, heapCopy(msg), static_cast<int>(msg.size())), 0);
    ASSERT_TRUE(pump([&] { return srv->pollFlags == CHAN_POLL_READY; }));
    chanBuffer *b = _chanDequeue_(srv);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b->data, static_cast<size_t>(b->length)), msg);
    _chanFreeBuf_(b);
    EXPECT_EQ(chanWriteBlock(srv, msg.data(), static_cast<int>(msg.size())),
              static_cast<int>(msg.size()));
    ASSERT_TRUE(pump([&] { return ch->pollFlags == CHAN_POLL_READY; }));
}

TEST(OpenChannel, AFailedOpenLogsAndGivesTheRecordBack)
{
    init({.maxChannels = 2});
    int p = closedPort();
    struct sockaddr_storage a = loopback(p);
    kivtest::StderrCapture cap;
    EXPECT_EQ(_chanOpen_(sa(a), 1000), nullptr);
    std::string log = cap.take();
    EXPECT_NE(log.find("_chanOpen_(): failed to connect to peer " + std::to_string(p)
                       + "@127.0.0.1 "),
              std::string::npos)
        << log;
    // Both records of the table are inactive again, so the failed open did not keep the one it
    // used.
    EXPECT_EQ(kiv::chanInactive()->count, 2);

    int port = 0;
    listenAny(&port);
    struct sockaddr_storage b = loopback(port);
    // The listener takes one of the two records and this channel the other, so the next open is
    // refused for lack of a record although the peer is listening.
    ASSERT_NE(_chanOpen_(sa(b), 1000), nullptr);
    kivtest::StderrCapture cap2;
    EXPECT_EQ(_chanOpen_(sa(b), 1000), nullptr);
    EXPECT_EQ(kivtest::logTexts(cap2.take()), "_chanOpen_(): maxsock 2 reached, refusing open socket\n");
}

namespace {
std::vector<std::pair<chanRecord *, int>> gNotified;
void onConnect(chanRecord *ch, int ok)
{
    gNotified.emplace_back(ch, ok);
}
struct timeval gNow;
// Replaces the layer's clock through chanTimeSet, so that deadlines can be checked to the
// microsecond.
void fakeNow(struct timeval *tv)
{
    *tv = gNow;
}
}  // namespace

TEST(OpenChannel, AnAsynchronousOpenIsCompletedByThePollPass)
{
    init();
    int port = 0;
    listenAny(&port);
    struct sockaddr_storage a = loopback(port);
    chanRecord *ch = _chanOpenAsync_(sa(a), 0, onConnect);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->state, CHAN_CONNECTING);
    // A time-out of 0 sets no deadline; the connect stays pending until a poll pass completes it
    // and calls onConnect.
    EXPECT_EQ(ch->deadline.tv_sec, 0);
    ASSERT_TRUE(pump([&] { return !gNotified.empty(); }));
    EXPECT_EQ(gNotified[0].first, ch);
    EXPECT_EQ(gNotified[0].second, 1);
    EXPECT_EQ(ch->state, CHAN_OPEN);
}

TEST(OpenChannel, AnAsynchronousOpenToNobodyIsReportedFailedAndRecycled)
{
    init();
    struct sockaddr_storage a = loopback(closedPort());
    chanRecord *ch = _chanOpenAsync_(sa(a), 0, onConnect);
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(pump([&] { return !gNotified.empty(); }));
    EXPECT_EQ(gNotified[0].second, 0);
    EXPECT_EQ(ch->state, CHAN_DORMANT);
    list_t *out = nullptr;
    // A failed channel is marked dormant when it is reported, but its record leaves the active
    // list in a poll pass. An owner walking that list therefore has to expect dormant entries.
    _chanPoll_(nullptr, 0, &out, 0);
    EXPECT_FALSE(onList(kiv::chanActive(), ch));
}

TEST(OpenChannel, TheDeadlineCarriesMicrosecondsIntoSeconds)
{
    init();
    int port = 0;
    listenAny(&port);
    struct sockaddr_storage a = loopback(port);
    kiv::chanTimeSet(fakeNow);
    gNow = {5000, 700000};
    chanRecord *ch = _chanOpenAsync_(sa(a), 1500, onConnect);
    ASSERT_NE(ch, nullptr);
    // 5000.7 s plus 1500 ms: 700000 + 500000 gives 1200000 microseconds, so one second carries
    // over and the deadline is 5002 s and 200000 microseconds. The 250 ms case below reaches
    // 950000 and carries nothing.
    EXPECT_EQ(ch->deadline.tv_sec, 5002);
    EXPECT_EQ(ch->deadline.tv_usec, 200000);
    chanRecord *ch2 = _chanOpenAsync_(sa(a), 250, onConnect);
    ASSERT_NE(ch2, nullptr);
    EXPECT_EQ(ch2->deadline.tv_sec, 5000);
    EXPECT_EQ(ch2->deadline.tv_usec, 950000);
    // The clock hook is global, so it is removed before other tests compute deadlines.
    kiv::chanTimeSet(nullptr);
}

TEST(Dup2, MovesADescriptorToTheLowestFreeNumberFromTwelve)
{
    // The child closes and renumbers its descriptors, which would break the test runner if done in
    // this process. Each check leaves with its own exit code, so the status tells which step
    // failed, and _exit skips the runner's exit handlers.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        chanParams prm{};
        prm.maxChannels = 13;
        if (_chanInit_(&prm) != 0)
            _exit(10);
        // Closing everything from 3 up makes the numbering predictable: open returns the lowest
        // free number, so the loop fills 3 to 11 and leaves 12 as the first free one.
        close_range(3, ~0U, 0);
        for (int i = 3; i < 12; i++)
            if (open("/dev/null", O_RDONLY) != i)
                _exit(11);
        if (dup2_(3) != 12)
            _exit(12);
        if (fcntl(3, F_GETFD) >= 0)
            _exit(13);  // the old number is closed
        errno = 0;
        // With a table of 13 channels, 12 is the last usable number and it is now taken. The move
        // fails with ENFILE and still closes descriptor 4, so a caller must not use or close the
        // old number after a failure.
        if (dup2_(4) != -1 || errno != ENFILE || fcntl(4, F_GETFD) >= 0)
            _exit(14);
        if (dup2_(-1) != -1)
            _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
