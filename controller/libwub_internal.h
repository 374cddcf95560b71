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
// ever: every read of a started message ends by its deadline, the library's read
// time-out from the moment the message began.
enum class ReadResult { Done, TimedOut, Failed };
long long messageDeadline();
// Exactly n bytes from the handle's connection (over TLS when it uses it) by
// deadline (from messageDeadline); Failed when the connection fails or ends.
ReadResult readMessagePart(wub_handle_t *h, char *buf, int n, long long deadline);

}  // namespace kiv::wubc
