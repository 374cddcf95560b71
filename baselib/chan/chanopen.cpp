// Buffered channels: adopting a descriptor, accepting, and opening without blocking.
#include "baselib/chan/chanopen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/chan/basechan.h"
#include "baselib/chan/basesock.h"
#include "baselib/hosts/addrtext.h"
#include "baselib/os/i18n.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "nameservice/sockaddr.h"

using namespace kiv::baselc;

namespace {

constexpr int kAddrText = INET6_ADDRSTRLEN + 16;

baseChannel &slotOf(int chan)
{
    baseChannel *t = nullptr;
    chanData_(&t);
    return t[chan];
}

// Gives the slot back after a failed make: nothing of it counts as taken.
void freeSlot(baseChannel &c)
{
    free(c.send);
    free(c.recv);
    c.send = c.recv = nullptr;
    c.state = CH_CREATED;
    c.handle = -1;
    c.revents2 = 0;
}

// Closes the socket a failed open made and gives the slot back.
int abandon(baseChannel &c, int sock)
{
    close(sock);
    freeSlot(c);
    return -1;
}

socklen_t familyLen(int family)
{
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Adopts the descriptor into a free channel; never closes it. -1 with vqerrno 81, 7
// or 23.
int adopt(int fd, int options)
{
    int chan = findAFreeChannel();
    if (chan < 0) {
        vqerrno = 81;
        return -1;
    }
    if ((options & CHAN_OP_NONBLOCK) && io_nonblock_(fd) < 0) {
        vqerrno = 7;
        return -1;
    }
    baseChannel &c = slotOf(chan);
    c.type = CH_TYPE_TCP;
    c.handle = fd;
    c.state = CH_CONNECTED;
    c.revents2 = 0;
    if (options & CHAN_OP_RAW)
        return chan;
    if (!kiv::basechan::makeQueues(c)) {
        freeSlot(c);
        vqerrno = 23;
        return -1;
    }
    return chan;
}

// Accepts on a listening stream channel; the new descriptor, or -1 (vqerrno 83 or 7).
// The peer's address is copied to from up to size bytes.
int acceptOn(int chan, void *from, socklen_t size)
{
    baseChannel *t = nullptr;
    if (chanData_(&t) < 0 || chan < 0 || chan >= getChanMaxSize_() ||
        t[chan].type != CH_TYPE_PASSIVE || t[chan].handle < 0) {
        vqerrno = 83;
        return -1;
    }
    struct sockaddr_storage peer {};
    socklen_t len = sizeof(peer);
    int fd = accept(t[chan].handle, reinterpret_cast<sockaddr *>(&peer), &len);
    if (fd < 0) {
        vqerrno = 7;
        return -1;
    }
    if (from != nullptr)
        memcpy(from, &peer, len < size ? len : size);
    return fd;
}

int accept1(int chan, void *from, socklen_t size)
{
    int fd = acceptOn(chan, from, size);
    if (fd < 0)
        return -1;
    int nc = adopt(fd, CHAN_OP_NONBLOCK);
    if (nc < 0) {
        close(fd);
        return -1;
    }
    epoll_add(fd, nc);
    return nc;
}

// Moves the accepted connection to a reserved number d + 32 + i, i being the first
// free entry of the reserved numbers whose candidate is not an open descriptor. The
// move is kept out of the low numbers a program's plain files and pipes take.
int accept2(int chan, void *from, socklen_t size)
{
    kiv::basechan::setAcceptDup();
    int d = acceptOn(chan, from, size);
    if (d < 0)
        return -1;
    int *fds = kiv::basechan::acceptFds();
    int entry = -1;
    for (int i = 0; i < getChanMaxSize_(); i++) {
        if (fds[i] != -1)
            continue;
        int candidate = d + 32 + i;
        if (fcntl(candidate, F_GETFD) == -1 && errno == EBADF) {
            fds[i] = candidate;
            entry = i;
            break;
        }
    }
    int fd = d;
    if (entry >= 0) {
        if (dup2(d, fds[entry]) >= 0) {
            close(d);
            fd = fds[entry];
        } else {
            fds[entry] = -1;
            entry = -1;
        }
    }
    int nc = adopt(fd, CHAN_OP_NONBLOCK);
    if (nc < 0) {
        close(fd);
        if (entry >= 0)
            fds[entry] = -1;
        return -1;
    }
    return nc;
}

// The address with its port, or "<unknown>".
const char *addrText(const struct sockaddr *sa, char *buf)
{
    if (sockaddr_ntop_address(sa, buf, kAddrText, 1) == nullptr)
        strcpy(buf, "<unknown>");
    return buf;
}

// The failure texts of one open: catalogue set and number of the first, the two
// formats, and whether the addresses print in the IPv4 form.
struct ConnectTexts {
    int set;
    int number;
    const char *cc;
    const char *addrs;
    bool ipv4;
};

// Logs a connect that failed at once: the result and errno, then the local address
// and the peer when the local address can be read.
void logConnectFailure(int sock, int cc, const struct sockaddr *peer, const ConnectTexts &t)
{
    int err = errno;
    vq_syslog(3, _i18n_msg_get(vq_catd, t.set, t.number, t.cc), cc, err);
    struct sockaddr_storage local {};
    socklen_t len = sizeof(local);
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) == 0) {
        char laddr[kAddrText];
        char paddr[kAddrText];
        if (t.ipv4) {
            // sockAdd2Str_ answers in one buffer: each text is copied out first.
            snprintf(laddr, sizeof(laddr), "%s",
                     sockAdd2Str_(reinterpret_cast<const sockaddr_in *>(&local)));
            snprintf(paddr, sizeof(paddr), "%s",
                     sockAdd2Str_(reinterpret_cast<const sockaddr_in *>(peer)));
        } else {
            addrText(reinterpret_cast<sockaddr *>(&local), laddr);
            addrText(peer, paddr);
        }
        vq_syslog(3, _i18n_msg_get(vq_catd, t.set, t.number + 1, t.addrs), laddr, paddr);
    }
    errno = err;
}

