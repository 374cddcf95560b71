// Base sockets.
#include "baselib/chan/basesock.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "baselib/baselog.h"
#include "baselib/chan/basechan.h"
#include "baselib/chan/fixio.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/portsw.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/kivheader.h"
#include "foundation/baselogclass.h"
#include "nameservice/hostcache.h"
#include "nameservice/ipmask.h"
#include "nameservice/lookup.h"
#include "nameservice/sockaddr.h"

using namespace kiv::baselc;
using kiv::basechan::kMaxBody;
using kiv::basechan::setCloexec;

namespace {

// Next port bindPrivPort tries. It outlives the call, so successive sockets move downward from
// 1023 instead of starting again on ports just taken.
unsigned short privPort = 1023;
// Cursor of CreateSockKelpa2, separate from privPort. Zero means that bind lets the system choose
// the port.
unsigned short kelpaPort = 0;
// Mode of the latest CreateSockKelpa2 call. The change from 0 to 1 is what restarts kelpaPort at
// 1023.
int kelpaIsRoot = 0;

socklen_t familyLen(int family)
{
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The wildcard address of the family with port 0.
socklen_t wildcard(int family, struct sockaddr_storage *ss)
{
    memset(ss, 0, sizeof(*ss));
    ss->ss_family = static_cast<sa_family_t>(family);
    sockaddr_setaddrspecial(reinterpret_cast<sockaddr *>(ss), SOCKADDR_WILDCARD);
    return familyLen(family);
}

// Returns the resolver's own code, so zero is success and nothing else may be used as a list. On
// success the list goes to bindWalk, which frees it.
int passive(int family, int port, struct addrinfo **res)
{
    int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, SOCK_STREAM, res);
    if (rc != 0)
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 4, "%s: %s() failed, %s."), "getaddrinfo",
                  "getaddrinfo", gai_strerror(rc));
    return rc;
}

// The bind walk of the listening-socket makers: the bound socket, or -1 (nothing
// created) or -2 (the last bind failed). Frees the list.
int bindWalk(struct addrinfo *res)
{
    // A failed Socket_ leaves the result as it was, so a failed bind followed by a failed socket
    // creation still reports -2.
    int result = -1;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int s = Socket_(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0)
            continue;
        // Must be set before bind, so that a restarted server can take its port while old
        // connections linger in TIME_WAIT. A failure is only logged and the bind is tried anyway.
        int one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
            vq_syslog(3, "%s: cannot set socket options: %s", "TcpCreate_", strerror(errno));
        if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            result = s;
            break;
        }
        close(s);
        vqerrno = 7;
        result = -2;
    }
    hqy_freeaddrinfo(res);
    return result;
}

// Takes the result of bindWalk directly: -1 and -2 pass through unchanged, and -3 is added for a
// failed listen, after the socket is closed.
int listenOn(int s)
{
    if (s < 0) {
        vqerrno = 7;
        return s;
    }
    if (listen(s, 1024) < 0) {
        close(s);
        vqerrno = 7;
        return -3;
    }
    return s;
}

// The monotonic clock keeps a change of the system time from stretching or cutting a time-out.
long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

