// The base channel table: its size, free-slot search and closing, client and server
// sockets with their port rules, connect and datagrams over loopback.
#include "baselib/chan/basechan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "baselib/portsw.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/chan_support.h"
#include "tests/support/support.h"

using namespace kivtest;

namespace {

// The channel table is shared by the whole process, so each case gets it set up and torn down
// around it. slot() asks for the table address on every call instead of keeping it, because a
// cleanup followed by an init may put the table elsewhere.
class BaseChan : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(chanInit_(), 0); }
    void TearDown() override { chanCleanup_(); }
    static baseChannel &slot(int chan)
    {
        baseChannel *t = nullptr;
        chanData_(&t);
        return t[chan];
    }
};

// The work is done in a child because both the soft and the hard limit are changed, and an
// unprivileged process cannot raise a lowered hard limit again. The cleanup must come before the
// init: an init on an existing table keeps it, and the new limit would not show.
std::string tableSizeUnder(rlim_t limit)
{
    return inChild([limit] {
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return std::string("no raise");
        chanCleanup_();
        if (chanInit_() != 0)
            return std::string("init failed");
        return std::to_string(getChanMaxSize_());
    });
}

TEST(BaseChanTable, SizeFollowsDescriptorLimitUpTo65535)
{
    EXPECT_EQ(tableSizeUnder(300), "300");
    std::string big = tableSizeUnder(100000);
    if (big == "no raise")
        GTEST_SKIP() << "this process may not raise its descriptor limit to 100000";
    EXPECT_EQ(big, "65535");
}

TEST_F(BaseChan, InitTwiceKeepsTableAndCleanupStartsOver)
{
    baseChannel *first = nullptr;
    chanData_(&first);
    int s = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(chanInit_(), 0);
    baseChannel *again = nullptr;
    chanData_(&again);
    EXPECT_EQ(first, again);
    // The index is one past the highest slot used so far, so one socket in slot 0 gives 1.
    EXPECT_EQ(chanIndex_(), 1);
    EXPECT_EQ(chanCleanup_(), 0);
    baseChannel *none = nullptr;
    EXPECT_EQ(chanData_(&none), -1);
    EXPECT_EQ(getChanMaxSize_(), 0);
    EXPECT_EQ(chanInit_(), 0);
    EXPECT_EQ(chanIndex_(), 0);
}

TEST_F(BaseChan, FreedSlotIsTakenFirstAndIndexStays)
{
    int a = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    int b = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    EXPECT_EQ(chanClose_(0), 0);
    EXPECT_EQ(slot(0).state, CH_FREE);
    EXPECT_EQ(slot(0).handle, -1);
    // The search starts from the lowest free slot, so the hole at 0 is reused before slot 2 is
    // touched. The index below stays at 2 since closing does not lower it.
    EXPECT_EQ(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0), 0);
    EXPECT_EQ(chanIndex_(), 2);
}

TEST(BaseChanTable, FullTableFailsSocketMakers)
{
    std::string out = inChild([] {
        // A limit of 64 keeps the table small enough to fill quickly, and the child keeps both the
        // limit and the full table away from the test process.
        struct rlimit rl = {64, 64};
        setrlimit(RLIMIT_NOFILE, &rl);
        chanCleanup_();
        chanInit_();
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The same descriptor fills every slot without using up descriptors.
        while (chanAddServSocket_(fd, SOCK_DGRAM, 0) >= 0) {
        }
        std::string r;
        for (int made : {chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0),
                         chanClientSocket_(AF_INET, SOCK_STREAM, 0),
                         chanServSocket_(SOCK_STREAM, 0, 5, 0),
                         chanServSocketExt_(SOCK_STREAM, 0, 5, 0)})
            r += std::to_string(made) + "/" + std::to_string(vqerrno) + " ";
        r += std::to_string(chanIndex_() == getChanMaxSize_());
        return r;
    });
    EXPECT_EQ(out, "-1/81 -1/81 -1/81 -1/81 1");
}

