// Module state of the channel layer shared by its source files, and the few hooks
// the tests reach. Not part of the exported interface.
#pragma once

#include <sys/time.h>

#include <cerrno>
#include <climits>

#include <string>
#include <unordered_map>
#include <vector>

#include "channel/chanlimits.h"
#include "channel/channel.h"
#include "foundation/set.h"
#include "foundation/libsyslog.h"

namespace kiv {

// System calls of the poll pass, the plain reader and the plain writers, counted on
// the poll-loop thread (the tests and the benchmarks read them there).
struct ChanIoCounts {
    unsigned long polls = 0;   // poll() of _chanPoll_
    unsigned long reads = 0;   // reads of _doread_
    unsigned long writes = 0;  // sends of _dowrite_ and _chanEnque_
};

}  // namespace kiv

namespace kiv::chan {

// Where a bounded connection stands, as the gate of the last pass found it. Each
// state owns its clocks, so that a time-out is a state's rule, not a branch's:
enum class Phase : unsigned char {
    Fresh,    // accepted, no whole request yet and none begun: its first-request time runs
    Reading,  // a message (or over TLS a record) has begun: its frame time runs, and it is
              // read on whatever else would hold it
    Refused,  // the message being read waits for room to grow: the layer holds it
    Held,     // held for its own queued output or by its owner, nothing begun
    Waiting,  // its request waits for room for its reply, or has it and waits for its owner
    Idle,     // after a request, nothing begun: no clock runs
};

// What the bounds keep of one record of the table.
struct Bounds {
    bool limited = false;      // accepted from a listener: the bounds apply
    bool ownerHold = false;    // its owner holds the reading of requests
    bool roomGranted = false;  // the request waiting for room was given it
    bool serveNext = false;    // its owner did not reach its request: ready again next pass
    bool inHand = false;       // its request is with its owner: what is queued now is its reply
    bool servedLight = false;  // ... and it was served as a light request
    bool notLight = false;     // ... but asked room for a large reply: it goes back
    bool askedLarge = false;   // the request in hand asked room for a large reply
    bool lightReady = false;   // a light request of the pass's order, not yet taken
    bool failNext = false;     // the next pass reports it failed
    bool recordBegun = false;  // over TLS: part of a record is in, no plaintext out of it yet
    bool stepMore = false;     // its last read step ended with more of the message waiting
    bool delivered = false;    // a whole request has come in
    bool loggedOn = false;     // its owner says the peer has logged on
    bool subscribed = false;   // ... and that it has subscribed
    bool givingWay = false;    // closed to make room for a new connection
    bool slotAwaited = false;  // a listener: its next connection waits for a record
    Phase phase = Phase::Fresh;
    long long queued = 0;      // bytes of the buffers on send and chunk
    long long largeLeft = 0;   // of those, bytes up to the end of a reply that was given room
    long long replyLeft = 0;   // ... and bytes up to the end of the reply to its own request
    long long recvHeld = 0;    // bytes allocated for the message on recv
    // Its output, as the layer found it when it offered it: since when the socket
    // has taken less than it was offered with no byte written since (0: it took
    // all, or was not offered yet), and when it was last found so.
    long long blockedSinceMs = 0;
    long long blockedSeenMs = 0;
    // The order in which its request became whole (0: none waits), and the time its
    // owner took over the last one it served (-1: none served yet) and when the
    // one in hand was taken.
    long long readySeq = 0;
    long long lastCostMs = -1;
    long long takenMs = 0;
    long long writes = 0;  // writes that took bytes, all told
    long long roomNeed = 0;    // > 0: a request waits for room for this reply
    long long reserved = 0;    // room given to the request in hand (or granted to it)
    long long waitSeq = 0;     // when its request first waited for room, in waits begun; 0: never
    long long waitSinceMs = 0;  // ... and on the clock
    long long waitBytes = 0;   // bytes of its request handed back to wait for room
    long long pausedUntilMs = 0;  // a listener: no accept before this
    int pauseMs = 0;              // a listener: the current pause, 0 outside an episode
    long long acceptMs = 0;       // when it was accepted
    long long acceptSeq = 0;      // ... and in the order of the accepts
    long long heardMs = 0;        // when bytes from its peer were last seen
    // The clocks of the peer stand still while the layer holds the connection: the
    // time it was held, all told (up to heldSinceMs while it is held now), and the
    // same total when the message being read began at frameStartMs.
    long long heldMs = 0;
    long long heldSinceMs = 0;  // held since; 0: the peer's clocks run
    long long frameStartMs = 0;  // when the message being read began; 0: none
    long long frameHeldMs = 0;
};

struct State {
    chanParams prm{};               // the layer's copy of the parameters
    list_t *inactive = nullptr;     // free records
    list_t *active = nullptr;       // records in use, newest at the front
    set_t *portSet = nullptr;       // client ports taken (bit = port - portLow)
    char localhostname[1025] = {};  // own host name
    int mapSize = 0;                // entries of socks and map
    bool ready = false;             // _chanInit_ has run
    ChanIoCounts io;                // system calls made so far
    // Bytes a plain channel's read took in past the end of its message: the start
    // of the next ones, which its reader takes before it reads the socket again.
    std::unordered_map<const chanRecord *, std::string> readAhead;
    // The bounds on accepted connections and what they keep.
    ChanLimits limits;
    chanRecord *records = nullptr;  // the table, for the index of a record
    int recordCount = 0;
    std::vector<Bounds> bounds;
    long long held = 0;  // queued and partly read bytes of every bounded record
    long long peak = 0;
    long long reservedOut = 0;   // room given to requests not ended yet
    long long queuedOut = 0;     // bytes queued to bounded connections
    long long largeHeld = 0;     // of those, bytes of replies that were given room
    long long waitsBegun = 0;
    std::vector<chanRecord *> roomWaiters;
    // Bytes of requests handed back to wait for room (counted in held as well).
    long long waitHeld = 0;
    // The waiting request no room is granted beside until the replies given room
    // before it are written: null while none. The waiter whose turn it is and that
    // lacks room, as the grants before the poll left it: null while none.
    chanRecord *draining = nullptr;
    chanRecord *lacking = nullptr;
    // The walk of the current pass: bytes of the messages being read that it did
    // not find refused room, and the connections whose message it found refused,
    // whose clocks it settles once it knows what will free by itself.
    long long passReading = 0;
    std::vector<chanRecord *> passRefused;
    // The next grant of room goes to the oldest waiting request; the one after it
    // by whoever holds least.
    bool oldestNext = true;
    // When the last poll pass returned to its owner, the time the light requests
    // served since have taken and how many others were served; the requests that
    // became whole so far.
    long long passStartMs = 0;
    long long passLightMs = 0;
    int passByAge = 0;
    int lightLeft = 0;  // light requests the last poll reported that were not taken yet
    long long readyCount = 0;
    long long acceptCount = 0;  // connections accepted under the bounds so far
    int notLoggedOn = 0;  // bounded connections not logged on, those giving way aside
};

State &state();

// The name a log line starts with: the function's name followed by "()".
inline std::string fn(const char *func)
{
    return std::string(func) + "()";
}

// A free record taken off "inactive", or null when every record is in use.
chanRecord *takeFree();
// Puts a record that was taken but never used back at the tail of "inactive".
void giveBack(chanRecord *ch);
// Clears the bit of a client port taken from the range (no-op outside it).
void releaseClientPort(int port);
// The current time of the connect deadlines.
void now(struct timeval *tv);
// Sets the connect deadline timeoutMs from now; none (zero) for timeoutMs <= 0.
void setDeadline(chanRecord *ch, int timeoutMs);
// Milliseconds of the monotonic clock, for waits that must not follow clock steps.
long long monotonicMs();

// Whether the parameters name a range of client ports to bind.
bool portRangeConfigured();
// Gives back the range port a failed open took, then closes its socket.
void dropClientSocket(int sock);
// Steps shared by every client open: a record and a client socket for the address;
// null (and nothing taken) when either is missing. Logs under caller's name.
chanRecord *startOpen(const struct sockaddr *addr, int *sock, const char *caller);
// The fields every kind of open fills in the same way; secType 0 plain, 1 TLS.
void fillOpened(chanRecord *ch, int sock, const struct sockaddr *addr, int secType);

// Whether the plain reader holds bytes of the channel's next message(s) already.
bool hasReadAhead(const chanRecord *ch);
// Drops those bytes (the record is being recycled).
void dropReadAhead(const chanRecord *ch);

// send() without SIGPIPE, falling back to write() on a descriptor that is no socket.
// more: further bytes follow at once, so a last partial segment may wait for them.
ssize_t sendSome(int fd, const char *buf, size_t n, bool more = false);

// Decodes the 28-byte header at data.
bool decodeHeader(const char *data, struct header *h);
// The same for a buffer of len bytes; false when it is null or too short.
bool decodeHeader(const char *data, int len, struct header *h);
// Grows a received buffer from the header alone to header plus body.
bool growToBody(chanBuffer *b, int body);
// Whether the owner's operation check refuses h; a refused one is logged under
// func's name and fails the channel.
bool operationRefused(const char *func, chanRecord *ch, struct header *h);

// The bounds of a record of the table; null for any other record.
Bounds *bounds(const chanRecord *ch);
// The same, only when the bounds apply to it.
Bounds *bounded(const chanRecord *ch);
long long boundsNow();
// Output queued to ch, bytes of it that went to the socket, the socket found
// taking less than it was offered (a write that did not go whole, or a poll that
// found it full), and buffers taken off its queues.
void noteQueued(chanRecord *ch, long long bytes);
void noteSent(chanRecord *ch);
void noteBlocked(chanRecord *ch);
void noteUnqueued(chanRecord *ch, long long bytes);
// The message on recv: allocated to this many bytes, bytes taken in, dequeued.
void noteRecvAlloc(chanRecord *ch, long long bytes);
void noteTakenIn(chanRecord *ch, const chanBuffer *b);
void noteDequeued(chanRecord *ch);
// A light request of this pass's order is no longer waiting (it is taken, or its
// connection gives way or closes).
void lightGone(Bounds &bd);
// The record closes: everything it held is given back.
void noteClosed(chanRecord *ch);
// Whether the body a header announces is over what the peer may send now; a
// refused one is logged under func's name and fails the channel.
bool bodyRefused(const char *func, chanRecord *ch, const struct header *h);
// Grows a buffer holding a header to take a body: all of it at once, or for a
// bounded connection what has arrived of it (`arrived` bytes taken in with the
// header, and what its socket holds), more following as bytes arrive.
bool growBody(chanRecord *ch, chanBuffer *b, int body, long long arrived = 0);
// Bytes the message being read has room for now; when none, makeRoom grows it
// for what has arrived (false: it may not grow now, the budget is spent).
int roomLeft(const chanRecord *ch, const chanBuffer *b);
bool makeRoom(chanRecord *ch, chanBuffer *b);
// Bytes of ch's next messages that have arrived and not been taken in: those its
// reader holds already, over TLS the plaintext decrypted, and what its socket holds
// (not looked at when what the reader holds is enough already).
long long arrivedBytes(const chanRecord *ch, long long enough = LLONG_MAX);
// A pass reads at most this much of a message from a bounded connection.
inline constexpr long long kReadStep = 64 * 1024;
// What one read of the socket may take into b now: its room left, and for a
// bounded connection no more than a step, so that a pass reading many peers'
// large frames at once stays short and a new client is not kept behind it.
size_t readStep(const chanRecord *ch, const chanBuffer *b);
// A pass's reading of ch ended; more: the rest of the message being read waits
// already (a full step, or over TLS plaintext or bytes in the socket), so its
// clocks stand still until the next pass reads on.
void noteStepEnded(chanRecord *ch, bool more);

// What the poll pass does with a connection before it polls.
enum class Gate { Poll, Hold, Fail };
Gate gate(chanRecord *ch, long long now);
// After the walk: the clocks of messages refused room are settled and requests
// whose room has come are made ready again (counted in pending).
void grantRoom(long long now, int *pending, int *timeoutMs);
// After the poll and what it found of their output: while what is held passes the
// budget, or the waiter whose turn it is lacks room, the connections whose output
// has made no progress for longest (at least evictAfterMs) are reported failed,
// counted in pending, as many as it takes.
void evictForRoom(int *pending);
// A whole request its owner has still to take: given room, or left for this pass
// by the last one. Ready again whatever else holds the connection; asked once a
// pass (that the last pass left it is forgotten then; its age is kept).
bool readyAgain(chanRecord *ch);
// After the poll and the reads and writes it led to: a connection whose queued
// output the poll was asked about made progress in this pass or not (its socket
// was found taking nothing); and whether its output has made no progress for the
// stall time-out (it is then reported failed, counted in pending).
void noteOffered(chanRecord *ch, bool progressed);
bool stalledOut(chanRecord *ch, int *pending);
// After the poll: the ready connections go to the front of the table in the order
// the owner is to serve them: listeners, then light requests (connections whose
// last request was served quickly, and new ones), then every other by age.
void orderReady();
// The pass returns to its owner: the owner's share of it starts now.
void passReturned();
// An accept that failed for want of descriptors pauses the listener.
void acceptFailed(chanRecord *listener, int err);
// Starts or lengthens the pause of a listener: 100 ms, doubling up to a second.
// True when it starts an episode (it was not paused).
bool pauseAccepting(Bounds &listener);
void acceptDone(chanRecord *listener);

// Admission of connections (chanadmit.cpp). With no record free for the next
// connection on listener: true when one is on its way out or gives way now, so
// that the connection waits on the backlog; false when it is to be refused.
bool makeRoomFor(chanRecord *listener);
// The next connection on listener was refused (accepted and closed) with every
// record logged on: the listener sits out a pause while the table stays full.
void refusedForRoom(chanRecord *listener);
// ch was accepted on listener under the bounds; over the cap on connections not
// logged on, the longest idle of them gives way.
void admitted(chanRecord *listener, chanRecord *ch);
// Whether a connection whose peer has had `elapsedMs` for its first request is past
// its time; logs it when it is.
bool firstRequestLate(const chanRecord *ch, Bounds &bd, long long elapsedMs);
// Bytes from the peer of ch were seen (the poll reported it readable).
void noteHeard(chanRecord *ch);
// A TLS read gave no plaintext, and part of a record is (begun) or is not in: while
// it is, a request has begun to arrive all the same, and its time runs.
void noteRecord(chanRecord *ch, bool begun);
// A read took nothing into the message it began on recv: the buffer goes, so that
// nothing is held for bytes that never came.
void dropUnread(chanRecord *ch);
// A record closes: what admission counted of it is given back.
void admissionClosed(const Bounds &bd);

// Encodes a header of the given operation and ld into buf of size bytes; the
// encoded length, or -1.
int encodeLendata(char *buf, int size, dak_lendata *ld, int operation);
// Decodes the dak_lendata body of buf under its header h.
bool decodeLendata(const chanBuffer *buf, struct header *h, dak_lendata *ld);

}  // namespace kiv::chan

// Logs with func's name and "()" first, keeping errno for "%m": for steps shared
// by functions that each log under their own name.
#define CHAN_LOG_AS(func, level, fmt, ...)                                \
    do {                                                                  \
        int savedErrno_ = errno;                                          \
        std::string name_ = ::kiv::chan::fn(func);                        \
        errno = savedErrno_;                                              \
        dak_syslog(level, fmt, name_.c_str() __VA_OPT__(, ) __VA_ARGS__); \
        errno = savedErrno_;                                              \
    } while (0)

// Logs with the calling function's name and "()" first, keeping errno for "%m".
#define CHAN_LOG(level, fmt, ...) CHAN_LOG_AS(__func__, level, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kiv {

// Records _chanInit_ makes for maxChannels 0 under an open-file limit.
int chanDefaultMaxChannels(long openFileLimit);

// Replaces the time source of connect deadlines; null restores gettimeofday.
using ChanTimeFn = void (*)(struct timeval *tv);
void chanTimeSet(ChanTimeFn fn);

// The layer's parameters and lists as _chanInit_ left them (tests inspect them).
const chanParams &chanPrm();
list_t *chanInactive();
list_t *chanActive();
int chanMapSize();
const ChanIoCounts &chanIoCounts();

}  // namespace kiv
