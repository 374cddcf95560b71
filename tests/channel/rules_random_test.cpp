// The bounds of accepted connections taken together, under a random mix of clients
// on real loopback sockets (plain and TLS 1.3) and the injected clock. The test is
// the owner, as the controller is: it serves ready requests in the order the pass
// reports them until the pass tells it to leave the rest to the next, asks room
// once for a whole reply of 64 KiB or more before building it and hands the
// request back when it is refused, closes what the layer reports failed and
// queues a steady stream of small pushes to subscribers (never asking room for
// them). Every request names the time its handler takes on the injected clock:
// most a few milliseconds, some tens, some one second or six.
//
// It keeps its own account of every connection, from what the peers wrote and
// read, what the owner queued and was told, and what the sockets show: the running
// time of each connection's clocks, how long its output has made no progress as
// the layer found it, and what the buffer of the frame it reads may hold (each at
// least and at most, where the layer cannot be seen to have chosen); which replies
// were given room and which of them the layer still holds; each request's age and
// class and what its handler cost. After every pass it checks, while the load goes
// on:
//   - held: what is held stays within the budget but for what never waits (small
//     replies, pushes, the first 64 KiB of each frame) and the one reply given room
//     because no other reply given room was beside it;
//   - frames: a body's buffer holds what has arrived of it, twice that at most (56
//     bytes at least), not what was announced: peers that announce large bodies
//     and send little hold little;
//   - room: a first ask while requests wait joins them, any other is given room
//     exactly when it fits or no reply given room is beside it; what a pass grants
//     fits in some order; no waiter whose room is there stays waiting after a pass
//     unless one that lacks room has waited 5 s (a drain); once the oldest and the
//     newest waiter (of whoever holds least) both lack room and have waited 5 s,
//     nothing is granted beside them until one of them goes; a pass in which every
//     waiter has room grants one;
//   - time-outs: each due one happens in its pass (a frame whose running time
//     reached 60 s, a connection without a whole request 60 s of running time after
//     its accept, output found making no progress for 60 s, and, after the poll,
//     while held passes the budget or every waiter lacks room, the longest stalled
//     of the connections whose output was found making no progress for 5 s), and
//     each close is one the rules call for (a frame time-out only once its running
//     time may have reached 60 s, so a frame whose bytes wait in the socket is not
//     closed; an eviction only of a connection stalled 5 s while held passed the
//     budget or a waiter lacked room, longest stalled first; a give-way only of one
//     not logged on, idle longest of its rank);
//   - output: a pass writes to a connection what its socket takes; output makes no
//     progress only over time the layer offered it to a socket that took none, so
//     a peer that reads everything that reaches it at each of its steps is never
//     closed for its output, however long the owner's passes take;
//   - one request at a time: only the reply to a connection's own request holds its
//     next one, so a subscriber sent pushes at every pass has each request it
//     sends reported ready within two passes;
//   - turns (see Turns): requests go by age, light ones first for their share of
//     a pass, by turns the oldest and the one of the connection accepted last; a
//     request that asks room for a large reply is not light after it, and a light
//     one that asks it while other light ones wait goes back to its place by age;
//     a request left for the next pass is reported ready in it;
//   - no spin: a pass never returns at once with nothing done.
// A fixed set of seeds runs in the suite. KIV_CHAN_SEED=<n> runs seed n in the
// case ChanLayerRandomReplay.ReplaySeed; KIV_CHAN_TRACE=1 prints the run step by step.
// A run reports each check the first time it is broken and goes on;
// KIV_CHAN_STOP=1 ends it at the first.
// Every case runs in a process of its own (CTest), as the layer is set up once.
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channel/chanlimits.h"
#include "foundation/libsyslog.h"
#include "tests/channel/chantest.h"
#include "tests/channel/random_peers.h"
#include "tests/channel/tls_pki.h"
#include "tests/support/support.h"

namespace {

using namespace randmix;

long long gNowMs = 0;
long long fakeClock()
{
    return gNowMs;
}

// The bounds the run sets, and the sizes the layer works in.
constexpr long long kFrameMs = 60000;
constexpr long long kFirstRequestMs = 60000;
constexpr long long kStallMs = 60000;
constexpr long long kEvictMs = 5000;
// What a pass reads of a frame at most, and the most a buffer grows by for what
// has arrived; the part of a frame (its header and the first read step of its
// body) that grows without room from the budget; the least a body's buffer holds.
constexpr long long kStep = 64 * 1024;
constexpr long long kFirstPart = kHeaderLen + kStep;
constexpr long long kLeastFrame = 2 * kHeaderLen;
// The owner's share of a pass, and the light requests' share of it.
constexpr long long kPassWorkMs = 100;
constexpr long long kLightShareMs = 50;

// The daemon log, moved for the run into a file of a temporary directory (so that
// standard error keeps the sanitizers' reports) and read line by line as it grows.
// Afterwards it goes back to standard error, where this binary keeps it.
class LogTail {
public:
    LogTail() { dak_openlog2("wub", dir_.path().c_str(), LOGF_FILE | LOGF_KEEPOPEN, "LOG_DEBUG"); }
    ~LogTail()
    {
        if (rd_ >= 0)
            close(rd_);
        dak_closelog();
        dak_openlog("wub", nullptr, 1, "LOG_DEBUG");
    }
    LogTail(const LogTail &) = delete;
    LogTail &operator=(const LogTail &) = delete;

    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        if (rd_ < 0 && !openFile())
            return out;
        static char buf[65536];
        ssize_t n;
        while ((n = read(rd_, buf, sizeof(buf))) > 0)
            part_.append(buf, static_cast<size_t>(n));
        size_t at;
        while ((at = part_.find('\n')) != std::string::npos) {
            out.push_back(part_.substr(0, at));
            part_.erase(0, at + 1);
        }
        return out;
    }

private:
    // The log file appears with the first line written to it.
    bool openFile()
    {
        DIR *d = opendir(dir_.path().c_str());
        if (d == nullptr)
            return false;
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, "wub.log", 7) == 0)
                rd_ = open(dir_.file(e->d_name).c_str(), O_RDONLY);
        closedir(d);
        return rd_ >= 0;
    }

    kivtest::TempDir dir_;
    int rd_ = -1;
    std::string part_;
};

// Why the layer closed a connection, from its warning.
enum class Close { None, GaveWay, Evicted, Stalled, FrameTime, FirstRequest };

const char *closeName(Close c)
{
    switch (c) {
    case Close::GaveWay:
        return "gave way to a new connection";
    case Close::Evicted:
        return "closed to make room in the budget";
    case Close::Stalled:
        return "closed for unread output";
    case Close::FrameTime:
        return "closed for a frame time-out";
    case Close::FirstRequest:
        return "closed for no first request";
    default:
        return "closed without a warning";
    }
}

// The connection a warning names ("... connection of <who> closed ..."), and why.
bool closeLine(const std::string &line, std::string *who, Close *why)
{
    const size_t at = line.find("connection of ");
    if (at == std::string::npos)
        return false;
    const size_t from = at + 14, end = line.find(' ', from);
    if (end == std::string::npos || line.compare(end, 7, " closed") != 0)
        return false;
    *who = line.substr(from, end - from);
    const std::string rest = line.substr(end);
    if (rest.find("to make room for a new connection") != std::string::npos)
        *why = Close::GaveWay;
    else if (rest.find("to make room in the budget") != std::string::npos)
        *why = Close::Evicted;
    else if (rest.find("its output made no progress") != std::string::npos)
        *why = Close::Stalled;
    else if (rest.find("a request was not complete within") != std::string::npos)
        *why = Close::FrameTime;
    else if (rest.find("no whole request within") != std::string::npos)
        *why = Close::FirstRequest;
    else
        return false;
    return true;
}

// --- what the test sees of a connection from outside ------------------------------

int socketBytes(const chanRecord *ch)
{
    int n = 0;
    return ioctl(ch->sock, FIONREAD, &n) == 0 ? n : 0;
}

SSL *sslOf(const chanRecord *ch)
{
    return ch->secType == 1 ? static_cast<SSL *>(ch->ssl) : nullptr;
}

// Bytes of the peer that the layer could take in at once: on its socket, read
// ahead by the plain reader, or decrypted and waiting in its TLS connection.
bool bytesWait(const chanRecord *ch)
{
    if (socketBytes(ch) > 0 || kiv::chan::hasReadAhead(ch))
        return true;
    SSL *s = sslOf(ch);
    return s != nullptr && SSL_pending(s) > 0;
}

// Over TLS: part of a record (or plaintext) is buffered in its TLS connection.
bool tlsBuffered(const chanRecord *ch)
{
    SSL *s = sslOf(ch);
    return s != nullptr && SSL_has_pending(s) != 0;
}

// The message on the receive queue of ch.
struct Msg {
    bool any = false;
    int pos = 0, len = 0;
    bool whole() const { return any && len > 0 && pos == len; }
    bool begun() const { return any && pos > 0 && pos < len; }
    int at() const { return any && pos < len ? pos : 0; }
};

Msg message(chanRecord *ch)
{
    Msg m;
    chanBuffer *b = nullptr;
    if (_chanPeek_(ch, &b) != 0 || b == nullptr || b->length == 0)
        return m;
    m.any = true;
    m.pos = b->position;
    m.len = b->length;
    return m;
}

// Bytes of the buffers queued to ch that are not written yet.
long long unwrittenOf(const chanRecord *ch)
{
    long long n = 0;
    for (auto *b = reinterpret_cast<chanBuffer *>(ch->send->forw); b != reinterpret_cast<chanBuffer *>(ch->send);
         b = b->forw)
        n += b->length - b->position;
    return n;
}

// Bytes of the peer the layer reads ahead of the message it is reading (plain).
long long readAheadBytes(const chanRecord *ch)
{
    const auto &ahead = kiv::chan::state().readAhead;
    const auto it = ahead.find(ch);
    return it != ahead.end() ? static_cast<long long>(it->second.size()) : 0;
}

// What of its peer has arrived and the layer has not taken in: read ahead (over
// TLS decrypted and not read) and waiting on the socket.
long long arrivedNow(const chanRecord *ch)
{
    const SSL *s = sslOf(ch);
    return socketBytes(ch) + (s != nullptr ? SSL_pending(s) : readAheadBytes(ch));
}

// A body's buffer is sized for what has arrived. Full at pos, it grows for its
// next read to room for what has arrived (a read step at most, a byte at least)
// or to twice its size when that is more, never past the frame's end.
long long grownAt(long long pos, long long len, long long arrived)
{
    return std::min(len, std::max(pos + std::clamp(arrived, 1LL, kStep), 2 * pos));
}

// The most a buffer holding pos bytes of a frame of len can have been given, its
// peer having sent `sent` bytes from the frame's first on: twice what has arrived
// at most (kLeastFrame at least), and a read step more than it holds or twice that.
long long allocCeiling(long long pos, long long len, long long sent)
{
    const long long grown = std::min(2 * std::max(sent, pos), std::max(2 * pos, pos + kStep));
    return std::min(len, std::max(kLeastFrame, grown));
}

// The bytes of the messages on the receive queue of ch that never wait: the
// header and first part of each.
long long firstPartsOnRecv(const chanRecord *ch)
{
    long long n = 0;
    const list_t *head = ch->recv;
    for (auto *b = reinterpret_cast<const chanBuffer *>(head->forw); b != reinterpret_cast<const chanBuffer *>(head);
         b = b->forw)
        n += std::min<long long>(b->length, kFirstPart);
    return n;
}

// Bytes a TLS connection has written to its socket (0 for a plain one).
unsigned long tlsWritten(const chanRecord *ch)
{
    SSL *s = sslOf(ch);
    BIO *bio = s != nullptr ? SSL_get_wbio(s) : nullptr;
    return bio != nullptr ? BIO_number_written(bio) : 0;
}

// What the last poll reported for ch's socket.
short reventsOf(const chanRecord *ch)
{
    for (int i = 0; i < kiv::chanMapSize() && socks[i].fd > 0; i++)
        if (socks[i].fd == ch->sock)
            return socks[i].revents;
    return 0;
}

template <class C, class T>
bool contains(const C &c, const T &v)
{
    return std::find(c.begin(), c.end(), v) != c.end();
}

