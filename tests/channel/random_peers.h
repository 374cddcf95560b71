// The clients of the randomized channel test: the frames they exchange with the
// test's owner, the client end of a connection (plain, or TLS 1.3 through memory
// BIOs, so that the test decides how the bytes of a record reach the socket), and
// one small class per kind of client. Each peer keeps its own account of what it
// wrote, what it read and what the owner queued to it; the checks read that
// account and what the layer's interface shows, never the layer's bookkeeping.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "channel/channel.h"

namespace randmix {

constexpr int kHeaderLen = 28;
constexpr long long kSmallReply = 64 * 1024;
constexpr int kReplyOp = 100;
constexpr int kPushOp = 101;
// A reply or push carries the peer, its connection and a number before its filler.
constexpr int kOutIdLen = 12;
constexpr int kLeastOut = kHeaderLen + kOutIdLen;

class Rand {
public:
    explicit Rand(uint64_t seed) : gen_(seed) {}
    // Inclusive at both ends.
    long long range(long long lo, long long hi) { return std::uniform_int_distribution<long long>(lo, hi)(gen_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(gen_) < p; }

private:
    std::mt19937_64 gen_;
};

// What a request asks of the owner besides its reply. Every request names the
// time its handler takes on the injected clock; a slow one takes seconds.
enum class Action : uint32_t { None = 0, LogOn = 1, LogOff = 2, Subscribe = 3, Slow = 4 };

// Handler times: a slow request's, in two kinds; one under kLightMs leaves its
// connection's next request light.
constexpr uint32_t kSlowMs = 1000;
constexpr uint32_t kSlowerMs = 6000;
constexpr uint32_t kLightMs = 10;

inline const char *actionName(Action a)
{
    switch (a) {
    case Action::LogOn:
        return "log-on";
    case Action::LogOff:
        return "log-off";
    case Action::Subscribe:
        return "subscribe";
    case Action::Slow:
        return "slow query";
    default:
        return "query";
    }
}

// One request as its peer wrote it. The reply it asks for is named in its body,
// so that the owner answers from the request alone.
struct Request {
    uint32_t no = 0;
    uint32_t replySize = 0;  // bytes of the whole reply
    uint32_t costMs = 0;     // its handler's time
    Action action = Action::None;
    std::string frame;       // header and body as written
    bool oneStep = true;     // all its bytes went out within the step that wrote it
    bool delivered = false;  // the owner has taken it off the channel
    // Where its wire bytes begin in what the connection sends (over TLS the record
    // that carries its first byte, or an earlier one); -1: not written yet.
    long long wireStart = -1;
};

inline void putWord(std::string &s, size_t at, uint32_t v)
{
    const uint32_t n = htonl(v);
    memcpy(&s[at], &n, 4);
}

inline uint32_t word(const char *p)
{
    uint32_t n;
    memcpy(&n, p, 4);
    return ntohl(n);
}

// The 28 bytes of a header: version 12, the operation, the body length, the rest 0.
inline std::string header(int op, uint32_t body)
{
    std::string h(kHeaderLen, '\0');
    putWord(h, 0, 12);
    putWord(h, 4, static_cast<uint32_t>(op));
    putWord(h, 8, body);
    return h;
}

// A request's body: peer, connection, number, reply size, action, handler time,
// then filler up to bodySize bytes.
constexpr uint32_t kRequestIdLen = 24;

inline std::string requestFrame(uint32_t peer, uint32_t conn, const Request &r, uint32_t bodySize)
{
    bodySize = std::max(bodySize, kRequestIdLen);
    std::string f = header(10 + static_cast<int>(r.action), bodySize);
    f.resize(kHeaderLen + bodySize, 'q');
    putWord(f, kHeaderLen, peer);
    putWord(f, kHeaderLen + 4, conn);
    putWord(f, kHeaderLen + 8, r.no);
    putWord(f, kHeaderLen + 12, r.replySize);
    putWord(f, kHeaderLen + 16, static_cast<uint32_t>(r.action));
    putWord(f, kHeaderLen + 20, r.costMs);
    return f;
}

struct RequestView {
    bool ok = false;
    uint32_t peer = 0, conn = 0, no = 0, replySize = 0;
    Action action = Action::None;
    uint32_t costMs = 0;
};

inline RequestView readRequest(const chanBuffer *b)
{
    RequestView v;
    if (b == nullptr || b->length < kHeaderLen + static_cast<int>(kRequestIdLen) || b->position != b->length)
        return v;
    const char *p = b->data + kHeaderLen;
    v = {true, word(p), word(p + 4), word(p + 8), word(p + 12), static_cast<Action>(word(p + 16)), word(p + 20)};
    return v;
}

// A reply or a push of `size` bytes in all, in heap memory for _chanEnque_.
inline char *outFrame(int op, uint32_t peer, uint32_t conn, uint32_t no, uint32_t size)
{
    size = std::max<uint32_t>(size, kLeastOut);
    // Only its header and ids are ever looked at; the filler is what the heap has.
    auto *d = static_cast<char *>(malloc(size));
    const std::string h = header(op, size - kHeaderLen);
    memcpy(d, h.data(), kHeaderLen);
    std::string id(kOutIdLen, '\0');
    putWord(id, 0, peer);
    putWord(id, 4, conn);
    putWord(id, 8, no);
    memcpy(d + kHeaderLen, id.data(), kOutIdLen);
    return d;
}

// The client end of one connection. What it is to send goes into an outbox that
// is flushed without blocking; part of it may be held back for the next step, so
// that a record reaches the server in two TCP segments with passes in between.
class Link {
public:
    Link() = default;
    ~Link() { close(); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    bool open(int port, SSL_CTX *tls, int rcvbuf, int sndbuf)
    {
        close();
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return false;
        if (rcvbuf > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
            // Segments of a real network's size: the loopback's 64 KiB would leave
            // a small receive window shut once read (its update waits for a whole
            // segment of room) until a probe the injected clock never waits for.
            const int mss = 1400;
            setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
        }
        if (sndbuf > 0)
            setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        // Each write goes out as its own segment at once: the two parts of a split
        // record are two segments, and nothing waits for an ack in real time while
        // the injected clock runs on.
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
            close();
            return false;
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        struct sockaddr_in me {};
        socklen_t len = sizeof(me);
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&me), &len);
        port_ = ntohs(me.sin_port);
        if (tls != nullptr) {
            ssl_ = SSL_new(tls);
            rbio_ = BIO_new(BIO_s_mem());
            wbio_ = BIO_new(BIO_s_mem());
            SSL_set_bio(ssl_, rbio_, wbio_);
            SSL_set_connect_state(ssl_);
            handshake();
        }
        return true;
    }

