// The bounds on accepted connections: what each one holds, the gate of the poll
// pass, the budget over all of them and the pause of a listener out of
// descriptors.
#include "channel/chanlimits.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

#include "channel/chan_internal.h"

namespace kiv::chan {

namespace {

// The first part of a body, which grows without asking the budget for room: a
// body comes in as it is read, not as it is announced.
constexpr long long kFirstBody = 64 * 1024;
constexpr int kFirstPauseMs = 100;
constexpr int kLongestPauseMs = 1000;
// While a request or a message being read waits for room, the pass comes round at
// least this often.
constexpr int kRoomPollMs = 250;
// The owner's share of a pass: the requests it has not reached once it has worked
// this long wait for the next pass, so that a new client is never more than one
// short pass away, whatever the requests before it cost.
constexpr long long kPassWorkMs = 100;
// A request is light when its connection's last one took less than this to serve
// (or it is the connection's first): light requests go before the others, for at
// most kLightShareMs of a pass, so that a log-on or a one-service query is not
// kept behind a row of large replies, nor can light ones hold those up for long.
constexpr long long kLightMs = 10;
constexpr long long kLightShareMs = 50;

bool light(const Bounds &bd)
{
    return bd.lastCostMs < kLightMs;
}

// How long the output of a connection has been found making no progress: from
// the first time the layer found its socket taking less than it was offered to
// the last, with nothing written since. The time its owner spends between passes
// counts only when the socket, offered output before, was found no further on
// after it.
long long stalledFor(const Bounds &bd)
{
    return bd.blockedSinceMs != 0 ? bd.blockedSeenMs - bd.blockedSinceMs : 0;
}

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

// The size a buffer of `held` bytes holding `position` bytes of a message of
// `length` grows to for `arrived` bytes more: room for what has arrived (a read
// step of it at most, one byte at least, so that the read sees the end of the
// stream), or double its size when that is more, so that a large body is copied
// a few times only; never past the message's end. So a buffer holds at most twice
// what has arrived of its message.
long long grownFor(long long position, long long held, long long length, long long arrived)
{
    const long long target = position + std::clamp<long long>(arrived, 1, kReadStep);
    return std::min(length, std::max(target, held * 2));
}

// The one growth rule of a message being read, for the reader and the gate alike:
// once it has filled what it was given it grows for what has arrived, and past its
// first part only while the budget has room for the step. The size of its next
// step, or 0 while it still has room or is whole.
long long nextGrowth(const chanRecord *ch, const chanBuffer *b, const Bounds &bd)
{
    if (b->position >= b->length || b->position < bd.recvHeld)
        return 0;
    return grownFor(b->position, bd.recvHeld, b->length, arrivedBytes(ch));
}

// Bytes the budget lacks for a message to grow to `grown`; room given to replies
// not queued yet counts as held: it is about to be. Its first part never lacks.
long long growthLack(long long grown, const Bounds &bd)
{
    const State &st = state();
    if (st.limits.budget <= 0 || grown <= DAK_HEADER_LEN + kFirstBody)
        return 0;
    return st.held + st.reservedOut + (grown - bd.recvHeld) - st.limits.budget;
}

bool mayGrow(long long grown, const Bounds &bd)
{
    return growthLack(grown, bd) <= 0;
}

// The message being read has filled what it was given and may not grow now: its
// connection is not polled for reading until the room is there.
bool starved(const chanRecord *ch, const Bounds &bd)
{
    const chanBuffer *b = received(ch);
    if (b == nullptr)
        return false;
    long long grown = nextGrowth(ch, b, bd);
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
    // Only the reply to its own request (behind what was queued before it) holds
    // the next one: notifications queued since do not.
    if (bd.ownerHold || (state().limits.oneRequestAtATime && (bd.replyLeft > 0 || ch->chunk->count > 0)))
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

// Whose turn it is: by turns the oldest waiting request and the first of the order
// above. At least every second grant brings each waiter one nearer the head of the
// oldest first, so none waits for ever behind newer ones, while the newest request
// of whoever holds least still has room within two grants.
chanRecord *turnsWaiter()
{
    State &st = state();
    if (st.draining != nullptr)
        return st.draining;
    if (!st.oldestNext)
        return st.roomWaiters.front();
    return *std::min_element(st.roomWaiters.begin(), st.roomWaiters.end(), [](chanRecord *a, chanRecord *b) {
        return bounds(a)->waitSeq < bounds(b)->waitSeq;
    });
}

void removeWaiter(chanRecord *ch)
{
    State &st = state();
    st.roomWaiters.erase(std::remove(st.roomWaiters.begin(), st.roomWaiters.end(), ch), st.roomWaiters.end());
    if (st.draining == ch)
        st.draining = nullptr;
    if (st.lacking == ch)
        st.lacking = nullptr;
}

// The one rule of room for a reply of `bytes` bytes in all, for the request of ch
// (whose own bytes, handed back to wait or not, are not in its way). It fits beside
// everything held and the room given to other requests. Or, when it cannot fit,
// it goes once no reply given room before it is still being built or queued: one
// such reply at a time, which may be larger than the whole budget. What never
// waits (replies under the small size, notifications, frames being read) never
// keeps it waiting either.
bool fits(const Bounds &bd, long long bytes)
{
    const State &st = state();
    return st.held - bd.waitBytes + (st.reservedOut - bd.reserved) + bytes <= st.limits.budget;
}

bool noReplyBeside(const Bounds &bd)
{
    const State &st = state();
    return st.reservedOut == bd.reserved && st.largeHeld == bd.largeLeft;
}

bool roomFor(const Bounds &bd, long long bytes)
{
    return fits(bd, bytes) || noReplyBeside(bd);
}

// The request of ch is given room for `bytes` bytes in all.
void give(Bounds &bd, long long bytes)
{
    State &st = state();
    st.reservedOut += std::max(0LL, bytes - bd.reserved);
    bd.reserved = std::max(bd.reserved, bytes);
}

// The room given to the request of ch, if any, goes back.
void takeBack(Bounds &bd)
{
    state().reservedOut -= bd.reserved;
    bd.reserved = 0;
    bd.roomGranted = false;
}

// Bytes that bd's connection gave back of a reply given room, as its output went.
void largeSent(Bounds &bd, long long bytes)
{
    const long long n = std::min(bytes, bd.largeLeft);
    bd.largeLeft -= n;
    state().largeHeld -= n;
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

void noteQueued(chanRecord *ch, long long bytes)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return;
    bd->queued += bytes;
    state().queuedOut += bytes;
    addHeld(bytes);
    // What is queued while its request is with its owner is its reply (a create
    // or update that waits for its tries holds the reading meanwhile).
    if (bd->inHand || bd->ownerHold)
        bd->replyLeft = bd->queued;
}

void noteSent(chanRecord *ch)
{
    if (Bounds *bd = bounded(ch)) {
        bd->blockedSinceMs = 0;
        bd->blockedSeenMs = 0;
        bd->writes++;
    }
}

void noteBlocked(chanRecord *ch)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr || ch->send->count == 0)
        return;
    bd->blockedSeenMs = boundsNow();
    if (bd->blockedSinceMs == 0)
        bd->blockedSinceMs = bd->blockedSeenMs;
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
    largeSent(*bd, bytes);
    bd->replyLeft -= std::min(bytes, bd->replyLeft);
    if (ch->send->count == 0)
        bd->blockedSinceMs = bd->blockedSeenMs = 0;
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
        bd->readySeq = ++state().readyCount;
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
    bd->inHand = true;
    bd->servedLight = light(*bd);
    bd->takenMs = boundsNow();
    lightGone(*bd);
}

void lightGone(Bounds &bd)
{
    if (std::exchange(bd.lightReady, false) && state().lightLeft > 0)
        state().lightLeft--;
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
        largeSent(*bd, bd->largeLeft);
        takeBack(*bd);
    }
    lightGone(*bd);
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

bool growBody(chanRecord *ch, chanBuffer *b, int body, long long arrived)
{
    if (bounded(ch) == nullptr)
        return growToBody(b, body);
    // For what has come with the header and what waits in the socket: no more
    // than a read step, which the budget never refuses.
    const long long length = DAK_HEADER_LEN + static_cast<long long>(body);
    if (arrived < body)
        arrived += arrivedBytes(ch, body - arrived);
    const long long size = grownFor(DAK_HEADER_LEN, DAK_HEADER_LEN, length, arrived);
    char *d = static_cast<char *>(realloc(b->data, static_cast<size_t>(size)));
    if (d == nullptr)
        return false;
    b->data = d;
    b->length = static_cast<int>(length);
    noteRecvAlloc(ch, size);
    return true;
}

long long arrivedBytes(const chanRecord *ch, long long enough)
{
    long long n = 0;
    if (ch->secType == 1 && ch->ssl != nullptr && ch->connected)
        n += SSL_pending(static_cast<SSL *>(ch->ssl));
    else if (const State &st = state(); !st.readAhead.empty()) {
        auto it = st.readAhead.find(ch);
        if (it != st.readAhead.end())
            n += static_cast<long long>(it->second.size());
    }
    if (n >= enough)
        return n;
    int inSocket = 0;
    if (ch->sock >= 0 && ioctl(ch->sock, FIONREAD, &inSocket) == 0 && inSocket > 0)
        n += inSocket;
    return n;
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
    long long grown = nextGrowth(ch, b, *bd);
    if (grown == 0)
        return true;
    if (!mayGrow(grown, *bd)) {
        // Refused from now, not only from the next pass's gate: meanwhile it counts
        // as heard when a newcomer needs its record.
        bd->phase = Phase::Refused;
        return false;
    }
    char *d = static_cast<char *>(realloc(b->data, static_cast<size_t>(grown)));
    if (d == nullptr)
        return false;
    b->data = d;
    noteRecvAlloc(ch, grown);
    return true;
}

void noteStepEnded(chanRecord *ch, bool more)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return;
    const chanBuffer *b = received(ch);
    bd->stepMore = more && b != nullptr && b->position < b->length;
    if (bd->stepMore)
        setHeld(*bd, true, boundsNow());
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
    // The peer's clocks stand still only while the layer holds the connection for a
    // cause of its own that ends by itself: its own output (one request at a time),
    // a request waiting for room, and a read step that ended with more of the
    // message waiting, until this pass reads on. Whether a message refused room is
    // held, the end of this walk settles at this same time, once it knows what will
    // free by itself.
    switch (bd->phase) {
    case Phase::Refused:
        st.passRefused.push_back(ch);
        break;
    case Phase::Reading:
        st.passReading += bd->recvHeld;
        setHeld(*bd, false, now);
        break;
    default:
        setHeld(*bd, bd->phase == Phase::Held || bd->phase == Phase::Waiting, now);
    }
    bd->stepMore = false;
    if (lim.frameTimeoutMs > 0 && bd->frameStartMs != 0 && frameElapsed(*bd, now) >= lim.frameTimeoutMs) {
        const chanBuffer *b = received(ch);
        CHAN_LOG_AS("_chanPoll_", LOG_WARNING,
                    "%s: connection of %s closed: a request was not complete within %lld s (%d of %d bytes "
                    "received)",
                    ch->who, lim.frameTimeoutMs / 1000, b != nullptr ? b->position : 0,
                    b != nullptr ? b->length : DAK_HEADER_LEN);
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

// A message refused room is held while what is held and will free by itself
// (output, which drains or times out; room given to replies, which become such
// output; messages being read, which complete or time out) is at least the room it
// lacks. Otherwise its time runs, so that the time-out still ends a budget held by
// what does not free by itself: other messages refused room, requests waiting.
void settleRefused(long long now)
{
    State &st = state();
    const long long frees = st.queuedOut + st.reservedOut + st.passReading;
    for (chanRecord *ch : st.passRefused) {
        Bounds &bd = *bounded(ch);
        const chanBuffer *b = received(ch);
        const long long lack = b != nullptr ? growthLack(nextGrowth(ch, b, bd), bd) : 0;
        setHeld(bd, frees >= lack, now);
    }
    st.passReading = 0;
    st.passRefused.clear();
}

// What closing stalled connections is for: the budget's overrun, and for a waiting
// request whose turn it is and that cannot have room, the room it lacks or, for one
// that can only go once no reply given room is beside it, those replies.
struct Want {
    long long bytes = 0;          // > 0: bytes to free
    long long large = LLONG_MAX;  // > 0: bytes of replies given room to see gone
    bool met() const { return bytes <= 0 || large <= 0; }
};

// Connections whose output has made no progress for evictAfterMs make room, the
// longest stalled first, as many as want asks. Those it closes are reported failed
// (their owner closes them), counted in pending. What they held, all told.
Want evictStalled(Want want, const chanRecord *spare, int *pending)
{
    Want freed{0, 0};
    if (want.met())
        return freed;
    State &st = state();
    std::vector<chanRecord *> stalled;
    for (auto *c = reinterpret_cast<chanRecord *>(st.active->forw); c != reinterpret_cast<chanRecord *>(st.active);
         c = c->forw) {
        Bounds *cb = bounded(c);
        if (cb != nullptr && c != spare && c->state != CHAN_DORMANT && c->pollFlags != CHAN_POLL_FAILED
            && !cb->failNext && c->send->count > 0 && stalledFor(*cb) >= st.limits.evictAfterMs)
            stalled.push_back(c);
    }
    std::sort(stalled.begin(), stalled.end(), [](const chanRecord *a, const chanRecord *b) {
        return stalledFor(*bounds(a)) > stalledFor(*bounds(b));
    });
    for (chanRecord *c : stalled) {
        if (want.met())
            break;
        Bounds *cb = bounds(c);
        CHAN_LOG_AS("_chanPoll_", LOG_WARNING,
                    "%s: connection of %s closed to make room in the budget: its output made no progress "
                    "for %lld s, %lld bytes left unread",
                    c->who, stalledFor(*cb) / 1000, unread(c));
        c->pollFlags = CHAN_POLL_FAILED;
        cb->failNext = true;
        want.bytes -= cb->queued;
        want.large -= cb->largeLeft;
        freed.bytes += cb->queued;
        freed.large += cb->largeLeft;
        (*pending)++;
    }
    return freed;
}

// What the waiting request of bd lacks, less what was freed for it already.
Want wantFor(const Bounds &bd, const Want &freed)
{
    const State &st = state();
    Want w;
    // One larger than the budget cannot fit: it waits for the replies beside it.
    w.bytes = bd.roomNeed > st.limits.budget
                  ? LLONG_MAX
                  : st.held - bd.waitBytes + (st.reservedOut - bd.reserved) + bd.roomNeed - st.limits.budget
                        - freed.bytes;
    w.large = (st.largeHeld - bd.largeLeft) + (st.reservedOut - bd.reserved) - freed.large;
    return w;
}

void grant(chanRecord *ch, int *pending, int *timeoutMs)
{
    Bounds &bd = *bounds(ch);
    give(bd, bd.roomNeed);
    bd.roomNeed = 0;
    bd.roomGranted = true;
    ch->pollFlags = CHAN_POLL_READY;
    (*pending)++;
    *timeoutMs = 0;
    removeWaiter(ch);
}

}  // namespace

void grantRoom(long long now, int *pending, int *timeoutMs)
{
    State &st = state();
    const bool refused = !st.passRefused.empty();
    settleRefused(now);
    st.roomWaiters.erase(std::remove_if(st.roomWaiters.begin(), st.roomWaiters.end(),
                                        [](chanRecord *w) {
                                            const Bounds *bd = bounded(w);
                                            return bd == nullptr || bd->roomNeed <= 0 || w->state == CHAN_DORMANT;
                                        }),
                         st.roomWaiters.end());
    if (st.draining != nullptr
        && std::find(st.roomWaiters.begin(), st.roomWaiters.end(), st.draining) == st.roomWaiters.end())
        st.draining = nullptr;
    if (refused || !st.roomWaiters.empty())
        *timeoutMs = *timeoutMs < 0 ? kRoomPollMs : std::min(*timeoutMs, kRoomPollMs);
    st.lacking = nullptr;
    if (st.roomWaiters.empty())
        return;
    orderWaiters();
    while (!st.roomWaiters.empty()) {
        chanRecord *turn = turnsWaiter();
        Bounds &tb = *bounds(turn);
        if (roomFor(tb, tb.roomNeed)) {
            grant(turn, pending, timeoutMs);
            st.oldestNext = !st.oldestNext;
            continue;
        }
        // Stalled connections make the room it lacks once the poll has shown
        // which of them are stalled still.
        st.lacking = turn;
        // Once it has waited as long as a stalled connection waits to be closed, no
        // room is granted beside it: what the replies given room hold drains as
        // their peers read or are closed, and it goes then. Until then whoever of
        // the rest can have room goes in its place, and the turn stays with it.
        if (turn == st.draining || now - tb.waitSinceMs >= st.limits.evictAfterMs) {
            st.draining = turn;
            break;
        }
        auto it = std::find_if(st.roomWaiters.begin(), st.roomWaiters.end(), [turn](chanRecord *w) {
            const Bounds *wb = bounds(w);
            return w != turn && roomFor(*wb, wb->roomNeed);
        });
        if (it == st.roomWaiters.end())
            break;
        grant(*it, pending, timeoutMs);
    }
}

void evictForRoom(int *pending)
{
    State &st = state();
    // Once what is held passes the budget, the longest stalled go first, whether or
    // not a request waits.
    const long long overrun = st.limits.budget > 0 ? st.held + st.reservedOut - st.limits.budget : 0;
    const Want freed = evictStalled(Want{overrun}, nullptr, pending);
    chanRecord *turn = std::exchange(st.lacking, nullptr);
    const Bounds *tb = bounded(turn);
    if (tb == nullptr || tb->roomNeed <= 0 || turn->state == CHAN_DORMANT || turn->pollFlags == CHAN_POLL_FAILED
        || roomFor(*tb, tb->roomNeed))
        return;
    evictStalled(wantFor(*tb, freed), turn, pending);
}

bool readyAgain(chanRecord *ch)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return false;
    const bool left = bd->serveNext;
    bd->serveNext = false;
    const chanBuffer *b = received(ch);
    return (bd->roomGranted || left) && b != nullptr && b->length > 0 && b->position == b->length;
}