// How long p's output has made no progress, as far as the test can tell.
std::string stalledText(const Peer &p)
{
    const Stall &st = p.books.layer.stall;
    return std::to_string(st.lo()) + ".." + std::to_string(st.hi()) + " ms (last found at " + std::to_string(st.seenAt) + ")";
}

template <class F>
void eachConnection(F f)
{
    list_t *active = kiv::chanActive();
    for (auto *c = reinterpret_cast<chanRecord *>(active->forw); c != reinterpret_cast<chanRecord *>(active);
         c = c->forw)
        if (c->connected && c->state != CHAN_DORMANT)
            f(c);
}

bool failed(const chanRecord *ch)
{
    return ch->state == CHAN_DORMANT || ch->pollFlags == CHAN_POLL_FAILED || kiv::chanFailing(ch);
}

// The clients, the listeners, and which client each accepted channel belongs to.
struct World {
    long long budget = 0;
    chanRecord *plain = nullptr;
    chanRecord *tls = nullptr;
    std::vector<std::unique_ptr<Peer>> peers;

    Peer *ofChannel(const chanRecord *ch)
    {
        for (auto &p : peers)
            if (p->ch == ch)
                return p.get();
        return nullptr;
    }
    // A client port may be in use twice at once, towards each listener: a
    // connection the layer names (by "port@address") is one of that name it has
    // just failed, and not one whose close has its reason already; of two, the one
    // whose state the reason fits.
    chanRecord *failedNamed(const std::string &who, Close why, const std::unordered_map<const chanRecord *, Close> &known)
    {
        std::vector<chanRecord *> named;
        eachConnection([&](chanRecord *c) {
            if (who == c->who && (c->pollFlags == CHAN_POLL_FAILED || kiv::chanFailing(c)) && known.count(c) == 0)
                named.push_back(c);
        });
        if (named.size() > 1) {
            auto fitting = std::find_if(named.begin(), named.end(), [&](chanRecord *c) {
                const Peer *p = ofChannel(c);
                switch (why) {
                case Close::Evicted:
                case Close::Stalled:
                    return kiv::chanQueued(c) > 0;
                case Close::FirstRequest:
                    return p != nullptr && !p->books.layer.delivered;
                case Close::GaveWay:
                    return p != nullptr && !p->books.loggedOn;
                default:
                    return p != nullptr && p->books.layer.frameMaybe;
                }
            });
            if (fitting != named.end())
                return *fitting;
        }
        return named.empty() ? nullptr : named.front();
    }
    Peer *connectingFrom(int port, bool tls)
    {
        for (auto &p : peers)
            if (p->st == Peer::St::Connecting && p->tls == tls && p->link.isOpen() && p->link.localPort() == port)
                return p.get();
        return nullptr;
    }
    template <class F>
    void eachOpen(F f)
    {
        for (auto &p : peers)
            if (p->ch != nullptr)
                f(*p);
    }
};

World *gWorld = nullptr;

// Whom a connection acts for: the user it logged on as; nobody before log-on.
const char *actsFor(chanRecord *ch)
{
    Peer *p = gWorld != nullptr ? gWorld->ofChannel(ch) : nullptr;
    return p != nullptr && p->books.loggedOn ? p->user.c_str() : nullptr;
}

// --- the test's account of the rules ------------------------------------------------

// Where the gate of a pass finds a connection, as the test reckons it.
enum class Ph {
    Gone,          // failed or closed
    Waiting,       // its request waits for room, or was granted it and waits for its owner
    Held,          // the reply to its request is queued and nothing is begun
    Refused,       // its message cannot grow: the budget lacks room for the next step
    MaybeRefused,  // its buffer may be full, and then it is refused
    Reading,       // a message is begun and may grow
    MaybeReading,  // over TLS: part of a record is buffered, begun or not
    Open,          // nothing begun (fresh or between requests)
};

// What the checks take of one connection just before a pass.
struct Seen {
    Ph ph = Ph::Open;
    long long queued = 0;
    long long unwritten = 0;
    Msg msg;
    bool readAhead = false;
    long long inSocket = 0;  // bytes of its peer waiting on the socket
    long long arrived = 0;   // ... those and what the layer holds of them unread
    long long lack = 0;      // refused: bytes the budget lacks for its next step
    bool room = false;       // a waiter: its room is there
    unsigned long tlsWritten = 0;  // bytes its TLS connection wrote to the socket so far
};

struct Before {
    long long at = 0;
    long long held = 0;
    long long reserved = 0;  // room granted to requests the owner has not served yet
    long long queuedAll = 0;
    long long freesLo = 0, freesHi = 0;  // what frees by itself, at least and at most
    std::set<const Peer *> large;        // a reply given room is in the layer
    std::unordered_map<const Peer *, Seen> of;
    std::vector<Peer *> waiters;  // oldest first
    Peer *oldest = nullptr;       // whose turn it may be: the oldest waiter ...
    Peer *first = nullptr;        // ... or the newest of whoever holds least
    std::vector<std::pair<Peer *, std::string>> due;  // time-outs of the gate

    const Seen &seen(const Peer *p) const
    {
        static const Seen none;
        auto it = of.find(p);
        return it != of.end() ? it->second : none;
    }
};

// A claim that a drain holds: once the two whose turn it may be both lack room
// and have waited 5 s, nothing is granted beside those that lack room and have
// waited 5 s until one of them goes.
struct Claim {
    bool active = false;
    std::vector<const Peer *> members;
    long long since = 0;
};

class Rules {
public:
    Rules(World &w, Sink &s) : w_(w), s_(s) {}

    // The layer still holds the buffers of a suffix of what was queued to p: what
    // it wrote is gone from the front of that suffix, oldest first.
    void settleResidency(Peer &p)
    {
        Books &k = p.books;
        const long long q = kiv::chanQueued(p.ch);
        while (k.layerBytes > q && !k.resident.empty()) {
            const Out &o = k.resident.front();
            k.layerBytes -= o.size;
            k.inLayer[o.kind] -= o.size;
            k.resident.pop_front();
        }
        if (k.layerBytes != q)
            s_.broken("the test's own account", p.name() + ": the layer holds " + std::to_string(q)
                                                    + " bytes, which are not the last messages queued to it");
    }

    long long reservedOf(const Peer *except = nullptr)
    {
        long long n = 0;
        w_.eachOpen([&](Peer &p) {
            if (&p != except && p.books.granted)
                n += p.books.need;
        });
        return n;
    }

    bool largeBeside(const std::set<const Peer *> &large, const Peer &w) const
    {
        return std::any_of(large.begin(), large.end(), [&](const Peer *p) { return p != &w; });
    }
    bool fits(const Before &b, const Peer &w, long long extra) const
    {
        return b.held - w.books.waitBytes + b.reserved + extra + w.books.need <= w_.budget;
    }
    bool alone(const Before &b, const Peer &w, long long extra) const
    {
        return b.reserved + extra == 0 && !largeBeside(b.large, w);
    }
    bool room(const Before &b, const Peer &w, long long extra) const { return fits(b, w, extra) || alone(b, w, extra); }
    static bool waited(const Before &b, const Peer &w) { return b.at - w.books.waitSince >= kEvictMs; }

    // The account just before a pass at `at`: the clocks run on to it, and what
    // the gate and the room of the pass will find.
    Before before(long long at)
    {
        Before b;
        b.at = at;
        b.held = kiv::chanHeld();
        b.reserved = reservedOf();
        w_.eachOpen([&](Peer &p) {
            settleResidency(p);
            runClocks(p, at);
            Seen &s = b.of[&p];
            s.queued = kiv::chanQueued(p.ch);
            s.unwritten = unwrittenOf(p.ch);
            s.msg = message(p.ch);
            s.readAhead = kiv::chan::hasReadAhead(p.ch);
            s.inSocket = socketBytes(p.ch);
            s.arrived = arrivedNow(p.ch);
            s.tlsWritten = tlsWritten(p.ch);
            b.queuedAll += s.queued;
            if (p.inLayer(Out::Large) + p.inLayer(Out::Exception) > 0)
                b.large.insert(&p);
        });
        b.freesLo = b.freesHi = b.queuedAll + b.reserved;
        settleAllocs(nullptr);
        w_.eachOpen([&](Peer &p) { phase(b, p); });
        waiters(b);
        w_.eachOpen([&](Peer &p) {
            const LayerAccount &l = p.books.layer;
            if (b.of[&p].ph == Ph::Gone)
                return;
            if (l.frameSure && l.frameLo >= kFrameMs)
                b.due.emplace_back(&p, "its frame had run for " + std::to_string(l.frameLo) + " ms");
            else if (!l.delivered && l.firstLo >= kFirstRequestMs)
                b.due.emplace_back(&p, "it had run " + std::to_string(l.firstLo) + " ms without a whole request");
        });
        return b;
    }

    // The clocks of p from the start of the interval to `at`.
    static void runClocks(Peer &p, long long at)
    {
        LayerAccount &l = p.books.layer;
        const long long dt = at - l.since;
        l.since = at;
        if (dt <= 0)
            return;
        const long long sure = l.run == Run::Runs ? dt : 0, maybe = l.run != Run::Held ? dt : 0;
        if (!l.delivered) {
            l.firstLo += sure;
            l.firstHi += maybe;
        }
        if (l.frameMaybe) {
            if (l.frameSure)
                l.frameLo += sure;
            l.frameHi += maybe;
            l.recent.push_back(std::to_string(at) + ":" + l.why + "+" + std::to_string(dt) + "=" + std::to_string(l.frameLo)
                               + "/" + std::to_string(l.frameHi));
            if (l.recent.size() > 16)
                l.recent.pop_front();
        } else {
            l.recent.clear();
        }
    }

    // What the buffer of each message being read may hold, after a pass (pre: what
    // it found) or before the next (null: only messages taken, handed back or begun
    // since). A buffer grows only once it is full, for what has arrived; all the
    // buffers together hold what is held less what is queued, which narrows each.
    void settleAllocs(const Before *pre)
    {
        long long sumLo = 0, sumHi = 0, queued = 0;
        w_.eachOpen([&](Peer &p) {
            trackAlloc(p, pre != nullptr ? &pre->seen(&p) : nullptr);
            sumLo += p.books.allocLo;
            sumHi += p.books.allocHi;
        });
        eachConnection([&](chanRecord *c) { queued += kiv::chanQueued(c); });
        const long long frames = kiv::chanHeld() - queued;
        if (frames > sumHi || frames < sumLo) {
            std::string who;
            w_.eachOpen([&](Peer &p) {
                const Msg m = message(p.ch);
                if (m.any && !m.whole())
                    who += " " + p.name() + " " + std::to_string(m.pos) + "/" + std::to_string(m.len) + " in "
                           + std::to_string(p.books.allocLo) + ".." + std::to_string(p.books.allocHi) + " (sent "
                           + std::to_string(p.sentOfCurrent()) + ")";
            });
            if (frames > sumHi)
                s_.broken("frames: a body's buffer holds what has arrived",
                          "the frames being read hold " + std::to_string(frames) + " bytes, more than the "
                              + std::to_string(sumHi) + " their buffers may hold for what has arrived of them:" + who);
            else
                s_.broken("the test's own account", "the frames being read hold " + std::to_string(frames)
                                                        + " bytes, less than the " + std::to_string(sumLo)
                                                        + " their buffers hold at least:" + who);
            return;
        }
        w_.eachOpen([&](Peer &p) {
            Books &k = p.books;
            const long long lo = k.allocLo, hi = k.allocHi;
            k.allocLo = std::max(lo, frames - (sumHi - hi));
            k.allocHi = std::min(hi, frames - (sumLo - lo));
        });
    }