TEST_F(BaseChan, OutOfRangeNumbersAreRefused)
{
    // The error number depends on the call: asking for the socket of a bad channel sets 82, while
    // closing or checking one sets 83.
    vqerrno = 0;
    EXPECT_EQ(chanSock_(-1), -1);
    EXPECT_EQ(vqerrno, 82);
    EXPECT_EQ(chanClose_(getChanMaxSize_()), -1);
    EXPECT_EQ(vqerrno, 83);
    EXPECT_EQ(checkChan_(-5), -1);
    EXPECT_EQ(vqerrno, 83);
    // These two hand back the number they were given, even when it is out of range, so the return
    // value alone does not tell a caller that nothing was changed.
    EXPECT_EQ(chanInactivate_(-2), -2);
    EXPECT_EQ(chanActivate_(getChanMaxSize_()), getChanMaxSize_());
    cherrno = 0;
    EXPECT_EQ(chanClose_(3), -1);   // a free slot holds no socket
    EXPECT_EQ(cherrno, 9);
    int none = -1;
    // A channel number of -1 counts as already closed and succeeds; only the missing pointer is an
    // error.
    EXPECT_EQ(chanClose2_(&none), 0);
    EXPECT_EQ(chanClose2_(nullptr), -1);
}

TEST_F(BaseChan, CloseLeavesBorrowedDescriptorOpenAndClose2ForgetsNumber)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // With this flag the channel only borrows the descriptor. Closing the channel gives up the
    // slot, and the caller still has to close fd itself.
    int chan = chanAddServSocket_(fd, SOCK_DGRAM, CHAN_FLAG_NOCLOSE);
    ASSERT_GE(chan, 0);
    EXPECT_EQ(slot(chan).flag, CHAN_FLAG_NOCLOSE);
    EXPECT_EQ(chanClose_(chan), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true);
    close(fd);

    int c = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    // The descriptor is noted before the close, because afterwards c is -1 and can no longer lead
    // to it.
    int sock = chanSock_(c);
    EXPECT_EQ(chanClose2_(&c), 0);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(fcntl(sock, F_GETFD), -1);
}

TEST_F(BaseChan, InactiveChannelsAndSocketCheck)
{
    int c = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    EXPECT_EQ(checkChan_(c), 0);
    EXPECT_EQ(chanInactivate_(c), c);
    EXPECT_EQ(slot(c).state, CH_INACTIVE);
    // The earlier state is kept in prestate, which is how activation can bring back CH_CREATED
    // further down.
    EXPECT_EQ(slot(c).prestate, CH_CREATED);
    close(slot(c).handle);   // behind the layer's back
    // The descriptor is already dead here, but an inactive channel passes the check without its
    // socket being looked at. Once it is active again the same check fails with 9, EBADF.
    EXPECT_EQ(checkChan_(c), 0);
    EXPECT_EQ(chanActivate_(c), c);
    EXPECT_EQ(slot(c).state, CH_CREATED);
    cherrno = 0;
    EXPECT_EQ(checkChan_(c), -1);
    EXPECT_EQ(cherrno, 9);
}

TEST_F(BaseChan, ClientSocketsAvoidStandardDescriptors)
{
    std::string out = inChild([] {
        // Descriptor 0 becomes the lowest free number, which a plain socket() call would return.
        // The case expects a number of 3 or more, and also that 0 is left free afterwards and not
        // held as a placeholder.
        close(0);
        int c = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
        int fd = chanSock_(c);
        bool zeroFree = fcntl(0, F_GETFD) == -1;
        return std::to_string(fd >= 3) + std::to_string(zeroFree);
    });
    EXPECT_EQ(out, "11");
}

TEST_F(BaseChan, BadFamilyIsRefused)
{
    vqerrno = 0;
    // The two makers differ in what they take: the Ext form is refused here for a family that is
    // not an internet one, the plain form below already for IPv6.
    EXPECT_EQ(chanClientSocketExt_(AF_UNIX, SOCK_STREAM, 0, 0), -1);
    EXPECT_EQ(vqerrno, 83);
    vqerrno = 0;
    EXPECT_EQ(chanClientSocket_(AF_INET6, SOCK_STREAM, 0), -1);
    EXPECT_EQ(vqerrno, 83);
}

