// Inside the controller's client library: building one request message, decoding a
// reply body and wiping buffers that held secrets. Not exported.
#pragma once

#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "client/dak_internal.h"  // kiv::MutexLock
#include "controller/libwub.h"
#include "controller/wuberr.h"
#include "wire/libxdr.h"

namespace kiv::wubc {

// Codes a request body into a stream; the request header (version 12) is passed on
// for the version gates of the record codecs.
using BodyFn = std::function<bool(XDR *, header *)>;

// An encoded request: the 28-byte header and the body. The buffer is wiped when freed,
// since logon requests carry tokens.
class Request {
public:
    Request() = default;
    ~Request() { release(); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Encodes a request of operation op whose body (coded by encode, none when it is
    // empty) is at most bodyBound bytes. False with wuberrno 2 (no buffer) or 3.
    bool build(int op, int bodyBound, const BodyFn &encode);

    char *data() const { return buf_; }
    int length() const { return length_; }

private:
    void release();
    char *buf_ = nullptr;
    size_t size_ = 0;
    int length_ = 0;
};

// Decodes a reply body (hdr.length bytes) with fn, the reply header passed on.
bool decodeBody(const header &hdr, char *body, const std::function<bool(XDR *, header *)> &fn);

// Wipes and frees a buffer of n bytes (the string length when n is negative); null is
// ignored.
void wipeFree(void *buf, long n = -1);

// Reading the rest of a message once its first bytes are there. A peer that stops in
// the middle of a message must not hold the connection (and a listener's mutex) for
// ever, while a large reply over a slow link must be read whole however long it
// takes: the library's read time-out is an idle time-out, counted from the last byte
// received. One MessageClock follows one message, its header and body alike.
enum class ReadResult { Done, TimedOut, Failed };
struct MessageClock {
    int idleMs;               // the read time-out
    long long lastByteMs;     // monotonic time of the last byte received
};
// A clock for a message starting now, with the read time-out of the last
// getTimeoutConf.
MessageClock messageClock();
// Exactly n bytes from the handle's connection (over TLS when it uses it); TimedOut
// when no byte arrives for the clock's idle time, Failed when the connection fails
// or ends. Every byte that arrives moves the clock on.
ReadResult readMessagePart(wub_handle_t *h, char *buf, int n, MessageClock &clock);

}  // namespace kiv::wubc