    // The window of p's buffer from its message now and where the pass found it.
    void trackAlloc(Peer &p, const Seen *pre)
    {
        Books &k = p.books;
        const Msg m = p.ch != nullptr ? message(p.ch) : Msg{};
        const bool same = m.any && k.allocLen == m.len && k.allocPos >= 0 && k.allocPos <= m.pos;
        if (!m.any) {
            k.allocLo = k.allocHi = 0;
            k.allocLen = k.allocPos = -1;
            return;
        }
        if (m.whole() || m.len == kHeaderLen) {
            // Whole, or its header still coming: as large as it is.
            k.allocLo = k.allocHi = m.len;
        } else if (!same) {
            k.allocLo = std::max<long long>(std::min<long long>(m.len, kLeastFrame), m.pos);
            k.allocHi = std::max(k.allocLo, allocCeiling(m.pos, m.len, p.sentOfCurrent()));
        } else if (pre != nullptr) {
            // A plain buffer grows for a read that takes bytes into it; over TLS one
            // that filled its buffer may have grown for the next read of its step.
            const bool mayHaveGrown = p.tls ? m.pos >= k.allocLo : m.pos > k.allocLo;
            k.allocLo = std::max<long long>(k.allocLo, m.pos);
            if (mayHaveGrown)
                k.allocHi = std::max(k.allocHi, allocCeiling(m.pos, m.len, p.sentOfCurrent()));
            // A plain read that took less than waited on the socket took all its
            // buffer had room for: the buffer is full. One that took nothing of what
            // waited could not grow.
            const long long took = m.pos - pre->msg.pos;
            if (!p.tls && pre->ph == Ph::Reading && !failed(p.ch) && pre->msg.len == m.len && pre->msg.pos >= kHeaderLen
                && !pre->readAhead && took < kStep && took < pre->inSocket) {
                if (m.pos < k.allocLo || m.pos > k.allocHi)
                    s_.broken("the test's own account", p.name() + "'s read of " + std::to_string(took)
                                                            + " bytes filled its buffer at " + std::to_string(m.pos)
                                                            + ", outside the " + std::to_string(k.allocLo) + ".."
                                                            + std::to_string(k.allocHi) + " it may hold");
                k.allocLo = k.allocHi = m.pos;
            }
        }
        k.allocLen = m.len;
        k.allocPos = m.pos;
    }

    void phase(Before &b, Peer &p)
    {
        Seen &s = b.of[&p];
        if (failed(p.ch)) {
            s.ph = Ph::Gone;
            return;
        }
        if (p.books.waiting || p.books.granted) {
            s.ph = Ph::Waiting;
            return;
        }
        if (s.msg.begun()) {
            // A full buffer grows for its next read past the frame's first part only
            // in room from the budget; one that may be full may be refused.
            const Books &k = p.books;
            const long long grown = grownAt(s.msg.pos, s.msg.len, s.arrived);
            const long long lack = grown <= kFirstPart ? 0 : b.held + b.reserved + (grown - s.msg.pos) - w_.budget;
            if (lack > 0 && k.allocHi == s.msg.pos) {
                s.ph = Ph::Refused;
                s.lack = lack;
            } else if (lack > 0 && k.allocLo == s.msg.pos) {
                s.ph = Ph::MaybeRefused;
                s.lack = lack;
                b.freesHi += k.allocHi;
            } else {
                s.ph = Ph::Reading;
                b.freesLo += k.allocLo;
                b.freesHi += k.allocHi;
            }
        } else if (p.tls && !s.msg.whole() && tlsBuffered(p.ch)) {
            s.ph = Ph::MaybeReading;
            b.freesHi += kHeaderLen;
        } else {
            // Only the reply to its own request holds its next one: what was queued
            // outside it (pushes) holds nothing.
            s.ph = replyQueued(p) ? Ph::Held : Ph::Open;
        }
    }

    // The reply to p's request is queued still (all of it or the buffer it ends in).
    static bool replyQueued(const Peer &p)
    {
        return std::any_of(p.books.resident.begin(), p.books.resident.end(), [](const Out &o) { return !o.push; });
    }

    // The waiting requests, and the two whose turn it may be: the oldest, and the
    // newest of whoever holds least queued output (nobody logged on counts as one).
    void waiters(Before &b)
    {
        std::unordered_map<std::string, long long> holds;
        w_.eachOpen([&](Peer &p) {
            const long long q = b.of[&p].queued;
            if (q > 0)
                holds[p.books.loggedOn ? p.user : std::string()] += q;
        });
        w_.eachOpen([&](Peer &p) {
            if (p.books.waiting)
                b.waiters.push_back(&p);
        });
        std::sort(b.waiters.begin(), b.waiters.end(),
                  [](const Peer *x, const Peer *y) { return x->books.waitSeq < y->books.waitSeq; });
        if (b.waiters.empty())
            return;
        b.oldest = b.waiters.front();
        auto held = [&](const Peer *p) {
            auto it = holds.find(p->books.loggedOn ? p->user : std::string());
            return it != holds.end() ? it->second : 0;
        };
        b.first = *std::min_element(b.waiters.begin(), b.waiters.end(), [&](const Peer *x, const Peer *y) {
            if (held(x) != held(y))
                return held(x) < held(y);
            return x->books.waitSeq > y->books.waitSeq;
        });
        for (Peer *w : b.waiters)
            b.of[w].room = room(b, *w, 0);
    }

    // After the pass: what moved of the output and how long the rest has made no
    // progress, the due time-outs, the evictions, the grants, the frames' buffers,
    // the writes, and the requests left for this pass or sent since the last.
    void afterPass(const Before &b, const std::vector<const Peer *> &evicted,
                   const std::vector<const Peer *> &closedForOutput, const std::vector<Peer *> &left)
    {
        // The poll's writes first, then its findings: output offered and not
        // written at all was found stalled (those closed for their output after the
        // poll were found so too). Over TLS a record of a buffer is as much progress
        // as a buffer written whole.
        w_.eachOpen([&](Peer &p) {
            const long long u = unwrittenOf(p.ch);
            const Seen &s = b.seen(&p);
            const bool offered = s.queued > 0 && (!failed(p.ch) || contains(closedForOutput, &p));
            if (offered) {
                Stall &st = p.books.layer.stall;
                const bool moved = u < s.unwritten || tlsWritten(p.ch) > s.tlsWritten;
                if (kiv::chanQueued(p.ch) == 0)
                    st.clear();
                else if (moved && p.tls)
                    st.maybeFrom(b.at);
                else if (moved)
                    st.from(b.at);  // a plain write goes until the socket takes no more
                else
                    st.found(b.at);
            }
            p.books.layer.unwritten = u;
            settleResidency(p);
        });
        for (const auto &[p, why] : b.due)
            if (p->ch != nullptr && !failed(p->ch))
                s_.broken("time-outs: due ones happen", p->name() + " was not closed though " + why);
        w_.eachOpen([&](Peer &p) {
            const Stall &st = p.books.layer.stall;
            if (!failed(p.ch) && kiv::chanQueued(p.ch) > 0 && st.lo() >= kStallMs)
                s_.broken("time-outs: due ones happen", p.name() + " was not closed though its output had made no progress for "
                                                            + std::to_string(st.lo()) + " ms");
        });
        std::vector<Peer *> granted, tookRoom;
        bool waiterGone = false;
        for (Peer *w : b.waiters) {
            if (w->ch == nullptr || w->ch->pollFlags == CHAN_POLL_FAILED || w->ch->state == CHAN_DORMANT) {
                waiterGone = true;
                // Granted before the poll found its peer gone, it took its room in
                // the walk all the same.
                const kiv::chan::Bounds *bd = w->ch != nullptr ? kiv::chan::bounds(w->ch) : nullptr;
                if (bd != nullptr && bd->roomGranted)
                    tookRoom.push_back(w);
            } else if (w->ch->pollFlags == CHAN_POLL_READY) {
                granted.push_back(w);
                tookRoom.push_back(w);
            }
        }
        evictions(b, evicted, tookRoom, waiterGone);
        grants(b, granted, waiterGone);
        // One gone with room granted holds it until it is closed: it is no longer
        // among the waiters that a first ask joins.
        for (Peer *w : tookRoom)
            if (w->books.waiting && std::find(granted.begin(), granted.end(), w) == granted.end()) {
                w->books.waiting = false;
                w->books.granted = true;
                w->books.grantedAlone = !fits(b, *w, 0);
                s_.trace(w->name() + " is granted " + std::to_string(w->books.need) + " bytes, though its peer is gone");
            }
        for (Peer *g : granted) {
            g->books.waiting = false;
            g->books.granted = true;
            g->books.grantedAlone = !fits(b, *g, 0);
            s_.trace(g->name() + " is granted " + std::to_string(g->books.need) + " bytes"
                     + (g->books.grantedAlone ? " (no reply given room beside it)" : ""));
        }
        settleAllocs(&b);
        wroteWhatFits(b);
        leftReported(left);
        pushesHoldNothing();
        w_.eachOpen([&](Peer &p) { classify(b, p); });
    }

    // How the clocks of p run until the next pass, from where the gate found it
    // and what the pass read of it.
    void classify(const Before &b, Peer &p)
    {
        LayerAccount &l = p.books.layer;
        const Seen &s = b.seen(&p);
        const Msg m = message(p.ch);
        if (l.frameMaybe && (m.whole() || !(m.begun() || (p.tls && tlsBuffered(p.ch)))) && l.frameHi > 10000)
            s_.trace(p.name() + "'s frame is whole after " + std::to_string(l.frameLo) + " to " + std::to_string(l.frameHi)
                     + " ms of its time");
        if (m.whole()) {
            l.delivered = true;
            l.frameSure = l.frameMaybe = false;
            l.frameLo = l.frameHi = 0;
        } else {
            const bool sure = m.begun(), maybe = sure || (p.tls && tlsBuffered(p.ch));
            if (!maybe)
                l.frameHi = 0;
            if (!sure)
                l.frameLo = 0;
            l.frameSure = sure;
            l.frameMaybe = maybe;
        }
        switch (s.ph) {
        case Ph::Gone:
        case Ph::Waiting:
        case Ph::Held:
            l.run = Run::Held;
            l.why = s.ph == Ph::Held ? "held" : "waiting";
            return;
        case Ph::Refused:
            l.run = b.freesLo >= s.lack ? Run::Held : b.freesHi < s.lack ? Run::Runs : Run::Maybe;
            l.why = "refused(frees " + std::to_string(b.freesLo) + ".." + std::to_string(b.freesHi) + ", lacks "
                    + std::to_string(s.lack) + ")";
            return;
        case Ph::MaybeRefused:
        case Ph::MaybeReading:
            l.run = Run::Maybe;
            l.why = "maybe";
            return;
        default:
            break;
        }
        if (m.whole()) {
            l.run = Run::Held;
            l.why = "whole";
            return;
        }
        if (!m.begun()) {
            // Nothing of a message is in (over TLS a record's part at most, which
            // ended the step for want of the rest): the peer's time runs.
            l.run = Run::Runs;
            l.why = "none";
            return;
        }
        // A step that ended full holds the clocks until the next pass, one that
        // ended for want of bytes lets them run. Plain: the step is one read of what
        // the buffer has room for, 64 KiB at most (or bytes read ahead before); a
        // header's read takes up to 4 KiB beyond it, and is left open once it may
        // have filled that. TLS: a step ends full at 64 KiB, and holds only while
        // more of the message waits then.
        const long long took = m.pos - s.msg.at();
        const bool wait = bytesWait(p.ch);
        if (p.tls) {
            SSL *ssl = sslOf(p.ch);
            const bool more = SSL_pending(ssl) > 0 || SSL_has_pending(ssl) != 0;
            l.run = took < kStep ? Run::Runs : more ? Run::Held : wait ? Run::Maybe : Run::Runs;
        } else if (s.readAhead) {
            l.run = kiv::chan::hasReadAhead(p.ch) ? Run::Held : took > 0 ? Run::Runs : Run::Maybe;
        } else if (s.msg.at() < kHeaderLen) {
            l.run = took < 4000 ? Run::Runs : Run::Maybe;
        } else {
            // The read asked for the room its buffer had (after growing, if full), a
            // read step at most: it took that when it filled the buffer.
            const Books &k = p.books;
            l.run = took == 0                            ? Run::Runs
                    : took == kStep || k.allocHi == m.pos ? Run::Held
                    : k.allocLo > m.pos                   ? Run::Runs
                                                          : Run::Maybe;
        }
        l.why = "read " + std::to_string(took) + (wait ? " more" : "") + (s.readAhead ? " ahead" : "");
    }