// Three consecutive UDP ports on 127.0.0.1 held by the case.
struct HeldPorts {
    int low = 0;
    std::vector<int> fds;
    HeldPorts()
    {
        // The system picks the first port, and its two neighbours may be taken, so the search is
        // repeated up to 50 times. If no run of three is found, fds stays empty and low stays 0; a
        // case has to check for that before using the range.
        for (int tries = 0; tries < 50 && fds.empty(); tries++) {
            int first = boundLoopback(SOCK_DGRAM, 0);
            int p = portOf(first);
            // Keeps p + 1 and p + 2 well below 65535, the highest port number.
            if (p > 65000) {
                close(first);
                continue;
            }
            int second = boundLoopback(SOCK_DGRAM, p + 1);
            int third = boundLoopback(SOCK_DGRAM, p + 2);
            // Either all three sockets are kept or none: a partial run is closed before the next
            // try, so no descriptor leaks and no port stays blocked.
            if (second >= 0 && third >= 0) {
                low = p;
                fds = {first, second, third};
            } else {
                close(first);
                if (second >= 0)
                    close(second);
                if (third >= 0)
                    close(third);
            }
        }
    }
    ~HeldPorts()
    {
        // An entry of -1 marks a port the case has already released, which must not be closed a
        // second time.
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    std::string range() const
    {
        return std::to_string(low) + "-" + std::to_string(low + 2);
    }
};

TEST_F(BaseChan, UdpPortRangeInDaemonMode)
{
    HeldPorts held;
    ASSERT_FALSE(held.fds.empty());
    ParamGuard g;
    g.set(kiv::gp::QRM_UDP_PORT_RANGE, held.range().c_str());
    setUdpDaemonMode(1);
    StderrCapture cap;
    vqerrno = 0;
    EXPECT_EQ(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0), -1);
    // Saved before the captured log is taken, so that nothing done there can change the value
    // being checked.
    int err = vqerrno;
    std::string log = cap.take();
    EXPECT_EQ(err, 7);
    EXPECT_NE(log.find("chanClientSocketExt_: All ports in the range <" + held.range() +
                       "> are in use. Set a different port range with the QRM_UDP_PORT_RANGE "
                       "parameter in the qrm.conf file."),
              std::string::npos)
        << log;
    EXPECT_EQ(slot(0).handle, -1);   // the slot is free again

    // Releasing just the lowest port leaves one free port in the range, so the next socket's port
    // is known exactly.
    close(held.fds[0]);
    held.fds[0] = -1;
    int c = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_GE(c, 0);
    EXPECT_EQ(portOf(chanSock_(c)), held.low);

    // A stream socket, daemon mode off, or an unusable range: the system chooses.
    int t = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    EXPECT_NE(portOf(chanSock_(t)), held.low + 1);
    setUdpDaemonMode(0);
    int u = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    EXPECT_GE(u, 0);
    setUdpDaemonMode(1);
    // The range starts below 1024 and is therefore not usable. The socket is still made, without
    // the range, instead of failing.
    g.set(kiv::gp::QRM_UDP_PORT_RANGE, "800-900");
    EXPECT_GE(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0), 0);
    // The mode belongs to the process and not to the fixture, so it is switched off by hand.
    setUdpDaemonMode(0);
}

TEST(BaseChanPorts, UsableRangeRules)
{
    struct Case {
        const char *text;
        // Both ends must be at least 1024 and in rising order, but may be equal: 1024-1024 is a
        // range of one port, while 1023-2000 fails on its low end and 3000-2000 on its order.
        int usable;
    } cases[] = {{"2000-2002", 1}, {"800-900", 0},  {"3000-2000", 0}, {nullptr, 0},
                 {"1024-1024", 1}, {"1023-2000", 0}, {"abc", 0}};
    for (const Case &c : cases) {
        unsigned short lo = 9, hi = 9;
        EXPECT_EQ(parseUDPPortRange(c.text, &lo, &hi), c.usable) << (c.text ? c.text : "null");
    }
}

TEST_F(BaseChan, PrivilegedClientPortsWalkDown)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "privileged ports need root";
    std::string out = inChild([] {
        ParamGuard g;
        g.set(kiv::gp::QRM_NON_PRIVILEGED_PORTS, "N");
        kiv::base::resetPortSwitches();
        // Socket a stays open while b is made, so b finds 1023 taken and moves down to 1022.
        int a = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OP_PPORT);
        int b = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OP_PPORT);
        return std::to_string(portOf(chanSock_(a))) + " " + std::to_string(portOf(chanSock_(b)));
    });
    EXPECT_EQ(out, "1023 1022");
    std::string unset = inChild([] {
        kiv::base::resetPortSwitches();
        // Without the parameter set to N, asking for a privileged port is not enough: both makers
        // give a port above 1023.
        int a = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OP_PPORT);
        int v4 = chanClientSocket_(AF_INET, SOCK_STREAM, CHAN_OP_PPORT);
        return std::to_string(portOf(chanSock_(a)) > 1023) +
               std::to_string(portOf(chanSock_(v4)) > 1023);
    });
    EXPECT_EQ(unset, "11");
    std::string enforced = inChild([] {
        kiv::base::resetPortSwitches();
        setEnforcePPort();
        // No option is passed here; the enforced switch alone brings the port into the range 512
        // to 1023.
        int a = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
        int p = portOf(chanSock_(a));
        return std::to_string(p >= 512 && p <= 1023);
    });
    EXPECT_EQ(enforced, "1");
}

