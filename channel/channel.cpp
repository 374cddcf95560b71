// The channel table, listening channels, accepting and the poll pass.
#include "channel/channel.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel/chan_internal.h"
#include "channel/chanauth.h"
#include "channel/misc.h"
#include "nameservice/lookup.h"
#include "foundation/liberr.h"
#include "foundation/check.h"
#include "foundation/libsyslog.h"
#include "nameservice/sockaddr.h"

extern "C" {
struct pollfd *socks = nullptr;
chanRecord **map = nullptr;
}

namespace kiv::chan {

namespace {
ChanTimeFn gTimeFn = nullptr;
// Descriptors entered into map by the last pass, cleared at the start of the next
// one (the map can have a million slots; clearing it whole every pass would cost
// more than the pass itself).
std::vector<int> gMapped;
}  // namespace

State &state()
{
    static State st;
    return st;
}

chanRecord *takeFree()
{
    State &st = state();
    if (st.inactive == nullptr)
        return nullptr;
    return static_cast<chanRecord *>(listdeque(st.inactive));
}

void giveBack(chanRecord *ch)
{
    listpush(state().inactive, ch);
}

void releaseClientPort(int port)
{
    State &st = state();
    if (st.portSet == nullptr || port < st.prm.portLow || port > st.prm.portHigh)
        return;
    if (testset(st.portSet, port - st.prm.portLow))
        rmset(st.portSet, port - st.prm.portLow);
}

void now(struct timeval *tv)
{
    if (gTimeFn != nullptr)
        gTimeFn(tv);
    else
        gettimeofday(tv, nullptr);
}

void setDeadline(chanRecord *ch, int timeoutMs)
{
    ch->deadline = {0, 0};
    if (timeoutMs <= 0)
        return;
    struct timeval t;
    now(&t);
    t.tv_sec += timeoutMs / 1000;
    t.tv_usec += static_cast<long>(timeoutMs % 1000) * 1000;
    if (t.tv_usec > 999999) {
        t.tv_sec += 1;
        t.tv_usec -= 1000000;
    }
    ch->deadline = t;
}

}  // namespace kiv::chan

namespace kiv {

int chanDefaultMaxChannels(long openFileLimit)
{
    long n = openFileLimit - 12;
    if (n > 65535)
        n = 65535;
    return n < 1 ? 1 : static_cast<int>(n);
}

void chanTimeSet(ChanTimeFn fn)
{
    chan::gTimeFn = fn;
}

const chanParams &chanPrm()
{
    return chan::state().prm;
}

list_t *chanInactive()
{
    return chan::state().inactive;
}

list_t *chanActive()
{
    return chan::state().active;
}

int chanMapSize()
{
    return chan::state().mapSize;
}

const ChanIoCounts &chanIoCounts()
{
    return chan::state().io;
}

}  // namespace kiv

using kiv::chan::fn;
using kiv::chan::State;

namespace {


char *copyOrNull(const char *s)
{
    if (s == nullptr)
        return nullptr;
    char *c = strdup(s);
    KIV_CHECK(c);
    return c;
}

// The soft open-file limit raised to the hard one where the system allows it;
// returns the limit in force afterwards.
long raiseOpenFileLimit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        struct rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) != 0 && rl.rlim_max == RLIM_INFINITY) {
            // The kernel caps descriptors below "infinity"; take its own ceiling.
            FILE *f = fopen("/proc/sys/fs/nr_open", "r");
            long nr = 0;
            if (f != nullptr) {
                if (fscanf(f, "%ld", &nr) != 1)
                    nr = 0;
                fclose(f);
            }
            if (nr > 0) {
                want.rlim_cur = static_cast<rlim_t>(nr);
                setrlimit(RLIMIT_NOFILE, &want);
            }
        }
    }
    long limit = sysconf(_SC_OPEN_MAX);
    return limit > 0 ? limit : 1024;
}

