// The channel table, listeners, accepting and the poll pass, over real loopback
// sockets.
#include <sys/resource.h>

#include "foundation/liberr.h"
#include "tests/channel/chantest.h"
#include "tests/support/support.h"

using namespace chantest;

// The default is the open file limit less 12, capped at 65535: 1024 gives 1012 and 100000 gives
// the cap. The last two values lie on either side of the edge, as 65547 - 12 is exactly 65535 and
// 65546 - 12 is 65534.
TEST(ChannelInit, DefaultRecordCountFollowsTheOpenFileLimit)
{
    EXPECT_EQ(kiv::chanDefaultMaxChannels(1024), 1012);
    EXPECT_EQ(kiv::chanDefaultMaxChannels(100000), 65535);
    EXPECT_EQ(kiv::chanDefaultMaxChannels(65547), 65535);
    EXPECT_EQ(kiv::chanDefaultMaxChannels(65546), 65534);
}

TEST(ChannelInit, RaisesTheSoftLimitAndSizesTheTablesByIt)
{
    // The soft limit starts below the hard one, so there is something to raise. A process without
    // privileges cannot raise its hard limit again, so this setting lasts as long as the process
    // does.
    struct rlimit rl = {512, 1024};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    init();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, 1024u);
    EXPECT_EQ(kiv::chanPrm().maxChannels, 1012);
    // All 1012 records are made at the start and wait on the inactive list. The map has 1024
    // entries, the limit itself without the 12 taken off.
    EXPECT_EQ(kiv::chanInactive()->count, 1012);
    EXPECT_EQ(kiv::chanActive()->count, 0);
    EXPECT_EQ(kiv::chanMapSize(), 1024);
    EXPECT_EQ(std::string(kiv::chanInactive()->name), "inactive");
    EXPECT_EQ(std::string(kiv::chanActive()->name), "active");

    // Every record starts closed, with its lists and its callback entries.
    auto *ch = reinterpret_cast<chanRecord *>(kiv::chanInactive()->forw);
    // The value -1 means that the record has no socket. Closing a channel brings it back to this
    // value and to the dormant state.
    EXPECT_EQ(ch->sock, -1);
    EXPECT_EQ(ch->state, CHAN_DORMANT);
    EXPECT_EQ(ch->clientPort, -1);
    EXPECT_EQ(std::string(ch->recv->name), "recv");
    EXPECT_EQ(std::string(ch->send->name), "send");
    EXPECT_EQ(std::string(ch->chunk->name), "chunk");
    EXPECT_EQ(std::string(ch->authRecv->name), "auth_recv");
    EXPECT_EQ(std::string(ch->authSend->name), "auth_send");
    // The first two entries are filled in for every record, and the third has neither an id nor a
    // function.
    EXPECT_EQ(ch->callbacks[0].id, 1);
    EXPECT_EQ(ch->callbacks[1].id, 2);
    EXPECT_EQ(ch->callbacks[2].id, 0);
    EXPECT_NE(ch->callbacks[0].func, nullptr);
    EXPECT_EQ(ch->callbacks[2].func, nullptr);
}

TEST(ChannelInit, MapIsSizedByTheLimitNotByTheRecordCount)
{
    struct rlimit rl = {2048, 2048};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    chanParams p{};
    // The record count is given explicitly here, so it replaces the default derived from the
    // limit, while the map keeps its 2048 entries.
    p.maxChannels = 4;
    init(p);
    EXPECT_EQ(kiv::chanInactive()->count, 4);
    EXPECT_EQ(kiv::chanMapSize(), 2048);
}

TEST(ChannelInit, AnAuthenticationEntryFailsStartButLeavesTheTablesComplete)
{
    chanParams p{};
    p.maxChannels = 5;
    p.authCount = 1;
    p.auth[0].role = 1;
    // The fields are plain char pointers, so the casts only serve to pass literals. Nothing may
    // write through them.
    p.auth[0].plugin = const_cast<char *>("sec_test");
    p.auth[0].clientPrincipal = const_cast<char *>("kiv/${host}");
    p.auth[0].serverPrincipal = const_cast<char *>("dakkd/${host}");
    // Called directly, because a result of -1 is what this test wants to see from the start.
    EXPECT_EQ(_chanInit_(&p), -1);
    EXPECT_EQ(p.auth[0].pluginFile, nullptr);
    EXPECT_EQ(kiv::chanInactive()->count, 5);
    int port = 0;
    // Listening still works after the failed start, so the lists, the records and the map were
    // complete before the error was returned.
    EXPECT_NE(listenAny(&port), nullptr);
}