    void close()
    {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        ssl_ = nullptr;
        rbio_ = wbio_ = nullptr;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        now_.clear();
        later_.clear();
        sentOff_ = 0;
        flushed_ = 0;
        eof_ = false;
    }

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int localPort() const { return port_; }
    bool tls() const { return ssl_ != nullptr; }
    bool handshaking() const { return ssl_ != nullptr && !SSL_is_init_finished(ssl_); }
    // The server closed (or reset) the connection.
    bool eof() const { return eof_; }
    // The server side has closed or refused it, as far as the socket tells.
    bool hungUp()
    {
        if (fd_ < 0 || eof_)
            return true;
        struct pollfd p = {fd_, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // Moves a TLS handshake on with what has arrived; true once it is finished.
    bool handshake()
    {
        if (ssl_ == nullptr)
            return true;
        if (SSL_is_init_finished(ssl_))
            return true;
        pull(1 << 20);
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        if (r <= 0) {
            const int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                eof_ = true;
            ERR_clear_error();
        }
        put(sealedOutput());
        flush();
        return SSL_is_init_finished(ssl_);
    }

    // The wire bytes of plaintext as this end sends it (over TLS: in records).
    std::string seal(const std::string &plain)
    {
        if (ssl_ == nullptr)
            return plain;
        std::string wire;
        // A memory BIO takes any size; a write is at most INT_MAX all the same.
        for (size_t at = 0; at < plain.size(); at += 1 << 20) {
            const int n = static_cast<int>(std::min<size_t>(plain.size() - at, 1 << 20));
            ERR_clear_error();
            if (SSL_write(ssl_, plain.data() + at, n) != n)
                ERR_clear_error();
            wire += sealedOutput();
        }
        return wire;
    }

    // The wire bytes of a TLS key update: a record without plaintext.
    std::string keyUpdate()
    {
        if (ssl_ == nullptr || !SSL_is_init_finished(ssl_))
            return "";
        ERR_clear_error();
        if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) {
            ERR_clear_error();
            return "";
        }
        return sealedOutput();
    }

    // Queues wire bytes: those before cut go at the next flush, the rest only
    // after the next step has begun.
    void put(const std::string &wire, size_t cut = std::string::npos)
    {
        if (!later_.empty()) {
            later_ += wire;
            return;
        }
        cut = std::min(cut, wire.size());
        now_.append(wire, 0, cut);
        later_.append(wire, cut, std::string::npos);
    }
    void nextStep()
    {
        now_ += later_;
        later_.clear();
    }
    // Sends what may go now, as far as the socket takes it.
    void flush()
    {
        while (fd_ >= 0 && sentOff_ < now_.size()) {
            const ssize_t w = ::send(fd_, now_.data() + sentOff_, now_.size() - sentOff_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w <= 0) {
                if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    eof_ = true;
                return;
            }
            sentOff_ += static_cast<size_t>(w);
            flushed_ += w;
        }
        now_.clear();
        sentOff_ = 0;
    }
    // Bytes queued that have not gone out: blocked by the socket or held back.
    size_t unsent() const { return now_.size() - sentOff_ + later_.size(); }
    // Of those, the ones held back for the next step.
    size_t heldBack() const { return later_.size(); }
    // Bytes that went to the socket, and where the next bytes queued begin.
    long long flushed() const { return flushed_; }
    long long offset() const { return flushed_ + static_cast<long long>(unsent()); }

    // Reads at most maxWire bytes off the socket and hands the plaintext they
    // yield to take, a piece at a time.
    void read(size_t maxWire, const std::function<void(const char *, size_t)> &take)
    {
        char *buf = scratch();
        while (fd_ >= 0 && maxWire > 0) {
            const ssize_t r = ::recv(fd_, buf, std::min(kScratch, maxWire), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                eof_ = true;
            if (r <= 0)
                break;
            maxWire -= static_cast<size_t>(r);
            if (ssl_ == nullptr) {
                take(buf, static_cast<size_t>(r));
                continue;
            }
            BIO_write(rbio_, buf, static_cast<int>(r));
            decrypt(take);
        }
        if (ssl_ != nullptr) {
            decrypt(take);
            put(sealedOutput());
            flush();
        }
        // What was read is acknowledged at once, not after a delay of real time
        // that would keep the other end's small send buffer full across passes of
        // the injected clock.
        const int one = 1;
        if (fd_ >= 0)
            setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
    }

private:
    // One buffer for what every link reads off its socket (the test runs in one
    // thread), rather than a large one on the stack at each read.
    static constexpr size_t kScratch = 65536;
    static char *scratch()
    {
        static char buf[kScratch];
        return buf;
    }

    void pull(size_t max)
    {
        char *buf = scratch();
        while (max > 0) {
            const ssize_t r = ::recv(fd_, buf, std::min(kScratch, max), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                eof_ = true;
                return;
            }
            if (r < 0)
                return;
            BIO_write(rbio_, buf, static_cast<int>(r));
            max -= static_cast<size_t>(r);
        }
    }
    void decrypt(const std::function<void(const char *, size_t)> &take)
    {
        // Its own buffer: read() hands it what it has taken off the socket first.
        static char buf[16384];
        for (;;) {
            ERR_clear_error();
            const int r = SSL_read(ssl_, buf, sizeof(buf));
            if (r > 0) {
                take(buf, static_cast<size_t>(r));
                continue;
            }
            const int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                eof_ = true;
            ERR_clear_error();
            return;
        }
    }
    std::string sealedOutput()
    {
        // Read off rather than reset: a reset clears all the memory the BIO has
        // grown to, which after a large body is megabytes at every read.
        std::string s;
        const size_t n = BIO_ctrl_pending(wbio_);
        if (n == 0)
            return s;
        s.resize(n);
        const int got = BIO_read(wbio_, s.data(), static_cast<int>(n));
        s.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return s;
    }

    int fd_ = -1;
    int port_ = 0;
    SSL *ssl_ = nullptr;
    BIO *rbio_ = nullptr;
    BIO *wbio_ = nullptr;
    std::string now_, later_;
    size_t sentOff_ = 0;  // bytes of now_ sent already
    long long flushed_ = 0;
    bool eof_ = false;
};

// Where a peer reports what it read that nobody sent it, and its trace lines.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void broken(const char *rule, const std::string &what) = 0;
    virtual void trace(const std::string &line) = 0;
};

// What a peer is given each time it acts.
struct Ctx {
    long long now = 0;
    Rand *rng = nullptr;
    long long budget = 0;
    int plainPort = 0;
    int tlsPort = 0;
    SSL_CTX *tls = nullptr;
    bool draining = false;  // the end of the run: read everything, ask for nothing new
    Sink *sink = nullptr;
};

// One message the owner queued to a connection, as far as its peer has read it
// and whether the layer still holds its buffer (not all of it written yet).
struct Out {
    // Small: a reply under the small size or a push; Large: a reply given room
    // that fitted; Exception: one given room only because no reply given room was
    // beside it.
    enum Kind { Small, Large, Exception };
    long long size = 0;
    long long unread = 0;
    Kind kind = Small;
    bool push = false;
};

// How the layer's clocks ran for a connection between two passes, as far as the
// test can tell from outside: they certainly stood still, certainly ran, or the
// rules leave it open (the layer cannot be seen to have chosen).
enum class Run { Held, Maybe, Runs };

// How long the layer has found a connection's output making no progress: from the
// first time, since bytes last went, that its socket took less than it was
// offered (blockedSince) to the last such finding (seenAt). The test sees only
// what moved, so blockedSince lies in [sinceLo, sinceHi]: sinceLo 0, none is set;
// sinceHi kOpen, none may be set yet and the next finding sets it.
struct Stall {
    static constexpr long long kOpen = LLONG_MAX;
    long long sinceLo = 0, sinceHi = 0, seenAt = 0;

