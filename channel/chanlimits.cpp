// The bounds on accepted connections: what each one holds, the gate of the poll
// pass, the budget over all of them and the pause of a listener out of
// descriptors.
#include "channel/chanlimits.h"

#include <poll.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "channel/chan_internal.h"

namespace kiv::chan {

namespace {

// The first part of a body allocated at its header, and the least a buffer grows
// by afterwards: a body comes in as it is read, not as it is announced.
constexpr long long kFirstBody = 64 * 1024;
constexpr long long kReadStep = 64 * 1024;
constexpr int kFirstPauseMs = 100;
constexpr int kLongestPauseMs = 1000;
// While a request or a message being read waits for room, the pass comes round at
// least this often.
constexpr int kRoomPollMs = 250;
// Large replies one pass of requests may build: more wait for the next pass, so
// that the requests of other clients are read in between.
constexpr long long kPassLargeBytes = 64LL * 1024 * 1024;

void addHeld(long long bytes)
{
    State &st = state();
    st.held += bytes;
    if (st.held > st.peak)
        st.peak = st.held;
}

// Bytes the peer has not read of what is queued to ch.
long long unread(const chanRecord *ch)
{
    long long n = 0;
    for (auto *b = reinterpret_cast<chanBuffer *>(ch->send->forw); b != reinterpret_cast<chanBuffer *>(ch->send);
         b = b->forw)
        n += b->length - b->position;
    return n;
}

// The message on recv (being read, or whole and waiting for its owner), or null.
const chanBuffer *received(const chanRecord *ch)
{
    return ch->recv->count > 0 ? reinterpret_cast<const chanBuffer *>(ch->recv->forw) : nullptr;
}

// A message has begun and is not whole yet: bytes of it are in, or over TLS part of
// the record that will carry them.
bool messageBegun(const chanRecord *ch, const Bounds &bd)
{
    const chanBuffer *b = received(ch);
    if (b != nullptr && b->position > 0 && b->position < b->length)
        return true;
    return bd.recordBegun && (b == nullptr || b->position < b->length);
}

// The one growth rule of a message being read, for the reader and the gate alike:
// once it has filled what it was given it grows by doubling (by the first size at
// least, to its whole length at most), and only while the budget has room for the
// step. The size of its next step, or 0 while it still has room or is whole.
long long nextGrowth(const chanBuffer *b, const Bounds &bd)
{
    if (b->position >= b->length || b->position < bd.recvHeld)
        return 0;
    return std::min<long long>(b->length, std::max(bd.recvHeld * 2, bd.recvHeld + kFirstBody));
}

// Room given to replies not queued yet counts as held: it is about to be.
bool mayGrow(long long grown, const Bounds &bd)
{
    const State &st = state();
    return st.limits.budget <= 0 || st.held + st.reservedOut + (grown - bd.recvHeld) <= st.limits.budget;
}

// The message being read has filled what it was given and may not grow now: its
// connection is not polled for reading until the room is there.
bool starved(const chanRecord *ch, const Bounds &bd)
{
    const chanBuffer *b = received(ch);
    if (b == nullptr)
        return false;
    long long grown = nextGrowth(b, bd);
    return grown > 0 && !mayGrow(grown, bd);
}

// The time the layer has held the connection since its accept, up to now.
long long heldNow(const Bounds &bd, long long now)
{
    return bd.heldMs + (bd.heldSinceMs != 0 ? now - bd.heldSinceMs : 0);
}

// Starts or stops the time the layer holds the connection.
void setHeld(Bounds &bd, bool held, long long now)
{
    if (held && bd.heldSinceMs == 0) {
        bd.heldSinceMs = now;
    } else if (!held && bd.heldSinceMs != 0) {
        bd.heldMs += now - bd.heldSinceMs;
        bd.heldSinceMs = 0;
    }
}

void startFrame(Bounds &bd)
{
    const long long now = boundsNow();
    bd.frameStartMs = now;
    bd.frameHeldMs = heldNow(bd, now);
}

// The time the message being read has had from its peer, and the time a connection
// has had for its first request: neither counts the time the layer held it.
long long frameElapsed(const Bounds &bd, long long now)
{
    return (now - bd.frameStartMs) - (heldNow(bd, now) - bd.frameHeldMs);
}

long long firstElapsed(const Bounds &bd, long long now)
{
    return (now - bd.acceptMs) - heldNow(bd, now);
}

Phase phaseOf(const chanRecord *ch, const Bounds &bd)
{
    if (bd.roomNeed > 0 || bd.roomGranted)
        return Phase::Waiting;
    if (messageBegun(ch, bd))
        return starved(ch, bd) ? Phase::Refused : Phase::Reading;
    if (bd.ownerHold || (state().limits.oneRequestAtATime && (ch->send->count > 0 || ch->chunk->count > 0)))
        return Phase::Held;
    return bd.delivered ? Phase::Idle : Phase::Fresh;
}

std::string actor(chanRecord *ch)
{
    const char *(*who)(chanRecord *) = state().limits.actsFor;
    const char *name = who != nullptr ? who(ch) : nullptr;
    return name != nullptr ? name : "";
}

// The waiting requests in the order of whoever holds least queued output first,
// and the newest first within each, so that a burst of requests from clients that
// never read does not keep a later client waiting behind all of them.
void orderWaiters()
{
    State &st = state();
    if (st.roomWaiters.size() < 2)
        return;
    std::unordered_map<std::string, long long> holds;
    if (st.limits.actsFor != nullptr)
        for (auto *c = reinterpret_cast<chanRecord *>(st.active->forw);
             c != reinterpret_cast<chanRecord *>(st.active); c = c->forw) {
            const Bounds *cb = bounded(c);
            if (cb != nullptr && c->state != CHAN_DORMANT && cb->queued > 0)
                holds[actor(c)] += cb->queued;
        }
    std::vector<std::pair<long long, chanRecord *>> keyed;
    for (chanRecord *w : st.roomWaiters) {
        auto it = holds.find(st.limits.actsFor != nullptr ? actor(w) : std::string());
        keyed.emplace_back(it != holds.end() ? it->second : 0, w);
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        if (a.first != b.first)
            return a.first < b.first;
        return bounds(a.second)->waitSeq > bounds(b.second)->waitSeq;
    });
    for (size_t i = 0; i < keyed.size(); i++)
        st.roomWaiters[i] = keyed[i].second;
}

// Whom the next grant of room goes to: by turns the oldest waiting request and the
// first of the order above. At least every second grant brings each waiter one
// nearer the head of the oldest first, so none waits for ever behind newer ones,
// while the newest request of whoever holds least still has room within two grants.
std::vector<chanRecord *>::iterator nextWaiter()
{
    State &st = state();
    if (!st.oldestNext)
        return st.roomWaiters.begin();
    return std::min_element(st.roomWaiters.begin(), st.roomWaiters.end(), [](chanRecord *a, chanRecord *b) {
        return bounds(a)->waitSeq < bounds(b)->waitSeq;
    });
}

void removeWaiter(chanRecord *ch)
{
    auto &w = state().roomWaiters;
    w.erase(std::remove(w.begin(), w.end(), ch), w.end());
}

// The one rule of room for a reply of `bytes` bytes in all, for the request of ch
// (whose own bytes, handed back to wait or not, are not in its way). It fits beside
// everything held and the room given to other requests. Or, when it cannot fit,
// it goes once no output is queued anywhere and no other request holds room: one
// such reply at a time, which may be larger than the whole budget, and which the
// messages being read, a few bytes each as a rule, never keep waiting.
bool roomFor(const Bounds &bd, long long bytes)
{
    const State &st = state();
    const long long others = st.reservedOut - bd.reserved;
    if (st.held - bd.waitBytes + others + bytes <= st.limits.budget)
        return true;
    return st.queuedOut == 0 && others == 0;
}

// One pass builds at most kPassLargeBytes of large replies, and always one.
bool paced(long long more)
{
    const State &st = state();
    return st.passReserved == 0 || st.passReserved + more <= kPassLargeBytes;
}

// The request of ch is given room for `bytes` bytes in all.
void give(Bounds &bd, long long bytes)
{
    State &st = state();
    const long long more = std::max(0LL, bytes - bd.reserved);
    st.passReserved += more;
    st.reservedOut += more;
    bd.reserved = std::max(bd.reserved, bytes);
}

// The room given to the request of ch, if any, goes back.
void takeBack(Bounds &bd)
{
    state().reservedOut -= bd.reserved;
    bd.reserved = 0;
    bd.roomGranted = false;
}

}  // namespace

