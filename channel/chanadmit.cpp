// Admission of accepted connections: the time a connection has for its first
// request, room for a new connection when every record is in use, and the cap on
// connections whose peer has not logged on. Whether a peer has logged on or
// subscribed is the owner's knowledge; it tells the layer, which keeps the counts,
// so that choosing who gives way costs one walk of the table and no call out.
#include <syslog.h>

#include <string>

#include "channel/chan_internal.h"
#include "channel/chanlimits.h"

namespace kiv::chan {

namespace {

// A connection that is going already: closed and waiting to be recycled, or
// reported failed (its owner closes it).
bool leaving(const chanRecord *c, const Bounds *cb)
{
    return c->state == CHAN_DORMANT
        || (cb != nullptr && cb->limited && (cb->failNext || cb->givingWay || c->pollFlags == CHAN_POLL_FAILED));
}

// A connection accepted this recently is as a rule in the middle of its log-on:
// it gives way only after every older one, so that the next arrival does not push
// it out before it could log on (among idle subscribers it would be the only one
// without a subscription).
constexpr long long kNewcomerMs = 2000;

// 0: without a subscription, 1: a subscriber, 2: a newcomer.
int rank(const Bounds &b, long long now)
{
    if (now - b.acceptMs < kNewcomerMs)
        return 2;
    return b.subscribed ? 1 : 0;
}

// When its peer was last heard. One whose message the layer holds for room is not
// idle, whatever the poll last saw of it: it is not read while it waits.
long long heardAt(const Bounds &b, long long now)
{
    return b.phase == Phase::Refused || b.phase == Phase::Waiting ? now : b.heardMs;
}

// Who gives way first: by rank, then the one idle longest, then the oldest.
bool givesWayBefore(const Bounds &a, const Bounds &b, long long now)
{
    const int ra = rank(a, now), rb = rank(b, now);
    if (ra != rb)
        return ra < rb;
    const long long ha = heardAt(a, now), hb = heardAt(b, now);
    if (ha != hb)
        return ha < hb;
    return a.acceptMs < b.acceptMs;
}

struct Survey {
    chanRecord *victim = nullptr;  // the next to give way; null when none may
    bool anyLeaving = false;       // a record of the table is on its way out
    int leavingNotLoggedOn = 0;    // of those, counted among the ones not logged on
};

// One walk of the table; spare (the newcomer) is never picked.
Survey survey(const chanRecord *spare)
{
    Survey s;
    const Bounds *best = nullptr;
    const long long now = boundsNow();
    list_t *active = state().active;
    for (auto *c = reinterpret_cast<chanRecord *>(active->forw); c != reinterpret_cast<chanRecord *>(active);
         c = c->forw) {
        const Bounds *cb = bounds(c);
        if (leaving(c, cb)) {
            s.anyLeaving = true;
            if (cb != nullptr && cb->limited && !cb->loggedOn && !cb->givingWay)
                s.leavingNotLoggedOn++;
            continue;
        }
        if (cb == nullptr || !cb->limited || !c->connected || cb->loggedOn || c == spare)
            continue;
        if (best == nullptr || givesWayBefore(*cb, *best, now)) {
            best = cb;
            s.victim = c;
        }
    }
    return s;
}

// Fails c at the next pass (and at once for its owner's walk of this one), naming
// it and why. It no longer counts among the connections not logged on.
void giveWay(chanRecord *c, const std::string &why)
{
    Bounds *cb = bounds(c);
    const long long now = boundsNow();
    const long long idle = (now - heardAt(*cb, now)) / 1000;
    CHAN_LOG_AS("_chanAccept_", LOG_WARNING,
                "%s: connection of %s closed to make room for a new connection: %s (%s idle for %lld s)", c->who,
                why.c_str(), cb->subscribed ? "a subscriber" : "a connection", idle);
    c->pollFlags = CHAN_POLL_FAILED;
    cb->failNext = true;
    cb->givingWay = true;
    lightGone(*cb);
    state().notLoggedOn--;
}

// Over the cap on connections not logged on, the first to give way of them goes
// (never spare, which has just become one of them).
void enforceCap(const chanRecord *spare)
{
    State &st = state();
    const int cap = st.limits.maxNotLoggedOn;
    if (cap <= 0 || st.notLoggedOn <= cap)
        return;
    Survey s = survey(spare);
    if (st.notLoggedOn - s.leavingNotLoggedOn > cap && s.victim != nullptr)
        giveWay(s.victim, std::to_string(cap) + " connections have not logged on");
}

}  // namespace

bool makeRoomFor(chanRecord *listener)
{
    Bounds *lb = bounds(listener);
    if (!state().limits.makeRoomForNewcomers || lb == nullptr)
        return false;
    // A record on its way out takes the newcomer once it is recycled: one
    // newcomer never costs two connections.
    Survey s = survey(nullptr);
    if (!s.anyLeaving) {
        if (s.victim == nullptr)
            return false;
        giveWay(s.victim, "every record is in use and it has not logged on");
    }
    lb->slotAwaited = true;
    return true;
}

void refusedForRoom(chanRecord *listener)
{
    Bounds *lb = bounds(listener);
    if (!state().limits.makeRoomForNewcomers || lb == nullptr)
        return;
    // Retried at once, a listener whose every connection is refused would keep the
    // loop busy for as long as clients reconnect.
    if (pauseAccepting(*lb))
        CHAN_LOG_AS("_chanAccept_", LOG_WARNING,
                    "%s: connection refused on socket %d: every record is in use by a connection that has logged "
                    "on; accepting pauses while the table stays full",
                    listener->sock);
}

void admitted(chanRecord *listener, chanRecord *ch)
{
    if (Bounds *lb = bounds(listener))
        lb->slotAwaited = false;
    Bounds *bd = bounded(ch);
    if (bd == nullptr)
        return;
    bd->acceptMs = bd->heardMs = boundsNow();
    bd->acceptSeq = ++state().acceptCount;
    state().notLoggedOn++;
    enforceCap(ch);
}

bool firstRequestLate(const chanRecord *ch, Bounds &bd, long long elapsedMs)
{
    const long long limit = state().limits.firstRequestMs;
    if (limit <= 0 || bd.delivered || bd.acceptMs == 0 || elapsedMs < limit)
        return false;
    const bool handshaking = ch->secType == 1 && (ch->sslFlags & 0x01) != 0;
    CHAN_LOG_AS("_chanPoll_", LOG_WARNING, "%s: connection of %s closed: no whole request within %lld s of its accept%s",
                ch->who, limit / 1000, handshaking ? " (its TLS handshake was not finished)" : "");
    // Said once: the passes until its owner closes it only report it failed.
    bd.failNext = true;
    return true;
}

void noteHeard(chanRecord *ch)
{
    if (Bounds *bd = bounded(ch))
        bd->heardMs = boundsNow();
}


void admissionClosed(const Bounds &bd)
{
    if (bd.limited && !bd.loggedOn && !bd.givingWay)
        state().notLoggedOn--;
}

}  // namespace kiv::chan

namespace kiv {

void chanSetLoggedOn(chanRecord *ch, bool loggedOn)
{
    chan::Bounds *bd = chan::bounded(ch);
    if (bd == nullptr || !ch->connected || bd->loggedOn == loggedOn)
        return;
    bd->loggedOn = loggedOn;
    if (bd->givingWay)
        return;
    chan::state().notLoggedOn += loggedOn ? -1 : 1;
    if (!loggedOn)
        chan::enforceCap(ch);
}

void chanSetSubscribed(chanRecord *ch, bool subscribed)
{
    if (chan::Bounds *bd = chan::bounded(ch))
        bd->subscribed = subscribed;
}

int chanNotLoggedOn()
{
    return chan::state().notLoggedOn;
}

}  // namespace kiv