    // Nothing is queued, or bytes went and none are left.
    void clear() { *this = Stall{}; }
    // Bytes went (or output was queued onto none) at t, and some are left: the
    // socket was found full then, or is first found so by the next finding.
    void maybeFrom(long long t)
    {
        sinceLo = seenAt = t;
        sinceHi = kOpen;
    }
    // ... and it was found full then for sure (a plain write that did not go whole).
    void from(long long t) { sinceLo = sinceHi = seenAt = t; }
    // A pass offered the output at t and wrote none of it.
    void found(long long t)
    {
        if (sinceLo == 0)
            sinceLo = t;
        if (sinceHi == 0 || sinceHi == kOpen)
            sinceHi = t;
        seenAt = t;
    }
    long long lo() const { return sinceHi != 0 && sinceHi != kOpen && seenAt > sinceHi ? seenAt - sinceHi : 0; }
    long long hi() const { return sinceLo != 0 && seenAt > sinceLo ? seenAt - sinceLo : 0; }
};

// The test's own account of what the layer counts for a connection: the running
// time of its clocks (at least and at most), how long its output has made no
// progress, and the bytes of its queued buffers not written yet.
struct LayerAccount {
    Run run = Run::Runs;       // the clocks since `since`
    long long since = 0;       // the start of the interval that `run` describes
    bool delivered = false;    // a whole request has come in
    long long firstLo = 0, firstHi = 0;  // running time since the accept
    bool frameSure = false;    // a frame is begun for sure
    bool frameMaybe = false;   // a frame (or over TLS a record) may be begun
    long long frameLo = 0, frameHi = 0;  // running time of the frame being read
    Stall stall;               // its output's time without progress
    long long unwritten = 0;   // bytes of the queued buffers not written yet
    std::string why;                 // how `run` was found, for a report
    std::deque<std::string> recent;  // the last intervals of its frame, for a report
};

// The test's own account of the current connection of a peer.
struct Books {
    long long acceptAt = -1;     // when the owner accepted it (fake ms)
    long long acceptSeq = 0;     // ... and the place of that accept among all the owner made
    long long lastWriteAt = -1;  // the last bytes the peer wrote
    long long mayHearAt = -1;    // the last pass that found bytes of it unread on the socket
    long long firstWholeAt = -1; // its first request went out whole, within one step
    bool delivered = false;      // the owner has taken a request from it
    bool loggedOn = false;       // the owner has logged it on (and not off since)
    bool subscribed = false;
    bool hungUp = false;         // the peer closed its end itself
    std::deque<Request> requests;  // written and not yet answered, oldest first
    std::deque<Out> out;           // queued by the owner and not yet read, oldest first
    // What the layer still holds of what was queued, oldest first: whole messages,
    // whether or not the peer has read them (small ones share a buffer, which goes
    // when all of it is written); layerBytes in all, inLayer[k] of each kind.
    std::deque<Out> resident;
    long long layerBytes = 0;
    long long inLayer[3] = {};
    // A request handed back to wait for room, and the room a pass granted it.
    bool waiting = false;
    long long need = 0;        // the room it asked for (its whole reply)
    long long waitBytes = 0;   // bytes of the request handed back
    long long waitSince = 0;   // when it was first refused
    long long waitSeq = 0;     // the order of the refusals
    bool granted = false;      // a pass granted it room; its owner has not served it yet
    bool again = false;        // light, it asked room for a large reply and went back to its place by age
    bool grantedAlone = false; // ... though it did not fit: no reply given room was beside it
    // Turns: the handler time of the last request its owner served (-1: none yet;
    // under kLightMs, and no room asked for a large reply, its next is light), the
    // pass that first reported its request
    // ready (its age; -1: none is), and the passes since its last request went out
    // whole without the layer reporting it ready.
    long long lastCostMs = -1;
    long long readyPass = -1;
    int unreadyPasses = 0;
    LayerAccount layer;
    // What the buffer of the message on its receive queue holds: at least allocLo
    // and at most allocHi bytes, for the message of allocLen bytes at allocPos.
    long long allocLo = 0, allocHi = 0;
    int allocLen = -1, allocPos = -1;
    // The message the layer is reading: its position after the last pass and for
    // how many passes in a row it has not moved while bytes of it waited.
    int lastPos = -1;
    int stuckPasses = 0;
    int keyUpdates = 0;          // records without plaintext sent
    int splitRecords = 0;        // of which in two segments
    long long lastRecordAt = -1;
    long long lastRequestAt = -1;
    uint32_t nextPush = 0;      // the next push it is to read
    uint32_t pushesQueued = 0;  // pushes the owner has queued to it
    uint32_t nextNo = 0;
};

// A client. A subclass is one kind: it says when it connects, what it writes and
// how it reads; the base keeps the account and parses what arrives.
class Peer {
public:
    enum class St { Off, Connecting, Open };