Bounds *bounds(const chanRecord *ch)
{
    State &st = state();
    if (ch == nullptr || st.records == nullptr || ch < st.records || ch >= st.records + st.recordCount)
        return nullptr;
    return &st.bounds[static_cast<size_t>(ch - st.records)];
}

Bounds *bounded(const chanRecord *ch)
{
    Bounds *bd = bounds(ch);
    return bd != nullptr && bd->limited ? bd : nullptr;
}

long long boundsNow()
{
    long long (*clock)() = state().limits.clockMs;
    return clock != nullptr ? clock() : monotonicMs();
}

void noteQueued(chanRecord *ch, long long bytes, bool wasEmpty)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return;
    bd->queued += bytes;
    state().queuedOut += bytes;
    addHeld(bytes);
    if (wasEmpty)
        bd->progressMs = boundsNow();
}

void noteSent(chanRecord *ch)
{
    if (Bounds *bd = bounded(ch))
        bd->progressMs = boundsNow();
}

void noteUnqueued(chanRecord *ch, long long bytes)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return;
    bytes = std::min(bytes, bd->queued);
    bd->queued -= bytes;
    state().queuedOut -= bytes;
    state().held -= bytes;
}

void noteRecvAlloc(chanRecord *ch, long long bytes)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return;
    addHeld(bytes - bd->recvHeld);
    bd->recvHeld = bytes;
}