void noteOffered(chanRecord *ch, bool progressed)
{
    if (!progressed)
        noteBlocked(ch);
}

bool stalledOut(chanRecord *ch, int *pending)
{
    Bounds *bd = bounded(ch);
    const long long limit = state().limits.stallTimeoutMs;
    if (bd == nullptr || limit <= 0 || ch->send->count == 0 || ch->pollFlags == CHAN_POLL_FAILED
        || stalledFor(*bd) < limit)
        return false;
    CHAN_LOG_AS("_chanPoll_", LOG_WARNING,
                "%s: connection of %s closed: its output made no progress for %lld s, %lld bytes left unread",
                ch->who, stalledFor(*bd) / 1000, unread(ch));
    ch->pollFlags = CHAN_POLL_FAILED;
    (*pending)++;
    return true;
}

void orderReady()
{
    State &st = state();
    // Listeners first: an accept costs little and a new client should not wait for
    // it. Then the light requests, by turns the oldest of them and the one of the
    // connection accepted last, so that a burst of older connections' first
    // requests does not keep a new client behind all of it; then every other
    // request oldest first, so that none is served before one that became whole
    // before it, but for the light ones' share of a pass.
    std::vector<chanRecord *> listeners, byAge, light;
    for (auto *c = reinterpret_cast<chanRecord *>(st.active->forw); c != reinterpret_cast<chanRecord *>(st.active);
         c = c->forw) {
        Bounds *cb = bounded(c);
        if (cb != nullptr)
            cb->lightReady = false;
        if (c->pollFlags != CHAN_POLL_READY)
            continue;
        if (!c->connected)
            listeners.push_back(c);
        else if (cb != nullptr) {
            cb->lightReady = chan::light(*cb);
            (cb->lightReady ? light : byAge).push_back(c);
        }
    }
    st.lightLeft = static_cast<int>(light.size());
    if (listeners.size() + byAge.size() + light.size() < 2)
        return;
    auto older = [](const chanRecord *a, const chanRecord *b) { return bounds(a)->readySeq < bounds(b)->readySeq; };
    std::sort(byAge.begin(), byAge.end(), older);
    std::sort(light.begin(), light.end(), older);
    std::vector<chanRecord *> newest(light);
    std::stable_sort(newest.begin(), newest.end(),
                     [](const chanRecord *a, const chanRecord *b) { return bounds(a)->acceptSeq > bounds(b)->acceptSeq; });
    std::vector<chanRecord *> order(listeners);
    std::vector<bool> placed(light.size(), false);
    auto place = [&](chanRecord *c) {
        const size_t at = static_cast<size_t>(std::lower_bound(light.begin(), light.end(), c, older) - light.begin());
        if (placed[at])
            return false;
        placed[at] = true;
        order.push_back(c);
        return true;
    };
    for (size_t o = 0, n = 0; o < light.size() || n < newest.size();) {
        while (o < light.size() && !place(light[o]))
            o++;
        while (n < newest.size() && !place(newest[n]))
            n++;
    }
    order.insert(order.end(), byAge.begin(), byAge.end());
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        listrm(st.active, *it);
        listenque(st.active, *it);
    }
}