    Peer(int id, const char *kind, bool tls) : id(id), kind(kind), tls(tls) {}
    virtual ~Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Once per step, before the passes of the step.
    virtual void act(Ctx &c) = 0;
    // Between two passes of a step: a TLS handshake goes on, what the socket did
    // not take goes as it takes it, fast readers (and at the end all) read.
    virtual void between(Ctx &c)
    {
        finishHandshake(c);
        link.flush();
        if (fast_ || c.draining)
            readUpTo(c, 1 << 24);
    }

    // The owner accepted the connection as ch.
    void accepted(chanRecord *c, long long now)
    {
        ch = c;
        st = St::Open;
        books.acceptAt = now;
        books.layer.since = now;
    }
    // The owner closed ch after the layer reported it failed (or the layer refused
    // the connection): the peer drops it and may come back later.
    void dropped(Ctx &c, long long comeBackMs)
    {
        link.close();
        ch = nullptr;
        st = St::Off;
        books = Books{};
        pendingFirst_.clear();
        head_.clear();
        wakeAt = std::max(wakeAt, c.now + comeBackMs);
    }

    std::string name() const { return kind + (tls ? "/tls#" : "#") + std::to_string(id) + "." + std::to_string(conn); }
    // Its first request had gone out whole by the time it was accepted (over TLS,
    // at once after a handshake finished at that time).
    bool prompt() const { return books.firstWholeAt >= 0 && books.firstWholeAt <= books.acceptAt; }
    long long unread(Out::Kind k) const
    {
        long long n = 0;
        for (const Out &o : books.out)
            if (o.kind == k)
                n += o.unread;
        return n;
    }
    long long unreadAll() const { return unread(Out::Small) + unread(Out::Large) + unread(Out::Exception); }
    long long unreadPushes() const
    {
        long long n = 0;
        for (const Out &o : books.out)
            n += o.push ? o.unread : 0;
        return n;
    }
    // It reads everything that reaches it at each of its steps: its output never
    // stays unread from one step to the next.
    bool readsAll() const { return fast_; }
    // Wire bytes it has sent from the first byte of the message the layer reads of
    // it now (the first request not delivered) on, those of later messages too.
    long long sentOfCurrent() const
    {
        for (const Request &r : books.requests)
            if (!r.delivered)
                return r.wireStart >= 0 ? std::max(0LL, link.flushed() - r.wireStart) : 0;
        return link.flushed();
    }
    // Bytes of the messages of kind k whose buffers the layer still holds, as the
    // account last settled them.
    long long inLayer(Out::Kind k) const { return books.inLayer[k]; }

    const int id;
    const std::string kind;
    const bool tls;
    std::string user;          // whom it logs on as
    bool defaultBuffers = true;  // its socket buffers are the system's
    bool steadyPushes = false;   // the owner queues pushes to it at every pass
    St st = St::Off;
    long long wakeAt = 0;
    uint32_t conn = 0;
    int port = 0;  // local port of the current connection
    Link link;
    chanRecord *ch = nullptr;
    Books books;

protected:
    // Connects when it is time; true while a connection exists (accepted or not).
    bool live(Ctx &c, int rcvbuf = 0, int sndbuf = 0)
    {
        if (st == St::Off) {
            if (c.now < wakeAt || c.draining)
                return false;
            if (!link.open(tls ? c.tlsPort : c.plainPort, tls ? c.tls : nullptr, rcvbuf, sndbuf)) {
                wakeAt = c.now + 1000;
                return false;
            }
            defaultBuffers = rcvbuf == 0;
            conn++;
            port = link.localPort();
            books = Books{};
            books.lastWriteAt = c.now;
            st = St::Connecting;
            c.sink->trace(name() + " connects from port " + std::to_string(link.localPort()));
            connected(c);
            return true;
        }
        link.nextStep();
        link.flush();
        if (st == St::Connecting && link.hungUp()) {
            // Refused: accepted and closed at once with every record logged on.
            c.sink->trace(name() + " was refused");
            dropped(c, c.rng->range(500, 5000));
            return false;
        }
        return !books.hungUp;
    }
    // What a fresh connection does first (plain: at once; TLS: after the handshake).
    virtual void connected(Ctx &c) {}

    // Handler times: a log-on's and the like, and a query's, most of which leave
    // the next request light and some not.
    static uint32_t quickMs(Ctx &c) { return static_cast<uint32_t>(c.rng->range(0, 3)); }
    static uint32_t workMs(Ctx &c)
    {
        return static_cast<uint32_t>(c.rng->chance(0.7) ? c.rng->range(0, kLightMs - 1) : c.rng->range(kLightMs, 60));
    }
    void logOn(Ctx &c, uint32_t reply = kLeastOut) { request(c, Action::LogOn, reply, quickMs(c)); }