void noteTakenIn(chanRecord *ch, const chanBuffer *b)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return;
    if (b->position > 0)
        bd->recordBegun = false;  // what the record held has come out of it
    if (b->position >= b->length) {
        bd->frameStartMs = 0;
        bd->delivered = true;
    } else if (bd->frameStartMs == 0 && b->position > 0) {
        startFrame(*bd);
    }
}

void noteRecord(chanRecord *ch, bool begun)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return;
    bd->recordBegun = begun;
    const chanBuffer *b = received(ch);
    if (begun && bd->frameStartMs == 0)
        startFrame(*bd);
    else if (!begun && (b == nullptr || b->position == 0))
        bd->frameStartMs = 0;  // a record that ended without plaintext began no request
}

void dropUnread(chanRecord *ch)
{
    auto *b = ch->recv->count > 0 ? reinterpret_cast<chanBuffer *>(ch->recv->forw) : nullptr;
    if (b == nullptr || b->position != 0)
        return;
    listrm(ch->recv, b);
    _chanFreeBuf_(b);
    noteRecvAlloc(ch, 0);
}

void noteDequeued(chanRecord *ch)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return;
    State &st = state();
    st.held -= bd->recvHeld;
    st.waitHeld -= bd->waitBytes;
    bd->recvHeld = 0;
    bd->waitBytes = 0;
    bd->frameStartMs = 0;
}

void noteClosed(chanRecord *ch)
{
    Bounds *bd = bounds(ch);
    if (bd == nullptr)
        return;
    if (bd->limited) {
        state().held -= bd->queued + bd->recvHeld;
        state().queuedOut -= bd->queued;
        state().waitHeld -= bd->waitBytes;
        takeBack(*bd);
    }
    if (bd->roomNeed > 0)
        removeWaiter(ch);
    admissionClosed(*bd);
    *bd = Bounds{};
}

bool bodyRefused(const char *func, chanRecord *ch, const struct header *h)
{
    State &st = state();
    if (bounded(ch) == nullptr || st.limits.bodyLimit == nullptr)
        return false;
    int limit = st.limits.bodyLimit(ch);
    if (limit <= 0 || h->length <= limit)
        return false;
    CHAN_LOG_AS(func, LOG_WARNING,
                "%s: connection of %s closed: a body of %d bytes was announced, over its limit of %d bytes",
                ch->who, h->length, limit);
    ch->pollFlags = CHAN_POLL_FAILED;
    return true;
}