// Makes the channel's socket non-blocking and connects it: CH_CONNECTED (queues
// made) or CH_CONNECTING, or -1 with the socket closed and the slot free (cherrno 3,
// or vqerrno 23 when the queues cannot be made).
int connectStep(baseChannel &c, int sock, const struct sockaddr *to, const ConnectTexts &t)
{
    c.handle = sock;
    if (io_nonblock_(sock) < 0) {
        cherrno = 3;
        return abandon(c, sock);
    }
    int cc = connect(sock, to, familyLen(to->sa_family));
    if (cc == 0) {
        if (!kiv::basechan::makeQueues(c)) {
            vqerrno = 23;
            return abandon(c, sock);
        }
        c.state = CH_CONNECTED;
        c.revents2 = 0;
        return CH_CONNECTED;
    }
    if (errno == EINPROGRESS) {
        c.state = CH_CONNECTING;
        return CH_CONNECTING;
    }
    logConnectFailure(sock, cc, to, t);
    cherrno = 3;
    return abandon(c, sock);
}

// The common body of the non-blocking opens: a free channel, a non-blocking stream
// socket of the destination's family, the connect.
int openTo(const struct sockaddr *to, int options, const char *ccText, bool ipv4)
{
    int chan = findAFreeChannel();
    if (chan < 0) {
        cherrno = 5;
        return -1;
    }
    baseChannel &c = slotOf(chan);
    c.type = CH_TYPE_TCP;
    int sock = CreateSock2(to->sa_family, SOCK_STREAM, 1 | ((options & CHAN_OP_PPORT) ? 2 : 0));
    if (sock < 0) {
        cherrno = 3;
        return -1;
    }
    int st = connectStep(c, sock, to,
                         {23, 5002, ccText, "chanOpen: connect() failed, laddr=%s, addr=%s", ipv4});
    if (st < 0)
        return -1;
    epoll_add_(sock, chan, st == CH_CONNECTED ? 1 : 4);
    return chan;
}

}  // namespace

extern "C" {

int chanOpenSock_(int fd, int options)
{
    int chan = adopt(fd, options);
    if (chan < 0 && vqerrno == 23)
        close(fd);
    return chan;
}

int chanOpenSock2_(int fd, int options, int interest)
{
    int chan = chanOpenSock_(fd, options);
    if (chan >= 0)
        epoll_add_(fd, chan, interest);
    return chan;
}

int chanAccept_(int chan, struct sockaddr_in *from)
{
    return accept1(chan, from, sizeof(*from));
}

int chanAcceptExt_(int chan, struct sockaddr *from)
{
    return accept1(chan, from, sizeof(struct sockaddr_storage));
}

int chanAccept2_(int chan, struct sockaddr_in *from)
{
    return accept2(chan, from, sizeof(*from));
}

int chanAccept2Ext_(int chan, struct sockaddr *from)
{
    return accept2(chan, from, sizeof(struct sockaddr_storage));
}

int chanOpen_(const unsigned char *addr, unsigned short port, int options)
{
    if (addr == nullptr) {
        cherrno = 4;
        return -1;
    }
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    memcpy(&to.sin_addr, addr, 4);
    return openTo(reinterpret_cast<sockaddr *>(&to), options,
                  "chanOpen: connect() failed, cc=%d, errno=%d", true);
}

int chanOpenExt_(const struct sockaddr_storage *addr, unsigned short port, int options)
{
    if (addr == nullptr) {
        cherrno = 4;
        return -1;
    }
    struct sockaddr_storage to;
    memcpy(&to, addr, sizeof(to));
    sockaddr_setport(reinterpret_cast<sockaddr *>(&to), port);
    return openTo(reinterpret_cast<sockaddr *>(&to), options,
                  "chanOpenExt_: connect() failed, cc=%d, errno=%d", false);
}

int chanOpen2Ext_(int chan, struct sockaddr *peer, int)
{
    baseChannel *t = nullptr;
    if (chanData_(&t) < 0 || chan < 0 || chan >= getChanMaxSize_() ||
        t[chan].state != CH_CREATED || t[chan].handle < 0 || peer == nullptr) {
        vqerrno = 83;
        return -1;
    }
    baseChannel &c = t[chan];
    if (logclass & (LC_TRACE | LC_COMM)) {
        char text[kAddrText];
        if (sockaddr_ntop_address(peer, text, sizeof(text), 1) == nullptr)
            text[0] = '\0';
        vq_syslog(9, "chanOpen2Ext_: Connecting chan=%d to peer %s ", chan, text);
    }
    int st = connectStep(c, c.handle, peer,
                         {23, 5004, "chanOpen2Ext_: connect() failed, cc=%d, errno=%d",
                          "chanOpen2Ext_: connect() failed, laddr=%s, peer=%s", false});
    if (st < 0)
        return -1;
    return st == CH_CONNECTED ? chan : 0;
}

}