    // A request for a reply of replySize bytes whose handler takes costMs, written
    // now; split: part of its bytes go out only in the next step. Over TLS a request before the end of the
    // handshake waits for it and goes out as soon as it ends.
    void request(Ctx &c, Action a, uint32_t replySize, uint32_t costMs, uint32_t bodySize = 0, bool split = false)
    {
        Request r;
        r.no = books.nextNo++;
        r.action = a;
        r.replySize = std::max<uint32_t>(replySize, kLeastOut);
        r.costMs = costMs;
        r.frame = requestFrame(static_cast<uint32_t>(id), conn, r, bodySize);
        c.sink->trace(name() + " sends request " + std::to_string(r.no) + " (" + actionName(a) + ", "
                      + std::to_string(r.frame.size()) + " bytes, reply " + std::to_string(r.replySize) + ", "
                      + std::to_string(costMs) + " ms)");
        books.lastRequestAt = c.now;
        books.requests.push_back(std::move(r));
        if (link.handshaking()) {
            pendingFirst_ += books.requests.back().frame;
            return;
        }
        writeFrames(c, books.requests.back().frame, split);
        settleOneStep(c, 1);
    }
    // Several requests written at once (one write, one or a few records).
    void sendBatch(Ctx &c, std::vector<Request> batch)
    {
        std::string all;
        for (Request &r : batch) {
            r.no = books.nextNo++;
            r.replySize = std::max<uint32_t>(r.replySize, kLeastOut);
            r.frame = requestFrame(static_cast<uint32_t>(id), conn, r, 0);
            all += r.frame;
            books.requests.push_back(r);
        }
        c.sink->trace(name() + " sends " + std::to_string(batch.size()) + " requests at once");
        writeFrames(c, all, false);
        settleOneStep(c, batch.size());
    }
    // Raw bytes of a frame being sent in parts: never one step. Over TLS (once the
    // handshake is done) each part is a record of its own.
    void trickle(Ctx &c, const std::string &bytes)
    {
        noteWireStart();
        link.put(link.seal(bytes));
        link.flush();
        books.lastWriteAt = c.now;
    }
    void keyUpdate(Ctx &c, bool split)
    {
        const std::string rec = link.keyUpdate();
        if (rec.empty())
            return;
        const size_t cut = split ? static_cast<size_t>(c.rng->range(1, static_cast<long long>(rec.size()) - 1))
                                 : std::string::npos;
        c.sink->trace(name() + " sends a key update" + (split ? " in two segments" : ""));
        books.keyUpdates++;
        books.splitRecords += split ? 1 : 0;
        books.lastRecordAt = c.now;
        link.put(rec, cut);
        link.flush();
        books.lastWriteAt = c.now;
    }
    void hangUp(Ctx &c)
    {
        c.sink->trace(name() + " hangs up");
        link.close();
        books.hungUp = true;
    }
    void finishHandshake(Ctx &c)
    {
        if (!link.tls() || link.eof() || (!link.handshaking() && pendingFirst_.empty()))
            return;
        if (!link.handshake())
            return;
        books.lastWriteAt = c.now;
        if (!pendingFirst_.empty()) {
            const size_t n = std::count_if(books.requests.begin(), books.requests.end(),
                                           [](const Request &r) { return !r.delivered; });
            writeFrames(c, pendingFirst_, false);
            pendingFirst_.clear();
            settleOneStep(c, n);
        }
    }
    // Nothing it asked for is outstanding.
    bool idle() const { return st == St::Open && books.requests.empty() && !link.handshaking(); }

    // Reads at most maxWire bytes and checks each frame that arrives against what
    // the peer asked for and what the owner queued to it.
    void readUpTo(Ctx &c, size_t maxWire)
    {
        if (!link.isOpen() || st != St::Open)
            return;
        link.read(maxWire, [&](const char *got, size_t n) { parse(c, got, n); });
    }

    bool fast_ = false;  // reads everything between passes too

private:
    void parse(Ctx &c, const char *got, size_t n)
    {
        for (size_t i = 0; i < n;) {
            if (books.out.empty()) {
                c.sink->broken("bytes read", name() + " read " + std::to_string(n - i) + " bytes that nobody queued to it");
                return;
            }
            Out &o = books.out.front();
            const size_t take = std::min<size_t>(n - i, static_cast<size_t>(o.unread));
            const size_t before = head_.size(), want = static_cast<size_t>(kLeastOut);
            if (before < want) {
                head_.append(got + i, std::min(take, want - before));
                if (head_.size() == want)
                    checkHead(c, o);
            }
            o.unread -= static_cast<long long>(take);
            i += take;
            if (o.unread > 0)
                continue;
            if (!o.push && !books.requests.empty()) {
                c.sink->trace(name() + " has read the reply to request " + std::to_string(books.requests.front().no));
                books.requests.pop_front();
            }
            books.out.pop_front();
            head_.clear();
        }
    }
    // Requests written from now on begin where the link's next bytes do.
    void noteWireStart()
    {
        for (Request &r : books.requests)
            if (r.wireStart < 0)
                r.wireStart = link.offset();
    }
    void writeFrames(Ctx &c, const std::string &plain, bool split)
    {
        noteWireStart();
        const std::string wire = link.seal(plain);
        size_t cut = std::string::npos;
        if (split && wire.size() > 1)
            cut = static_cast<size_t>(c.rng->range(1, static_cast<long long>(wire.size()) - 1));
        link.put(wire, cut);
        link.flush();
        books.lastWriteAt = c.now;
    }
    // The last n requests went out whole now, or they did not.
    void settleOneStep(Ctx &c, size_t n)
    {
        const bool whole = link.unsent() == 0;
        for (size_t k = 0; k < n && k < books.requests.size(); k++)
            books.requests[books.requests.size() - 1 - k].oneStep = whole;
        if (whole && books.firstWholeAt < 0 && books.requests.size() >= 1 && books.requests.front().no == 0)
            books.firstWholeAt = c.now;
    }
    void checkHead(Ctx &c, const Out &o)
    {
        const int op = static_cast<int>(word(head_.data() + 4));
        const long long len = kHeaderLen + static_cast<long long>(word(head_.data() + 8));
        const uint32_t peer = word(head_.data() + kHeaderLen), cn = word(head_.data() + kHeaderLen + 4),
                       no = word(head_.data() + kHeaderLen + 8);
        std::string what;
        if (op != (o.push ? kPushOp : kReplyOp) || len != o.size || peer != static_cast<uint32_t>(id) || cn != conn)
            what = "a frame (op " + std::to_string(op) + ", " + std::to_string(len) + " bytes, of peer " + std::to_string(peer)
                   + "." + std::to_string(cn) + ") other than the "
                   + std::to_string(o.size) + " bytes queued to it";
        else if (o.push && no != books.nextPush)
            what = "push " + std::to_string(no) + " where " + std::to_string(books.nextPush) + " was next";
        else if (!o.push && (books.requests.empty() || books.requests.front().no != no))
            what = "the reply to request " + std::to_string(no) + " out of turn";
        if (!what.empty()) {
            std::string queued;
            for (const Out &q : books.out)
                queued.append(" ").append(std::to_string(q.size) + (q.push ? "p" : "r") + "/" + std::to_string(q.unread));
            c.sink->broken("bytes read", name() + " read " + what + " (queued:" + queued + "; push " + std::to_string(no) + ")");
            return;
        }
        if (o.push)
            books.nextPush++;
    }

