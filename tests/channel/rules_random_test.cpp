// The bounds of accepted connections taken together, under a random mix of clients
// on real loopback sockets (plain and TLS 1.3) and the injected clock: slow and
// stalled readers of large replies, pipelining clients, peers that trickle header
// bytes or keep one begun, replies larger than the budget, TLS peers that send
// records without plaintext, subscribers, log-ons and log-offs, a table that fills
// and first requests refused room. The test is the owner, as the controller is:
// it serves every request (asking room for large replies as a query reply does),
// closes what the layer reports failed and queues pushes to subscribers. After
// every pass it checks, from its own account of what each peer wrote, read and was
// promised, what the bounds promise:
//   - held stays within the budget but for small bytes and the one reply that was
//     let out larger than the room there was, and that reply goes out only when
//     nothing is queued to anyone else;
//   - a waiting request that could be given room is granted in that pass, and
//     every waiting request is granted once the others have read;
//   - no connection is closed for a frame or first-request time-out it did not
//     cause (bytes it was not allowed to send, or records without plaintext, or
//     being idle after a request), nor without a reason;
//   - a logged-on connection never gives way, and one whose message is refused
//     room or waits for room is not chosen while one of its rank is idle longer;
//   - a pass never returns at once with nothing done.
// A fixed set of seeds runs in the suite. KIV_CHAN_SEED=<n> runs seed n in the
// case ChanLayerRandomReplay.ReplaySeed; KIV_CHAN_TRACE=1 prints the run step by step.
// A run reports each check the first time it is broken and goes on;
// KIV_CHAN_STOP=1 ends it at the first.
// Every case runs in a process of its own (CTest), as the layer is set up once.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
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

constexpr long long kFirstPart = kHeaderLen + kSmallReply;  // header and first part of a body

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
        char buf[65536];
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

// The rule a close for that reason answers to.
const char *ruleOf(Close c)
{
    switch (c) {
    case Close::GaveWay:
        return "rule 5 (admission: logged on)";
    case Close::Evicted:
        return "rule 4 (clocks: eviction)";
    case Close::Stalled:
        return "rule 4 (clocks: unread output)";
    case Close::FrameTime:
        return "rule 4 (clocks: frame time)";
    case Close::FirstRequest:
        return "rule 4 (clocks: first request)";
    default:
        return "rule 4 (clocks: a close without a reason)";
    }
}