void freeBuffers(list_t *l)
{
    if (l == nullptr)
        return;
    void *b;
    while ((b = listpop(l)) != nullptr)
        _chanFreeBuf_(static_cast<chanBuffer *>(b));
}

bool hasDecryptedData(const chanRecord *ch)
{
    return ch->connected && ch->ssl != nullptr && (ch->sslFlags & (0x02 | 0x10)) == 0
        && SSL_pending(static_cast<SSL *>(ch->ssl)) > 0;
}

bool deadlinePassed(const chanRecord *ch)
{
    if (ch->deadline.tv_sec == 0)
        return false;
    struct timeval t;
    kiv::chan::now(&t);
    return timercmp(&t, &ch->deadline, >);
}

// Moves on the TLS handshake a channel waits in: accepting (0x01) or connecting
// (0x20); false when it waits in neither.
bool stepHandshake(chanRecord *ch)
{
    if (ch->sslFlags & 0x01) {
        if (chanSSLAccept(ch) < 0)
            ch->pollFlags = CHAN_POLL_FAILED;
    } else if (ch->sslFlags & 0x20) {
        if (chanSSLConnectAsync(ch) < 0)
            connectNotify(ch, 0);
        else if (!(ch->sslFlags & 0x20))
            connectNotify(ch, 1);
    } else {
        return false;
    }
    return true;
}

// Frees the parameter string and the names a TLS channel was given.
void freeTlsStrings(chanRecord *ch)
{
    free(ch->sslParam);
    free(ch->sslLocalName);
    free(ch->sslPeerName);
    ch->sslParam = ch->sslLocalName = ch->sslPeerName = nullptr;
}

// Releases what an accept made for a TLS connection and returns the record.
void undoAccept(chanRecord *ch, int sock)
{
    if (sock >= 0)
        close(sock);
    if (ch->ssl != nullptr)
        SSL_free(static_cast<SSL *>(ch->ssl));
    ch->ssl = nullptr;
    freeTlsStrings(ch);
    ch->secType = 0;
    ch->sslFlags = 0;
    memset(&ch->peer, 0, sizeof(ch->peer));
    kiv::chan::giveBack(ch);
}

// Whether a poll asked about a connection with these events was asked about its
// queued output: for writing, or over TLS for the read a write waits for.
bool outputAsked(const chanRecord *ch, short events)
{
    return (events & POLLOUT) || (ch->secType == 1 && (ch->sslFlags & 0x10) && (events & POLLIN));
}

// A client connection whose socket takes output is written in the pass that reads
// from it too: a peer that keeps sending (a frame arriving slowly, a subscriber's
// next request) does not keep its own output waiting.
void writeAlso(chanRecord *ch, short re)
{
    if (!(re & POLLOUT) || ch->pollFlags == CHAN_POLL_FAILED || ch->send->count == 0 || ch->state != CHAN_OPEN
        || kiv::chan::bounded(ch) == nullptr)
        return;
    if (ch->secType == 0)
        _dowrite_(ch);
    else if (!(ch->sslFlags & (0x01 | 0x04 | 0x08 | 0x10 | 0x20)))
        sslchanasyncwrite(ch, 1);
}