TEST(ChannelInit, RefusesBadParametersAndASecondStart)
{
    chanParams p{};
    // A count of 11 is refused before anything is set up. That is why the same parameters can
    // start the table below once they are corrected.
    p.authCount = 11;
    EXPECT_EQ(_chanInit_(&p), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(_chanInit_(nullptr), -1);
    p.authCount = 0;
    p.maxChannels = 3;
    EXPECT_EQ(_chanInit_(&p), 0);
    // The second start must leave the table alone: the count stays at 3, where a repeated setup
    // could double it or drop records in use.
    EXPECT_EQ(_chanInit_(&p), -1);
    EXPECT_EQ(kiv::chanInactive()->count, 3);
}

// A raw listener holding a port.
static int holdPort(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_storage a = loopback(0);
    // Bound to all addresses and not just to loopback, so that it collides with a listener on the
    // same port whichever local address that one uses.
    reinterpret_cast<struct sockaddr_in *>(&a)->sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_setport(reinterpret_cast<struct sockaddr *>(&a), port);
    // The length given is that of an IPv4 address and not of the larger storage struct. The result
    // -1 also lets a test use this function to find out whether a port is free.
    if (bind(s, sa(a), sizeof(struct sockaddr_in)) != 0 || listen(s, 4) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST(ChannelListen, ARangeSkipsATakenPortAndAZeroHighTriesTheLowPortAlone)
{
    init();
    // Two neighbouring ports are needed for the range. Being outside the ephemeral range, they are
    // not handed out by the system to some other connection during the test.
    int p = kivtest::freePortsOutsideEphemeral(2);
    ASSERT_GT(p, 0);
    int holder = holdPort(p);
    ASSERT_GE(holder, 0);

    // A high port of 0 means that there is no range, so only p is tried. It is taken, and p + 1
    // must not be used instead.
    EXPECT_EQ(_chanServerSocket2(p, 0, nullptr), -1);
    chanRecord *l = nullptr;
    // The same low port with a range: p is skipped and the socket lands on p + 1. The new record
    // comes back through the last argument.
    int s = _chanServerSocket2(p, p + 1, &l);
    ASSERT_GE(s, 0);
    EXPECT_EQ(sockfd_getport(s), p + 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->sock, s);
    EXPECT_EQ(l->state, CHAN_OPEN);
    // A listener is open but has no peer, so connected stays 0 and the client port stays -1.
    EXPECT_EQ(l->connected, 0);
    EXPECT_EQ(l->clientPort, -1);
    EXPECT_EQ(reinterpret_cast<chanRecord *>(kiv::chanActive()->forw), l);
    close(holder);
}

TEST(ChannelListen, WithoutAFreeRecordTheSocketIsClosedAndTheResultIsMinusFour)
{
    // The listener made next takes the only record, so the following one gets a socket but no
    // record to put it in.
    init({.maxChannels = 1});
    int port = 0;
    ASSERT_NE(listenAny(&port), nullptr);

    int p = closedPort();
    errno = 0;
    // The result -4 tells this case from -1, which stands for a port that could not be had. errno
    // was cleared before the call, so ENFILE must come from it.
    EXPECT_EQ(_chanServerSocket2(p, 0, nullptr), -4);
    EXPECT_EQ(errno, ENFILE);
    // The port is free again: the socket was closed.
    int holder = holdPort(p);
    EXPECT_GE(holder, 0);
    close(holder);
}

TEST(ChannelListen, ATlsListenerWithABadParameterStringTakesNoRecord)
{
    init();
    // Counted before the call, so that a record taken for the listener and not given back would
    // show as a difference.
    int before = kiv::chanInactive()->count;
    EXPECT_EQ(chanSSLServerSocket(closedPort(), "SSL[CIPHER=x]", "me"), -1);
    EXPECT_EQ(dak_errno, 85);
    EXPECT_EQ(kiv::chanInactive()->count, before);
}

TEST(ChannelAccept, AcceptedChannelIsOpenNonBlockingAndNamedByItsPeer)
{
    init({.keepAlive = 1});
    int port = 0;
    chanRecord *l = listenAny(&port);
    Peer peer(port);
    ASSERT_TRUE(peer.connected());
    chanRecord *ch = acceptOne(l);
    ASSERT_NE(ch, nullptr);
    // The expected name is built from the peer's own port, which is how the listening side sees
    // the connection.
    expectFreshPlain(ch, peer.who());
    EXPECT_EQ(chanSecurityType(ch), 0);
}

TEST(ChannelAccept, HasMoreReportsEachWaitingConnection)
{
    init();
    int port = 0;
    chanRecord *l = listenAny(&port);
    EXPECT_EQ(hasMoreAccept4Chan(l), 0);
    Peer a(port);
    Peer b(port);
    // The pump waits only until the listener is readable. From there on no pass runs, so
    // hasMoreAccept4Chan has to ask the socket itself and cannot rely on the flag of the last
    // pass.
    ASSERT_TRUE(pump([&] { return l->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(hasMoreAccept4Chan(l), 1);
    EXPECT_NE(_chanAccept_(l), nullptr);
    EXPECT_EQ(hasMoreAccept4Chan(l), 1);
    EXPECT_NE(_chanAccept_(l), nullptr);
    EXPECT_EQ(hasMoreAccept4Chan(l), 0);
    // Nothing waits: the non-blocking listener answers at once.
    EXPECT_EQ(_chanAccept_(l), nullptr);
}

TEST(ChannelAccept, WithEveryRecordInUseANewConnectionIsClosedAndTheOthersWork)
{
    // One record goes to the listener and two to the channels, so the third connection finds the
    // inactive list empty.
    init({.maxChannels = 3});
    int port = 0;
    chanRecord *l = listenAny(&port);
    Peer p1(port);
    chanRecord *c1 = acceptOne(l);
    Peer p2(port);
    chanRecord *c2 = acceptOne(l);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(kiv::chanInactive()->count, 0);

    Peer p3(port);
    ASSERT_TRUE(p3.connected());
    ASSERT_TRUE(pump([&] { return l->pollFlags == CHAN_POLL_READY; }));
    errno = 0;
    // The connection has to be taken from the backlog and closed even though no record is free.
    // Left waiting, it would keep the listener readable in every pass, and the peer would never
    // learn that it was turned away.
    EXPECT_EQ(_chanAccept_(l), nullptr);
    EXPECT_EQ(errno, ENFILE);
    EXPECT_TRUE(p3.sawClose());
    EXPECT_EQ(hasMoreAccept4Chan(l), 0);

    // The records in use keep carrying messages both ways.
    ASSERT_TRUE(p1.send(message(7, "ping")));
    ASSERT_TRUE(pump([&] { return c1->pollFlags == CHAN_POLL_READY; }));
    chanBuffer *b = _chanDequeue_(c1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b->data, static_cast<size_t>(b->length)), message(7, "ping"));
    _chanFreeBuf_(b);
    // The length 32 is the 28 byte header and the four letters of "pong".
    ASSERT_EQ(_chanEnque_(c2, heapCopy(message(8, "pong")), 32), 0);
    pump([&] { return c2->send->count == 0; });
    EXPECT_EQ(p2.recv(32), message(8, "pong"));
}

TEST(ChannelPoll, PeerCloseFailsTheChannelAndACloseIsRecycledByTheNextPass)
{
    init();
    Conn c;
    chanRecord *ch = c.ch;
    ASSERT_NE(ch, nullptr);
    c.peer->close();
    // The flag alone reports the loss. The record keeps its place until its owner closes it.
    ASSERT_TRUE(pump([&] { return ch->pollFlags == CHAN_POLL_FAILED; }));

    int freeBefore = kiv::chanInactive()->count;
    _chanClose_(ch);
    EXPECT_EQ(ch->sock, -1);
    EXPECT_EQ(ch->state, CHAN_DORMANT);
    // Closing ends the socket at once but leaves the record where it is. A loop over the list
    // handed out by _chanPoll_ can therefore close a channel without breaking the links it is
    // following.
    EXPECT_TRUE(onList(kiv::chanActive(), ch));
    EXPECT_EQ(kiv::chanInactive()->count, freeBefore);

    list_t *out = nullptr;
    _chanPoll_(nullptr, 0, &out, 0);
    EXPECT_EQ(out, kiv::chanActive());
    EXPECT_FALSE(onList(kiv::chanActive(), ch));
    EXPECT_EQ(kiv::chanInactive()->count, freeBefore + 1);
    // The record is returned at the tail of the inactive list, behind those that were already
    // free.
    EXPECT_EQ(reinterpret_cast<chanRecord *>(kiv::chanInactive()->back), ch);
}

TEST(ChannelPoll, ADormantStateSetByTheOwnerIsClosedByTheNextPass)
{
    init();
    Conn c;
    chanRecord *ch = c.ch;
    ASSERT_NE(ch, nullptr);
    // Setting the state is all the owner does here. The pass has to notice it, close the socket
    // and recycle the record in one go, as the peer's view confirms.
    ch->state = CHAN_DORMANT;
    list_t *out = nullptr;
    _chanPoll_(nullptr, 0, &out, 0);
    EXPECT_EQ(ch->sock, -1);
    EXPECT_FALSE(onList(kiv::chanActive(), ch));
    EXPECT_TRUE(c.peer->sawClose());
}

TEST(ChannelPoll, CallerDescriptorsArePolledAndTheirResultsLeftInSocks)
{
    init();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The byte is in the pipe before the pass, so the descriptor is readable at once and the
    // timeout of 1000 is not used up.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    struct pollfd mine = {fds[0], POLLIN, 0};
    list_t *out = nullptr;
    EXPECT_EQ(_chanPoll_(&mine, 1, &out, 1000), 1);
    // The caller's descriptors take the first places of socks, and their results are read there
    // rather than from the array passed in.
    EXPECT_EQ(socks[0].fd, fds[0]);
    EXPECT_TRUE(socks[0].revents & POLLIN);
    // A negative number of descriptors is refused before any polling.
    EXPECT_EQ(_chanPoll_(nullptr, -1, &out, 0), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST(ChannelPoll, TraceLinesNameEachAcceptAndEachPass)
{
    init({.traceLog = 1});
    int port = 0;
    chanRecord *l = listenAny(&port);
    kivtest::StderrCapture cap;
    list_t *out = nullptr;
    // An idle pass for a table that holds only the listener: one socket is polled and none is
    // ready, which gives the "N 1" and "cc 0" lines checked below.
    _chanPoll_(nullptr, 0, &out, 0);
    Peer peer(port);
    chanRecord *ch = acceptOne(l);
    // The capture is ended before the assertions, so that their own messages do not go into it.
    std::string log = cap.take();
    ASSERT_NE(ch, nullptr);
    EXPECT_NE(log.find("_chanPoll_(): N 1 sockets ready to poll()\n"), std::string::npos) << log;
    EXPECT_NE(log.find("_chanPoll_(): poll() cc 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("_chanAccept2_(): ctrl accepted " + peer.who() + "\n"), std::string::npos)
        << log;
}

namespace {
// A clock that the deadline test sets by hand, so that it can stop exactly on the deadline.
struct timeval gNow;
void fakeNow(struct timeval *tv)
{
    *tv = gNow;
}
int gCalls = 0;
int gLastOk = -1;
// Counts the calls as well as keeping the last result, because a connect has to be reported
// exactly once.
void onConnect(chanRecord *, int ok)
{
    gCalls++;
    gLastOk = ok;
}
}  // namespace

TEST(ChannelPoll, AConnectPastItsDeadlineFailsEvenWithoutAnyEvent)
{
    init();
    int port = 0;
    chanRecord *l = listenAny(&port);
    struct sockaddr_storage a = loopback(port);
    chanRecord *ch = _chanOpen_(sa(a), 0);
    ASSERT_NE(ch, nullptr);
    ASSERT_NE(acceptOne(l), nullptr);
    gCalls = 0;
    // A descriptor that never becomes writable stands for a connect that hangs.
    int fds[2];
    // The read end of a pipe does not become writable, so poll never reports it. Only the deadline
    // can then end the connect.
    ASSERT_EQ(pipe(fds), 0);
    int realSock = ch->sock;  // kept open: closing it would wake the accepted side
    // The open channel is turned into a hanging connect by hand: another descriptor, the
    // connecting state, a callback and a fixed deadline.
    ch->sock = fds[0];
    ch->state = CHAN_CONNECTING;
    ch->connectCallback = onConnect;
    ch->deadline = {1000, 500};
    kiv::chanTimeSet(fakeNow);

    list_t *out = nullptr;
    gNow = {1000, 500};  // equal is not later
    EXPECT_EQ(_chanPoll_(nullptr, 0, &out, 0), 0);
    EXPECT_EQ(gCalls, 0);
    EXPECT_EQ(ch->state, CHAN_CONNECTING);

    // One microsecond past the deadline of 1000 seconds and 500 microseconds, the smallest step
    // that counts as later.
    gNow = {1000, 501};
    _chanPoll_(nullptr, 0, &out, 0);
    EXPECT_EQ(gCalls, 1);
    EXPECT_EQ(gLastOk, 0);
    EXPECT_EQ(ch->state, CHAN_DORMANT);
    // The first pass reports the failure and leaves the record dormant, and this one recycles it.
    // A callback can therefore still look at its record.
    _chanPoll_(nullptr, 0, &out, 0);
    EXPECT_FALSE(onList(kiv::chanActive(), ch));
    kiv::chanTimeSet(nullptr);
    // Only the write end and the real socket are closed here. The read end was given to the
    // channel and goes away with it.
    close(fds[1]);
    close(realSock);
}

TEST(ChannelPoll, ConnectNotifyReportsAndEndsAFailedConnect)
{
    init();
    gCalls = 0;
    // A record outside the table, filled with zeros and without a socket. connectNotify can be
    // tried on it alone, with no poll pass and nothing to close.
    chanRecord rec{};
    rec.sock = -1;
    rec.state = CHAN_CONNECTING;
    rec.connectCallback = onConnect;
    connectNotify(&rec, 1);
    EXPECT_EQ(rec.state, CHAN_OPEN);
    EXPECT_EQ(gLastOk, 1);
    rec.state = CHAN_CONNECTING;
    // The state is set back first, since the first call left it open. The total of two shows that
    // each call runs the callback once.
    connectNotify(&rec, 0);
    EXPECT_EQ(rec.state, CHAN_DORMANT);
    EXPECT_EQ(gLastOk, 0);
    EXPECT_EQ(gCalls, 2);
}

TEST(ChannelWho, PrintsPortAndNumericAddress)
{
    char buf[64];
    struct sockaddr_storage a = loopback(4711);
    // The function returns the buffer it was given, so the result can be used directly in an
    // expression.
    EXPECT_STREQ(chanwho(sa(a), buf), "4711@127.0.0.1");

    struct sockaddr_storage six;
    memset(&six, 0, sizeof(six));
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&six);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(80);
    inet_pton(AF_INET6, "2001:db8::1", &in6->sin6_addr);
    // An IPv6 address is printed without brackets. It stays unambiguous because the port comes
    // first and is set off by the at sign.
    EXPECT_STREQ(chanwho(sa(six), buf), "80@2001:db8::1");

    struct sockaddr_storage unix_;
    memset(&unix_, 0, sizeof(unix_));
    unix_.ss_family = AF_UNIX;
    // For a family without ports or numeric addresses there is a fixed text with port -1, so log
    // lines get something to print and no error.
    EXPECT_STREQ(chanwho(sa(unix_), buf), "-1@<unknown>");
    EXPECT_EQ(chanwho(sa(a), nullptr), nullptr);
}