void passReturned()
{
    State &st = state();
    st.passStartMs = boundsNow();
    st.passLightMs = 0;
    st.passByAge = 0;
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
    bd->askedLarge = true;
    // A large reply is no light request's: while other light requests wait behind
    // it, the request goes back, to be served by age, so that a burst of new
    // connections' first requests for large replies does not take their place.
    if (bd->inHand && bd->servedLight && bd->reserved == 0 && st.lightLeft > 0) {
        bd->notLight = true;
        return false;
    }
    // Room given is room for what was asked; more is asked like any room. A first
    // ask while requests wait takes its place among them rather than the room they
    // wait for, and none is given beside the one that drains.
    const bool first = bd->reserved == 0;
    const bool behind = first ? !st.roomWaiters.empty() : st.draining != nullptr && st.draining != ch;
    if (!behind && chan::roomFor(*bd, bytes)) {
        chan::give(*bd, bytes);
        return true;
    }
    if (bd->roomNeed == 0)
        st.roomWaiters.push_back(ch);
    // A request that asks again keeps its age among the waiters.
    if (bd->waitSeq == 0) {
        bd->waitSeq = ++st.waitsBegun;
        bd->waitSinceMs = chan::boundsNow();
    }
    bd->roomNeed = bytes;
    bd->phase = chan::Phase::Waiting;
    return false;
}