    // What held may come to: the budget, what never waits, and the one reply given
    // room because no reply given room was beside it.
    void held(const char *when)
    {
        long long small = 0, alone = 0;
        int alones = 0;
        w_.eachOpen([&](Peer &p) {
            settleResidency(p);
            small += p.inLayer(Out::Small);
            alone += p.inLayer(Out::Exception);
            if (p.inLayer(Out::Exception) > 0 || (p.books.granted && p.books.grantedAlone))
                alones++;
            // A request granted room stays held until its owner serves it; the room
            // it was granted left its own bytes out.
            if (p.books.granted)
                small += std::max(0LL, p.books.waitBytes - std::min(p.books.waitBytes, kFirstPart));
        });
        eachConnection([&](chanRecord *c) { small += firstPartsOnRecv(c); });
        if (alones > 1)
            s_.broken("held: one reply beyond the room at a time", std::to_string(alones)
                                                                     + " replies given room though they did not fit are in flight "
                                                                     + when + ";" + holders());
        const long long held = kiv::chanHeld();
        if (held > w_.budget + small + alone)
            s_.broken("held: within the budget",
                      "held " + std::to_string(held) + " bytes " + when + ": over the budget of " + std::to_string(w_.budget)
                          + " + " + std::to_string(small) + " bytes that never wait + " + std::to_string(alone)
                          + " bytes of the reply given room alone;" + holders());
    }

    // Who holds what: queued by the layer (and as the peer counts it), and the
    // message on its receive queue.
    std::string holders()
    {
        std::string out;
        eachConnection([&](chanRecord *c) {
            const long long q = kiv::chanQueued(c);
            const Msg m = message(c);
            if (q == 0 && !m.any)
                return;
            const Peer *p = w_.ofChannel(c);
            out += " " + (p != nullptr ? p->name() : std::string(c->who)) + ": queued " + std::to_string(q);
            if (p != nullptr)
                out += " (small " + std::to_string(p->inLayer(Out::Small)) + ", large " + std::to_string(p->inLayer(Out::Large))
                       + ", alone " + std::to_string(p->inLayer(Out::Exception))
                       + (p->books.waiting ? ", waits for " + std::to_string(p->books.need) : "")
                       + (p->books.granted ? ", granted " + std::to_string(p->books.need) : "") + ")";
            if (m.any)
                out += ", message " + std::to_string(m.pos) + "/" + std::to_string(m.len);
            if (q > 0 && p != nullptr) {
                int unread = 0, outq = 0;
                ioctl(p->link.fd(), FIONREAD, &unread);
                ioctl(c->sock, SIOCOUTQ, &outq);
                out += ", unwritten " + std::to_string(unwrittenOf(c)) + ", its peer has " + std::to_string(unread)
                       + " unread, " + std::to_string(outq) + " in the send queue, tls flags " + std::to_string(c->sslFlags)
                       + ", stalled " + stalledText(*p);
            }
            out += ";";
        });
        return out;
    }

    // The owner's first ask of room for a whole reply of `bytes` for p, and what
    // the layer answered. With requests waiting it joins them; otherwise it is
    // given room exactly when it fits beside what is held and granted, or no reply
    // given room is beside it. Returns the kind of reply it is.
    Out::Kind ask(Peer &p, long long bytes, bool ok)
    {
        if (bytes < kSmallReply) {
            if (!ok)
                s_.broken("room: small replies never wait", p.name() + " was refused room for " + std::to_string(bytes) + " bytes");
            return Out::Small;
        }
        std::set<const Peer *> large;
        const Peer *waiter = nullptr;
        w_.eachOpen([&](Peer &q) {
            settleResidency(q);
            if (q.inLayer(Out::Large) + q.inLayer(Out::Exception) > 0)
                large.insert(&q);
            if (q.books.waiting && waiter == nullptr)
                waiter = &q;
        });
        const long long held = kiv::chanHeld(), reserved = reservedOf(&p);
        const bool fit = held + reserved + bytes <= w_.budget;
        const bool alone = reserved == 0 && !largeBeside(large, p);
        const std::string state = " (" + std::to_string(bytes) + " bytes with " + std::to_string(held) + " held, "
                                  + std::to_string(reserved) + " granted to others, "
                                  + (largeBeside(large, p) ? "a reply given room beside it" : "no reply given room beside it")
                                  + ", budget " + std::to_string(w_.budget) + ")";
        if (waiter != nullptr && ok)
            s_.broken("room: a first ask joins the waiters",
                      "the ask of " + p.name() + " was given room while " + waiter->name() + " waits" + state);
        else if (waiter == nullptr && ok != (fit || alone))
            s_.broken("room: an ask is given room when it is there",
                      p.name() + (ok ? " was given room that was not there" : " was refused room that was there") + state);
        return fit ? Out::Large : Out::Exception;
    }

    // A close is one the rules call for.
    void closed(const Peer &p, Close why, const Before &b)
    {
        const LayerAccount &l = p.books.layer;
        const Seen &s = b.seen(&p);
        std::string broken;
        switch (why) {
        case Close::GaveWay:
            if (p.books.loggedOn)
                broken = "it had logged on";
            break;
        case Close::Evicted:
            break;  // checked with the pass's evictions
        case Close::Stalled:
            if (p.books.layer.stall.hi() < kStallMs)
                broken = "its output had made no progress for " + stalledText(p) + " at most (" + std::to_string(s.queued)
                         + " bytes queued)";
            break;
        case Close::FrameTime:
            if (l.frameHi < kFrameMs) {
                broken = "its frame had run for at most " + std::to_string(l.frameHi) + " ms (message "
                         + std::to_string(s.msg.pos) + "/" + std::to_string(s.msg.len) + ", its peer has "
                         + std::to_string(p.link.unsent()) + " bytes unsent); its last intervals:";
                for (const std::string &i : l.recent)
                    broken += " " + i;
            }
            break;
        case Close::FirstRequest:
            if (l.delivered)
                broken = "it had delivered a request";
            else if (l.firstHi < kFirstRequestMs)
                broken = "it had run at most " + std::to_string(l.firstHi) + " ms since its accept at "
                         + std::to_string(p.books.acceptAt);
            break;
        case Close::None:
            if (!p.books.hungUp) {
                int err = 0;
                socklen_t len = sizeof(err);
                getsockopt(p.ch->sock, SOL_SOCKET, SO_ERROR, &err, &len);
                const Msg m = message(p.ch);
                broken = "its peer was still there (poll " + std::to_string(reventsOf(p.ch)) + ", error " + std::to_string(err)
                         + ", state " + std::to_string(p.ch->state) + ", tls flags " + std::to_string(p.ch->sslFlags)
                         + ", message " + std::to_string(m.pos) + "/" + std::to_string(m.len) + ", accepted at "
                         + std::to_string(p.books.acceptAt) + ")";
            }
            break;
        }
        // Output that goes as fast as it is offered never stalls.
        if ((why == Close::Evicted || why == Close::Stalled) && p.readsAll())
            s_.broken("output: a peer that reads what reaches it is never closed for it",
                      p.name() + ", which reads everything at each of its steps, was " + closeName(why) + " (stalled "
                          + stalledText(p) + ", " + std::to_string(s.queued) + " bytes queued before the pass)");
        if (!broken.empty())
            s_.broken(why == Close::FrameTime || why == Close::FirstRequest ? "time-outs: only the peer's time"
                      : why == Close::GaveWay                                ? "admission: logged on"
                                                                             : "closes: each has its reason",
                      p.name() + " " + closeName(why) + " though " + broken);
    }

    // Rule of admission at the moment victim gives way (spare: the connection it
    // gives way for, when it has a record already).
    void gaveWay(const Peer &victim, const Peer *spare, long long now)
    {
        if (victim.books.loggedOn) {
            s_.broken("admission: logged on", victim.name() + " gave way though it has logged on");
            return;
        }
        const bool waits = victim.books.waiting;
        if (!waits && !refusedRoom(victim))
            return;
        const int r = rank(victim, now);
        for (auto &c : w_.peers) {
            if (c.get() == &victim || c.get() == spare || c->ch == nullptr || c->books.loggedOn || failed(c->ch)
                || rank(*c, now) != r || looselyHeld(*c) || quietSince(*c) >= now)
                continue;
            s_.broken("admission: refused or waiting counts as heard",
                      victim.name() + " gave way while " + (waits ? "its request waited for room" : "its message was refused room")
                          + ", though " + c->name() + " of the same rank has been silent since "
                          + std::to_string(quietSince(*c)) + " (now " + std::to_string(now) + ")");
            return;
        }
    }

    // A pass that came back well within its time had something to show.
    void spin(bool quick, bool reported, bool changed, int waitMs, long long tookUs, const std::string &what)
    {
        if (quick && !reported && !changed)
            s_.broken("no spin", "a pass of " + std::to_string(waitMs) + " ms " + what + ", after " + std::to_string(tookUs)
                                     + " us, with nothing to report and nothing done");
    }

    // Once everyone has read, nothing waits and nothing written whole stays unread.
    void end()
    {
        w_.eachOpen([&](Peer &p) {
            if (p.books.waiting)
                s_.broken("room: at the end", p.name() + " still waits for room (" + std::to_string(p.books.need)
                                                 + " bytes) after everyone has read;" + holders());
            for (const Request &r : p.books.requests)
                if (!r.delivered && r.oneStep && p.link.unsent() == 0) {
                    s_.broken("room: at the end", "request " + std::to_string(r.no) + " of " + p.name()
                                                     + ", written whole, was never read;" + holders());
                    break;
                }
        });
    }

    // The layer is reading its message and refuses it room: the message has its
    // first part, more of it waits, and it has not moved for two passes.
    static bool refusedRoom(const Peer &p)
    {
        const Msg m = p.ch != nullptr ? message(p.ch) : Msg{};
        return m.any && m.pos < m.len && m.pos > kHeaderLen && p.books.stuckPasses >= 2 && bytesWait(p.ch);
    }

private:
    // Evictions, after the poll's reads and writes: each of a connection stalled
    // 5 s, while held passed the budget or a waiter lacked room, longest stalled
    // first; and as many as it takes while held passes the budget, one at least
    // while every waiter lacks room, before the poll and after it.
    void evictions(const Before &b, const std::vector<const Peer *> &evicted, const std::vector<Peer *> &granted,
                   bool waiterGone)
    {
        long long extra = 0;
        for (const Peer *g : granted)
            extra += g->books.need;
        // What the poll left: held less what it wrote, more what it read; the replies
        // given room whose buffers are in the layer still.
        Before a;
        a.held = kiv::chanHeld();
        a.reserved = b.reserved;
        w_.eachOpen([&](Peer &p) {
            if (p.inLayer(Out::Large) + p.inLayer(Out::Exception) > 0)
                a.large.insert(&p);
        });
        const long long overrun = a.held + a.reserved + extra - w_.budget;
        bool anyLacks = false, allLack = !b.waiters.empty() && granted.empty();
        for (const Peer *w : b.waiters) {
            if (contains(granted, w))
                continue;
            const bool lacks = !room(a, *w, extra);
            anyLacks = anyLacks || lacks;
            allLack = allLack && lacks && !b.seen(w).room;
        }
        long long freed = 0, least = LLONG_MAX;
        for (const Peer *e : evicted) {
            const Stall &st = e->books.layer.stall;
            if (st.hi() < kEvictMs)
                s_.broken("closes: an eviction only of a stalled connection",
                          e->name() + " was evicted though its output had made no progress for " + stalledText(*e)
                              + " at most (" + std::to_string(b.seen(e).queued) + " bytes queued before the pass)");
            else if (overrun <= 0 && !anyLacks)
                s_.broken("closes: an eviction only when room is wanted",
                          e->name() + " was evicted though held and granted (" + std::to_string(a.held) + " + "
                              + std::to_string(a.reserved + extra)
                              + ") were within the budget and no waiter lacked room after the poll (granted:" + names(granted)
                              + "; waiting:" + waiterList(b) + "; replies given room in flight:" + names(a.large) + ";"
                              + holders() + ")");
            freed += e->ch != nullptr ? kiv::chanQueued(e->ch) : 0;
            least = std::min(least, st.hi());
        }
        // Those certainly stalled 5 s that are left.
        std::vector<const Peer *> spared;
        w_.eachOpen([&](Peer &c) {
            if (!failed(c.ch) && kiv::chanQueued(c.ch) > 0 && c.books.layer.stall.lo() >= kEvictMs)
                spared.push_back(&c);
        });
        std::sort(spared.begin(), spared.end(), [](const Peer *x, const Peer *y) {
            return x->books.layer.stall.lo() > y->books.layer.stall.lo();
        });
        for (const Peer *c : spared)
            if (c->books.layer.stall.lo() > least && !c->books.waiting && !c->books.granted) {
                s_.broken("time-outs: the longest stalled goes first",
                          c->name() + " (stalled " + stalledText(*c) + ") was spared while a connection stalled "
                              + std::to_string(least) + " ms at most was evicted");
                break;
            }
        if (spared.empty())
            return;
        if (overrun > 0 && freed < overrun) {
            s_.broken("time-outs: eviction while held passes the budget",
                      "held and granted passed the budget by " + std::to_string(overrun) + " bytes after the poll, evictions freed "
                          + std::to_string(freed) + ", and " + spared.front()->name() + " was spared though stalled "
                          + stalledText(*spared.front()) + ";" + holders());
            return;
        }
        // The waiter whose turn it was lacked room before the poll and after it:
        // someone stalled other than that waiter goes.
        const long long waiting = std::count_if(spared.begin(), spared.end(), [](const Peer *c) { return c->books.waiting; });
        if (allLack && !waiterGone && evicted.empty() && (static_cast<long long>(spared.size()) > waiting || waiting >= 2))
            s_.broken("time-outs: eviction while the turn's waiter lacks room",
                      "every waiter lacked room before the poll and after it (" + waiterList(b) + ") and "
                          + spared.front()->name() + " was spared though stalled " + stalledText(*spared.front()));
    }