const char *closeName(Close c)
{
    switch (c) {
    case Close::GaveWay:
        return "gave way to a new connection";
    case Close::Evicted:
        return "closed to make room for a reply";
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
    else if (rest.find("to make room for a reply") != std::string::npos)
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

// Bytes of the peer the layer has not taken in yet: on the socket, read ahead by
// the plain reader, or decrypted and waiting in its TLS connection.
bool layerHoldsBytes(const chanRecord *ch)
{
    int n = 0;
    if (ioctl(ch->sock, FIONREAD, &n) == 0 && n > 0)
        return true;
    if (kiv::chan::hasReadAhead(ch))
        return true;
    return ch->secType == 1 && ch->ssl != nullptr && SSL_pending(static_cast<SSL *>(ch->ssl)) > 0;
}

// The message on the receive queue of ch: true with its position and length.
bool onRecv(chanRecord *ch, int *pos, int *len)
{
    chanBuffer *b = nullptr;
    if (_chanPeek_(ch, &b) != 0 || b == nullptr || b->length == 0)
        return false;
    *pos = b->position;
    *len = b->length;
    return true;
}

// The bytes of each message on the receive queue of ch that count as small: its
// header and first part.
long long smallOnRecv(const chanRecord *ch)
{
    long long n = 0;
    const list_t *head = ch->recv;
    for (auto *b = reinterpret_cast<const chanBuffer *>(head->forw); b != reinterpret_cast<const chanBuffer *>(head);
         b = b->forw)
        n += std::min<long long>(b->length, kFirstPart);
    return n;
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
    // connection the layer names (by "port@address") is the one of that name it
    // has just failed.
    chanRecord *failedNamed(const std::string &who)
    {
        chanRecord *found = nullptr;
        eachConnection([&](chanRecord *c) {
            if (who == c->who && (c->pollFlags == CHAN_POLL_FAILED || kiv::chanFailing(c)))
                found = c;
        });
        return found;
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

// What the checks take from the table just before a pass.
struct Before {
    long long held = 0;
    long long queuedAll = 0;
    std::unordered_map<const Peer *, long long> queued;
    // Its message is begun and more of it waits unread: the layer refuses it room,
    // or reads it in this pass.
    std::set<const Peer *> midFrame;
    // Waiting requests that could be given room now, and why.
    std::vector<const Peer *> canGo;
    std::string why;
    bool anyFits = false;  // one of them fits (the others may take the exception)
};

// --- the checks ------------------------------------------------------------------

class Rules {
public:
    Rules(World &w, Sink &s) : w_(w), s_(s) {}

    Before before()
    {
        Before b;
        b.held = kiv::chanHeld();
        w_.eachOpen([&](Peer &p) {
            const long long q = kiv::chanQueued(p.ch);
            b.queued[&p] = q;
            b.queuedAll += q;
            int pos = 0, len = 0;
            if (onRecv(p.ch, &pos, &len) && pos > 0 && pos < len && layerHoldsBytes(p.ch))
                b.midFrame.insert(&p);
        });
        w_.eachOpen([&](Peer &p) {
            if (!p.books.waiting || kiv::chanFailing(p.ch))
                return;
            const bool fits = b.held - p.books.waitBytes + p.books.need <= w_.budget;
            const bool alone = b.queuedAll - b.queued[&p] == 0;
            if (fits || alone) {
                b.canGo.push_back(&p);
                if (fits && !b.anyFits)
                    b.why.clear();
                b.anyFits = b.anyFits || fits;
                if (b.why.empty())
                    b.why = p.name() + (fits ? " fits" : " may take the exception") + " (needs "
                            + std::to_string(p.books.need) + ", its request " + std::to_string(p.books.waitBytes)
                            + " bytes, held " + std::to_string(b.held) + ", queued to others "
                            + std::to_string(b.queuedAll - b.queued[&p]) + ")";
            }
        });
        return b;
    }

    // Rule 2: held never passes the budget but for small bytes (small replies and
    // pushes not yet read, the header and first part of each message on a receive
    // queue) and the exception reply not yet read.
    void held(const char *when)
    {
        long long small = 0, exception = 0;
        std::vector<std::string> exceptions;  // connections with an exception reply still queued
        w_.eachOpen([&](Peer &p) {
            small += p.pending(Out::Small);
            exception += p.pending(Out::Exception);
            if (p.pending(Out::Exception) > 0 && kiv::chanQueued(p.ch) > 0)
                exceptions.push_back(p.name());
        });
        if (exceptions.size() > 1)
            s_.broken("rule 2 (room: one exception at a time)",
                      "two exception replies queued at once " + std::string(when) + ": " + exceptions[0]
                                           + " and " + exceptions[1]);
        eachConnection([&](chanRecord *c) { small += smallOnRecv(c); });
        const long long held = kiv::chanHeld();
        if (held > w_.budget + small + exception)
            s_.broken("rule 2 (room: held within the budget)",
                      "held " + std::to_string(held) + " bytes " + when + ": over the budget of "
                                           + std::to_string(w_.budget) + " + " + std::to_string(small)
                                           + " small bytes + " + std::to_string(exception)
                                           + " bytes of the exception reply;" + holders());
    }

    // Who holds what: queued by the layer (and as the peer counts it: small, large,
    // exception), and the message on its receive queue.
    std::string holders()
    {
        std::string out;
        eachConnection([&](chanRecord *c) {
            const long long q = kiv::chanQueued(c);
            int pos = 0, len = 0;
            const bool msg = onRecv(c, &pos, &len);
            if (q == 0 && !msg)
                return;
            const Peer *p = w_.ofChannel(c);
            out += " " + (p != nullptr ? p->name() : std::string(c->who)) + ": queued " + std::to_string(q);
            if (p != nullptr)
                out += " (unread " + std::to_string(p->unread(Out::Small)) + " small, "
                       + std::to_string(p->unread(Out::Large)) + " large, " + std::to_string(p->unread(Out::Exception))
                       + " exception" + (p->books.waiting ? ", waits for " + std::to_string(p->books.need) : "")
                       + (p->books.granted ? ", granted" : "") + ")";
            if (msg)
                out += ", message " + std::to_string(pos) + "/" + std::to_string(len);
            if (c->recv->count > 1)
                out += ", " + std::to_string(c->recv->count) + " messages";
            out += ";";
        });
        return out;
    }

    // Rule 3, and rule 2 for what a pass grants: a pass grants at least one waiting
    // request when one could be given room before it; what it grants fits beside
    // what is held, or is the one exception with nothing queued to anyone else.
    void grants(const Before &b, const std::vector<Peer *> &granted)
    {
        if (granted.empty()) {
            if (b.canGo.empty())
                return;
            for (const Peer *p : b.canGo)
                if (p->ch == nullptr || p->ch->pollFlags == CHAN_POLL_FAILED)
                    return;
            s_.broken(b.anyFits ? "rule 3 (grants: a waiter that fits)" : "rule 3 (grants: a waiter that may take the exception)",
                      "the pass granted nothing though " + b.why + "; waiting:" + waiters(b));
            return;
        }
        long long need = 0, own = 0;
        std::string names;
        for (Peer *g : granted) {
            need += g->books.need;
            own += g->books.waitBytes;
            names += " " + g->name() + "(" + std::to_string(g->books.need) + ")";
        }
        if (b.held - own + need <= w_.budget)
            return;
        if (granted.size() == 1 && b.queuedAll - b.queued.at(granted[0]) == 0) {
            granted[0]->books.grantedException = true;
            return;
        }
        s_.broken("rule 2 (room: what a pass grants)", "a pass granted" + names + " with " + std::to_string(b.held) + " held and "
                                       + std::to_string(b.queuedAll) + " queued, beyond the budget of "
                                       + std::to_string(w_.budget));
    }

    // Rules 1 to 3 at an ask of room for the reply being built for p. firstAsk: the
    // request's first ask; withinGrant: up to the room a pass granted it. True when
    // the reply, given room, is the exception.
    bool ask(Peer &p, long long bytes, bool ok, bool firstAsk, bool withinGrant)
    {
        if (bytes < kSmallReply) {
            if (!ok)
                s_.broken("rule 1 (small replies)", p.name() + " was refused room for " + std::to_string(bytes) + " bytes");
            return false;
        }
        if (withinGrant) {
            if (!ok)
                s_.broken("rule 3 (grants: within the granted room)", p.name() + " was refused " + std::to_string(bytes)
                                                 + " bytes within the room granted to it");
            return false;
        }
        if (!ok)
            return false;
        long long othersRoom = 0, elsewhere = 0;
        const Peer *waiter = nullptr;
        w_.eachOpen([&](Peer &q) {
            if (&q == &p)
                return;
            elsewhere += kiv::chanQueued(q.ch);
            if (q.books.granted)
                othersRoom += q.books.grantedNeed;
            else if (q.books.waiting && waiter == nullptr)
                waiter = &q;
        });
        if (firstAsk && waiter != nullptr) {
            s_.broken("rule 2 (room: a first ask joins the waiters)", "the first ask of " + p.name() + " (" + std::to_string(bytes)
                                           + " bytes) was given room while " + waiter->name() + " waits");
            return false;
        }
        const long long held = kiv::chanHeld();
        if (held + othersRoom + bytes <= w_.budget)
            return false;
        if (othersRoom == 0 && elsewhere == 0)
            return true;
        s_.broken("rule 2 (room: an ask that does not fit)",
                  p.name() + " was given room for a reply of " + std::to_string(bytes) + " bytes with " + std::to_string(held)
                      + " held, " + std::to_string(elsewhere) + " queued to others and " + std::to_string(othersRoom)
                      + " granted to others (budget " + std::to_string(w_.budget) + ")"
                      + (p.books.granted ? "; a pass had granted it " + std::to_string(p.books.grantedNeed) + " bytes"
                                         : std::string()));
        return false;
    }

    void endRequest(const Peer &p, bool refused, bool tookBack)
    {
        if (refused && !tookBack)
            s_.broken("rule 2 (room: handing back)", "the request of " + p.name() + " was refused room and not taken back");
        if (!refused && tookBack)
            s_.broken("rule 2 (room: handing back)", "the request of " + p.name() + " was given room and still taken back");
    }

    // Rule 4: a close is one the peer caused or one the rules allow.
    void closed(const Peer &p, Close why, const Before &b)
    {
        const bool guard = b.midFrame.count(&p) != 0 && b.queuedAll == 0;
        std::string broken;
        switch (why) {
        case Close::GaveWay:
            if (p.books.loggedOn)
                broken = "it had logged on";
            break;
        case Close::Evicted:
            if (b.queued.count(&p) == 0 || b.queued.at(&p) == 0)
                broken = "nothing was queued to it";
            break;
        case Close::Stalled:
            if (p.unreadAll() == 0)
                broken = "its peer had read everything queued to it";
            break;
        case Close::FrameTime:
            if (!p.partialFrame() && !guard)
                broken = std::string("it sent only whole frames and records")
                         + (p.books.delivered ? " and had delivered a request" : "");
            break;
        case Close::FirstRequest:
            if (p.books.delivered)
                broken = "it had delivered a request";
            else if (p.prompt() && !guard)
                broken = "its first request was written whole by its accept";
            break;
        case Close::None:
            if (!p.books.hungUp)
                broken = "its peer was still there";
            break;
        }
        if (broken.empty())
            return;
        const long long queued = b.queued.count(&p) != 0 ? b.queued.at(&p) : 0;
        std::string how = "; " + std::to_string(queued) + " bytes were queued to it";
        if (p.tls)
            how += ", it sent " + std::to_string(p.books.keyUpdates) + " key updates (" + std::to_string(p.books.splitRecords)
                   + " in two segments), the last " + std::to_string(p.books.lastRecordAt) + ", its last request at "
                   + std::to_string(p.books.lastRequestAt);
        s_.broken(ruleOf(why), p.name() + " " + closeName(why) + " though " + broken + how);
    }

    // Rule 5 at the moment victim gives way (spare: the connection it gives way
    // for, when it has a record already).
    void gaveWay(const Peer &victim, const Peer *spare, long long now)
    {
        if (victim.books.loggedOn) {
            s_.broken("rule 5 (admission: logged on)", victim.name() + " gave way though it has logged on");
            return;
        }
        const bool waits = victim.books.waiting && !victim.books.granted;
        if (!waits && !refusedRoom(victim))
            return;
        const int r = rank(victim, now);
        for (auto &c : w_.peers) {
            if (c.get() == &victim || c.get() == spare || c->ch == nullptr || c->books.loggedOn || leaving(c->ch)
                || rank(*c, now) != r || looselyHeld(*c) || quietSince(*c) >= now)
                continue;
            s_.broken("rule 5 (admission: refused or waiting)",
                      victim.name() + " gave way while " + (waits ? "its request waited for room" : "its message was refused room")
                          + ", though " + c->name() + " of the same rank has been silent since "
                          + std::to_string(quietSince(*c)) + " (now " + std::to_string(now) + ")");
            return;
        }
    }

    // Rule 6: a pass that came back well within its time had something to show.
    void spin(bool quick, bool reported, bool changed, int waitMs, long long tookUs, const std::string &what)
    {
        if (quick && !reported && !changed)
            s_.broken("rule 6 (no spin)", "a pass of " + std::to_string(waitMs) + " ms " + what + ", after "
                                              + std::to_string(tookUs) + " us, with nothing to report and nothing done");
    }

    // Rule 3 at the end: once everyone has read, nothing waits and nothing written
    // whole stays unread.
    void end()
    {
        w_.eachOpen([&](Peer &p) {
            if (p.books.waiting)
                s_.broken("rule 3 (grants: at the end)", p.name() + " still waits for room (" + std::to_string(p.books.need)
                                                 + " bytes) after everyone has read");
            for (const Request &r : p.books.requests)
                if (!r.delivered && r.oneStep && p.link.unsent() == 0) {
                    s_.broken("rule 3 (grants: at the end)", "request " + std::to_string(r.no) + " of " + p.name()
                                                     + ", written whole, was never read");
                    break;
                }
        });
    }

    // The waiting requests with what they need and whether they could be given
    // room before the pass.
    std::string waiters(const Before &b)
    {
        std::string out;
        w_.eachOpen([&](Peer &p) {
            if (!p.books.waiting)
                return;
            const bool go = std::find(b.canGo.begin(), b.canGo.end(), &p) != b.canGo.end();
            out += " " + p.name() + " (" + std::to_string(p.books.need) + " bytes"
                   + (p.books.need > w_.budget ? ", more than the budget" : "") + (go ? ", could go" : ", no room")
                   + ")";
        });
        return out;
    }

    // The layer is reading its message and refuses it room: the message has its
    // first part, more of it waits, and it has not moved for two passes.
    static bool refusedRoom(const Peer &p)
    {
        int pos = 0, len = 0;
        return p.ch != nullptr && onRecv(p.ch, &pos, &len) && pos < len && pos > kHeaderLen
               && p.books.stuckPasses >= 2 && layerHoldsBytes(p.ch);
    }

private:
    static int rank(const Peer &p, long long now)
    {
        if (now - p.books.acceptAt < 2000)
            return 2;
        return p.books.subscribed ? 1 : 0;
    }
    static bool leaving(const chanRecord *ch)
    {
        return ch->state == CHAN_DORMANT || ch->pollFlags == CHAN_POLL_FAILED || kiv::chanFailing(ch);
    }
    // Whatever the layer might count as heard now: a request waiting or granted,
    // bytes of it the layer holds unread.
    static bool looselyHeld(const Peer &p)
    {
        int pos = 0, len = 0;
        return p.books.waiting || p.books.granted || (onRecv(p.ch, &pos, &len) && pos < len && layerHoldsBytes(p.ch))
               || layerHoldsBytes(p.ch);
    }
    // The latest the layer can have heard from p.
    static long long quietSince(const Peer &p)
    {
        return std::max({p.books.acceptAt, p.books.lastWriteAt, p.books.mayHearAt});
    }

    World &w_;
    Sink &s_;
};

// --- the owner -------------------------------------------------------------------

// Plays the controller after each pass: closes what failed, accepts, serves every
// ready request, and queues pushes to subscribers now and then.
class Owner {
public:
    Owner(World &w, Rules &r, Sink &s, LogTail &log, Ctx &c) : w_(w), r_(r), s_(s), log_(log), c_(c) {}

    // The log lines since the last look: why connections were closed, and rule 5
    // at each give-way (spare: the connection just accepted or logging off).
    void readLog(const Peer *spare)
    {
        for (const std::string &line : log_.lines()) {
            std::string who;
            Close why;
            if (!closeLine(line, &who, &why))
                continue;
            s_.trace("log: " + line.substr(line.find("] ") == std::string::npos ? 0 : line.find("] ") + 2));
            chanRecord *ch = w_.failedNamed(who);
            if (ch == nullptr)
                continue;
            reasons_[ch] = why;
            if (why == Close::GaveWay)
                if (Peer *v = w_.ofChannel(ch))
                    r_.gaveWay(*v, spare, c_.now);
        }
    }

    // The walk after a pass; true when it did anything.
    bool turn(const Before &b)
    {
        bool did = closeFailed(b);
        for (chanRecord *l : {w_.plain, w_.tls})
            if (l->pollFlags == CHAN_POLL_READY)
                did = acceptOn(l) || did;
        // Requests granted room first, so that what they were granted is what they
        // find; then every other ready request, each once.
        std::set<const chanRecord *> served;
        for (int granted = 1; granted >= 0; granted--)
            for (auto &p : w_.peers)
                if (p->ch != nullptr && p->ch->pollFlags == CHAN_POLL_READY && p->books.granted == (granted == 1)
                    && served.insert(p->ch).second) {
                    serve(*p);
                    did = true;
                }
        // Channels whose peer the test no longer knows: only closed when they fail.
        return closeFailed(b) || did;
    }

    void pushes()
    {
        w_.eachOpen([&](Peer &p) {
            if (!p.books.subscribed || kiv::chanFailing(p.ch) || p.ch->pollFlags == CHAN_POLL_FAILED
                || !c_.rng->chance(0.3))
                return;
            const auto size = static_cast<uint32_t>(c_.rng->range(kLeastOut, 4000));
            queue(p, outFrame(kPushOp, static_cast<uint32_t>(p.id), p.conn, p.books.pushesQueued++, size), size,
                  Out::Small, true);
        });
    }

private:
    bool closeFailed(const Before &b)
    {
        bool did = false;
        eachConnection([&](chanRecord *ch) {
            if (ch->pollFlags != CHAN_POLL_FAILED)
                return;
            did = true;
            Peer *p = w_.ofChannel(ch);
            auto it = reasons_.find(ch);
            const Close why = it != reasons_.end() ? it->second : Close::None;
            if (it != reasons_.end())
                reasons_.erase(it);
            if (p != nullptr) {
                s_.trace(p->name() + " " + closeName(why));
                r_.closed(*p, why, b);
            }
            _chanClose_(ch);
            if (p != nullptr)
                p->dropped(c_, comeBack(*p));
        });
        return did;
    }

    long long comeBack(const Peer &p)
    {
        if (p.kind == "trickle" || p.kind == "filler")
            return c_.rng->range(1000, 20000);
        if (p.kind == "bigfirst")
            return c_.rng->range(20000, 60000);
        return c_.rng->range(2000, 40000);
    }

    bool acceptOn(chanRecord *listener)
    {
        bool did = false;
        for (int i = 0; i < 8; i++) {
            chanRecord *ch = _chanAccept_(listener);
            Peer *p = nullptr;
            if (ch != nullptr) {
                did = true;
                p = w_.connectingFrom(sockaddr_getport(reinterpret_cast<struct sockaddr *>(&ch->peer)), listener == w_.tls);
                if (p != nullptr) {
                    p->accepted(ch, c_.now);
                    s_.trace(p->name() + " accepted as " + ch->who);
                    // Clients that read slowly see their output stay queued in the
                    // layer rather than in a large socket buffer.
                    if (p->kind == "slow" || p->kind == "stalls" || p->kind == "sub-slow") {
                        int small = 16 * 1024;
                        setsockopt(ch->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
                    }
                }
            }
            readLog(p);
            if (ch == nullptr || !hasMoreAccept4Chan(listener))
                break;
        }
        return did;
    }

    // One request as the controller serves it: a reply of 64 KiB or more asks for
    // room first for its estimate, then for what it comes to; refused, the request
    // goes back to wait and runs again once a pass grants it room.
    void serve(Peer &p)
    {
        chanRecord *ch = p.ch;
        const bool rerun = p.books.granted;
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
            _chanFreeBuf_(msg);
            p.books.granted = false;
            return;
        }
        if (!rerun) {
            req->delivered = true;
            p.books.delivered = true;
            act(p, v.action);
        }
        bool given = true, exception = false;
        long long asked = 0;
        if (v.replySize >= kSmallReply) {
            for (long long want : {static_cast<long long>(v.estimate), static_cast<long long>(v.replySize)}) {
                if (want == 0)
                    continue;
                const bool within = rerun && want <= p.books.grantedNeed;
                const bool ok = kiv::chanReserve(ch, want);
                exception = r_.ask(p, want, ok, !rerun && want == v.estimate, within) || (within && p.books.grantedException);
                if (!ok) {
                    given = false;
                    asked = want;
                    break;
                }
            }
        } else if (c_.rng->chance(0.1)) {
            r_.ask(p, v.replySize, kiv::chanReserve(ch, v.replySize), false, false);
        }
        if (!given) {
            const long long bytes = msg->length;
            const bool back = kiv::chanEndRequest(ch, msg);
            r_.endRequest(p, true, back);
            if (!back)
                _chanFreeBuf_(msg);
            s_.trace(p.name() + " request " + std::to_string(v.no) + " waits for " + std::to_string(asked) + " bytes");
            p.books.waiting = back;
            p.books.need = asked;
            p.books.waitBytes = bytes;
            p.books.granted = p.books.grantedException = false;
            return;
        }
        const Out::Kind kind = v.replySize < kSmallReply ? Out::Small : exception ? Out::Exception : Out::Large;
        s_.trace(p.name() + " request " + std::to_string(v.no) + " answered with " + std::to_string(v.replySize)
                 + " bytes" + (kind == Out::Exception ? " (the exception)" : ""));
        queue(p, outFrame(kReplyOp, static_cast<uint32_t>(p.id), p.conn, v.no, v.replySize), v.replySize, kind, false);
        const bool back = kiv::chanEndRequest(ch, msg);
        r_.endRequest(p, false, back);
        if (!back)
            _chanFreeBuf_(msg);
        p.books.waiting = p.books.granted = p.books.grantedException = false;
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

    void queue(Peer &p, char *data, uint32_t size, Out::Kind kind, bool push)
    {
        size = std::max<uint32_t>(size, kLeastOut);
        if (_chanEnque_(p.ch, data, static_cast<int>(size)) != 0) {
            free(data);
            return;
        }
        Out o;
        o.size = o.unread = size;
        o.kind = kind;
        o.push = push;
        p.books.out.push_back(o);
    }

    World &w_;
    Rules &r_;
    Sink &s_;
    LogTail &log_;
    Ctx &c_;
    std::unordered_map<const chanRecord *, Close> reasons_;
};

// --- the run ---------------------------------------------------------------------

bool envOn(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
}

class RandomRun : public Sink {
public:
    explicit RandomRun(uint64_t seed)
        : seed_(seed), rng_(seed), live_(envOn("KIV_CHAN_TRACE")), first_(envOn("KIV_CHAN_STOP")), rules_(world_, *this),
          owner_(world_, rules_, *this, log_, ctx_)
    {
    }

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
        const int records = static_cast<int>(rng_.range(16, 24));
        world_.budget = rng_.range(1, 2) * 1024 * 1024;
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
        lim.frameTimeoutMs = 60000;
        lim.stallTimeoutMs = 60000;
        lim.budget = world_.budget;
        lim.firstRequestMs = 60000;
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

    // A few dozen peers of every kind, each starting at its own time.
    void addPeers()
    {
        int id = 0;
        auto add = [&](int n, const std::function<Peer *(int)> &make) {
            for (int i = 0; i < n; i++) {
                Peer *p = make(id++);
                p->wakeAt = gNowMs + rng_.range(0, 90000);
                world_.peers.emplace_back(p);
            }
        };
        auto some = [&](int lo, int hi) { return static_cast<int>(rng_.range(lo, hi)); };
        add(some(1, 3), [&](int i) { return new QueryClient(i, rng_.chance(0.3), Pace::Fast); });
        add(some(2, 4), [&](int i) { return new QueryClient(i, rng_.chance(0.4), Pace::Slow); });
        add(some(2, 4), [&](int i) { return new QueryClient(i, rng_.chance(0.4), Pace::Stalls); });
        add(some(1, 3), [&](int i) { return new Pipeliner(i, rng_.chance(0.5)); });
        add(some(2, 4), [&](int i) { return new Trickler(i); });
        add(some(1, 2), [&](int i) { return new Oversized(i); });
        add(some(2, 3), [&](int i) { return new TlsIdler(i); });
        add(some(2, 4), [&](int i) { return new Subscriber(i, rng_.chance(0.4), rng_.chance(0.5)); });
        add(some(2, 5), [&](int i) { return new Filler(i); });
        add(some(3, 4), [&](int i) { return new BigFirst(i); });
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
        if (!ctx_.draining && rng_.chance(0.4))
            owner_.pushes();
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
    // their handshakes in between), then now and then one more pass with a real
    // time-out, which must wait unless it has something to report.
    void settle()
    {
        for (int i = 0; i < kPassesPerStep && !stop_; i++) {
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

    // Something the peers did between passes: bytes read or written, handshakes.
    long long motion()
    {
        long long m = 0;
        for (auto &p : world_.peers)
            m += p->unreadAll() * 3 + static_cast<long long>(p->link.unsent()) * 7 + (p->link.handshaking() ? 1 : 0)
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
        const Before b = rules_.before();
        const std::string sig = waitMs > 0 ? signature() : std::string();
        if (waitMs > 0)
            eachConnection([&](chanRecord *c) { ioctl(c->sock, FIONREAD, &unreadBefore_[c->sock]); });
        const auto t0 = std::chrono::steady_clock::now();
        list_t *out = nullptr;
        const int rc = _chanPoll_(nullptr, 0, &out, waitMs);
        const long long tookUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        owner_.readLog(nullptr);
        trackPositions();
        rules_.held("after a pass");
        std::vector<Peer *> granted;
        world_.eachOpen([&](Peer &p) {
            if (p.books.waiting && p.ch->pollFlags == CHAN_POLL_READY) {
                p.books.granted = true;
                p.books.grantedNeed = p.books.need;
                granted.push_back(&p);
                trace(p.name() + " is granted " + std::to_string(p.books.need) + " bytes");
            }
        });
        rules_.grants(b, granted);
        // A listener that sits out a pause bounds the wait by its end, which the
        // injected clock never reaches.
        const bool pausing = kiv::chanAcceptPaused(world_.plain) || kiv::chanAcceptPaused(world_.tls);
        if (waitMs > 0 && !pausing) {
            const bool changed = signature() != sig;
            rules_.spin(tookUs < waitMs * 1000 / 4, somethingToReport(), changed, waitMs, tookUs,
                        "returned " + std::to_string(rc) + "; events:" + events());
        }
        const bool did = owner_.turn(b);
        rules_.held("after the owner's turn");
        return rc > 0 || did;
    }

    // Bytes of a peer unread on its socket: the layer may hear from it in this pass.
    void noteBytesWaiting()
    {
        world_.eachOpen([&](Peer &p) {
            int n = 0;
            if (ioctl(p.ch->sock, FIONREAD, &n) == 0 && n > 0)
                p.books.mayHearAt = gNowMs;
        });
    }

    void trackPositions()
    {
        world_.eachOpen([&](Peer &p) {
            if (p.ch->state == CHAN_DORMANT || sockaddr_getport(reinterpret_cast<struct sockaddr *>(&p.ch->peer)) != p.port)
                broken("the test's own account", p.name() + " holds a record that is no longer its connection");
            int pos = 0, len = 0;
            if (onRecv(p.ch, &pos, &len) && pos < len) {
                p.books.stuckPasses = pos == p.books.lastPos && layerHoldsBytes(p.ch) ? p.books.stuckPasses + 1 : 0;
                p.books.lastPos = pos;
            } else {
                p.books.stuckPasses = 0;
                p.books.lastPos = -1;
            }
        });
    }

    // What the last pass's poll found, for the message of a broken rule 6.
    std::string events()
    {
        std::string s;
        for (int i = 0; i < kiv::chanMapSize() && socks[i].fd > 0; i++) {
            if (socks[i].revents == 0)
                continue;
            chanRecord *c = map[socks[i].fd];
            s += " fd " + std::to_string(socks[i].fd) + " asked " + std::to_string(socks[i].events) + " got "
                 + std::to_string(socks[i].revents);
            if (c != nullptr) {
                Peer *p = world_.ofChannel(c);
                int unread = 0, pos = -1, len = -1;
                ioctl(c->sock, FIONREAD, &unread);
                onRecv(c, &pos, &len);
                s += " (" + (p != nullptr ? p->name() : std::string(c->connected ? "?" : "listener")) + ", queued "
                     + std::to_string(c->send->count) + ", tls flags " + std::to_string(c->sslFlags) + ", unread "
                     + std::to_string(unreadBefore_[c->sock]) + " then " + std::to_string(unread) + ", recv "
                     + std::to_string(pos) + "/" + std::to_string(len)
                     + (c->secType == 1 && c->ssl != nullptr && c->connected
                            ? ", pending " + std::to_string(SSL_has_pending(static_cast<SSL *>(c->ssl)))
                            : std::string())
                     + ")";
            }
        }
        return s;
    }

    // Everything a pass can do without reporting it: bytes read and written,
    // buffers grown, handshake steps, what is held.
    std::string signature()
    {
        std::string s = std::to_string(kiv::chanHeld()) + ":" + std::to_string(kiv::chanIoCounts().reads) + ":"
                        + std::to_string(kiv::chanIoCounts().writes);
        eachConnection([&](chanRecord *c) {
            int pos = -1, len = -1, unread = 0;
            onRecv(c, &pos, &len);
            ioctl(c->sock, FIONREAD, &unread);
            long long unwritten = 0;
            for (auto *b = reinterpret_cast<chanBuffer *>(c->send->forw); b != reinterpret_cast<chanBuffer *>(c->send);
                 b = b->forw)
                unwritten += b->length - b->position;
            s += "|" + std::to_string(pos) + "," + std::to_string(len) + "," + std::to_string(unwritten) + ","
                 + std::to_string(unread) + "," + std::to_string(c->sslFlags);
            if (c->secType == 1 && c->ssl != nullptr) {
                // What went through the TLS connection's socket, either way.
                BIO *bio = SSL_get_rbio(static_cast<SSL *>(c->ssl));
                s += "," + std::to_string(BIO_number_read(bio)) + "," + std::to_string(BIO_number_written(bio));
            }
        });
        return s;
    }

    bool somethingToReport()
    {
        bool any = world_.plain->pollFlags == CHAN_POLL_READY || world_.tls->pollFlags == CHAN_POLL_READY;
        eachConnection([&](chanRecord *c) {
            int pos = 0, len = 0;
            if (c->pollFlags == CHAN_POLL_FAILED || (c->pollFlags == CHAN_POLL_READY && onRecv(c, &pos, &len) && pos == len))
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
            if (p.books.waiting)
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
    std::unordered_map<int, int> unreadBefore_;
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