bool chanWaitsForRoom(const chanRecord *ch)
{
    const Bounds *bd = bounded(ch);
    return bd != nullptr && bd->roomNeed > 0;
}

bool chanEndRequest(chanRecord *ch, chanBuffer *msg)
{
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return false;
    chan::State &st = state();
    if (bd->inHand) {
        bd->inHand = false;
        const long long cost = chan::boundsNow() - bd->takenMs;
        if (bd->servedLight)
            st.passLightMs += cost;
        else
            st.passByAge++;
        // One that asked room for a large reply is not light, however little its
        // handler took before it was told to wait.
        bd->lastCostMs = std::exchange(bd->askedLarge, false) ? std::max(cost, chan::kLightMs) : cost;
    }
    // A reply queued under room given holds it until it is written: no reply that
    // cannot fit beside others goes before that.
    if (bd->reserved > 0 && bd->roomNeed <= 0 && bd->queued > bd->largeLeft) {
        state().largeHeld += bd->queued - bd->largeLeft;
        bd->largeLeft = bd->queued;
    }
    chan::takeBack(*bd);
    if (std::exchange(bd->notLight, false)) {
        // Not light after all: its request is served again in the next pass, by
        // its age among the others.
        if (msg == nullptr)
            return false;
        listpush(ch->recv, msg);
        chan::noteRecvAlloc(ch, msg->length);
        bd->serveNext = true;
        return true;
    }
    if (bd->roomNeed > 0 && msg == nullptr) {
        // Nothing to hand back: nothing can wait either.
        bd->roomNeed = 0;
        chan::removeWaiter(ch);
    }
    if (bd->roomNeed <= 0) {
        bd->waitSeq = 0;
        bd->waitSinceMs = 0;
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

bool chanPassSpent(const chanRecord *ch)
{
    const chan::State &st = state();
    const Bounds *bd = bounded(ch);
    if (bd != nullptr && chan::light(*bd))
        return st.passLightMs >= chan::kLightShareMs;
    // The first of the others is served whatever the light ones took, so that each
    // pass serves at least the oldest of them.
    if (bd != nullptr && st.passByAge == 0)
        return false;
    return st.passStartMs != 0 && chan::boundsNow() - st.passStartMs >= chan::kPassWorkMs;
}

void chanServeNext(chanRecord *ch)
{
    if (Bounds *bd = bounded(ch))
        bd->serveNext = true;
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