extern "C" {

// Binds to a port from 1023 down to 512, writing each candidate into the caller's addr, which
// therefore holds the bound port on success. The 512 tries equal the size of the range, so a call
// that starts in the middle still wraps round and covers every port once. Closing the socket on
// failure is left to the caller.
int bindPrivPort(int sock, struct sockaddr *addr, socklen_t len)
{
    static const char *fn = "bindPrivPort";
    if (sock < 0 || addr == nullptr || len < 1) {
        vqerrno = 3;
        return -1;
    }
    int err = 0;
    for (int i = 0; i < 512; i++) {
        // After port 512 is tried the cursor stands at 511, and this puts it back to 1023.
        if (privPort < 512)
            privPort = 1023;
        sockaddr_setport(addr, privPort);
        if (bind(sock, addr, len) == 0) {
            privPort--;
            return 0;
        }
        err = errno;
        // Only a busy or unavailable address is worth another port. Any other error, such as
        // missing permission, ends the walk at once.
        if (err != EADDRINUSE && err != EADDRNOTAVAIL) {
            vq_syslog(3, "%s: bind failed, errno=%d, %s", fn, err, strerror(err));
            vqerrno = 7;
            return -1;
        }
        privPort--;
    }
    vq_syslog(4, "%s: privilege port between %d and %d can not be used. errno=%d %s", fn, 512,
              1023, err, strerror(err));
    vqerrno = 7;
    return -1;
}

int CreateSock2(int family, int type, int options)
{
    if (family != AF_INET && family != AF_INET6) {
        vqerrno = 3;
        return -1;
    }
    // A privileged port needs an effective user of root and, when QRM_AUTH is set, also bit 2 in
    // options. Otherwise the wildcard address keeps port 0 and the system picks the port.
    bool priv = geteuid() == 0 && (kiv::genParam(kiv::gp::QRM_AUTH) == nullptr || (options & 2));
    int s = Socket2(family, type, 0, options);
    if (s < 0) {
        if (logclass & LC_COMM)
            vq_syslog(7, "%s: Socket_ failed, %s", "CreateSock_", strerror(errno));
        vqerrno = 7;
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t len = wildcard(family, &ss);
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    if ((priv ? bindPrivPort(s, sa, len) : bind(s, sa, len)) < 0) {
        close(s);
        vqerrno = 7;
        return -1;
    }
    setCloexec(s);
    return s;
}

int CreateSock_(int family, int type)
{
    return CreateSock2(family, type, 0);
}

// Like CreateSock2 but with its own port cursor, and its options argument is ignored. Privileged
// ports are used only for root, with nonPrivilegedPorts() false and QRM_AUTH unset; any other case
// falls back to a port chosen by the system.
int CreateSockKelpa2(int family, int type, int)
{
    static const char *fn = "CreateSockKelpa_";
    if (family != AF_INET && family != AF_INET6) {
        vqerrno = 3;
        return -1;
    }
    if (geteuid() != 0 || nonPrivilegedPorts() || kiv::genParam(kiv::gp::QRM_AUTH) != nullptr) {
        kelpaIsRoot = 0;
        kelpaPort = 0;
    } else {
        // Coming from the unprivileged mode, the cursor is 0 and has to be given a starting point.
        // While the mode stays privileged it carries on where the last call stopped.
        if (kelpaIsRoot == 0)
            kelpaPort = 1023;
        kelpaIsRoot = 1;
        if (kelpaPort < 512)
            kelpaPort = 1023;
    }
    int s = Socket2(family, type, 0, 0);
    if (s < 0) {
        if (logclass & LC_COMM)
            vq_syslog(7, "%s: Socket_ failed, %s", fn, strerror(errno));
        vqerrno = 7;
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t len = wildcard(family, &ss);
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    for (int attempts = 0; attempts < 512; attempts++) {
        sockaddr_setport(sa, kelpaPort);
        // Moves on before the outcome of bind is known, so a success also consumes the port:
        // binding 1023 leaves 1022 for the next call.
        if (kelpaIsRoot)
            kelpaPort--;
        if (bind(s, sa, len) == 0) {
            setCloexec(s);
            return s;
        }
        // With port 0 the system has already looked for a free port, so another attempt would gain
        // nothing.
        if (!kelpaIsRoot) {
            close(s);
            vqerrno = 7;
            return -1;
        }
        if (errno != EADDRINUSE && errno != EADDRNOTAVAIL) {
            if (logclass & LC_COMM)
                vq_syslog(7, "%s: bind failed, %s", fn, strerror(errno));
            close(s);
            vqerrno = 7;
            return -1;
        }
        if (kelpaPort < 512)
            kelpaPort = 1023;
    }
    if (logclass & LC_COMM)
        vq_syslog(7, "%s: went through all , %s", fn, strerror(errno));
    close(s);
    vqerrno = 7;
    return -1;
}

int CreateSockKelpa_(int family, int type)
{
    return CreateSockKelpa2(family, type, 0);
}

// Returns a listening socket on the first usable port from low to high, both included. An inverted
// range, or 0 and 0, means no range: one socket is made on a port the system chooses.
int createSock2PortRange(int family, unsigned short low, unsigned short high)
{
    if (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) {
        vqerrno = 3;
        return -1;
    }
    struct addrinfo *res = nullptr;
    if (high < low || (low == 0 && high == 0)) {
        if (passive(family, 0, &res) != 0)
            return -1;
        return listenOn(bindWalk(res));
    }
    // The counter is wider than the unsigned short bounds. With high at 65535 a 16-bit counter
    // would wrap to 0 and the loop would not end.
    for (unsigned p = low; p <= high; p++) {
        if (passive(family, static_cast<int>(p), &res) != 0)
            continue;
        int s = bindWalk(res);
        if (s >= 0) {
            // A port that binds can still refuse to listen, so the socket is closed and the search
            // goes on with the next port.
            if (listen(s, 1024) == 0)
                return s;
            close(s);
        }
        vqerrno = 7;
    }
    vq_syslog(3,
              _i18n_msg_get(vq_catd, 23, 6165,
                            "%s: All ports in the range <%d-%d> are in use. Set a different port "
                            "range with QRM_TUVO_PORT_RANGE in qrm.conf."),
              "createSock2PortRange", low, high);
    return -1;
}

// With server 0 the result is a plain unbound socket for a client, and port is ignored. AF_UNSPEC
// is accepted only for servers, where the address lookup supplies the concrete family. Server
// failures may be -1, -2 or -3, so callers should test for a negative value.
int TcpCreate_(int family, int server, int port)
{
    if ((family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) ||
        (family == AF_UNSPEC && server == 0)) {
        vqerrno = 3;
        return -1;
    }
    if (server == 0) {
        int s = Socket_(family, SOCK_STREAM, 0);
        if (s < 0) {
            vqerrno = 7;
            return -1;
        }
        return s;
    }
    struct addrinfo *res = nullptr;
    if (passive(family, port, &res) != 0)
        return -1;
    return listenOn(bindWalk(res));
}

// Creates a socket numbered 3 or higher, keeping it clear of standard input, output and error. The
// system hands out the lowest free number, so low ones are held open while asking again. With 0
// and 2 free, the calls yield 0, 2 and then at least 3; the first two are closed and the last is
// returned.
int nonStdSocket(int family, int type, int protocol)
{
    int low[4];
    int nlow = 0;
    int s = socket(family, type, protocol);
    while (s >= 0 && s < 3 && nlow < 3) {
        low[nlow++] = s;
        s = socket(family, type, protocol);
    }
    // The closes below may change errno, which callers print when creation fails.
    int saved = errno;
    for (int i = 0; i < nlow; i++)
        close(low[i]);
    if (s >= 0 && s < 3) {
        close(s);
        s = -1;
    }
    errno = saved;
    return s;
}

// When IPv6 support is off, every request becomes AF_INET whatever family was asked for. The last
// argument is ignored.
int Socket2(int family, int type, int protocol, int)
{
    return nonStdSocket(isEnableSupport4IPv6() ? family : AF_INET, type, protocol);
}

int Socket_(int family, int type, int protocol)
{
    return Socket2(family, type, protocol, 0);
}

// Moves a descriptor out of 0 to 2 by duplicating it, and takes over the one passed in: a low fd
// is closed even when dup fails and -1 is returned. With 0 to 2 all open, fd 1 becomes at least 3
// and 1 is closed. An fd of 3 or more comes back unchanged.
int get_nonstd_desc_(int fd)
{
    int low[4];
    int nlow = 0;
    while (fd >= 0 && fd < 3 && nlow < 4) {
        low[nlow++] = fd;
        fd = dup(fd);
    }
    int saved = errno;
    for (int i = 0; i < nlow; i++)
        close(low[i]);
    errno = saved;
    return fd >= 3 ? fd : -1;
}

int io_nonblock_(int fd)
{
    return fcntl(fd, F_SETFL, O_NONBLOCK);
}

// Reads the flags first so that only O_NONBLOCK is cleared and the other status flags survive.
int io_block_(int fd)
{
    int f = fcntl(fd, F_GETFL);
    if (f < 0)
        return f;
    return fcntl(fd, F_SETFL, f & ~O_NONBLOCK);
}

// Builds a listening socket and its record, which svrsockDestroy_ releases. A given addr decides
// both address and port, overriding the port argument; without one the wildcard address is used.
// On failure null is returned and neither memory nor descriptor is kept.
svrsock *svrsockCreate_(int port, int backlog, struct sockaddr *addr, int flags)
{
    if (backlog < 1)
        backlog = 1024;
    auto *r = static_cast<svrsock *>(calloc(1, sizeof(svrsock)));
    auto *buf = static_cast<sockaddr *>(calloc(1, sizeof(sockaddr_storage)));
    // Both allocations are tested together; freeing the null one has no effect.
    if (r == nullptr || buf == nullptr) {
        free(r);
        free(buf);
        vqerrno = 23;
        return nullptr;
    }
    int s = -1;
    if (addr != nullptr) {
        s = socket(addr->sa_family, SOCK_STREAM, 0);
        if (s >= 0 && bind(s, addr, familyLen(addr->sa_family)) < 0) {
            close(s);
            s = -1;
        }
        port = sockaddr_getport(addr);
    } else {
        int family = ipv6enabled() == 1 ? AF_INET6 : AF_INET;
        struct addrinfo *res = nullptr;
        if (my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, SOCK_STREAM, &res) != 0) {
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 4, "%s: %s() failed, %s."), "svrsockCreate_",
                      "getaddrinfo", "");
        } else {
            for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
                s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
                if (s < 0)
                    continue;
                if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0)
                    break;
                close(s);
                // Reset so that a list whose last bind failed does not leave a closed descriptor
                // looking like a success.
                s = -1;
            }
            hqy_freeaddrinfo(res);
        }
    }
    bool ok = s >= 0 && listen(s, backlog) == 0;
    // Port 0 asked the system to choose, so the real number is read back. If it chose 40001, the
    // record holds 40001 and svrsockToString_ prints that.
    if (ok && port == 0) {
        socklen_t len = sizeof(sockaddr_storage);
        ok = getsockname(s, buf, &len) == 0;
        port = sockaddr_getport(buf);
    }
    if (!ok) {
        if (s >= 0)
            close(s);
        free(r);
        free(buf);
        vqerrno = 7;
        return nullptr;
    }
    r->sock = s;
    r->port = port;
    r->addr = buf;
    r->backlog = backlog;
    r->flags = flags;
    return r;
}

