// Module state of the channel layer shared by its source files, and the few hooks
// the tests reach. Not part of the exported interface.
#pragma once

#include <sys/time.h>

#include <cerrno>

#include <string>

#include "channel/channel.h"
#include "foundation/set.h"
#include "foundation/libsyslog.h"

namespace kiv::chan {

struct State {
    chanParams prm{};               // the layer's copy of the parameters
    list_t *inactive = nullptr;     // free records
    list_t *active = nullptr;       // records in use, newest at the front
    set_t *portSet = nullptr;       // client ports taken (bit = port - portLow)
    char localhostname[1025] = {};  // own host name
    int mapSize = 0;                // entries of socks and map
    bool ready = false;             // _chanInit_ has run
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

}  // namespace kiv::chan

// Logs with the calling function's name and "()" first, keeping errno for "%m".
#define CHAN_LOG(level, fmt, ...)                                         \
    do {                                                                  \
        int savedErrno_ = errno;                                          \
        std::string name_ = ::kiv::chan::fn(__func__);                    \
        errno = savedErrno_;                                              \
        dak_syslog(level, fmt, name_.c_str() __VA_OPT__(, ) __VA_ARGS__); \
        errno = savedErrno_;                                              \
    } while (0)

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

}  // namespace kiv