    std::string pendingFirst_;  // requests written before the TLS handshake ended
    std::string head_;          // the first bytes of the frame being read
};

// --- the kinds ------------------------------------------------------------------

// How a peer reads what is queued to it: at once, a few KiB a step, or not at all
// for long stretches.
enum class Pace { Fast, Slow, Stalls };

// The socket buffers of a client whose output is to stay queued in the layer (the
// owner narrows its end of the connection too).
constexpr int kSmallSocket = 16 * 1024;

// Reads at its pace; a stalling reader stops now and then for 5 s to 150 s.
class Reader {
public:
    explicit Reader(Pace pace) : pace_(pace) {}
    // How many wire bytes to read in this step.
    size_t budget(Ctx &c, Peer &p)
    {
        if (c.draining || pace_ == Pace::Fast)
            return 1 << 24;
        if (pace_ == Pace::Slow)
            return static_cast<size_t>(c.rng->range(0, 24) * 1024);
        if (c.now < stalledUntil_)
            return 0;
        if (c.rng->chance(0.06)) {
            stalledUntil_ = c.now + c.rng->range(5000, 150000);
            c.sink->trace(p.name() + " stops reading for " + std::to_string((stalledUntil_ - c.now) / 1000) + " s");
            return 0;
        }
        return 1 << 24;
    }
    Pace pace() const { return pace_; }
    // A connection's socket buffers: small for the slow and stalling kinds, so that
    // what they leave unread stays queued in the layer.
    int rcvbuf() const { return pace_ == Pace::Fast ? 0 : kSmallSocket; }

private:
    Pace pace_;
    long long stalledUntil_ = 0;
};

inline const char *paced(const char *base, Pace p)
{
    static const std::string names[][3] = {{"query", "slow", "stalls"}, {"sub", "sub-slow", "sub-stalls"}};
    const int row = strcmp(base, "query") == 0 ? 0 : 1;
    return names[row][static_cast<int>(p)].c_str();
}

// Logs on, then asks for replies of every size one at a time and reads them at
// its pace. Over TLS it sends key updates now and then, whole or in two segments.
class QueryClient : public Peer {
public:
    QueryClient(int id, bool tls, Pace pace) : Peer(id, paced("query", pace), tls), reader_(pace)
    {
        fast_ = pace == Pace::Fast;
    }

    void act(Ctx &c) override
    {
        if (!live(c, reader_.rcvbuf()))
            return;
        readUpTo(c, reader_.budget(c, *this));
        if (c.draining || st != St::Open)
            return;
        if (books.requests.empty() && c.rng->chance(reader_.pace() == Pace::Fast ? 0.08 : 0.3)) {
            if (!books.loggedOn)
                logOn(c, static_cast<uint32_t>(c.rng->range(kLeastOut, 400)));
            else if (c.rng->chance(0.04))
                request(c, Action::LogOff, kLeastOut, quickMs(c));
            else
                query(c);
        }
        if (tls && c.rng->chance(0.08))
            keyUpdate(c, c.rng->chance(0.5));
        if (c.rng->chance(0.002))
            hangUp(c);
    }

protected:
    void connected(Ctx &c) override { logOn(c, static_cast<uint32_t>(c.rng->range(kLeastOut, 400))); }

private:
    void query(Ctx &c)
    {
        const long long size = c.rng->chance(0.25) ? c.rng->range(kLeastOut, kSmallReply - 1)
                                                   : c.rng->range(kSmallReply, c.budget * 95 / 100);
        request(c, Action::None, static_cast<uint32_t>(size), workMs(c), 0, tls && c.rng->chance(0.2));
    }

    Reader reader_;
};

// Logs on and asks for a large reply, reads it at once and asks again, so that
// large output is in flight all the time.
class Churner : public Peer {
public:
    Churner(int id, bool tls) : Churner(id, tls, {"churn", 0, 0.9, 0.15, 3}) {}

    void act(Ctx &c) override
    {
        if (!live(c, pace_.rcvbuf))
            return;
        readUpTo(c, 1 << 24);
        if (!c.draining && books.loggedOn && idle() && c.rng->chance(pace_.askAtStep))
            ask(c);
    }
    void between(Ctx &c) override
    {
        Peer::between(c);
        // Asks again as soon as it has read: between passes as well.
        if (!c.draining && books.loggedOn && idle() && c.rng->chance(pace_.askBetween))
            ask(c);
    }

protected:
    // How it asks: its receive buffer (0: the system's), the chance it asks at one
    // of its steps and between passes, and its replies' most, a share of the budget.
    struct Pace {
        const char *kind;
        int rcvbuf;
        double askAtStep, askBetween;
        int budgetShare;
    };
    Churner(int id, bool tls, Pace pace) : Peer(id, pace.kind, tls), pace_(pace) { fast_ = true; }

    void connected(Ctx &c) override { logOn(c); }

private:
    void ask(Ctx &c)
    {
        request(c, Action::None, static_cast<uint32_t>(c.rng->range(kSmallReply, c.budget / pace_.budgetShare)),
                workMs(c));
    }