    // The grants of a pass: they fit in some order (one at most only because no
    // reply given room was beside it, and then first); no waiter whose room is
    // there is left unless a drain may hold; a drain once known holds; a pass in
    // which every waiter has room grants one.
    void grants(const Before &b, const std::vector<Peer *> &granted, bool waiterGone)
    {
        std::vector<Peer *> order(granted.begin(), granted.end());
        std::sort(order.begin(), order.end(), [&](const Peer *x, const Peer *y) {
            const bool fx = fits(b, *x, 0), fy = fits(b, *y, 0);
            if (fx != fy)
                return !fx;
            return x->books.waitBytes < y->books.waitBytes;
        });
        long long extra = 0;
        for (size_t i = 0; i < order.size(); i++) {
            const Peer &g = *order[i];
            const bool ok = fits(b, g, extra) || (i == 0 && alone(b, g, 0));
            if (!ok) {
                s_.broken("room: what a pass grants fits", "a pass granted" + names(granted) + " with " + std::to_string(b.held)
                                                                + " held and " + std::to_string(b.reserved)
                                                                + " granted before it; " + g.name() + " (needs "
                                                                + std::to_string(g.books.need) + ") fits in no order" + ";"
                                                                + holders());
                break;
            }
            extra += g.books.need;
        }
        if (waiterGone) {
            endClaim();
            return;
        }
        // No waiter whose room is there is left, unless one that lacks room has
        // waited 5 s and its turn may have come.
        std::vector<const Peer *> withRoom, drainers;
        for (const Peer *w : b.waiters) {
            if (std::find(granted.begin(), granted.end(), w) != granted.end())
                continue;
            if (room(b, *w, extra))
                withRoom.push_back(w);
            else if (waited(b, *w))
                drainers.push_back(w);
        }
        if (!withRoom.empty() && drainers.empty())
            s_.broken("room: a waiter whose room is there goes",
                      withRoom.front()->name() + " was not granted though its room was there after the pass (granted:"
                          + names(granted) + "; waiting: " + waiterList(b) + "; held " + std::to_string(b.held) + ", granted before "
                          + std::to_string(b.reserved) + ")");
        const bool allRoom = !b.waiters.empty()
                             && std::all_of(b.waiters.begin(), b.waiters.end(), [&](const Peer *w) { return b.seen(w).room; });
        if (allRoom && granted.empty())
            s_.broken("room: a pass where every waiter has room grants one",
                      "nothing was granted though every waiter had room: " + waiterList(b) + "; held " + std::to_string(b.held)
                          + ", granted before " + std::to_string(b.reserved) + ", "
                          + (b.large.empty() ? "no reply given room in flight" : "replies given room in flight"));
        drain(b, granted);
    }

    void drain(const Before &b, const std::vector<Peer *> &granted)
    {
        auto isGranted = [&](const Peer *p) { return std::find(granted.begin(), granted.end(), p) != granted.end(); };
        if (claim_.active) {
            bool memberWent = false;
            for (const Peer *m : claim_.members)
                if (isGranted(m) || !m->books.waiting || m->ch == nullptr)
                    memberWent = true;
            if (memberWent) {
                endClaim();
                return;
            }
            if (!granted.empty()) {
                s_.broken("room: nothing is granted beside a drain",
                          "a pass granted" + names(granted) + " while " + names(claim_.members)
                              + " lacked room, had waited 5 s and had had their turn since " + std::to_string(claim_.since)
                              + "; waiting: " + waiterList(b));
                endClaim();
                return;
            }
            const bool allRoom = std::all_of(claim_.members.begin(), claim_.members.end(),
                                             [&](const Peer *m) { return b.seen(m).room; });
            if (allRoom) {
                s_.broken("room: the drain's waiter goes once its room is there",
                          "nothing was granted though the room of" + names(claim_.members) + " was there (draining since "
                              + std::to_string(claim_.since) + "); waiting: " + waiterList(b));
                endClaim();
            }
            return;
        }
        if (ended_) {
            ended_ = false;
            return;
        }
        const Peer *o = b.oldest, *n = b.first;
        auto lacks5 = [&](const Peer *w) { return w != nullptr && !b.seen(w).room && waited(b, *w); };
        if (!lacks5(o) || !lacks5(n))
            return;
        // The turn is one of them, or one that drains already: that one goes and
        // then the turn drains.
        if (granted.size() > 1 || (granted.size() == 1 && (!b.seen(granted[0]).room || !waited(b, *granted[0])))) {
            s_.broken("room: nothing is granted beside a drain",
                      "a pass granted" + names(granted) + " though " + o->name() + " and " + n->name()
                          + ", whose turn it is, lacked room and had waited 5 s; waiting: " + waiterList(b));
            return;
        }
        claim_.active = true;
        claim_.since = b.at;
        claim_.members.clear();
        for (const Peer *w : b.waiters)
            if (lacks5(w))
                claim_.members.push_back(w);
    }

    void endClaim()
    {
        if (claim_.active)
            ended_ = true;
        claim_ = Claim{};
    }

    // A pass writes to a connection what its socket takes: output left queued to a
    // connection that the poll found writable (and not readable, which a pass reads
    // first) means its socket took no more.
    void wroteWhatFits(const Before &b)
    {
        w_.eachOpen([&](Peer &p) {
            chanRecord *ch = p.ch;
            if (!p.defaultBuffers || failed(ch) || ch->state != CHAN_OPEN || b.seen(&p).queued == 0)
                return;
            const short ev = reventsOf(ch);
            if (!(ev & POLLOUT) || (ev & (POLLIN | POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)))
                return;
            SSL *s = sslOf(ch);
            if ((s != nullptr && !SSL_is_init_finished(s)) || (ch->secType == 1 && (ch->sslFlags & 0x08)))
                return;
            const long long left = unwrittenOf(ch);
            if (left == 0)
                return;
            struct pollfd q = {ch->sock, POLLOUT, 0};
            if (poll(&q, 1, 0) != 1 || !(q.revents & POLLOUT))
                return;
            int unread = 0, outq = 0;
            ioctl(p.link.fd(), FIONREAD, &unread);
            ioctl(ch->sock, SIOCOUTQ, &outq);
            if (unread + outq < 32 * 1024)
                s_.broken("output: a pass writes what the socket takes",
                          p.name() + " was left with " + std::to_string(left) + " bytes in " + std::to_string(ch->send->count)
                              + " buffers though its socket takes more (its peer has " + std::to_string(unread)
                              + " bytes unread, " + std::to_string(outq) + " in the send queue)");
        });
    }

    // A request its owner left in the last pass keeps its age and is reported
    // ready again in this one.
    void leftReported(const std::vector<Peer *> &left)
    {
        for (Peer *p : left)
            if (p->ch != nullptr && p->ch->state != CHAN_DORMANT && !failed(p->ch) && p->ch->pollFlags != CHAN_POLL_READY)
                s_.broken("turns: a request left is ready in the next pass",
                          p->name() + ", left for this pass with its request, was not reported ready in it");
    }

    // A subscriber that reads everything is sent pushes at every pass; a request
    // it sends is read (reported ready) within a pass or two all the same: only the
    // reply to its own request holds the next one.
    void pushesHoldNothing()
    {
        w_.eachOpen([&](Peer &p) {
            Books &k = p.books;
            const auto r = std::find_if(k.requests.begin(), k.requests.end(), [](const Request &q) { return !q.delivered; });
            if (!p.steadyPushes || failed(p.ch) || !k.subscribed || r == k.requests.end() || !r->oneStep
                || p.link.unsent() > 0 || (p.ch->pollFlags == CHAN_POLL_READY && message(p.ch).whole())) {
                k.unreadyPasses = 0;
                return;
            }
            if (++k.unreadyPasses > 2)
                s_.broken("one request at a time: pushes hold nothing",
                          p.name() + "'s request " + std::to_string(r->no) + " went out whole and was not reported ready in "
                              + std::to_string(k.unreadyPasses) + " passes (" + std::to_string(kiv::chanQueued(p.ch))
                              + " bytes queued to it, " + std::to_string(k.pushesQueued) + " pushes in all)");
        });
    }

    std::string waiterList(const Before &b) const
    {
        std::string out;
        for (const Peer *w : b.waiters)
            out.append(" ").append(w->name() + " (" + std::to_string(w->books.need) + " bytes, waited "
                                   + std::to_string(b.at - w->books.waitSince) + " ms, "
                                   + (b.seen(w).room ? "room" : "no room") + (w == b.oldest ? ", oldest" : "")
                                   + (w == b.first ? ", first of the least holding" : "") + ")");
        return out;
    }
    template <class C>
    static std::string names(const C &ps)
    {
        std::string out;
        for (const Peer *p : ps)
            out += ' ' + p->name() + '(' + std::to_string(p->books.need) + ')';
        return out;
    }

    static int rank(const Peer &p, long long now)
    {
        if (now - p.books.acceptAt < 2000)
            return 2;
        return p.books.subscribed ? 1 : 0;
    }
    // Whatever the layer might count as heard now: a request waiting or granted,
    // bytes of it the layer holds unread.
    static bool looselyHeld(const Peer &p) { return p.books.waiting || p.books.granted || bytesWait(p.ch); }
    // The latest the layer can have heard from p.
    static long long quietSince(const Peer &p)
    {
        return std::max({p.books.acceptAt, p.books.lastWriteAt, p.books.mayHearAt});
    }

    World &w_;
    Sink &s_;
    Claim claim_;
    bool ended_ = false;  // a claim ended in this pass
};

// --- turns ------------------------------------------------------------------------

// The owner's walk of one pass as far as turns go. Each request reported ready
// has an age, the pass that first reported it (requests whole in one pass may go
// in either order), and is light when its connection's last request took its
// owner under 10 ms, or it has had none. What a client is promised:
//   - a request that is not light is never served before an older one that is
//     not light and is ready too;
//   - the light requests served in a pass take 50 ms and the last one's own time
//     at most, and a light one is left for the next pass only once they have;
//   - a pass in which a request that is not light is ready serves one at least,
//     and leaves one only once it has worked 100 ms (nor serves one after that,
//     but the first);
//   - so a request waits, in each pass from its first report to its service, for
//     older requests and at most 50 ms of younger ones and one more.
class Turns {
public:
    struct Ready {
        const Peer *p = nullptr;
        const chanRecord *ch = nullptr;  // its connection as the pass reported it
        long long age = 0;
        long long acceptSeq = 0;  // the place of its connection's accept
        bool light = false;
        bool reached = false;     // the owner's walk came to it: served, or left
        bool taken = false;       // ... served
        bool done = false;
        long long younger = 0, lastYounger = 0;  // younger requests served before it in this pass
    };

    explicit Turns(Sink &s) : s_(s) {}

    void begin(long long startMs, std::vector<Ready> ready)
    {
        startMs_ = startMs;
        ready_ = std::move(ready);
        lightMs_ = 0;
        byAge_ = 0;
        lightReached_ = 0;
        someGone_ = false;
    }

    // Light requests of the pass not taken yet besides p's, of connections still
    // there (live) or closed since the pass reported them (gone, such as those
    // that gave way to an accept in the walk): while live ones wait, one that
    // asks room for a large reply goes back.
    struct Left {
        int live = 0, gone = 0;
    };
    Left lightLeft(const Peer &p) const
    {
        Left l;
        for (const Ready &r : ready_)
            if (r.light && !r.taken && r.p != &p)
                (gone(r) ? l.gone : l.live)++;
        return l;
    }

