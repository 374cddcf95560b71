// Client sockets and connects, opening plain client channels, and blocking
// descriptor I/O.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/chan_internal.h"
#include "channel/channel.h"
#include "nameservice/sockaddr.h"

namespace kiv::chan {

// Creates, binds and connects client sockets, pairs them with channel records, and does bounded
// reads, writes and waits on plain descriptors. An open takes a free record, gets a socket from
// _chanClientSocket_, connects it, fills the record in and puts it on the active list last, so a
// failed open never appears there. With a port range configured, the bound port is marked in the
// shared state's portSet, and dropClientSocket hands it to releaseClientPort when an open fails.
// The waits measure elapsed time with monotonicMs, so a signal does not restart their timeout.
long long monotonicMs()
{
    struct timespec ts;
    // The monotonic clock does not jump when the wall clock is set, so differences between two
    // calls can be used for timeouts.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Zero at either end means no range, and client sockets then get a port from the kernel.
bool portRangeConfigured()
{
    const chanParams &p = state().prm;
    return p.portLow != 0 && p.portHigh != 0;
}

void dropClientSocket(int sock)
{
    // The port has to be read while the socket is still open; after close() getsockname could no
    // longer report it.
    if (portRangeConfigured())
        releaseClientPort(sockfd_getport(sock));
    close(sock);
}

// Returns the count of one attempt, which may be less than n, so callers loop or queue the rest.
ssize_t sendSome(int fd, const char *buf, size_t n, bool more)
{
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process. MSG_MORE lets the kernel hold a partial segment for the bytes that follow.
    ssize_t w = send(fd, buf, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    // send() works on sockets only; a pipe or file descriptor fails with ENOTSOCK and is written
    // with write(), where neither flag applies.
    if (w < 0 && errno == ENOTSOCK)
        w = write(fd, buf, n);
    return w;
}

void fillOpened(chanRecord *ch, int sock, const struct sockaddr *addr, int secType)
{
    ch->sock = sock;
    ch->connected = 1;
    ch->secType = secType;
    // -1 records that the local port does not come from a configured range.
    ch->clientPort = portRangeConfigured() ? sockfd_getport(sock) : -1;
    memset(&ch->peer, 0, sizeof(ch->peer));
    memcpy(&ch->peer, addr, static_cast<size_t>(sockaddr_size(addr)));
    chanwho(reinterpret_cast<struct sockaddr *>(&ch->peer), ch->who);
}

// On success the caller owns both the record and *sock. On failure it owns neither: a record taken
// before the socket failed is given back here.
chanRecord *startOpen(const struct sockaddr *addr, int *sock, const char *caller)
{
    chanRecord *ch = takeFree();
    if (ch == nullptr) {
        CHAN_LOG_AS(caller, LOG_ERR, "%s: maxsock %d reached, refusing open socket",
                    state().prm.maxChannels);
        return nullptr;
    }
    *sock = _chanClientSocket_(addr->sa_family, 0);
    if (*sock < 0) {
        CHAN_LOG_AS(caller, LOG_ERR, "%s: failed to create client socket, %m");
        giveBack(ch);
        return nullptr;
    }
    return ch;
}

}  // namespace kiv::chan

namespace {

using kiv::chan::fillOpened;
using kiv::chan::monotonicMs;
using kiv::chan::portRangeConfigured;
using kiv::chan::sendSome;
using kiv::chan::startOpen;

void failOpen(chanRecord *ch, int sock, const struct sockaddr *addr, const char *caller)
{
    // Saved first because the calls below may change errno: it is put back once for %m in the log
    // line and again at the end for the caller of the open.
    int e = errno;
    char w[64];
    chanwho(addr, w);
    errno = e;
    CHAN_LOG_AS(caller, LOG_DEBUG, "%s: failed to connect to peer %s %m", w);
    kiv::chan::dropClientSocket(sock);
    kiv::chan::giveBack(ch);
    errno = e;
}

bool validAddress(const struct sockaddr *addr)
{
    return addr != nullptr && sockaddr_size(addr) > 0;
}

// The steps both plain opens share: a record and a client socket for the address,
// connected by connect(sock), the record filled in. Null, with the failure logged
// under caller's name and all taken given back, when a step fails.
template <class Connect>
chanRecord *openPlain(const struct sockaddr *addr, int *sock, const char *caller,
                      Connect connect)
{
    if (!validAddress(addr))
        return nullptr;
    chanRecord *ch = startOpen(addr, sock, caller);
    if (ch == nullptr)
        return nullptr;
    // The connect step leaves the socket open when it fails, so failOpen is the one place that
    // closes it and returns the record.
    if (connect(*sock) < 0) {
        failOpen(ch, *sock, addr, caller);
        return nullptr;
    }
    fillOpened(ch, *sock, addr, 0);
    return ch;
}

}  // namespace

extern "C" {

// Returns a bound but unconnected stream socket, -1 on failure, or -2 when SO_REUSEADDR cannot be
// set. A nonzero port is bound as given; port 0 tries the configured range first, if there is one.
int _chanClientSocket_(int family, int port)
{
    if (family != AF_INET && family != AF_INET6)
        return -1;
    int s = socket(family, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    if (port != 0) {
        // A fixed port may still have old connections in TIME_WAIT, which would make bind() fail
        // without this option.
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            close(s);
            return -2;
        }
    }
    struct sockaddr_storage local;
    memset(&local, 0, sizeof(local));
    local.ss_family = static_cast<sa_family_t>(family);
    auto *la = reinterpret_cast<struct sockaddr *>(&local);
    sockaddr_setaddrspecial(la, SOCKADDR_WILDCARD);
    auto len = static_cast<socklen_t>(sockaddr_size(la));

    kiv::chan::State &st = kiv::chan::state();
    if (port == 0 && portRangeConfigured() && st.portSet != nullptr) {
        for (int p = st.prm.portLow; p <= st.prm.portHigh; p++) {
            // Bit 0 stands for portLow: with a range starting at 30000, port 30005 is bit 5. A set
            // bit means this process already took the port, so no bind is tried.
            if (testset(st.portSet, p - st.prm.portLow))
                continue;
            sockaddr_setport(la, p);
            if (bind(s, la, len) == 0) {
                // Marked only after bind() succeeds; a port held by another process stays unmarked
                // and is tried again by a later call.
                addset(st.portSet, p - st.prm.portLow);
                return s;
            }
        }
        // The whole range is used up, so port 0 lets the kernel choose one outside the bookkeeping
        // of portSet.
        sockaddr_setport(la, 0);
        if (bind(s, la, len) != 0) {
            CHAN_LOG(LOG_ERR, "%s: no available port number to be bound");
            close(s);
            return -1;
        }
        CHAN_LOG(LOG_WARNING, "%s: failed to bind configured port range, binding to port %d",
                 sockfd_getport(s));
        return s;
    }

    sockaddr_setport(la, port);
    if (bind(s, la, len) != 0) {
        perror("bind");
        close(s);
        return -1;
    }
    return s;
}

// Returns sock on success and -1 on failure. A timeout of zero or less means a plain connect()
// with no limit of its own. The socket is never closed here, and after a failed timed connect it
// is left non-blocking.
int _chanConnect_(int sock, const struct sockaddr *addr, int timeoutMs)
{
    if (!validAddress(addr)) {
        errno = EINVAL;
        CHAN_LOG(LOG_DEBUG, "%s: connect failed(%m), socket=%d timeout_ms=%d", sock, timeoutMs);
        return -1;
    }
    auto len = static_cast<socklen_t>(sockaddr_size(addr));
    if (timeoutMs <= 0) {
        if (connect(sock, addr, len) != 0) {
            CHAN_LOG(LOG_DEBUG, "%s: connect failed(%m), socket=%d timeout_ms=%d", sock,
                     timeoutMs);
            return -1;
        }
        return sock;
    }

    // Non-blocking mode makes connect() return at once with EINPROGRESS, so that poll() can
    // enforce the limit.
    _ioublock_(sock);
    if (connect(sock, addr, len) == 0) {
        _ioblock_(sock);
        return sock;
    }
    if (errno != EINPROGRESS) {
        CHAN_LOG(LOG_DEBUG, "%s: connect failed(%m), socket=%d timeout_ms=%d", sock, timeoutMs);
        return -1;
    }

    long long start = monotonicMs();
    int remaining = timeoutMs;
    for (;;) {
        struct pollfd p = {sock, POLLOUT, 0};
        int r = poll(&p, 1, remaining);
        // Writable means the attempt has ended, not that it succeeded; SO_ERROR below tells which.
        if (r > 0)
            break;
        if (r < 0 && errno == EINTR) {
            // A signal must not extend the wait: with a limit of 1000 ms and an interruption after
            // 400, the next poll gets 600. When nothing remains, the case is handled as a timeout.
            remaining = timeoutMs - static_cast<int>(monotonicMs() - start);
            if (remaining > 0)
                continue;
            r = 0;
        }
        if (r == 0)
            CHAN_LOG(LOG_DEBUG, "%s: connect timeout, socket=%d timeout_ms=%d", sock, timeoutMs);
        else
            CHAN_LOG(LOG_DEBUG, "%s: poll failed(%m), socket=%d timeout_ms=%d", sock, timeoutMs);
        return -1;
    }

    int err = 0;
    socklen_t elen = sizeof(err);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
        CHAN_LOG(LOG_DEBUG, "%s:getsockopt failed(%m)");
        return -1;
    }
    if (err != 0) {
        CHAN_LOG(LOG_DEBUG, "%s:connect failed, getsockopt SO_ERROR=%d", err);
        // The failure came through SO_ERROR rather than errno, so it is copied there for callers
        // that log or save errno.
        errno = err;
        return -1;
    }
    _ioblock_(sock);
    return sock;
}

// Success means connected or still in progress; the socket stays non-blocking and the outcome has
// to be picked up later.
int _chanConnectAsync_(int sock, const struct sockaddr *addr)
{
    if (!validAddress(addr)) {
        errno = EINVAL;
        CHAN_LOG(LOG_DEBUG, "%s: connect failed(%m), socket=%d", sock);
        return -1;
    }
    _ioublock_(sock);
    if (connect(sock, addr, static_cast<socklen_t>(sockaddr_size(addr))) == 0
        || errno == EINPROGRESS)
        return sock;
    CHAN_LOG(LOG_DEBUG, "%s: connect failed(%m), socket=%d", sock);
    return -1;
}

chanRecord *_chanOpen_(const struct sockaddr *addr, int timeoutMs)
{
    int s = -1;
    chanRecord *ch = openPlain(addr, &s, __func__, [&](int sock) {
        return _chanConnect_(sock, addr, timeoutMs);
    });
    if (ch == nullptr)
        return nullptr;
    ch->state = CHAN_OPEN;
    // _chanConnect_ hands back a blocking socket, which would stall whoever serves the active
    // list.
    _ioublock_(s);
    sockfd_setkeepalive(s);
    listenque(kiv::chan::state().active, ch);
    return ch;
}

chanRecord *_chanOpenAsync_(const struct sockaddr *addr, int timeoutMs,
                            void (*callback)(chanRecord *ch, int ok))
{
    int s = -1;
    chanRecord *ch = openPlain(addr, &s, __func__, [&](int sock) {
        return _chanConnectAsync_(sock, addr);
    });
    if (ch == nullptr)
        return nullptr;
    // fillOpened has already set connected to 1, so during the attempt it is this state that shows
    // the channel is not open yet.
    ch->state = CHAN_CONNECTING;
    ch->connectCallback = callback;
    kiv::chan::setDeadline(ch, timeoutMs);
    listenque(kiv::chan::state().active, ch);
    return ch;
}

// Returns n once all n bytes are in, otherwise -1, even if part of buf was filled. End of stream
// before that is reported as ECONNRESET.
int readblock(int fd, char *buf, int n)
{
    errno = 0;
    if (n <= 0)
        return n;
    if (buf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Each read uses a turn, including short and interrupted ones. At n = 3072000 the 3000 turns
    // need 1024 bytes per read on average; above that size the larger allowance applies.
    int turns = n > 3072000 ? 300000 : 3000;
    int done = 0;
    while (done < n && turns-- > 0) {
        ssize_t r = read(fd, buf + done, static_cast<size_t>(n - done));
        if (r > 0) {
            done += static_cast<int>(r);
        } else if (r == 0) {
            errno = ECONNRESET;
            return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return done < n ? -1 : n;
}

namespace {
// Returns n or -1, with no count of what went out before a failure, so a caller cannot resume a
// partial write. An n of zero returns 0 without touching fd.
int writeAll(int fd, const char *buf, int n, bool retryWouldBlock)
{
    if (n < 0 || (n > 0 && buf == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    int done = 0;
    for (int turn = 0; turn < 3000 && done < n; turn++) {
        ssize_t w = sendSome(fd, buf + done, static_cast<size_t>(n - done));
        if (w > 0) {
            // With retryWouldBlock a full socket costs a turn and is tried again at once, so the
            // 3000 turns bound the attempts, not the time.
            done += static_cast<int>(w);
        } else if (w < 0 && errno != EINTR
                   && !(retryWouldBlock && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            return -1;
        }
    }
    return done < n ? -1 : n;
}
}  // namespace

int writeblock(int fd, char *buf, int n)
{
    // The descriptor stays blocking after the call.
    _ioblock_(fd);
    return writeAll(fd, buf, n, false);
}

int writenonblock(int fd, char *buf, int n)
{
    return writeAll(fd, buf, n, true);
}

int chanWriteBlock(chanRecord *ch, char *buf, int n)
{
    if (ch == nullptr)
        return -1;
    // TLS data must go through the SSL object; raw bytes on the same socket would corrupt its
    // record stream.
    if (ch->secType == 1)
        return sslwriteblock(static_cast<SSL *>(ch->ssl), buf, n);
    return writeblock(ch->sock, buf, n);
}

// Returns poll()'s result: positive when readable or in error, 0 on timeout, -1 on failure. A
// negative timeout waits without limit.
int socktimer(int fd, int timeoutMs)
{
    long long start = monotonicMs();
    int remaining = timeoutMs;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, remaining);
        if (r >= 0)
            return r;
        if (errno != EINTR)
            return -1;
        if (timeoutMs < 0)
            continue;
        // Interrupted 200 ms into a 500 ms wait, the next poll gets 300.
        remaining = timeoutMs - static_cast<int>(monotonicMs() - start);
        if (remaining <= 0)
            return -1;
    }
}

int sockNoDelay(int sock)
{
    int on = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        dak_syslog(LOG_ERR, "setsockopt(TCP_NODELAY): %m");
        return -1;
    }
    return 0;
}

int chanNoDelay(chanRecord *ch)
{
    return ch != nullptr ? sockNoDelay(ch->sock) : -1;
}

// The local port, not the peer's, or -1 when it cannot be read.
int sockfd_getport(int sock)
{
    struct sockaddr_storage a;
    socklen_t len = sizeof(a);
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
        return -1;
    return sockaddr_getport(reinterpret_cast<struct sockaddr *>(&a));
}

int sockfd_setkeepalive(int sock)
{
    if (!kiv::chan::state().prm.keepAlive)
        return 0;
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        CHAN_LOG(LOG_ERR, "%s: failed to enable TCP keep alive(%m)");
        return -1;
    }
    return 0;
}

int _ioublock_(int fd)
{
    return fcntl(fd, F_SETFL, O_NONBLOCK);
}

int _ioblock_(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return fl;
    // Already blocking (every exchange of a client handle asks): nothing to change.
    if (!(fl & O_NONBLOCK))
        return 0;
    return fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Moves fd to the lowest free descriptor from 12 up to, but not including, maxChannels. A
// non-negative fd is closed whether or not this works, so the caller must use only the result.
int dup2_(int fd)
{
    if (fd < 0)
        return -1;
    int limit = kiv::chan::state().prm.maxChannels;
    for (int i = 12; i < limit; i++) {
        // EBADF from F_GETFD shows that the number is not open, so dup2() does not close a
        // descriptor in use.
        if (fcntl(i, F_GETFD) < 0 && errno == EBADF) {
            int r = dup2(fd, i);
            // close() may overwrite the errno of a failed dup2().
            int e = errno;
            close(fd);
            errno = e;
            return r < 0 ? -1 : r;
        }
    }
    close(fd);
    errno = ENFILE;
    return -1;
}

}  // extern "C"