// What the poll found of ch (re, for the events it was asked) is acted on: a
// failure, an accept, a read or handshake step, a write, a connect's end.
void serveIo(chanRecord *ch, short events, short re)
{
    if (re & POLLNVAL) {
        ch->pollFlags = CHAN_POLL_FAILED;
        return;
    }
    if (re & (POLLHUP | POLLERR))
        ch->pollFlags = CHAN_POLL_FAILED;
    // A held connection whose peer went away while it waited.
    if ((re & POLLRDHUP) && !(events & POLLIN)) {
        ch->pollFlags = CHAN_POLL_FAILED;
        return;
    }
    if ((re & POLLIN) && ch->connected)
        kiv::chan::noteHeard(ch);

    // What a held connection took in ahead (plain or decrypted) waits too: it
    // is served only on a pass that polls the connection for reading.
    const bool reading = (events & POLLIN) != 0;
    if ((re & POLLIN) || (reading && ch->secType == 0 && ch->connected && kiv::chan::hasReadAhead(ch))) {
        if (!ch->connected) {
            ch->pollFlags = CHAN_POLL_READY;
        } else if (ch->secType == 1) {
            if (!stepHandshake(ch)) {
                if (ch->sslFlags & 0x10)
                    sslchanasyncwrite(ch, kiv::chan::bounded(ch) != nullptr);
                else
                    sslchanasyncread(ch);
            }
        } else {
            _doread_(ch);
            if (ch->state == CHAN_AUTHENTICATING)
                doAuthentication(ch);
        }
        writeAlso(ch, re);
    } else if (reading && ch->secType == 1 && hasDecryptedData(ch)) {
        sslchanasyncread(ch);
    } else if (re & POLLOUT) {
        if (ch->state == CHAN_CONNECTING) {
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(ch->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                CHAN_LOG(LOG_DEBUG, "%s:getsockopt failed(%m)");
                connectNotify(ch, 0);
            } else if (err != 0) {
                CHAN_LOG(LOG_DEBUG, "%s:connect failed, getsockopt SO_ERROR=%d", err);
                connectNotify(ch, 0);
            } else if (ch->flags & CHAN_FLAG_AUTH) {
                ch->state = CHAN_AUTHENTICATING;
                doAuthentication(ch);
                _dowrite_(ch);
            } else if (ch->secType == 1 && (ch->sslFlags & 0x20)) {
                ch->state = CHAN_SSL_CONNECTING;
                if (chanSSLConnectAsync(ch) < 0)
                    connectNotify(ch, 0);
            } else {
                connectNotify(ch, 1);
                _dowrite_(ch);
            }
        } else if (ch->secType == 0) {
            _dowrite_(ch);
        } else if (!stepHandshake(ch)) {
            if (ch->sslFlags & 0x08)
                sslchanasyncread(ch);
            else
                sslchanasyncwrite(ch, kiv::chan::bounded(ch) != nullptr);
        }
    } else if ((ch->state == CHAN_CONNECTING || ch->state == CHAN_SSL_CONNECTING
                || ch->state == CHAN_AUTHENTICATING)
               && deadlinePassed(ch)) {
        connectNotify(ch, 0);
    }
}

}  // namespace