// Returns the new connection's descriptor, which the caller must close. The peer address is
// received but not passed on.
int svrsockAccept_(svrsock *s, int)
{
    if (s == nullptr) {
        vqerrno = 3;
        return -1;
    }
    struct sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    int c = accept(s->sock, reinterpret_cast<sockaddr *>(&peer), &len);
    if (c < 0) {
        // Kept because the first log call may alter errno before the second one prints it.
        int err = errno;
        vqerrno = 8;
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), "svrsockAccept_",
                  "accept");
        vq_syslog(3, "svrsockAccept_ failed, errno=%d", err);
        return -1;
    }
    return c;
}

char *svrsockToString_(svrsock *s)
{
    if (s == nullptr) {
        vqerrno = 3;
        return nullptr;
    }
    const char *name = vq_getmyhostname2();
    if (name == nullptr)
        return nullptr;
    // Seven bytes cover the colon, up to five digits and the terminator. The 16-bit mask below
    // caps the number at 65535, so five digits are enough. The caller frees the text.
    size_t size = strlen(name) + 7;
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    snprintf(text, size, "%s:%u", name, static_cast<unsigned>(s->port) & 0xffffu);
    return text;
}

void svrsockDestroy_(svrsock *s)
{
    if (s == nullptr)
        return;
    close(s->sock);
    free(s->addr);
    free(s);
}