bool growBody(chanRecord *ch, chanBuffer *b, int body)
{
    if (bounded(ch) == nullptr)
        return growToBody(b, body);
    long long first = std::min<long long>(body, kFirstBody);
    char *d = static_cast<char *>(realloc(b->data, static_cast<size_t>(DAK_HEADER_LEN + first)));
    if (d == nullptr)
        return false;
    b->data = d;
    b->length = DAK_HEADER_LEN + body;
    noteRecvAlloc(ch, DAK_HEADER_LEN + first);
    return true;
}

int roomLeft(const chanRecord *ch, const chanBuffer *b)
{
    const Bounds *bd = bounded(ch);
    long long cap = b->length;
    if (bd != nullptr && bd->recvHeld > 0)
        cap = std::min<long long>(cap, bd->recvHeld);
    return cap > b->position ? static_cast<int>(cap - b->position) : 0;
}

size_t readStep(const chanRecord *ch, const chanBuffer *b)
{
    long long n = roomLeft(ch, b);
    if (bounded(ch) != nullptr)
        n = std::min(n, kReadStep);
    return static_cast<size_t>(n);
}

bool makeRoom(chanRecord *ch, chanBuffer *b)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return true;
    long long grown = nextGrowth(b, *bd);
    if (grown == 0)
        return true;
    if (!mayGrow(grown, *bd))
        return false;
    char *d = static_cast<char *>(realloc(b->data, static_cast<size_t>(grown)));
    if (d == nullptr)
        return false;
    b->data = d;
    noteRecvAlloc(ch, grown);
    return true;
}

Gate gate(chanRecord *ch, long long now)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr || !ch->connected)
        return Gate::Poll;
    State &st = state();
    const ChanLimits &lim = st.limits;
    if (bd->failNext)
        return Gate::Fail;
    bd->phase = phaseOf(ch, *bd);
    const bool refused = bd->phase == Phase::Refused;
    // While the layer holds the connection its peer's clocks stand still. A message
    // refused room is held only while something held can free the room by itself;
    // otherwise its time runs, so that the time-out still ends a budget held by
    // messages that all wait for room. Which it is, the end of this walk settles at
    // this same time: the last walk's answer would decide the time until the next
    // pass on what was held before.
    if (refused) {
        st.passStarved += bd->recvHeld;
        st.passRefused.push_back(ch);
    } else {
        setHeld(*bd, bd->phase == Phase::Held || bd->phase == Phase::Waiting, now);
    }
    if (lim.frameTimeoutMs > 0 && bd->frameStartMs != 0 && frameElapsed(*bd, now) >= lim.frameTimeoutMs) {
        const chanBuffer *b = received(ch);
        CHAN_LOG_AS("_chanPoll_", LOG_WARNING,
                    "%s: connection of %s closed: a request was not complete within %lld s (%d of %d bytes "
                    "received)",
                    ch->who, lim.frameTimeoutMs / 1000, b != nullptr ? b->position : 0,
                    b != nullptr ? b->length : DAK_HEADER_LEN);
        return Gate::Fail;
    }
    if (lim.stallTimeoutMs > 0 && ch->send->count > 0 && now - bd->progressMs >= lim.stallTimeoutMs) {
        CHAN_LOG_AS("_chanPoll_", LOG_WARNING,
                    "%s: connection of %s closed: its output made no progress for %lld s, %lld bytes left unread",
                    ch->who, (now - bd->progressMs) / 1000, unread(ch));
        return Gate::Fail;
    }
    if (firstRequestLate(ch, *bd, firstElapsed(*bd, now)))
        return Gate::Fail;
    // A message begun is read on; one refused room is not polled for reading, or the
    // socket would be readable on every pass and nothing would be read.
    switch (bd->phase) {
    case Phase::Fresh:
    case Phase::Reading:
    case Phase::Idle:
        return Gate::Poll;
    default:
        return Gate::Hold;
    }
}