extern "C" {

int _chanInit_(chanParams *params)
{
    State &st = kiv::chan::state();
    if (params == nullptr || params->authCount < 0 || params->authCount > CHAN_MAX_AUTH
        || st.ready) {
        dak_errno = 1;
        return -1;
    }

    long limit = raiseOpenFileLimit();

    st.prm = *params;
    for (auto &a : st.prm.auth)
        a = chanAuthParams{};
    st.inactive = listmake("inactive");
    st.active = listmake("active");

    if (st.prm.maxChannels <= 0)
        st.prm.maxChannels = kiv::chanDefaultMaxChannels(limit);

    int n = st.prm.maxChannels;
    auto *records = static_cast<chanRecord *>(calloc(static_cast<size_t>(n), sizeof(chanRecord)));
    KIV_CHECK(records);
    st.records = records;
    st.recordCount = n;
    st.bounds.assign(static_cast<size_t>(n), kiv::chan::Bounds{});
    for (int i = 0; i < n; i++) {
        chanRecord *ch = &records[i];
        ch->sock = -1;
        ch->clientPort = -1;
        ch->recv = listmake("recv");
        ch->send = listmake("send");
        ch->chunk = listmake("chunk");
        ch->authRecv = listmake("auth_recv");
        ch->authSend = listmake("auth_send");
        ch->callbacks[0] = {1, channelcallback, nullptr};
        ch->callbacks[1] = {2, channelcallback, nullptr};
        ch->callbacks[2] = {0, nullptr, nullptr};
        listpush(st.inactive, ch);
    }

    // Every descriptor number the process can hold has its slot, whatever the
    // number of records.
    st.mapSize = static_cast<int>(limit > n ? limit : n);
    socks = static_cast<struct pollfd *>(calloc(static_cast<size_t>(st.mapSize), sizeof(struct pollfd)));
    map = static_cast<chanRecord **>(calloc(static_cast<size_t>(st.mapSize), sizeof(chanRecord *)));
    KIV_CHECK(socks && map);

    if (st.prm.portLow != 0 && st.prm.portHigh != 0)
        st.portSet = newset((st.prm.portHigh - st.prm.portLow) / 256 + 1);

    const char *me = vq_getmyhostname2();
    if (me != nullptr) {
        strncpy(st.localhostname, me, sizeof(st.localhostname) - 1);
        st.localhostname[sizeof(st.localhostname) - 1] = '\0';
    }
    st.ready = true;

    for (int i = 0; i < params->authCount; i++) {
        chanAuthParams &src = params->auth[i];
        chanAuthParams &dst = st.prm.auth[i];
        dst.role = src.role;
        dst.plugin = copyOrNull(src.plugin);
        dst.clientPrincipal = copyOrNull(src.clientPrincipal);
        dst.serverPrincipal = copyOrNull(src.serverPrincipal);
        dst.param = copyOrNull(src.param);
        char *cp = host_insert(dst.clientPrincipal, st.localhostname);
        char *sp = host_insert(dst.serverPrincipal, st.localhostname);
        int rc = dst.role == 1
                     ? _AuthServerInit_(dst.plugin, dst.param, &dst.pluginFile, cp, sp)
                     : _AuthClientInit_(dst.plugin, dst.param, &dst.pluginFile, cp, sp);
        free(cp);
        free(sp);
        if (rc < 0)
            return rc;
        free(src.pluginFile);
        src.pluginFile = copyOrNull(dst.pluginFile);
    }
    return 0;
}

int _chanServerSocket2(int low, int high, chanRecord **out)
{
    State &st = kiv::chan::state();
    if (high == 0)
        high = low;

    int result = -1;
    int fd = -1;
    for (int port = low; port <= high && fd < 0; port++) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_flags = AI_PASSIVE;
        hints.ai_family = ipv6enabled() == 1 ? AF_INET6 : AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(nullptr, std::to_string(port).c_str(), &hints, &res) != 0)
            continue;
        for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
                continue;
            int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (s < 0) {
                result = -1;
                continue;
            }
            int on = 1;
            if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0
                || (st.prm.sockBufSize > 0
                    && setsockopt(s, SOL_SOCKET, SO_SNDBUF, &st.prm.sockBufSize,
                                  sizeof(st.prm.sockBufSize)) != 0)
                || (st.prm.sockBufSize2 > 0
                    && setsockopt(s, SOL_SOCKET, SO_SNDBUF, &st.prm.sockBufSize2,
                                  sizeof(st.prm.sockBufSize2)) != 0)) {
                close(s);
                result = -2;
                continue;
            }
            if (bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
                close(s);
                result = -1;
                continue;
            }
            fd = s;
            break;
        }
        freeaddrinfo(res);
    }
    if (fd < 0)
        return result;

    if (listen(fd, 1024) != 0) {
        close(fd);
        return -3;
    }
    // Accepting never blocks: a connection that goes away between the poll pass
    // and the accept would otherwise hang the loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    chanRecord *ch = kiv::chan::takeFree();
    if (ch == nullptr) {
        close(fd);
        errno = ENFILE;
        return -4;
    }
    ch->sock = fd;
    ch->state = CHAN_OPEN;
    ch->connected = 0;
    ch->clientPort = -1;
    listenque(st.active, ch);
    if (out != nullptr)
        *out = ch;
    return fd;
}