// Tries only the first address found for the host. A null timeout waits without limit.
int TcpConnect_(const char *host, int port, struct timeval *timeout)
{
    struct addrinfo *list = ns_getAddrinfoByName_(host);
    if (list == nullptr) {
        vqerrno = 46;
        return -1;
    }
    struct sockaddr_storage peer {};
    memcpy(&peer, list->ai_addr, list->ai_addrlen);
    socklen_t plen = list->ai_addrlen;
    ns_freeaddrinfo(list);
    auto *sa = reinterpret_cast<sockaddr *>(&peer);
    sockaddr_setport(sa, port);
    int s = socket(sa->sa_family, SOCK_STREAM, 0);
    if (s < 0) {
        vqerrno = 7;
        return -1;
    }
    // Must come before connect: a blocking connect would wait for as long as the system likes, and
    // the time-out below could not apply.
    if (io_nonblock_(s) < 0) {
        close(s);
        vqerrno = 86;
        return -1;
    }
    if (connect(s, sa, plen) == 0)
        return s;
    if (errno != EINPROGRESS) {
        close(s);
        vqerrno = 70;
        return -1;
    }
    // Time-out in milliseconds, so 2 s and 500000 us give 2500. The value -1 stands for no limit.
    long long limit = timeout != nullptr
                          ? static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000
                          : -1;
    long long deadline = nowMs() + limit;
    struct pollfd p = {s, POLLOUT, 0};
    int rc;
    for (;;) {
        // Worked out again after each interrupting signal, so signals don't lengthen the wait:
        // 1000 ms into a limit of 2500, the next poll gets 1500. The floor of 0 matters because a
        // negative value would make poll wait for ever.
        int ms = limit < 0 ? -1 : static_cast<int>(deadline - nowMs() > 0 ? deadline - nowMs() : 0);
        rc = poll(&p, 1, ms);
        if (rc >= 0 || errno != EINTR)
            break;
    }
    if (rc < 0) {
        close(s);
        vqerrno = 71;
        return -1;
    }
    if (rc == 0) {
        close(s);
        vqerrno = 12;
        return -1;
    }
    // Writable also means refused: only the pending error tells.
    int err = 0;
    socklen_t elen = sizeof(err);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen) < 0 || err != 0) {
        close(s);
        // Hands the pending connect error to the caller through errno, since close may have
        // changed it.
        errno = err != 0 ? err : errno;
        vqerrno = 70;
        return -1;
    }
    return s;
}

// A null result has several meanings. A length of -1 means no header, a length of 0 with vqerrno 0
// is a valid message without a body, and a positive length means the body was refused, had no
// memory or could not be read in full.
char *getMsgBuffer_(int sock, int *length)
{
    *length = -1;
    char hbuf[KIV_HEADER_LEN_STRICT];
    XDR xdrs;
    KIVHeader hdr{};
    xdrmem_create(&xdrs, hbuf, sizeof(hbuf), XDR_DECODE);
    int rc = readDecodeHdr_(sock, hbuf, b_read_fix, &xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (rc < 0) {
        vqerrno = 2;
        return nullptr;
    }
    *length = static_cast<int>(hdr.length);
    if (hdr.length == 0) {
        vqerrno = 0;
        return nullptr;
    }
    // Refused before anything is allocated.
    if (hdr.length > kMaxBody) {
        vqerrno = 84;
        return nullptr;
    }
    char *buf = static_cast<char *>(malloc(hdr.length));
    if (buf == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    if (b_read_fix(sock, buf, static_cast<int>(hdr.length)) != static_cast<int>(hdr.length)) {
        free(buf);
        vqerrno = 2;
        return nullptr;
    }
    return buf;
}

}