    Pace pace_;
};

// Sends a few requests in one write (the layer reads them one at a time), reads
// everything, and after a pause sends the next few.
class Pipeliner : public Peer {
public:
    Pipeliner(int id, bool tls) : Peer(id, "pipeline", tls) { fast_ = true; }

    void act(Ctx &c) override
    {
        if (!live(c))
            return;
        readUpTo(c, 1 << 24);
        if (c.draining || st != St::Open || !books.requests.empty() || !c.rng->chance(0.15))
            return;
        sendBatch(c, batch(c, false));
    }

protected:
    void connected(Ctx &c) override
    {
        if (tls)
            logOn(c);  // the rest once it is on
        else
            sendBatch(c, batch(c, true));
    }

private:
    std::vector<Request> batch(Ctx &c, bool first)
    {
        std::vector<Request> b;
        if (first) {
            Request on;
            on.action = Action::LogOn;
            on.replySize = kLeastOut;
            on.costMs = quickMs(c);
            b.push_back(on);
        }
        const long long n = c.rng->range(2, 4);
        for (long long i = 0; i < n; i++) {
            Request r;
            r.replySize = static_cast<uint32_t>(c.rng->chance(0.7) ? c.rng->range(kLeastOut, 20000)
                                                                   : c.rng->range(kSmallReply, c.budget / 3));
            r.costMs = workMs(c);
            b.push_back(r);
        }
        return b;
    }
};

// Asks for replies whose handler takes a second, some six: one, or a few in one
// write, reads them at once and asks again. A pass that serves one has spent its
// time, and the requests after it wait for the next pass; after the first its
// requests are not light.
class SlowAsker : public Peer {
public:
    SlowAsker(int id, bool tls) : Peer(id, "slowpass", tls) { fast_ = true; }

    void act(Ctx &c) override
    {
        if (!live(c))
            return;
        readUpTo(c, 1 << 24);
        if (c.draining || !books.loggedOn || !idle() || !c.rng->chance(0.6))
            return;
        std::vector<Request> b(static_cast<size_t>(c.rng->range(1, 3)));
        for (Request &r : b) {
            r.action = Action::Slow;
            r.replySize = static_cast<uint32_t>(c.rng->range(kLeastOut, 3000));
            r.costMs = c.rng->chance(0.3) ? kSlowerMs : kSlowMs;
        }
        sendBatch(c, b);
    }

protected:
    void connected(Ctx &c) override { logOn(c); }
};

// Trickles the bytes of a request, a byte now and then; some keep a header begun
// and never finish it. It never logs on, and comes back after it is closed.
class Trickler : public Peer {
public:
    Trickler(int id) : Peer(id, "trickle", false) { fast_ = true; }

    void act(Ctx &c) override
    {
        if (!live(c))
            return;
        readUpTo(c, 1 << 24);
        if (st != St::Open && st != St::Connecting)
            return;
        if (frame_.empty() && !c.draining && books.requests.empty()) {
            Request r;
            r.no = books.nextNo++;
            r.replySize = static_cast<uint32_t>(c.rng->range(kLeastOut, 2000));
            r.costMs = quickMs(c);
            r.oneStep = false;
            r.frame = requestFrame(static_cast<uint32_t>(id), conn, r, 0);
            frame_ = r.frame;
            sent_ = 0;
            keepAt_ = c.rng->chance(0.4) ? static_cast<size_t>(c.rng->range(1, kHeaderLen - 1)) : frame_.size();
            books.requests.push_back(std::move(r));
        }
        if (sent_ < keepAt_ && c.rng->chance(0.25)) {
            const size_t n = std::min<size_t>(keepAt_ - sent_, static_cast<size_t>(c.rng->range(1, 3)));
            trickle(c, frame_.substr(sent_, n));
            sent_ += n;
            if (sent_ == frame_.size())
                frame_.clear();
        }
    }

protected:
    void connected(Ctx &) override { frame_.clear(); }

private:
    std::string frame_;
    size_t sent_ = 0;
    size_t keepAt_ = 0;
};

// Logs on and now and then asks for a reply larger than the whole budget.
class Oversized : public Peer {
public:
    Oversized(int id, bool tls) : Peer(id, "oversized", tls) { fast_ = true; }

    void act(Ctx &c) override
    {
        if (!live(c))
            return;
        readUpTo(c, 1 << 24);
        if (c.draining || !books.loggedOn || !idle() || !c.rng->chance(0.08))
            return;
        request(c, Action::None, static_cast<uint32_t>(c.rng->range(c.budget + 1, 2 * c.budget)), workMs(c));
    }

protected:
    void connected(Ctx &c) override { logOn(c); }
};

// Logs on and sends large requests, each written whole at once: what the socket
// does not take goes as it takes it, so that the rest of the frame waits in the
// socket while the layer reads a step of it a pass. Some ask for a large reply.
class BigFramer : public Peer {
public:
    BigFramer(int id, bool tls) : Peer(id, "bigframe", tls) { fast_ = true; }

    void act(Ctx &c) override
    {
        if (!live(c, 0, 4 << 20))
            return;
        readUpTo(c, 1 << 24);
        if (c.draining || !books.loggedOn || !idle() || !c.rng->chance(0.25))
            return;
        const long long body = c.rng->range(c.budget / 4, c.budget * 9 / 10);
        const long long reply = c.rng->chance(0.3) ? c.rng->range(kSmallReply, c.budget / 2) : c.rng->range(kLeastOut, 4000);
        request(c, Action::None, static_cast<uint32_t>(reply), workMs(c), static_cast<uint32_t>(body));
    }

protected:
    void connected(Ctx &c) override { logOn(c); }
};

// Over TLS: logs on, asks for a small reply now and then and otherwise sends only
// records without plaintext (key updates, whole or in two segments).
class TlsIdler : public Peer {
public:
    TlsIdler(int id) : Peer(id, "tls-idle", true) { fast_ = true; }

