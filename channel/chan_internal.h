// Module state of the channel layer shared by its source files, and the few hooks
// the tests reach. Not part of the exported interface.
#pragma once

#include <sys/time.h>

#include <cerrno>

#include <string>
#include <unordered_map>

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