int _chanServerSocket_(int low, int high)
{
    return _chanServerSocket2(low, high, nullptr);
}

int chanSSLServerSocket(int port, const char *param, const char *localName)
{
    char *copy = nullptr;
    if (param != nullptr && (copy = strdup(param)) == nullptr) {
        dak_errno = 2;
        return -1;
    }
    SSL_CTX *ctx = chanSSLinit(copy, 1);
    if (ctx == nullptr) {
        free(copy);
        return -1;
    }
    chanRecord *ch = nullptr;
    int s = _chanServerSocket2(port, 0, &ch);
    if (s < 0) {
        chan_SSL_CTX_free(ctx);
        free(copy);
        return s;
    }
    ch->secType = 1;
    ch->sslFlags = 0;
    ch->sslParam = copy;
    ch->ssl = ctx;
    ch->sslLocalName = copyOrNull(localName);
    return s;
}

// A TLS listener's own parameter string and local name go to the peer check of
// each accepted connection, so a server that wants client certificates can check
// the names they carry.
chanRecord *_chanAccept_(chanRecord *listener)
{
    if (listener == nullptr)
        return _chanAccept2_(listener, nullptr, nullptr);
    return _chanAccept2_(listener, listener->sslParam, listener->sslLocalName);
}

chanRecord *_chanAccept2_(chanRecord *listener, const char *param, const char *localName)
{
    State &st = kiv::chan::state();
    if (listener == nullptr || listener->sock < 0) {
        errno = EINVAL;
        return nullptr;
    }
    chanRecord *ch = kiv::chan::takeFree();
    if (ch == nullptr) {
        // A record on its way out, or one that gives way for it now, takes the
        // connection in a later pass; it waits on the backlog meanwhile.
        if (kiv::chan::makeRoomFor(listener)) {
            errno = EAGAIN;
            return nullptr;
        }
        // Taking the connection off the backlog keeps the listener from staying
        // readable for a connection that can never be served.
        struct sockaddr_storage scratch;
        socklen_t len = sizeof(scratch);
        int s = accept(listener->sock, reinterpret_cast<struct sockaddr *>(&scratch), &len);
        if (s >= 0)
            close(s);
        kiv::chan::refusedForRoom(listener);
        errno = ENFILE;
        return nullptr;
    }

    ch->deadline = {0, 0};
    socklen_t len = sizeof(ch->peer);
    int s = accept(listener->sock, reinterpret_cast<struct sockaddr *>(&ch->peer), &len);
    if (s < 0) {
        int e = errno;
        memset(&ch->peer, 0, sizeof(ch->peer));
        kiv::chan::giveBack(ch);
        kiv::chan::acceptFailed(listener, e);
        errno = e;
        return nullptr;
    }
    kiv::chan::acceptDone(listener);
    if (st.prm.keepAlive)
        sockfd_setkeepalive(s);
    _ioublock_(s);
    if (st.prm.traceLog) {
        char w[64];
        CHAN_LOG(LOG_INFO, "%s: ctrl accepted %s",
                 chanwho(reinterpret_cast<struct sockaddr *>(&ch->peer), w));
    }

    ch->secType = listener->secType;
    if (ch->secType == 1) {
        SSL *ssl = SSL_new(static_cast<SSL_CTX *>(listener->ssl));
        if (ssl == nullptr) {
            dak_errno = 2;
            undoAccept(ch, s);
            return nullptr;
        }
        ch->ssl = ssl;
        if (!kiv::sslAttach(ssl, s)) {
            dak_errno = 86;
            undoAccept(ch, s);
            return nullptr;
        }
        ch->sslParam = copyOrNull(param);
        ch->sslLocalName = copyOrNull(localName);
        char host[1025] = {};
        if (ns_getHostNameBySockaddr_(reinterpret_cast<struct sockaddr *>(&ch->peer), host,
                                      sizeof(host))
            == nullptr)
            dak_syslog(LOG_DEBUG, "ns_getHostNameBySockaddr failed");
        ch->sslPeerName = host[0] != '\0' ? copyOrNull(host) : nullptr;
        ch->sock = s;  // the handshake step reads the channel's socket
        if (chanSSLAccept(ch) < 0) {
            dak_errno = 86;
            ch->sock = -1;
            undoAccept(ch, s);
            return nullptr;
        }
    }

    KIV_CHECK(ch->state == CHAN_DORMANT);
    ch->sock = s;
    ch->state = CHAN_OPEN;
    ch->connected = 1;
    ch->clientPort = -1;
    chanwho(reinterpret_cast<struct sockaddr *>(&ch->peer), ch->who);
    if (listener->flags & CHAN_FLAG_AUTH) {
        ch->flags |= CHAN_FLAG_AUTH;
        ch->authStarted = 0;
        ch->state = CHAN_AUTHENTICATING;
    }
    if (kiv::chan::Bounds *bd = kiv::chan::bounds(ch)) {
        const kiv::ChanLimits &lim = st.limits;
        *bd = kiv::chan::Bounds{};
        bd->limited = lim.oneRequestAtATime || lim.bodyLimit != nullptr || lim.frameTimeoutMs > 0
                      || lim.stallTimeoutMs > 0 || lim.budget > 0 || lim.firstRequestMs > 0
                      || lim.makeRoomForNewcomers || lim.maxNotLoggedOn > 0;
    }
    listenque(st.active, ch);
    kiv::chan::admitted(listener, ch);
    return ch;
}