    // The owner is told to serve p's request now.
    void serving(const Peer &p, long long now)
    {
        Ready *r = find(p);
        if (r == nullptr)
            return;
        reach(*r);
        r->taken = true;
        if (r->light) {
            if (lightMs_ > kLightShareMs)
                s_.broken("turns: the light share of a pass", p.name() + "'s light request was served after light ones had taken "
                                                                  + std::to_string(lightMs_) + " ms of the pass");
            return;
        }
        for (const Ready &o : ready_)
            if (!o.done && !o.light && o.age < r->age) {
                s_.broken("turns: by age", p.name() + "'s request, ready since pass " + std::to_string(r->age)
                                               + ", was served before " + o.p->name() + "'s, ready since pass "
                                               + std::to_string(o.age) + ", neither of them light;" + order());
                break;
            }
        if (byAge_ > 0 && now - startMs_ >= kPassWorkMs)
            s_.broken("turns: a pass's share of time", p.name() + "'s request was served after the pass had worked "
                                                           + std::to_string(now - startMs_) + " ms and served "
                                                           + std::to_string(byAge_) + " that were not light");
    }

    // ... and served it, at this cost.
    void served(const Peer &p, long long costMs)
    {
        Ready *r = find(p);
        if (r == nullptr)
            return;
        finish(*r);
        for (Ready &o : ready_)
            if (!o.done && o.age < r->age) {
                o.younger += costMs;
                o.lastYounger = costMs;
            }
        if (r->light)
            lightMs_ += costMs;
        else
            byAge_++;
    }

    // The owner is told to leave p's request for the next pass.
    void left(const Peer &p, long long now)
    {
        Ready *r = find(p);
        if (r == nullptr)
            return;
        reach(*r);
        finish(*r);
        if (r->light && lightMs_ < kLightShareMs)
            s_.broken("turns: a light request goes in its pass",
                      p.name() + "'s light request was left though light ones had taken " + std::to_string(lightMs_)
                          + " ms of the pass;" + order());
        else if (!r->light && byAge_ == 0)
            s_.broken("turns: the oldest other goes in every pass",
                      p.name() + "'s request was left though the pass had served none that was not light;" + order());
        else if (!r->light && now - startMs_ < kPassWorkMs)
            s_.broken("turns: a pass's share of time", p.name() + "'s request was left after the pass had worked "
                                                           + std::to_string(now - startMs_) + " ms only");
    }

private:
    Ready *find(const Peer &p)
    {
        for (Ready &r : ready_)
            if (r.p == &p)
                return &r;
        return nullptr;
    }

    // The walk reaches the ready requests in the pass's order: the light ones
    // first, by turns the oldest of those not reached yet and the one whose
    // connection was accepted last; then the others (whose order by age serving()
    // checks). Light ones closed since the pass reported them (in the walk's
    // accepts) had their places in that order too, which the test does not know
    // among those of an age: with any of them in the pass, each light one is the
    // oldest or the newest of those left, in either turn.
    void reach(Ready &r)
    {
        for (const Ready &o : ready_)
            if (o.light && !o.reached && gone(o))
                someGone_ = true;
        const bool turnOfOldest = lightReached_ % 2 == 0;
        bool isOldest = true, isNewest = true;
        const Ready *older = nullptr, *newer = nullptr;
        for (const Ready &o : ready_) {
            if (&o == &r || o.reached || !o.light || gone(o))
                continue;
            if (!r.light) {
                s_.broken("turns: light ones first", r.p->name() + "'s request, not light, came before " + o.p->name()
                                                         + "'s light one;" + order());
                break;
            }
            if (o.age < r.age) {
                isOldest = false;
                older = &o;
            }
            if (o.acceptSeq > r.acceptSeq) {
                isNewest = false;
                newer = &o;
            }
        }
        if (r.light && !(someGone_ ? isOldest || isNewest : turnOfOldest ? isOldest : isNewest)) {
            const Ready *o = someGone_ || turnOfOldest ? older : newer;
            s_.broken("turns: light ones by turns the oldest and the newest",
                      r.p->name() + "'s light request came "
                          + (someGone_ ? std::string("neither oldest nor newest")
                                       : std::string("in the turn of the ") + (turnOfOldest ? "oldest" : "newest"))
                          + ", before " + o->p->name() + "'s, "
                          + (o == older ? "ready since pass " + std::to_string(o->age) : "accepted after it") + ";"
                          + order());
        }
        if (r.light)
            lightReached_++;
        r.reached = true;
    }

    // Closed since the pass reported it: the walk does not reach it.
    static bool gone(const Ready &r) { return r.p->ch != r.ch || r.ch == nullptr || failed(r.ch); }

    void finish(Ready &r)
    {
        r.done = true;
        if (r.younger - r.lastYounger > kLightShareMs)
            s_.broken("turns: a request waits for older ones and the light share",
                      r.p->name() + "'s request, ready since pass " + std::to_string(r.age) + ", waited in this pass for "
                          + std::to_string(r.younger) + " ms of younger requests;" + order());
    }

    // The ready requests in the pass's order: age, class, and whether served yet.
    std::string order() const
    {
        std::string out;
        for (const Ready &r : ready_)
            out.append(" ").append(r.p->name() + "(" + std::to_string(r.age) + ", accept " + std::to_string(r.acceptSeq)
                                   + (r.light ? ", light" : "") + (r.done ? ", done" : gone(r) ? ", gone" : "") + ")");
        return out;
    }

    Sink &s_;
    std::vector<Ready> ready_;
    long long startMs_ = 0;
    long long lightMs_ = 0;  // the light requests served in the pass took this
    int byAge_ = 0;          // ... and this many others were served
    int lightReached_ = 0;   // the light ones the walk has reached
    bool someGone_ = false;  // ... and some of the pass's light ones were closed before it reached them
};

// --- the owner -------------------------------------------------------------------

// Plays the controller after each pass: walks the connections the pass reports,
// closing what failed, accepting, and serving ready requests until the pass tells
// it to leave them for the next; then queues pushes.
class Owner {
public:
    Owner(World &w, Rules &r, Sink &s, LogTail &log, Ctx &c) : w_(w), r_(r), s_(s), log_(log), c_(c), turns_(s) {}

    // The log lines since the last look: why connections were closed, the
    // evictions of the pass, and admission at each give-way (spare: the
    // connection just accepted or logging off).
    //
    // The log holds back a line that repeats the one before it, and says later how
    // many times it came ("Last message repeated N time(s)."), before the next
    // other line. Two connections from one client port, one to each listener, have
    // one name, and closing both for one reason writes one line. So a connection
    // of the last close line's name that has failed since, with no reason of its
    // own and its peer still there, was closed for that line's reason; the count,
    // when it comes, names any left.
    void readLog(const Peer *spare)
    {
        for (const std::string &line : log_.lines()) {
            const size_t at = line.find("] ");
            const std::string text = line.substr(at == std::string::npos ? 0 : at + 2);
            int times = 0;
            if (sscanf(text.c_str(), "Last message repeated %d time(s).", &times) == 1) {
                if (times < repeats_)
                    s_.broken("the test's own account", "the log repeated its last line " + std::to_string(times)
                                                            + " times, yet " + std::to_string(repeats_)
                                                            + " connections were closed as its repeats");
                if (lastWhy_ != Close::None)
                    for (int i = repeats_; i < times; i++)
                        attribute(w_.failedNamed(lastWho_, lastWhy_, reasons_), lastWhy_, spare);
                repeats_ = 0;
                continue;
            }
            repeats_ = 0;
            if (!closeLine(line, &lastWho_, &lastWhy_)) {
                lastWhy_ = Close::None;
                continue;
            }
            s_.trace("log: " + text);
            attribute(w_.failedNamed(lastWho_, lastWhy_, reasons_), lastWhy_, spare);
        }
        if (lastWhy_ == Close::None)
            return;
        while (chanRecord *ch = w_.failedNamed(lastWho_, lastWhy_, reasons_)) {
            const Peer *p = w_.ofChannel(ch);
            if (p == nullptr || p->books.hungUp)
                break;
            s_.trace("log: the line before, held back as a repeat");
            attribute(ch, lastWhy_, spare);
            repeats_++;
        }
    }

    // A close line's reason, for the connection it names (none: nobody of ours).
    void attribute(chanRecord *ch, Close why, const Peer *spare)
    {
        if (ch == nullptr)
            return;
        reasons_[ch] = why;
        Peer *p = w_.ofChannel(ch);
        if (why == Close::Evicted && p != nullptr)
            evicted_.push_back(p);
        if ((why == Close::Evicted || why == Close::Stalled) && p != nullptr)
            closedForOutput_.push_back(p);
        if (why == Close::GaveWay && p != nullptr)
            r_.gaveWay(*p, spare, c_.now);
    }

    std::vector<const Peer *> takeEvicted() { return std::exchange(evicted_, {}); }
    std::vector<const Peer *> takeClosedForOutput() { return std::exchange(closedForOutput_, {}); }
    const std::vector<Peer *> &left() const { return left_; }

    // The walk after a pass; true when it did anything.
    bool turn(const Before &b)
    {
        left_.clear();
        passNo_++;
        // The requests the pass reports ready, each with its age and class.
        std::vector<Turns::Ready> ready;
        eachConnection([&](chanRecord *c) {
            Peer *p = c->pollFlags == CHAN_POLL_READY ? w_.ofChannel(c) : nullptr;
            if (p == nullptr)
                return;
            if (p->books.readyPass < 0)
                p->books.readyPass = passNo_;
            Turns::Ready r;
            r.p = p;
            r.ch = c;
            r.age = p->books.readyPass;
            r.acceptSeq = p->books.acceptSeq;
            r.light = p->books.lastCostMs < kLightMs;
            ready.push_back(r);
        });
        turns_.begin(gNowMs, std::move(ready));
        bool did = false;
        list_t *active = kiv::chanActive();
        for (auto *ch = reinterpret_cast<chanRecord *>(active->forw); ch != reinterpret_cast<chanRecord *>(active);
             ch = ch->forw) {
            if (ch->state == CHAN_DORMANT)
                continue;
            if (ch->pollFlags == CHAN_POLL_FAILED) {
                if (ch->connected)
                    closeOne(ch, b);
                did = true;
            } else if (ch->pollFlags == CHAN_POLL_READY) {
                did = true;
                if (!ch->connected) {
                    acceptOn(ch);
                } else if (kiv::chanPassSpent(ch)) {
                    kiv::chanServeNext(ch);
                    if (Peer *p = w_.ofChannel(ch)) {
                        turns_.left(*p, gNowMs);
                        left_.push_back(p);
                        s_.trace(p->name() + " is left for the next pass");
                    }
                } else if (Peer *p = w_.ofChannel(ch)) {
                    turns_.serving(*p, gNowMs);
                    turns_.served(*p, serve(*p));
                }
            }
        }
        pushes();
        return did;
    }

private:
    void closeOne(chanRecord *ch, const Before &b)
    {
        Peer *p = w_.ofChannel(ch);
        auto it = reasons_.find(ch);
        const Close why = it != reasons_.end() ? it->second : Close::None;
        if (it != reasons_.end())
            reasons_.erase(it);
        if (p != nullptr) {
            std::string how;
            if (why == Close::FrameTime)
                for (const std::string &i : p->books.layer.recent)
                    how += " " + i;
            s_.trace(p->name() + " " + closeName(why) + how);
            r_.closed(*p, why, b);
        }
        _chanClose_(ch);
        if (p != nullptr)
            p->dropped(c_, comeBack(*p));
    }

    long long comeBack(const Peer &p)
    {
        if (p.kind == "trickle" || p.kind == "filler" || p.kind == "announce")
            return c_.rng->range(1000, 20000);
        if (p.kind == "bigfirst")
            return c_.rng->range(20000, 60000);
        return c_.rng->range(2000, 40000);
    }

