// Bounds on what the connections accepted from listeners can make this process
// hold, and for how long: one request at a time, a body limit the owner chooses
// per connection, a time-out on a frame that never completes and on output that
// is never read, and one budget of bytes over all of them. A listener whose accept
// runs out of descriptors also leaves the poll pass for a while instead of being
// retried at once. Everything here belongs to the poll-loop thread.
#pragma once

#include "channel/channel.h"

namespace kiv {

struct ChanLimits {
    // No request is read from a connection while the reply to its last one (what
    // was queued while its owner had it, and what was queued before) is queued.
    bool oneRequestAtATime = false;
    // The largest body the peer of ch may send now; null: CHAN_MAX_BODY.
    int (*bodyLimit)(chanRecord *ch) = nullptr;
    // A frame once started must be whole within this; 0: no limit.
    long long frameTimeoutMs = 0;
    // Queued output that makes no progress for this long fails the connection: from
    // the first time its socket was found taking less than it was offered to the
    // last, with nothing written between.
    long long stallTimeoutMs = 0;
    // Bytes queued to all of these connections and partly read from them; 0: none.
    long long budget = 0;
    // Replies below this size are never held back by the budget.
    long long smallReply = 64 * 1024;
    // While what is held passes the budget or a reply waits for room, connections
    // whose output has made no progress for at least this long are closed to make
    // it, the longest stalled first.
    long long evictAfterMs = 5000;
    // Whom a connection acts for (null: nobody). Room is given first to the waiting
    // request of whoever holds least, so that many connections of one peer do not
    // keep another waiting behind them.
    const char *(*actsFor)(chanRecord *ch) = nullptr;
    // Monotonic milliseconds; null: the system's monotonic clock.
    long long (*clockMs)() = nullptr;
    // A connection that has not finished its TLS handshake and delivered a whole
    // request within this of its accept fails; 0: no limit. One that has
    // delivered a request is never closed for being idle.
    long long firstRequestMs = 0;
    // A connection that arrives when every record is in use still gets one: the
    // connection not logged on (chanSetLoggedOn) that has been idle longest gives
    // way, those without a subscription first and those accepted in the last 2 s
    // (still logging on) last. With every record logged on the newcomer is
    // refused and the listener sits out a pause, as out of descriptors.
    bool makeRoomForNewcomers = false;
    // At most this many connections not logged on at once; one more makes the
    // longest idle of them give way in the same order. 0: no cap.
    int maxNotLoggedOn = 0;
};

// The bounds for connections accepted from now on.
void chanSetLimits(const ChanLimits &limits);
const ChanLimits &chanLimits();

// Holds or releases the reading of requests from ch: while held it is polled
// only for writing (and for its peer going away).
void chanHoldReads(chanRecord *ch, bool hold);

// Whether a reply of this many bytes in all may be queued to ch now, for the
// request being handled: asked once, before the reply is built, for its whole
// size. The room given lasts until the request ends, and a reply queued under it
// holds it until it is written. When it may not, the request waits for room: its
// owner builds nothing and hands the message back through chanEndRequest, and the
// poll pass delivers it again once the room is there. A larger size asked for the
// same request is asked like any room. A request served as a light one (see
// chanPassSpent) that asks room is handed back the same way and delivered again in
// the next pass, by its age among the others: a large reply is not light.
bool chanReserve(chanRecord *ch, long long bytes);
// After chanReserve said no: whether the request waits for room (false: it waits
// for its turn by age).
bool chanWaitsForRoom(const chanRecord *ch);

// Ends the handling of a request dequeued from ch. True when the request waits
// for room and the channel took msg back; false: the caller frees msg.
bool chanEndRequest(chanRecord *ch, chanBuffer *msg);

// Whether the request of ch is to wait for the next pass: the poll pass reports
// ready connections in the order they are to be served, light requests first
// (those of a connection whose last request took under 10 ms to serve, and a
// connection's first), then every other by age, the one whose request became whole
// first first. Light requests have 50 ms of a pass; the others are served until
// the pass has worked about 100 ms on the bounds' clock, at least one of them a
// pass. The owner then leaves each ready one to chanServeNext, so that a new
// client is never more than one short pass away and no request is overtaken by
// one that came after it, but for the light ones' share. The time a request
// takes runs from its dequeue to chanEndRequest.
bool chanPassSpent(const chanRecord *ch);
// A connection reported ready with a request that its owner did not serve in this
// pass: the next pass reports it ready again, in its place by age.
void chanServeNext(chanRecord *ch);

// Bytes queued to ch; the bytes held for all bounded connections (queued and
// partly read); the largest that total has been since the last reset.
long long chanQueued(const chanRecord *ch);
long long chanHeld();
long long chanHeldPeak(bool reset);

// The next poll pass reports ch failed (its owner closes it); meanwhile
// chanFailing says so, so that nothing more is queued to it.
void chanFailNext(chanRecord *ch);
bool chanFailing(const chanRecord *ch);

// Whether accepting on this listener sits out for now: after running out of
// descriptors, with every record logged on, or while a record it waits for is on
// its way out (its next connection stays on the backlog meanwhile).
bool chanAcceptPaused(const chanRecord *listener);

// What the owner knows of the peer of a connection: it has logged on (or off),
// it has subscribed. Both are forgotten when the record closes.
void chanSetLoggedOn(chanRecord *ch, bool loggedOn);
void chanSetSubscribed(chanRecord *ch, bool subscribed);
// Connections accepted under the bounds whose peer has not logged on.
int chanNotLoggedOn();

}  // namespace kiv