int hasMoreAccept4Chan(chanRecord *listener)
{
    if (listener == nullptr || listener->sock < 0)
        return 0;
    struct pollfd p = {listener->sock, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) ? 1 : 0;
}

int _chanPoll_(struct pollfd *fds, int n, list_t **out, int timeoutMs)
{
    State &st = kiv::chan::state();
    if (!st.ready || n < 0 || (n > 0 && fds == nullptr) || n > st.mapSize) {
        errno = EINVAL;
        return -1;
    }

    for (int fd : kiv::chan::gMapped)
        map[fd] = nullptr;
    kiv::chan::gMapped.clear();
    for (int i = 0; i < n; i++)
        socks[i] = {fds[i].fd, fds[i].events, 0};

    int used = n;
    int pending = 0;
    bool waitingConnect = false;
    list_t *active = st.active;
    const long long nowMs = kiv::chan::boundsNow();
    // Whether the poll is asked about queued output of a bounded connection: what it
    // finds of it is looked at even when it finds nothing ready.
    bool outputOffered = false;
    for (auto *ch = reinterpret_cast<chanRecord *>(active->forw);
         ch != reinterpret_cast<chanRecord *>(active);) {
        auto *next = ch->forw;
        if (ch->state == CHAN_DORMANT) {
            listrm(active, ch);
            kiv::chan::dropReadAhead(ch);
            _chanClose_(ch);
            listpush(st.inactive, ch);
            ch = next;
            continue;
        }
        ch->pollFlags = 0;
        if (ch->sock < 0 || ch->sock >= st.mapSize || used >= st.mapSize) {
            ch->pollFlags = CHAN_POLL_FAILED;
            ch = next;
            continue;
        }
        if (!ch->connected) {
            // A listener out of descriptors sits out its pause.
            const kiv::chan::Bounds *bd = kiv::chan::bounds(ch);
            if (bd != nullptr && bd->pausedUntilMs > nowMs) {
                long long left = bd->pausedUntilMs - nowMs;
                if (timeoutMs < 0 || left < timeoutMs)
                    timeoutMs = static_cast<int>(left);
                ch = next;
                continue;
            }
        }
        const kiv::chan::Gate gate = kiv::chan::gate(ch, nowMs);
        if (gate == kiv::chan::Gate::Fail) {
            // Counted as pending, so that the owner sees it and closes it.
            ch->pollFlags = CHAN_POLL_FAILED;
            pending++;
            timeoutMs = 0;
            ch = next;
            continue;
        }
        struct pollfd &p = socks[used++];
        p.fd = ch->sock;
        p.events = POLLIN;
        p.revents = 0;
        if (kiv::chan::readyAgain(ch)) {
            ch->pollFlags = CHAN_POLL_READY;
            pending++;
            timeoutMs = 0;
        }
        if (gate == kiv::chan::Gate::Hold) {
            // Polled for writing only, or for the peer going away when nothing is
            // queued; a TLS write that waits for a read still reads.
            p.events = ch->send->count > 0 ? POLLOUT : POLLRDHUP;
            if (ch->secType == 1 && (ch->sslFlags & 0x10))
                p.events |= POLLIN;
            outputOffered = outputOffered || ch->send->count > 0;
            map[ch->sock] = ch;
            kiv::chan::gMapped.push_back(ch->sock);
            ch = next;
            continue;
        }
        if (ch->send->count > 0 && ch->state != CHAN_AUTHENTICATING) {
            p.events |= POLLOUT;
            outputOffered = outputOffered || (ch->connected && kiv::chan::bounded(ch) != nullptr);
        }
        if (ch->state == CHAN_CONNECTING) {
            p.events = POLLOUT;
        } else if (ch->secType == 1) {
            if (ch->sslFlags & (0x04 | 0x08)) {
                p.events |= POLLOUT;
            } else if (hasDecryptedData(ch)) {
                pending++;
                timeoutMs = 0;
            }
        } else {
            if (ch->authSend->count > 0)
                p.events |= POLLOUT;
            // Bytes the reader took in already are served like decrypted TLS data:
            // no waiting for the socket, whose data they are.
            if (ch->connected && kiv::chan::hasReadAhead(ch)) {
                pending++;
                timeoutMs = 0;
            }
        }
        // An authenticating channel and a TLS client handshake have a deadline too;
        // without counting them here a silent peer would keep them waiting for ever.
        if ((ch->state == CHAN_CONNECTING || ch->state == CHAN_SSL_CONNECTING
             || ch->state == CHAN_AUTHENTICATING)
            && ch->deadline.tv_sec != 0)
            waitingConnect = true;
        map[ch->sock] = ch;
        kiv::chan::gMapped.push_back(ch->sock);
        ch = next;
    }

    kiv::chan::grantRoom(nowMs, &pending, &timeoutMs);

    if (st.prm.traceLog)
        CHAN_LOG(LOG_INFO, "%s: N %d sockets ready to poll()", used);

    st.io.polls++;
    int cc = poll(socks, static_cast<nfds_t>(used), timeoutMs);
    int pollErrno = errno;
    // What the poll found on the caller's own descriptors.
    for (int i = 0; i < n; i++)
        fds[i].revents = cc > 0 ? socks[i].revents : 0;

    if (pending == 0 && cc <= 0 && !waitingConnect && (cc < 0 || !outputOffered)) {
        if (st.prm.traceLog)
            CHAN_LOG(LOG_INFO, "%s: poll() cc %d", cc);
        kiv::chan::orderReady();
        if (out != nullptr)
            *out = active;
        kiv::chan::passReturned();
        errno = pollErrno;
        return cc;
    }

    for (int i = n; i < used; i++) {
        chanRecord *ch = map[socks[i].fd];
        if (ch == nullptr)
            continue;
        short re = cc > 0 ? socks[i].revents : 0;
        // Queued output the poll was asked about: when the pass writes none of it,
        // its socket was found taking nothing. A poll that failed found nothing.
        kiv::chan::Bounds *bd = cc >= 0 && ch->connected ? kiv::chan::bounded(ch) : nullptr;
        const bool offered = bd != nullptr && ch->send->count > 0 && outputAsked(ch, socks[i].events);
        const long long writes = bd != nullptr ? bd->writes : 0;
        serveIo(ch, socks[i].events, re);
        if (offered && ch->pollFlags != CHAN_POLL_FAILED) {
            kiv::chan::noteOffered(ch, bd->writes != writes);
            kiv::chan::stalledOut(ch, &pending);
        }
    }
    kiv::chan::evictForRoom(&pending);

    kiv::chan::orderReady();
    if (out != nullptr)
        *out = active;
    kiv::chan::passReturned();
    if (cc < 0) {
        if (pending > 0)
            return pending;
        errno = pollErrno;
        return -1;
    }
    return cc + pending;
}