    void acceptOn(chanRecord *listener)
    {
        for (int i = 0; i < 8; i++) {
            chanRecord *ch = _chanAccept_(listener);
            Peer *p = nullptr;
            if (ch != nullptr) {
                p = w_.connectingFrom(sockaddr_getport(reinterpret_cast<struct sockaddr *>(&ch->peer)), listener == w_.tls);
                if (p != nullptr) {
                    p->accepted(ch, gNowMs);
                    p->books.acceptSeq = ++accepts_;
                    s_.trace(p->name() + " accepted as " + ch->who);
                    // Clients that read slowly see their output stay queued in the
                    // layer rather than in a large socket buffer.
                    if (!p->defaultBuffers) {
                        int small = 16 * 1024;
                        setsockopt(ch->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
                    }
                }
            }
            readLog(p);
            if (ch == nullptr || !hasMoreAccept4Chan(listener))
                break;
        }
    }

    // One request as the controller serves it: a reply of 64 KiB or more asks room
    // once for its whole size before it is built; refused, the request goes back
    // to wait and runs again once a pass grants it room, or, served as a light one
    // while other light ones wait, to be served again in the next pass by its age. Its handler takes the time
    // the request names, each time it runs. The time it took the owner, from its
    // dequeue to its end.
    long long serve(Peer &p)
    {
        chanRecord *ch = p.ch;
        const bool rerun = p.books.granted || p.books.again;
        const bool light = p.books.lastCostMs < kLightMs;
        const long long takenAt = gNowMs;
        chanBuffer *msg = _chanDequeue_(ch);
        const RequestView v = readRequest(msg);
        Request *req = nullptr;
        for (Request &r : p.books.requests)
            if (r.no == v.no && (rerun || !r.delivered)) {
                req = &r;
                break;
            }
        if (!v.ok || req == nullptr || req->frame.size() != static_cast<size_t>(msg->length)
            || memcmp(req->frame.data(), msg->data, req->frame.size()) != 0) {
            s_.broken("bytes read", "the owner took from " + p.name() + " a message other than the request it wrote next");
            if (msg != nullptr && !kiv::chanEndRequest(ch, msg))
                _chanFreeBuf_(msg);
            p.books.granted = false;
            return ended(p, takenAt, true, false);
        }
        if (!rerun) {
            req->delivered = true;
            p.books.delivered = true;
            act(p, v.action);
        }
        gNowMs += v.costMs;
        c_.now = gNowMs;
        Out::Kind kind = Out::Small;
        bool given = true;
        bool asked = false;  // it asked room for a large reply: not light, whatever it took
        p.books.again = false;
        const Turns::Left ahead = turns_.lightLeft(p);
        if (v.replySize >= kSmallReply && p.books.granted) {
            if (!kiv::chanReserve(ch, v.replySize))
                s_.broken("room: within the room granted", p.name() + " was refused the room a pass granted it");
            kind = p.books.grantedAlone ? Out::Exception : Out::Large;
        } else if (v.replySize >= kSmallReply || c_.rng->chance(0.1)) {
            // A large reply is no light request's: while other light ones wait
            // behind it, it goes back to its place by age; otherwise it asks like
            // any. Those closed since the pass reported them (given way to an
            // accept in the walk, say) wait no more.
            asked = v.replySize >= kSmallReply;
            const bool ok = kiv::chanReserve(ch, v.replySize);
            const bool back = !ok && asked && !kiv::chanWaitsForRoom(ch);
            const bool mustBack = asked && light && ahead.live > 0;
            if (back != mustBack)
                s_.broken("turns: a light request's large reply goes back while light ones wait",
                          p.name() + "'s " + (light ? "light request" : "request, not light,") + " for "
                              + std::to_string(v.replySize) + " bytes, with " + std::to_string(ahead.live)
                              + " light ones behind it (and " + std::to_string(ahead.gone) + " gone), was "
                              + (back ? "sent back to its place" : ok ? "given room" : "made to wait for room"));
            if (back) {
                if (!kiv::chanEndRequest(ch, msg)) {
                    s_.broken("turns: a light request's large reply goes back while light ones wait",
                              "the request of " + p.name() + " was sent back to its place and not taken back");
                    _chanFreeBuf_(msg);
                    return ended(p, takenAt, true, asked);
                }
                s_.trace(p.name() + " request " + std::to_string(v.no) + " goes back to its place by age for "
                         + std::to_string(v.replySize) + " bytes");
                p.books.again = true;
                left_.push_back(&p);
                return ended(p, takenAt, false, asked);
            }
            kind = r_.ask(p, v.replySize, ok);
            given = ok || v.replySize < kSmallReply;
        }
        if (!given) {
            const long long bytes = msg->length;
            if (!kiv::chanEndRequest(ch, msg)) {
                s_.broken("room: handing back", "the request of " + p.name() + " was refused room and not taken back");
                _chanFreeBuf_(msg);
                return ended(p, takenAt, true, asked);
            }
            s_.trace(p.name() + " request " + std::to_string(v.no) + " waits for " + std::to_string(v.replySize) + " bytes");
            p.books.waiting = true;
            p.books.need = v.replySize;
            p.books.waitBytes = bytes;
            p.books.waitSince = gNowMs;
            p.books.waitSeq = ++waitsBegun_;
            return ended(p, takenAt, false, asked);
        }
        s_.trace(p.name() + " request " + std::to_string(v.no) + " answered with " + std::to_string(v.replySize) + " bytes"
                 + (kind == Out::Exception ? " (given room alone)" : "") + " after " + std::to_string(gNowMs - takenAt)
                 + " ms");
        queue(p, outFrame(kReplyOp, static_cast<uint32_t>(p.id), p.conn, v.no, v.replySize), v.replySize, kind, false);
        if (kiv::chanEndRequest(ch, msg)) {
            s_.broken("room: handing back", "the request of " + p.name() + " was given room and still taken back");
        } else {
            _chanFreeBuf_(msg);
        }
        p.books.waiting = p.books.granted = p.books.grantedAlone = false;
        return ended(p, takenAt, true, asked);
    }

    // A request of p, taken at takenAt, has ended (done: not to run again); what it
    // cost decides whether the next is light, and asking room for a large reply
    // makes it not light however little it took.
    static long long ended(Peer &p, long long takenAt, bool done, bool asked)
    {
        const long long cost = gNowMs - takenAt;
        p.books.lastCostMs = asked ? std::max<long long>(cost, kLightMs) : cost;
        if (done)
            p.books.readyPass = -1;
        return cost;
    }

    void act(Peer &p, Action a)
    {
        switch (a) {
        case Action::LogOn:
            kiv::chanSetLoggedOn(p.ch, true);
            p.books.loggedOn = true;
            break;
        case Action::LogOff:
            kiv::chanSetLoggedOn(p.ch, false);
            p.books.loggedOn = false;
            readLog(&p);
            break;
        case Action::Subscribe:
            kiv::chanSetSubscribed(p.ch, true);
            p.books.subscribed = true;
            break;
        default:
            break;
        }
    }

    // A steady stream of small notifications to every subscriber, never reserved:
    // now and then, or at every pass (now and then a burst larger than small socket
    // buffers take).
    void pushes()
    {
        w_.eachOpen([&](Peer &p) {
            if (c_.draining || !p.books.subscribed || failed(p.ch) || (!p.steadyPushes && !c_.rng->chance(0.5)))
                return;
            const long long burst = p.steadyPushes && c_.rng->chance(0.15) ? c_.rng->range(15, 40) : c_.rng->range(1, 4);
            for (long long n = burst; n > 0; n--) {
                const auto size = static_cast<uint32_t>(c_.rng->range(kLeastOut, 2500));
                if (p.books.pushesQueued == 0)
                    s_.trace("pushes to " + p.name() + " (" + p.ch->who + ") begin with " + std::to_string(size) + " bytes");
                queue(p, outFrame(kPushOp, static_cast<uint32_t>(p.id), p.conn, p.books.pushesQueued++, size), size,
                      Out::Small, true);
            }
        });
    }

    void queue(Peer &p, char *data, uint32_t size, Out::Kind kind, bool push)
    {
        size = std::max<uint32_t>(size, kLeastOut);
        const long long before = kiv::chanQueued(p.ch);
        if (_chanEnque_(p.ch, data, static_cast<int>(size)) != 0) {
            free(data);
            return;
        }
        const long long after = kiv::chanQueued(p.ch);
        // Queued onto none: what did not go at once was offered to the socket now,
        // or is first by the next pass.
        if (before == 0 && after > 0)
            p.books.layer.stall.maybeFrom(gNowMs);
        Out o;
        o.size = o.unread = size;
        o.kind = kind;
        o.push = push;
        if (after > before) {
            p.books.resident.push_back(o);
            p.books.layerBytes += size;
            p.books.inLayer[kind] += size;
        }
        p.books.out.push_back(o);
    }

    World &w_;
    Rules &r_;
    Sink &s_;
    LogTail &log_;
    Ctx &c_;
    std::unordered_map<const chanRecord *, Close> reasons_;
    std::string lastWho_;           // whom the log's last line closed, if it was a close,
    Close lastWhy_ = Close::None;  // and why (none: it was not)
    int repeats_ = 0;  // connections closed since as its held-back repeats
    std::vector<const Peer *> evicted_;
    std::vector<const Peer *> closedForOutput_;  // evicted, or closed for output that made no progress
    std::vector<Peer *> left_;
    long long waitsBegun_ = 0;
    long long accepts_ = 0;
    Turns turns_;
    long long passNo_ = 0;
};

// --- the run ---------------------------------------------------------------------

bool envOn(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
}

// The kinds of client, how many of each a run has (at random between lo and hi),
// and how each is made.
struct KindRow {
    int lo, hi;
    Peer *(*make)(int id, Rand &r);
};

const KindRow kKinds[] = {
    {1, 2, [](int i, Rand &r) -> Peer * { return new QueryClient(i, r.chance(0.3), Pace::Fast); }},
    {1, 3, [](int i, Rand &r) -> Peer * { return new QueryClient(i, r.chance(0.4), Pace::Slow); }},
    {1, 3, [](int i, Rand &r) -> Peer * { return new QueryClient(i, r.chance(0.4), Pace::Stalls); }},
    {2, 3, [](int i, Rand &r) -> Peer * { return new Churner(i, r.chance(0.3)); }},
    {1, 2, [](int i, Rand &r) -> Peer * { return new Pipeliner(i, r.chance(0.5)); }},
    {1, 3, [](int i, Rand &r) -> Peer * { return new SlowAsker(i, r.chance(0.3)); }},
    {1, 3, [](int i, Rand &) -> Peer * { return new Trickler(i); }},
    {1, 2, [](int i, Rand &r) -> Peer * { return new Oversized(i, r.chance(0.3)); }},
    {2, 4, [](int i, Rand &r) -> Peer * { return new BigFramer(i, r.chance(0.4)); }},
    {1, 2, [](int i, Rand &) -> Peer * { return new TlsIdler(i); }},
    {1, 3, [](int i, Rand &r) -> Peer * { return new Subscriber(i, r.chance(0.4), Pace::Fast); }},
    {1, 2, [](int i, Rand &r) -> Peer * { return new Subscriber(i, r.chance(0.4), Pace::Slow); }},
    {1, 2, [](int i, Rand &r) -> Peer * { return new Subscriber(i, r.chance(0.4), Pace::Stalls); }},
    {2, 4, [](int i, Rand &) -> Peer * { return new Filler(i); }},
    {2, 3, [](int i, Rand &) -> Peer * { return new BigFirst(i); }},
    {1, 2, [](int i, Rand &r) -> Peer * { return new BigReader(i, r.chance(0.4)); }},
    {1, 2, [](int i, Rand &r) -> Peer * { return new ChattySub(i, r.chance(0.4)); }},
    {2, 4, [](int i, Rand &r) -> Peer * { return new Announcer(i, r.chance(0.4)); }},
};

class RandomRun : public Sink {
public:
    explicit RandomRun(uint64_t seed)
        : seed_(seed), rng_(seed), live_(envOn("KIV_CHAN_TRACE")), first_(envOn("KIV_CHAN_STOP")), rules_(world_, *this),
          owner_(world_, rules_, *this, log_, ctx_)
    {
        gWorld = &world_;
    }
    ~RandomRun() override { gWorld = nullptr; }

