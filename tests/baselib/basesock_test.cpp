// Base sockets: connect with a time-out, one-message reads, listeners, the
// server-socket record, descriptors above 2 and privileged binds.
#include "baselib/chan/basesock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "baselib/chan/fixio.h"
#include "baselib/portsw.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/kivheader.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/chan_support.h"
#include "tests/support/freeport.h"
#include "tests/support/support.h"

using namespace kivtest;

namespace {

// Runs the base socket calls over real loopback connections and listeners. For the message reads,
// this helper packs a header that announces a body length, cut to getQrmHeaderLen() bytes, so a
// case can announce more than it sends. Most failures are told by vqerrno, which is usually set to
// a known value before the call so that a change can be seen. Work that closes standard
// descriptors or takes privileged ports is done through inChild, which hands its findings back as
// a string.
std::string header(uint32_t length)
{
    KIVHeader h = kivHeader();
    h.length = length;
    char buf[KIV_HEADER_LEN_STRICT];
    EXPECT_TRUE(xdr_packKIVHeader(buf, &h));
    return std::string(buf, static_cast<size_t>(getQrmHeaderLen()));
}

TEST(BaseSock, TcpConnectRefusedLeavesNoDescriptor)
{
    DeadPort dead;
    // Counted after DeadPort is set up, so that whatever it holds open is in both counts and only
    // a socket left by the failed connect would make a difference.
    int before = openDescriptors();
    timeval tv{2, 0};
    vqerrno = 0;
    EXPECT_EQ(TcpConnect_("127.0.0.1", dead.port(), &tv), -1);
    EXPECT_EQ(vqerrno, 70);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(BaseSock, TcpConnectToListenerGivesNonBlockingSocket)
{
    Listener l;
    int s = TcpConnect_("127.0.0.1", l.port(), nullptr);
    ASSERT_GE(s, 0);
    // The socket is non-blocking even though no time-out was given, so a caller has to be ready
    // for EAGAIN.
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    int peer = l.accept();
    EXPECT_GE(peer, 0);
    close(peer);
    close(s);
}

TEST(BaseSock, GetMsgBufferReadsBodyAndRefusesOversize)
{
    TcpPair p;
    int len = 99;
    sendAll(p.b, header(0));
    // An empty message also gives a null buffer. Only vqerrno tells it from a failure, so the call
    // has to clear the 5 left here.
    vqerrno = 5;
    EXPECT_EQ(getMsgBuffer_(p.a, &len), nullptr);
    EXPECT_EQ(vqerrno, 0);
    EXPECT_EQ(len, 0);

    sendAll(p.b, header(4) + "abcd");
    char *body = getMsgBuffer_(p.a, &len);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(len, 4);
    // The length is passed explicitly, as the case does not count on a terminator after the body.
    // The buffer belongs to the caller, who frees it.
    EXPECT_EQ(std::string(body, 4), "abcd");
    free(body);

    // One byte over 64 MiB is refused on the header alone. No body was sent, so the next header
    // follows directly in the stream and the connection can still be used for the next check.
    sendAll(p.b, header(64u * 1024 * 1024 + 1));
    vqerrno = 0;
    EXPECT_EQ(getMsgBuffer_(p.a, &len), nullptr);
    EXPECT_EQ(vqerrno, 84);

    // Three of eight announced bytes arrive before the end of the stream, which fails with vqerrno
    // 2. The read after that finds the end before any header and also sets the length to -1.
    sendAll(p.b, header(8) + "abc");
    shutdown(p.b, SHUT_WR);
    vqerrno = 0;
    EXPECT_EQ(getMsgBuffer_(p.a, &len), nullptr);
    EXPECT_EQ(vqerrno, 2);
    vqerrno = 0;
    EXPECT_EQ(getMsgBuffer_(p.a, &len), nullptr);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(vqerrno, 2);
}

TEST(BaseSock, ServerRecordListensAcceptsAndPrints)
{
    // Port 0 lets the system choose and the record then holds the real port; a backlog of 0
    // becomes 1024, and the flags are stored as given.
    svrsock *s = svrsockCreate_(0, 0, nullptr, 42);
    ASSERT_NE(s, nullptr);
    EXPECT_GT(s->port, 0);
    EXPECT_EQ(s->backlog, 1024);
    EXPECT_EQ(s->flags, 42);
    int c = TcpConnect_("127.0.0.1", s->port, nullptr);
    ASSERT_GE(c, 0);
    int a = svrsockAccept_(s, 0);
    EXPECT_GE(a, 0);
    close(a);
    close(c);
    char *text = svrsockToString_(s);
    // The text may be null, so it is checked only when there is one; the port is what follows the
    // last colon.
    if (text != nullptr) {
        std::string t(text);
        EXPECT_EQ(t.substr(t.rfind(':') + 1), std::to_string(s->port));
        free(text);
    }
    svrsockDestroy_(s);
    svrsockDestroy_(nullptr);
    vqerrno = 0;
    EXPECT_EQ(svrsockAccept_(nullptr, 0), -1);
    EXPECT_EQ(vqerrno, 3);

    // With an address given, the port comes from that address. It is 0 here too, so the record
    // must hold the port read back from the bound socket.
    sockaddr_in at = loopback(0);
    svrsock *bound = svrsockCreate_(0, 5, reinterpret_cast<sockaddr *>(&at), 0);
    ASSERT_NE(bound, nullptr);
    EXPECT_GT(bound->port, 0);
    EXPECT_EQ(bound->port, portOf(bound->sock));
    svrsockDestroy_(bound);
}

TEST(BaseSock, ListenersOnPortAndRange)
{
    int s = TcpCreate_(AF_INET, 1, 0);
    ASSERT_GE(s, 0);
    int port = portOf(s);
    int c = TcpConnect_("127.0.0.1", port, nullptr);
    EXPECT_GE(c, 0);
    close(c);

    // Low above high: one listener on a port the system chooses.
    int any = createSock2PortRange(AF_INET, 7000, 6999);
    EXPECT_GE(any, 0);
    close(any);

    // Two busy ports: the all-ports message naming the range.
    close(s);
    // The case needs two neighbouring ports to itself. Outside the ephemeral range no outgoing
    // connection can be given one of them between the choice and the bind.
    port = freePortsOutsideEphemeral(2);
    ASSERT_GT(port, 0);
    s = TcpCreate_(AF_INET, 1, port);
    ASSERT_GE(s, 0);
    int s2 = TcpCreate_(AF_INET, 1, port + 1);
    ASSERT_GE(s2, 0);
    // Capturing starts only after both listeners exist, so the text holds just what the range call
    // logs.
    StderrCapture cap;
    EXPECT_EQ(createSock2PortRange(AF_INET, static_cast<unsigned short>(port),
                                   static_cast<unsigned short>(port + 1)),
              -1);
    std::string log = cap.take();
    EXPECT_NE(log.find("All ports in the range <" + std::to_string(port) + "-" +
                       std::to_string(port + 1) + "> are in use."),
              std::string::npos)
        << log;
    close(s);
    close(s2);

    vqerrno = 0;
    EXPECT_EQ(TcpCreate_(AF_UNSPEC, 0, 0), -1);
    EXPECT_EQ(vqerrno, 3);
    int plain = TcpCreate_(AF_INET, 0, 0);
    EXPECT_GE(plain, 3);
    close(plain);
}

TEST(BaseSock, DescriptorsStayAboveStandardOnes)
{
    std::string out = inChild([] {
        close(0);
        // Descriptor 0 is free at this point, so a plain socket call would return it. The result
        // must be 3 or more, and 0 must be free again afterwards, not held by a leftover copy.
        int s = Socket2(AF_INET, SOCK_STREAM, 0, 0);
        bool zeroFree = fcntl(0, F_GETFD) == -1;
        int p[2];
        pipe(p);   // takes 0 and another
        // Moving p[0] must also close the original, otherwise the low descriptor would stay taken.
        int moved = get_nonstd_desc_(p[0]);
        return std::to_string(s >= 3) + std::to_string(zeroFree) + std::to_string(moved >= 3) +
               std::to_string(fcntl(p[0], F_GETFD) == -1);
    });
    EXPECT_EQ(out, "1111");
    EXPECT_EQ(get_nonstd_desc_(-1), -1);
}

TEST(BaseSock, BlockingModeSwitches)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(io_nonblock_(s), 0);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(io_block_(s), 0);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    close(s);
}

TEST(BaseSock, ClientSocketsAndPrivilegedBinds)
{
    vqerrno = 0;
    EXPECT_EQ(CreateSock2(AF_UNIX, SOCK_STREAM, 0), -1);
    EXPECT_EQ(vqerrno, 3);
    EXPECT_EQ(bindPrivPort(-1, nullptr, 0), -1);
    EXPECT_EQ(vqerrno, 3);
    // The checks above fail on their arguments alone and need no rights, so they run for every
    // user before the skip.
    if (geteuid() != 0)
        GTEST_SKIP() << "privileged ports need root";
    std::string out = inChild([] {
        // Without an authentication method, root gets ports from 512 to 1023, the second below the
        // first. With one set, type 0 takes an ordinary port above 1023, while type 2 still gets a
        // privileged one.
        ParamGuard g;
        g.set(kiv::gp::QRM_AUTH, nullptr);
        int a = CreateSock2(AF_INET, SOCK_STREAM, 0);
        int b = CreateSock2(AF_INET, SOCK_STREAM, 0);
        int pa = portOf(a), pb = portOf(b);
        g.set(kiv::gp::QRM_AUTH, "ext");
        int c = CreateSock2(AF_INET, SOCK_STREAM, 0);
        int d = CreateSock2(AF_INET, SOCK_STREAM, 2);
        return std::to_string(pa <= 1023 && pa >= 512 && pb < pa) +
               std::to_string(portOf(c) > 1023) + std::to_string(portOf(d) <= 1023);
    });
    EXPECT_EQ(out, "111");
    std::string kelpa = inChild([] {
        ParamGuard g;
        g.set(kiv::gp::QRM_NON_PRIVILEGED_PORTS, "N");
        kiv::base::resetPortSwitches();
        int a = CreateSockKelpa_(AF_INET, SOCK_STREAM);
        int b = CreateSockKelpa_(AF_INET, SOCK_STREAM);
        return std::to_string(portOf(a)) + " " + std::to_string(portOf(b));
    });
    // The search starts at 1023 and goes down, so this exact result also needs both ports to be
    // free on the machine.
    EXPECT_EQ(kelpa, "1023 1022");
}

}  // namespace