namespace {

// Connections that read nothing make room for a waiting request that cannot have it:
// the longest stalled first, as many as its room needs; it is served once they are
// gone.
void evictFor(chanRecord *ch, long long now, int *pending, int *timeoutMs)
{
    State &st = state();
    const Bounds *bd = bounds(ch);
    long long deficit = st.held - bd->waitBytes + st.reservedOut + bd->roomNeed - st.limits.budget;
    std::vector<chanRecord *> stalled;
    for (auto *c = reinterpret_cast<chanRecord *>(st.active->forw); c != reinterpret_cast<chanRecord *>(st.active);
         c = c->forw) {
        Bounds *cb = bounded(c);
        if (cb != nullptr && c != ch && c->state != CHAN_DORMANT && c->pollFlags != CHAN_POLL_FAILED
            && !cb->failNext && c->send->count > 0 && now - cb->progressMs >= st.limits.evictAfterMs)
            stalled.push_back(c);
    }
    std::sort(stalled.begin(), stalled.end(), [](const chanRecord *a, const chanRecord *b) {
        return bounds(a)->progressMs < bounds(b)->progressMs;
    });
    for (chanRecord *c : stalled) {
        if (deficit <= 0)
            break;
        Bounds *cb = bounds(c);
        CHAN_LOG_AS("_chanPoll_", LOG_WARNING,
                    "%s: connection of %s closed to make room for a reply: its output made no progress "
                    "for %lld s, %lld bytes left unread",
                    c->who, (now - cb->progressMs) / 1000, unread(c));
        c->pollFlags = CHAN_POLL_FAILED;
        cb->failNext = true;
        deficit -= cb->queued;
        (*pending)++;
        *timeoutMs = 0;
    }
}

}  // namespace

void grantRoom(long long now, int *pending, int *timeoutMs)
{
    State &st = state();
    st.passReserved = 0;
    // What the walk found refused room does not free by itself, nor do requests
    // that wait for room; anything else held does.
    st.roomMayCome = st.held - st.waitHeld - st.passStarved > 0;
    const bool refused = st.passStarved > 0;
    st.passStarved = 0;
    for (chanRecord *ch : st.passRefused)
        setHeld(*bounded(ch), st.roomMayCome, now);
    st.passRefused.clear();
    st.roomWaiters.erase(std::remove_if(st.roomWaiters.begin(), st.roomWaiters.end(),
                                        [](chanRecord *w) {
                                            const Bounds *bd = bounded(w);
                                            return bd == nullptr || bd->roomNeed <= 0 || w->state == CHAN_DORMANT;
                                        }),
                         st.roomWaiters.end());
    if (refused || !st.roomWaiters.empty())
        *timeoutMs = *timeoutMs < 0 ? kRoomPollMs : std::min(*timeoutMs, kRoomPollMs);
    if (st.roomWaiters.empty())
        return;
    orderWaiters();
    bool evicted = false;
    while (!st.roomWaiters.empty()) {
        // The turn's own first; when it cannot have room now, whoever can of the rest
        // goes in its place, and the turn stays with it.
        auto it = nextWaiter();
        const Bounds *tb = bounds(*it);
        if (!paced(tb->roomNeed))
            break;
        const bool turns = roomFor(*tb, tb->roomNeed);
        if (!turns) {
            if (!evicted)
                evictFor(*it, now, pending, timeoutMs);
            evicted = true;
            it = std::find_if(st.roomWaiters.begin(), st.roomWaiters.end(), [](chanRecord *w) {
                const Bounds *wb = bounds(w);
                return paced(wb->roomNeed) && roomFor(*wb, wb->roomNeed);
            });
            if (it == st.roomWaiters.end())
                break;
        }
        chanRecord *ch = *it;
        Bounds *bd = bounds(ch);
        give(*bd, bd->roomNeed);
        bd->roomNeed = 0;
        bd->roomGranted = true;
        ch->pollFlags = CHAN_POLL_READY;
        (*pending)++;
        *timeoutMs = 0;
        st.roomWaiters.erase(it);
        if (turns)
            st.oldestNext = !st.oldestNext;
    }
}

bool grantedWaiting(const chanRecord *ch)
{
    const Bounds *bd = bounded(ch);
    const chanBuffer *b = received(ch);
    return bd != nullptr && bd->roomGranted && b != nullptr && b->length > 0 && b->position == b->length;
}