TEST_F(BaseChan, ConnectToNoListenerKeepsChannelCreated)
{
    DeadPort dead;
    sockaddr_in to = dead.addr();
    // A positive, a negative and a zero time-out must all report the refused connection in the
    // same way, and leave the channel in a state from which it can be closed normally.
    for (int timeout : {2000, -1, 0}) {
        int c = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
        vqerrno = 0;
        EXPECT_EQ(chanConnectExt_(c, reinterpret_cast<sockaddr *>(&to), timeout, 0), -1);
        EXPECT_EQ(vqerrno, 70) << timeout;
        EXPECT_EQ(slot(c).state, CH_CREATED);
        chanClose_(c);
    }
    int c = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
    vqerrno = 0;
    EXPECT_EQ(chanConnect_(c, &to, 1000), -1);
    EXPECT_EQ(vqerrno, 70);
}

TEST_F(BaseChan, ConnectToListenerAndNotTwice)
{
    Listener l;
    sockaddr_in to = l.addr();
    int c = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    // This returns before accept() is called because the kernel completes the handshake for a
    // listening socket, so one thread can play both sides.
    EXPECT_EQ(chanConnectExt_(c, reinterpret_cast<sockaddr *>(&to), -1, 0), 0);
    EXPECT_EQ(slot(c).state, CH_CONNECTED);
    int peer = l.accept();
    EXPECT_GE(peer, 0);
    close(peer);
    vqerrno = 0;
    // The peer has already closed its end, but the channel still counts as connected. It is that
    // state which makes the second connect fail with 83.
    EXPECT_EQ(chanConnectExt_(c, reinterpret_cast<sockaddr *>(&to), 1000, 0), -1);
    EXPECT_EQ(vqerrno, 83);
}

TEST_F(BaseChan, DatagramsOverLoopback)
{
    int srv = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    int cli = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    // The receiver was never bound by the case, yet it has a port to send to: a datagram client
    // socket is bound when it is made.
    sockaddr_in to = loopback(portOf(chanSock_(srv)));
    char msg[] = "ping";
    // Success is 0, not a byte count. The four bytes go out without a terminator, so the string
    // comparison relies on buf having been zeroed.
    ASSERT_EQ(chanSendDgramExt_(cli, msg, 4, reinterpret_cast<sockaddr *>(&to)), 0);
    char buf[16] = {};
    sockaddr_storage from{};
    ASSERT_EQ(chanRcvDgramExt_(srv, buf, sizeof(buf), reinterpret_cast<sockaddr *>(&from), 2000),
              0);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&from)->sin_port), portOf(chanSock_(cli)));

    // A connected datagram channel sends to its fixed peer; the IPv4 forms answer it.
    ASSERT_EQ(chanConnectExt_(srv, reinterpret_cast<sockaddr *>(&from), -1, 0), 0);
    char pong[] = "pong";
    ASSERT_EQ(chanSendDgram_(srv, pong, 4, nullptr), 0);
    sockaddr_in from4{};
    // Clears the first message, so that leftover bytes cannot take part in the comparison below.
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(chanRcvDgram_(cli, buf, sizeof(buf), &from4, -1), 0);
    EXPECT_STREQ(buf, "pong");

    vqerrno = 0;
    // Nothing is queued for cli now, so the wait of 150 ms runs out and is reported as 12.
    EXPECT_EQ(chanRcvDgramExt_(cli, buf, sizeof(buf), reinterpret_cast<sockaddr *>(&from), 150),
              -1);
    EXPECT_EQ(vqerrno, 12);

    vqerrno = 0;
    EXPECT_EQ(chanSendDgramExt_(cli, msg, 4, nullptr), -1);   // no peer, none given
    EXPECT_EQ(vqerrno, 83);

    int tcp = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    vqerrno = 0;
    EXPECT_EQ(chanSendDgramExt_(tcp, msg, 4, reinterpret_cast<sockaddr *>(&to)), -1);
    EXPECT_EQ(vqerrno, 83);
    EXPECT_EQ(chanRcvDgramExt_(tcp, buf, 4, reinterpret_cast<sockaddr *>(&from), 10), -1);
}