    void act(Ctx &c) override
    {
        if (!live(c))
            return;
        readUpTo(c, 1 << 24);
        if (c.draining || st != St::Open || link.handshaking())
            return;
        if (books.requests.empty() && c.rng->chance(0.02))
            request(c, Action::None, static_cast<uint32_t>(c.rng->range(kLeastOut, 3000)), quickMs(c));
        if (c.rng->chance(0.15))
            keyUpdate(c, c.rng->chance(0.6));
    }

protected:
    void connected(Ctx &c) override { logOn(c); }
};

// Subscribes (some log on first) and reads the pushes the owner queues at its
// pace: at once, a few KiB a step, or not at all for long stretches.
class Subscriber : public Peer {
public:
    Subscriber(int id, bool tls, Pace pace) : Peer(id, paced("sub", pace), tls), reader_(pace)
    {
        fast_ = pace == Pace::Fast;
    }

    void act(Ctx &c) override
    {
        if (!live(c, reader_.rcvbuf()))
            return;
        readUpTo(c, reader_.budget(c, *this));
        if (c.draining || st != St::Open || link.handshaking())
            return;
        if (tls && c.rng->chance(0.08))
            keyUpdate(c, c.rng->chance(0.5));
    }

protected:
    void connected(Ctx &c) override
    {
        if (c.rng->chance(0.3))
            logOn(c);
        request(c, Action::Subscribe, kLeastOut, quickMs(c));
    }

private:
    Reader reader_;
};

// Fills a record: connects and sends nothing, or one small request and then
// nothing. It never logs on and comes back after it is closed.
class Filler : public Peer {
public:
    Filler(int id) : Peer(id, "filler", false) { fast_ = true; }

    void act(Ctx &c) override
    {
        if (!live(c))
            return;
        readUpTo(c, 1 << 24);
    }

protected:
    void connected(Ctx &c) override
    {
        if (c.rng->chance(0.5))
            request(c, Action::None, static_cast<uint32_t>(c.rng->range(kLeastOut, 1000)), quickMs(c));
    }
};

// A first request large enough to be refused room while the budget is taken,
// written whole at once; a small reply. It stays without logging on for a while,
// then hangs up and later comes back to do it again.
class BigFirst : public Peer {
public:
    BigFirst(int id) : Peer(id, "bigfirst", false) { fast_ = true; }

    void act(Ctx &c) override
    {
        if (!live(c, 0, 1 << 20))
            return;
        readUpTo(c, 1 << 24);
        if (c.draining || st != St::Open || !books.delivered || !books.requests.empty())
            return;
        if (c.rng->chance(0.02)) {
            hangUp(c);
            wakeAt = c.now + c.rng->range(1000, 30000);
        }
    }

protected:
    void connected(Ctx &c) override
    {
        const long long body = c.rng->range(100 * 1024, 300 * 1024);
        request(c, Action::None, static_cast<uint32_t>(c.rng->range(kLeastOut, 2000)), quickMs(c),
                static_cast<uint32_t>(body));
    }
};


// Logs on and asks for large replies one at a time through small socket buffers,
// reading everything that reaches it at each of its steps: its replies stay queued
// in the layer and go as fast as it reads them, whatever time the owner's passes
// take, so its output is never found stalled.
class BigReader : public Churner {
public:
    BigReader(int id, bool tls) : Churner(id, tls, {"bigread", kSmallSocket, 0.6, 0.1, 4}) {}
};

// Subscribes and reads everything that reaches it at each of its steps, through
// small socket buffers, while the owner queues pushes to it at every pass (now and
// then more than its sockets take); now and then it asks something small. Only
// the reply to its own request holds its next one, so the pushes never keep a
// request of it unread.
class ChattySub : public Peer {
public:
    ChattySub(int id, bool tls) : Peer(id, "sub-chatty", tls)
    {
        fast_ = true;
        steadyPushes = true;
    }

    void act(Ctx &c) override
    {
        if (!live(c, kSmallSocket))
            return;
        readUpTo(c, 1 << 24);
        if (c.draining || !books.subscribed || !idle() || !c.rng->chance(0.35))
            return;
        request(c, Action::None, static_cast<uint32_t>(c.rng->range(kLeastOut, 3000)), quickMs(c));
    }

protected:
    void connected(Ctx &c) override
    {
        if (c.rng->chance(0.5))
            logOn(c);
        request(c, Action::Subscribe, kLeastOut, quickMs(c));
    }
};

// Announces a large body and sends a little of it or none: its header and up to a
// few KiB at once, then a few bytes now and then, and never the rest. The layer
// holds for it about what it sent, not what it announced; its frame's time runs
// out, and it comes back later to do it again.
class Announcer : public Peer {
public:
    Announcer(int id, bool tls) : Peer(id, "announce", tls) { fast_ = true; }

    void act(Ctx &c) override
    {
        if (!live(c))
            return;
        readUpTo(c, 1 << 24);
        if (st != St::Open || link.handshaking())
            return;
        if (!begun_) {
            begin(c);
        } else if (!c.draining && c.rng->chance(0.08)) {
            const auto n = static_cast<size_t>(c.rng->range(1, 40));
            trickle(c, std::string(n, 'q'));
        }
    }

protected:
    void connected(Ctx &) override { begun_ = false; }

private:
    void begin(Ctx &c)
    {
        begun_ = true;
        Request r;
        r.no = books.nextNo++;
        r.replySize = kLeastOut;
        r.oneStep = false;
        const auto announced = static_cast<uint32_t>(c.rng->range(256 * 1024, 16 * 1024 * 1024));
        const auto sent = static_cast<uint32_t>(c.rng->chance(0.3) ? 0 : c.rng->range(1, 3000));
        std::string f = requestFrame(static_cast<uint32_t>(id), conn, r, std::max(sent, kRequestIdLen));
        putWord(f, 8, announced);
        f.resize(kHeaderLen + sent);
        c.sink->trace(name() + " announces a body of " + std::to_string(announced) + " bytes and sends "
                      + std::to_string(sent) + " of it");
        r.frame = f;
        books.requests.push_back(r);
        trickle(c, f);
    }

    bool begun_ = false;
};

}  // namespace randmix
