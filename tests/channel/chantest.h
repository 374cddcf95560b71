// Helpers of the channel tests: raw loopback peers, header bytes, and running poll
// passes until something happened. The layer is set up once per test process
// (CTest runs every case in a process of its own).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "channel/chan_internal.h"
#include "channel/channel.h"
#include "nameservice/sockaddr.h"
#include "tests/support/freeport.h"

namespace chantest {

inline struct sockaddr_storage loopback(int port)
{
    struct sockaddr_storage s;
    memset(&s, 0, sizeof(s));
    auto *in = reinterpret_cast<struct sockaddr_in *>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s;
}

// The whole message the channel holds, taken off it; "<none>" when it holds none.
inline std::string takeMessage(chanRecord *ch)
{
    chanBuffer *b = _chanDequeue_(ch);
    if (b == nullptr)
        return "<none>";
    std::string s(b->data, static_cast<size_t>(b->length));
    _chanFreeBuf_(b);
    return s;
}

inline const struct sockaddr *sa(const struct sockaddr_storage &s)
{
    return reinterpret_cast<const struct sockaddr *>(&s);
}

// Sets the layer up with the given parameters (the defaults: everything 0).
inline void init(chanParams p = {})
{
    ASSERT_EQ(_chanInit_(&p), 0);
}

// A listening channel on a port the system picks; its port in *port.
inline chanRecord *listenAny(int *port)
{
    chanRecord *l = nullptr;
    int s = _chanServerSocket2(0, 0, &l);
    EXPECT_GE(s, 0);
    if (port != nullptr)
        *port = s >= 0 ? sockfd_getport(s) : -1;
    return l;
}

// A port nothing listens on, outside the kernel's ephemeral range so that no
// outgoing connection takes it meanwhile.
inline int closedPort()
{
    return kivtest::freePortsOutsideEphemeral();
}

// The 28 bytes of a header as a peer sends them.
inline std::string headerBytes(int op, int length, int status = 0, int version = 12)
{
    uint32_t w[7] = {htonl(static_cast<uint32_t>(version)), htonl(static_cast<uint32_t>(op)),
                     htonl(static_cast<uint32_t>(length)), 0,
                     htonl(static_cast<uint32_t>(status)), 0, 0};
    return std::string(reinterpret_cast<const char *>(w), sizeof(w));
}

// A whole message: header and body.
inline std::string message(int op, const std::string &body)
{
    return headerBytes(op, static_cast<int>(body.size())) + body;
}

// A heap copy for _chanEnque_, which takes ownership.
inline char *heapCopy(const std::string &s)
{
    char *p = static_cast<char *>(malloc(s.size()));
    memcpy(p, s.data(), s.size());
    return p;
}

// A raw TCP peer on loopback: blocking, connected at construction.
class Peer {
public:
    // rcvbuf > 0: the receive buffer, set before the connect so that the window
    // the peer offers is small from the start.
    explicit Peer(int port, int rcvbuf = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        struct sockaddr_storage a = loopback(port);
        connected_ = connect(fd_, sa(a), sizeof(struct sockaddr_in)) == 0;
    }
    ~Peer() { close(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    int localPort() const { return sockfd_getport(fd_); }
    // "port@127.0.0.1" as the layer names this peer.
    std::string who() const { return std::to_string(localPort()) + "@127.0.0.1"; }

    bool send(const std::string &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
               == static_cast<ssize_t>(bytes.size());
    }

    // Up to n bytes that arrive within the wait (stops early at end of stream).
    std::string recv(size_t n, int waitMs = 2000)
    {
        std::string out;
        while (out.size() < n) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, waitMs) != 1)
                break;
            char buf[4096];
            ssize_t r = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (r <= 0)
                break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

    // True when the layer closed the connection (end of stream within the wait).
    bool sawClose(int waitMs = 2000)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Runs poll passes until pred() holds after a pass, at most `passes` of them;
// each waits at most waitMs for activity, so nothing here sleeps for its own sake.
inline bool pump(const std::function<bool()> &pred, int passes = 200, int waitMs = 50)
{
    for (int i = 0; i < passes; i++) {
        list_t *out = nullptr;
        _chanPoll_(nullptr, 0, &out, waitMs);
        if (pred())
            return true;
    }
    return false;
}

// The next connection on a listener, accepted once the pass reports it.
inline chanRecord *acceptOne(chanRecord *listener)
{
    if (!pump([&] { return listener->pollFlags == CHAN_POLL_READY; }))
        return nullptr;
    return _chanAccept_(listener);
}

// A listener, a raw peer and the channel accepted for it.
struct Conn {
    int port = 0;
    chanRecord *listener = nullptr;
    std::unique_ptr<Peer> peer;
    chanRecord *ch = nullptr;

    // rcvbuf > 0: the peer's receive buffer (see Peer).
    explicit Conn(int rcvbuf = 0)
    {
        listener = listenAny(&port);
        peer = std::make_unique<Peer>(port, rcvbuf);
        ch = acceptOne(listener);
    }
};

// What a plain channel that has just connected (accepted or opened) shows under
// keepAlive 1: open, connected, plain, no range port, named by who, non-blocking,
// keep-alive on, and at the front of "active".
inline void expectFreshPlain(const chanRecord *ch, const std::string &who)
{
    EXPECT_EQ(ch->state, CHAN_OPEN);
    EXPECT_EQ(ch->connected, 1);
    EXPECT_EQ(ch->secType, 0);
    EXPECT_EQ(ch->clientPort, -1);
    EXPECT_EQ(std::string(ch->who), who);
    EXPECT_TRUE(fcntl(ch->sock, F_GETFL) & O_NONBLOCK);
    int ka = 0;
    socklen_t len = sizeof(ka);
    getsockopt(ch->sock, SOL_SOCKET, SO_KEEPALIVE, &ka, &len);
    EXPECT_EQ(ka, 1);
    EXPECT_EQ(reinterpret_cast<chanRecord *>(kiv::chanActive()->forw), ch);
}

// The header of a received buffer.
inline struct header decoded(const chanBuffer *b)
{
    struct header h{};
    XDR x;
    xdrmem_create(&x, b->data, DAK_HEADER_LEN, XDR_DECODE);
    xdr_header(&x, &h);
    xdr_destroy(&x);
    return h;
}

inline bool onList(list_t *l, const void *e)
{
    for (list_t *p = l->forw; p != l; p = p->forw)
        if (p == e)
            return true;
    return false;
}

}  // namespace chantest