bool pauseAccepting(Bounds &listener)
{
    const bool fresh = listener.pauseMs == 0;
    listener.pauseMs = fresh ? kFirstPauseMs : std::min(listener.pauseMs * 2, kLongestPauseMs);
    listener.pausedUntilMs = boundsNow() + listener.pauseMs;
    return fresh;
}

void acceptFailed(chanRecord *listener, int err)
{
    Bounds *bd = bounds(listener);
    if (bd == nullptr || (err != EMFILE && err != ENFILE))
        return;
    if (pauseAccepting(*bd)) {
        errno = err;
        CHAN_LOG_AS("_chanAccept_", LOG_WARNING,
                    "%s: cannot accept connections on socket %d (%m); accepting pauses until descriptors free",
                    listener->sock);
    }
}

void acceptDone(chanRecord *listener)
{
    Bounds *bd = bounds(listener);
    if (bd == nullptr || bd->pauseMs == 0)
        return;
    CHAN_LOG_AS("_chanAccept_", LOG_INFO, "%s: accepting connections on socket %d again", listener->sock);
    bd->pauseMs = 0;
    bd->pausedUntilMs = 0;
}

}  // namespace kiv::chan

namespace kiv {

using chan::Bounds;
using chan::bounded;
using chan::state;

void chanSetLimits(const ChanLimits &limits)
{
    state().limits = limits;
}

const ChanLimits &chanLimits()
{
    return state().limits;
}

void chanHoldReads(chanRecord *ch, bool hold)
{
    if (Bounds *bd = chan::bounds(ch))
        bd->ownerHold = hold;
}

bool chanReserve(chanRecord *ch, long long bytes)
{
    chan::State &st = state();
    Bounds *bd = bounded(ch);
    if (bd == nullptr || st.limits.budget <= 0 || bytes < st.limits.smallReply || bytes <= bd->reserved)
        return true;
    // Room given is room for what was asked; more is asked like any room. A first
    // ask paces the large replies of a pass and, while requests wait, takes its place
    // among them rather than the room they wait for.
    const bool first = bd->reserved == 0;
    if ((!first || (st.roomWaiters.empty() && chan::paced(bytes))) && chan::roomFor(*bd, bytes)) {
        chan::give(*bd, bytes);
        return true;
    }
    if (bd->roomNeed == 0)
        st.roomWaiters.push_back(ch);
    // A request that asks again keeps its age among the waiters.
    if (bd->waitSeq == 0)
        bd->waitSeq = ++st.waitsBegun;
    bd->roomNeed = bytes;
    return false;
}

bool chanEndRequest(chanRecord *ch, chanBuffer *msg)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return false;
    chan::takeBack(*bd);
    if (bd->roomNeed > 0 && msg == nullptr) {
        // Nothing to hand back: nothing can wait either.
        bd->roomNeed = 0;
        chan::removeWaiter(ch);
    }
    if (bd->roomNeed <= 0) {
        bd->waitSeq = 0;
        return false;
    }
    // Back where the reader leaves a whole message for its owner. Its bytes stay
    // counted in what is held, and apart as a waiting request's.
    listpush(ch->recv, msg);
    chan::noteRecvAlloc(ch, msg->length);
    bd->waitBytes = msg->length;
    state().waitHeld += msg->length;
    return true;
}

long long chanQueued(const chanRecord *ch)
{
    const Bounds *bd = bounded(ch);
    return bd != nullptr ? bd->queued : 0;
}

long long chanHeld()
{
    return state().held;
}

long long chanHeldPeak(bool reset)
{
    chan::State &st = state();
    long long p = st.peak;
    if (reset)
        st.peak = st.held;
    return p;
}

void chanFailNext(chanRecord *ch)
{
    if (Bounds *bd = chan::bounds(ch))
        bd->failNext = true;
}

bool chanFailing(const chanRecord *ch)
{
    const Bounds *bd = chan::bounds(ch);
    return bd != nullptr && bd->failNext;
}

bool chanAcceptPaused(const chanRecord *listener)
{
    const Bounds *bd = chan::bounds(listener);
    return bd != nullptr && (bd->pauseMs != 0 || bd->slotAwaited);
}

}  // namespace kiv