    void go()
    {
        const auto began = std::chrono::steady_clock::now();
        if (!setUp())
            return;
        for (step_ = 0; step_ < kSteps && !stop_; step_++)
            stepOnce();
        ctx_.draining = true;
        for (int i = 0; i < kDrainSteps && !stop_ && !quiet(); i++, step_++)
            stepOnce();
        if (!stop_)
            rules_.end();
        trace("the end: " + std::to_string(passes_) + " passes in " + std::to_string(step_) + " steps, "
              + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - began).count())
              + " ms");
        tearDown();
    }

    void broken(const char *rule, const std::string &what) override
    {
        if (stop_ || !reported_.insert(rule).second)
            return;
        std::ostringstream m;
        m << "seed " << seed_ << ", step " << step_ << ", t=" << gNowMs << " ms: " << rule << " broken: " << what;
        if (!live_) {
            m << "\nlast steps of the run:";
            for (const std::string &l : recent_)
                m << "\n  " << l;
        }
        ADD_FAILURE() << m.str();
        stop_ = first_;
    }

    void trace(const std::string &line) override
    {
        const std::string l = "[" + std::to_string(step_) + " " + std::to_string(gNowMs) + "] " + line;
        if (live_)
            printf("%s\n", l.c_str());
        recent_.push_back(l);
        if (recent_.size() > 60)
            recent_.pop_front();
    }

private:
    static constexpr int kSteps = 450;
    static constexpr int kDrainSteps = 150;
    static constexpr int kPassesPerStep = 40;

    bool setUp()
    {
        gNowMs = 1'000'000;
        const int records = static_cast<int>(rng_.range(28, 40));
        world_.budget = rng_.range(1, 4) * 1024 * 1024;
        chanParams prm{};
        prm.maxChannels = records;
        if (_chanInit_(&prm) != 0) {
            ADD_FAILURE() << "the layer could not be set up";
            return false;
        }
        int port = 0;
        world_.plain = chantest::listenAny(&port);
        ctx_.plainPort = port;
        const auto &pki = kivtest::TestPki::get();
        const int s = chanSSLServerSocket(0, pki.serverParam("hostA").c_str(), "hostA");
        world_.tls = reinterpret_cast<chanRecord *>(kiv::chanActive()->forw);
        ctx_.tlsPort = sockfd_getport(s);
        if (world_.plain == nullptr || s < 0) {
            ADD_FAILURE() << "no listeners";
            return false;
        }
        clientTls_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(clientTls_, TLS1_3_VERSION);
        SSL_CTX_set_verify(clientTls_, SSL_VERIFY_NONE, nullptr);

        kiv::ChanLimits lim;
        lim.oneRequestAtATime = true;
        lim.frameTimeoutMs = kFrameMs;
        lim.stallTimeoutMs = kStallMs;
        lim.budget = world_.budget;
        lim.evictAfterMs = kEvictMs;
        lim.actsFor = actsFor;
        lim.firstRequestMs = kFirstRequestMs;
        lim.makeRoomForNewcomers = true;
        lim.maxNotLoggedOn = static_cast<int>(rng_.range(4, 8));
        lim.clockMs = fakeClock;
        kiv::chanSetLimits(lim);

        ctx_.rng = &rng_;
        ctx_.budget = world_.budget;
        ctx_.tls = clientTls_;
        ctx_.sink = this;
        addPeers();
        trace("seed " + std::to_string(seed_) + ": " + std::to_string(records) + " records, budget "
              + std::to_string(world_.budget) + ", at most " + std::to_string(lim.maxNotLoggedOn)
              + " not logged on, " + std::to_string(world_.peers.size()) + " peers");
        return true;
    }

    // Peers of every kind, each starting at its own time and logging on as one of
    // a few users.
    void addPeers()
    {
        int id = 0;
        for (const KindRow &k : kKinds)
            for (long long n = rng_.range(k.lo, k.hi); n > 0; n--) {
                Peer *p = k.make(id++, rng_);
                p->wakeAt = gNowMs + rng_.range(0, 90000);
                p->user = "user" + std::to_string(rng_.range(0, 3));
                world_.peers.emplace_back(p);
            }
    }

    void tearDown()
    {
        for (auto &p : world_.peers)
            p->link.close();
        eachConnection([](chanRecord *c) { _chanClose_(c); });
        for (chanRecord *l : {world_.plain, world_.tls})
            _chanClose_(l);
        list_t *out = nullptr;
        _chanPoll_(nullptr, 0, &out, 0);
        world_.peers.clear();
        SSL_CTX_free(clientTls_);
        kiv::chanSetLimits(kiv::ChanLimits{});
    }

    // Time moves on by anything from nothing to half a minute: time-outs of 60 s
    // and the 5 s before a stalled connection makes room are crossed again and again.
    long long timeStep()
    {
        if (ctx_.draining)
            return rng_.range(100, 2000);
        const long long u = rng_.range(0, 99);
        if (u < 50)
            return rng_.range(0, 300);
        if (u < 75)
            return rng_.range(300, 3000);
        if (u < 93)
            return rng_.range(3000, 12000);
        return rng_.range(12000, 30000);
    }

    void stepOnce()
    {
        gNowMs += timeStep();
        ctx_.now = gNowMs;
        std::vector<Peer *> order;
        for (auto &p : world_.peers)
            order.push_back(p.get());
        for (size_t i = order.size(); i > 1; i--)
            std::swap(order[i - 1], order[static_cast<size_t>(rng_.range(0, static_cast<long long>(i) - 1))]);
        for (Peer *p : order) {
            p->act(ctx_);
            noteWrites(*p);
        }
        settle();
    }

    // Passes at the current time until nothing moves (the peers read and finish
    // their handshakes in between), a few only now and then, so that a large frame
    // is read over several steps; and now and then one more pass with a real
    // time-out, which must wait unless it has something to report.
    void settle()
    {
        const int most = rng_.chance(0.3) ? static_cast<int>(rng_.range(1, 4)) : kPassesPerStep;
        for (int i = 0; i < most && !stop_; i++) {
            const bool busy = pass(0);
            const long long before = motion();
            for (auto &p : world_.peers) {
                p->between(ctx_);
                noteWrites(*p);
            }
            if (!busy && motion() == before)
                break;
        }
        if (!stop_ && rng_.chance(0.06))
            pass(20);
    }

    // Something the peers did between passes: bytes read or written, handshakes
    // (the pushes queued at every pass aside, which never end).
    long long motion()
    {
        long long m = 0;
        for (auto &p : world_.peers)
            m += (p->unreadAll() - (p->steadyPushes ? p->unreadPushes() : 0)) * 3
                 + static_cast<long long>(p->link.unsent()) * 7 + (p->link.handshaking() ? 1 : 0)
                 + static_cast<long long>(p->books.requests.size()) * 11;
        return m;
    }

    void noteWrites(Peer &p)
    {
        const size_t sent = p.link.unsent();
        auto &seen = unsentSeen_[&p];
        if (sent < seen)
            p.books.lastWriteAt = gNowMs;
        seen = sent;
    }

    bool pass(int waitMs)
    {
        passes_++;
        noteBytesWaiting();
        const Before b = rules_.before(gNowMs);
        const std::string sig = waitMs > 0 ? signature() : std::string();
        const auto t0 = std::chrono::steady_clock::now();
        list_t *out = nullptr;
        const int rc = _chanPoll_(nullptr, 0, &out, waitMs);
        const long long tookUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        owner_.readLog(nullptr);
        world_.eachOpen([&](Peer &p) {
            if (reventsOf(p.ch) & POLLIN)
                p.books.mayHearAt = b.at;
        });
        trackPositions();
        rules_.afterPass(b, owner_.takeEvicted(), owner_.takeClosedForOutput(), owner_.left());
        rules_.held("after a pass");
        // A listener that sits out a pause bounds the wait by its end, which the
        // injected clock never reaches.
        const bool pausing = kiv::chanAcceptPaused(world_.plain) || kiv::chanAcceptPaused(world_.tls);
        if (waitMs > 0 && !pausing) {
            const bool changed = signature() != sig;
            rules_.spin(tookUs < waitMs * 1000 / 4, somethingToReport(), changed, waitMs, tookUs,
                        "returned " + std::to_string(rc));
        }
        const bool did = owner_.turn(b);
        rules_.held("after the owner's turn");
        return did || (rc > 0 && polledSomething());
    }

    // The last poll found something besides the pushes queued at every pass going
    // out (which never end).
    bool polledSomething()
    {
        for (chanRecord *l : {world_.plain, world_.tls})
            if (reventsOf(l) != 0)
                return true;
        bool any = false;
        eachConnection([&](chanRecord *c) {
            const Peer *p = world_.ofChannel(c);
            const short ev = reventsOf(c);
            if ((ev & ~POLLOUT) != 0 || ((ev & POLLOUT) != 0 && (p == nullptr || !p->steadyPushes)))
                any = true;
        });
        return any;
    }

    // Bytes of a peer unread on its socket: the layer may hear from it in this pass.
    void noteBytesWaiting()
    {
        world_.eachOpen([&](Peer &p) {
            if (socketBytes(p.ch) > 0)
                p.books.mayHearAt = gNowMs;
        });
    }

    void trackPositions()
    {
        world_.eachOpen([&](Peer &p) {
            if (p.ch->state == CHAN_DORMANT || sockaddr_getport(reinterpret_cast<struct sockaddr *>(&p.ch->peer)) != p.port)
                broken("the test's own account", p.name() + " holds a record that is no longer its connection");
            const Msg m = message(p.ch);
            if (m.any && m.pos < m.len) {
                p.books.stuckPasses = m.pos == p.books.lastPos && bytesWait(p.ch) ? p.books.stuckPasses + 1 : 0;
                p.books.lastPos = m.pos;
            } else {
                p.books.stuckPasses = 0;
                p.books.lastPos = -1;
            }
        });
    }

    // Everything a pass can do without reporting it: bytes read and written,
    // buffers grown, handshake steps, what is held.
    std::string signature()
    {
        std::string s = std::to_string(kiv::chanHeld()) + ":" + std::to_string(kiv::chanIoCounts().reads) + ":"
                        + std::to_string(kiv::chanIoCounts().writes);
        eachConnection([&](chanRecord *c) {
            const Msg m = message(c);
            s += "|" + std::to_string(m.pos) + "," + std::to_string(m.len) + "," + std::to_string(unwrittenOf(c)) + ","
                 + std::to_string(socketBytes(c)) + "," + std::to_string(c->sslFlags);
            if (SSL *ssl = sslOf(c)) {
                // What went through the TLS connection's socket, either way.
                BIO *bio = SSL_get_rbio(ssl);
                s += "," + std::to_string(BIO_number_read(bio)) + "," + std::to_string(BIO_number_written(bio));
            }
        });
        return s;
    }

    bool somethingToReport()
    {
        bool any = world_.plain->pollFlags == CHAN_POLL_READY || world_.tls->pollFlags == CHAN_POLL_READY;
        eachConnection([&](chanRecord *c) {
            if (c->pollFlags == CHAN_POLL_FAILED || (c->pollFlags == CHAN_POLL_READY && message(c).whole()))
                any = true;
        });
        return any;
    }

    // The end of the run is reached when nothing waits and everything written
    // whole has been answered and read.
    bool quiet()
    {
        bool q = true;
        world_.eachOpen([&](Peer &p) {
            if (p.books.waiting || p.books.granted)
                q = false;
            for (const Request &r : p.books.requests)
                if (r.oneStep)
                    q = false;
        });
        return q;
    }

    const uint64_t seed_;
    Rand rng_;
    const bool live_;
    const bool first_;  // stop at the first broken check
    World world_;
    LogTail log_;
    Ctx ctx_;
    Rules rules_;
    Owner owner_;
    SSL_CTX *clientTls_ = nullptr;
    int step_ = 0;
    long passes_ = 0;
    bool stop_ = false;
    std::set<std::string> reported_;
    std::deque<std::string> recent_;
    std::unordered_map<const Peer *, size_t> unsentSeen_;
};

// --- the cases -------------------------------------------------------------------

class ChanLayerRandom : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ChanLayerRandom, KeepsTheBoundsUnderAMixOfClients)
{
    RandomRun(GetParam()).go();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChanLayerRandom, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8),
                         [](const auto &info) { return "Seed" + std::to_string(info.param); });

TEST(ChanLayerRandomReplay, ReplaySeed)
{
    const char *seed = getenv("KIV_CHAN_SEED");
    if (seed == nullptr || *seed == '\0')
        GTEST_SKIP() << "set KIV_CHAN_SEED to replay one seed";
    RandomRun(strtoull(seed, nullptr, 10)).go();
}

}  // namespace