void _chanClose_(chanRecord *ch)
{
    if (ch == nullptr)
        return;
    State &st = kiv::chan::state();
    kiv::chan::noteClosed(ch);
    memset(&ch->peer, 0, sizeof(ch->peer));
    freeBuffers(ch->send);
    freeBuffers(ch->recv);
    freeBuffers(ch->chunk);

    if (ch->flags & CHAN_FLAG_AUTH) {
        if (ch->flags & CHAN_FLAG_AUTH_CLIENT)
            sec_client_finalize(&ch->secCtx);
        else if (ch->flags & CHAN_FLAG_AUTH_SERVER)
            sec_server_finalize(&ch->secCtx);
    }
    // Whatever the flags say, nothing of an exchange outlives the close.
    kiv::chan::freeAuthBuffers(ch->authSend);
    kiv::chan::freeAuthBuffers(ch->authRecv);
    for (int i = 0; i < 2; i++) {
        free(ch->callbacks[i].data);
        ch->callbacks[i].data = nullptr;
    }
    ch->secCtx = nullptr;
    ch->remoteUser = nullptr;
    ch->authPlugin = nullptr;
    ch->authStarted = 0;

    // A connection that failed (reset, cut, refused traffic) ends without the
    // close_notify of an orderly end.
    const bool failed = ch->pollFlags == CHAN_POLL_FAILED;
    ch->pollFlags = 0;
    ch->state = CHAN_DORMANT;

    if (ch->secType == 1) {
        ch->secType = 0;
        if (ch->connected)
            kiv::sslClose(static_cast<SSL *>(ch->ssl), !failed);
        else
            chan_SSL_CTX_free(static_cast<SSL_CTX *>(ch->ssl));
        ch->ssl = nullptr;
        freeTlsStrings(ch);
    }
    ch->sslFlags = 0;

    if (st.portSet != nullptr && ch->clientPort >= 0)
        kiv::chan::releaseClientPort(ch->clientPort);

    if (ch->sock >= 0)
        close(ch->sock);
    ch->sock = -1;
    ch->flags = 0;
    ch->clientPort = -1;
    // A recycled record must not report to the callback of its previous use.
    ch->connectCallback = nullptr;
    ch->deadline = {0, 0};
}

void connectNotify(chanRecord *ch, int ok)
{
    if (ch == nullptr)
        return;
    ch->state = CHAN_OPEN;
    if (ok && kiv::chan::state().prm.keepAlive)
        sockfd_setkeepalive(ch->sock);
    if (ch->connectCallback != nullptr)
        ch->connectCallback(ch, ok);
    if (!ok)
        ch->state = CHAN_DORMANT;
}

char *chanwho(const struct sockaddr *sa, char *buf)
{
    if (buf == nullptr)
        return nullptr;
    char addr[46];
    const char *a = sa != nullptr ? sockaddr_ntop_address(sa, addr, sizeof(addr), 0) : nullptr;
    int port = sa != nullptr ? sockaddr_getport(sa) : 0;
    snprintf(buf, 64, "%d@%s", port, a != nullptr ? a : "<unknown>");
    return buf;
}

int chanSecurityType(chanRecord *ch)
{
    return ch != nullptr ? ch->secType : -1;
}

}  // extern "C"