TEST_F(BaseChan, ConnectedDatagramToNobodyReportsZovDown)
{
    // Binding and then closing a socket yields a port that was free a moment ago and has nobody
    // listening on it.
    int gone = boundLoopback(SOCK_DGRAM, 0);
    sockaddr_in to = loopback(portOf(gone));
    close(gone);
    int c = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_EQ(chanConnectExt_(c, reinterpret_cast<sockaddr *>(&to), -1, 0), 0);
    char msg[] = "x";
    // The send itself succeeds, since a datagram leaves before anything is known about the other
    // end. The refusal comes back later and, because the socket is connected, the kernel reports
    // it on the following receive.
    ASSERT_EQ(chanSendDgramExt_(c, msg, 1, nullptr), 0);
    char buf[4];
    vqerrno = 0;
    EXPECT_EQ(chanRcvDgramExt_(c, buf, sizeof(buf), nullptr, 1000), -1);
    EXPECT_EQ(vqerrno, 5);
}

TEST_F(BaseChan, ServerSockets)
{
    int tcp = chanServSocket_(SOCK_STREAM, 0, 5, CHAN_OP_SOREUSE);
    ASSERT_GE(tcp, 0);
    EXPECT_EQ(slot(tcp).type, CH_TYPE_PASSIVE);
    EXPECT_EQ(slot(tcp).state, CH_LISTENING);
    int port = portOf(chanSock_(tcp));
    int c = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    sockaddr_in to = loopback(port);
    // No accept is needed: the connection waits in the listen queue.
    EXPECT_EQ(chanConnectExt_(c, reinterpret_cast<sockaddr *>(&to), 1000, 0), 0);

    // A port already taken: -2.
    vqerrno = 0;
    // A taken port has its own result, so a caller can tell it from the -1 of other failures.
    EXPECT_EQ(chanServSocket_(SOCK_STREAM, static_cast<unsigned short>(port), 5, 0), -2);
    EXPECT_EQ(vqerrno, 7);

    int udp = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(slot(udp).type, CH_TYPE_UDP);
    EXPECT_EQ(slot(udp).state, CH_LISTENING);
    int cli = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    sockaddr_in dst = loopback(portOf(chanSock_(udp)));
    char msg[] = "hi";
    ASSERT_EQ(chanSendDgramExt_(cli, msg, 2, reinterpret_cast<sockaddr *>(&dst)), 0);
    char buf[4] = {};
    sockaddr_storage from{};
    // A size of 3 leaves the fourth, zeroed byte untouched as a terminator.
    EXPECT_EQ(chanRcvDgramExt_(udp, buf, 3, reinterpret_cast<sockaddr *>(&from), 2000), 0);
    EXPECT_STREQ(buf, "hi");
}

TEST(BaseChanBuffers, RingOperations)
{
    baseChanBuffer *head = newBuf();
    ASSERT_NE(head, nullptr);
    // An empty ring is a head linked to itself.
    EXPECT_EQ(head->forw, head);
    baseChanBuffer *a = nullptr, *b = nullptr;
    ASSERT_EQ(chanAllocBuf_(&a, 8), 0);
    ASSERT_EQ(chanAllocBuf_(&b, 0), 0);
    // len is the amount of data held, not the capacity, so it is 0 for a fresh buffer of 8 bytes.
    // The data area starts out zeroed up to its last byte.
    EXPECT_EQ(a->len, 0u);
    EXPECT_EQ(a->data[7], 0);
    // Adding at the tail puts the buffer just before the head, so forw leads to the oldest entry
    // and back to the newest.
    enqueueTail_(a, head);
    enqueueTail_(b, head);
    EXPECT_EQ(head->forw, a);
    EXPECT_EQ(head->back, b);
    dequeue_(a);
    EXPECT_EQ(head->forw, b);
    a->stashed = 1;
    // Reading a afterwards is valid only because the stashed mark stopped this call from releasing
    // it. The stashed form of the call has to be used to free it.
    EXPECT_EQ(chanFreeBuf_(a), 0);   // stashed: left alone
    EXPECT_EQ(a->stashed, 1);
    EXPECT_EQ(chanFreeStashedBuf_(a), 0);
    EXPECT_EQ(chanFreeStashedBuf_(nullptr), -1);
    // b must leave the ring before it is freed, or head would keep links to released memory.
    dequeue_(b);
    chanFreeBuf_(b);
    chanFreeBuf_(head);
}

}  // namespace
