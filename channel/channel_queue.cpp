// Framed message queues: the receive, send and chunk lists of a channel and the
// non-blocking reader and writer of a plain channel.
#include <rpc/xdr.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "channel/chan_internal.h"
#include "channel/channel.h"
#include "channel/misc.h"
#include "foundation/check.h"

namespace kiv::chan {

bool decodeHeader(const char *data, struct header *h)
{
    XDR x;
    xdrmem_create(&x, const_cast<char *>(data), DAK_HEADER_LEN, XDR_DECODE);
    bool ok = xdr_header(&x, h);
    xdr_destroy(&x);
    return ok;
}

bool decodeHeader(const char *data, int len, struct header *h)
{
    if (data == nullptr || len < DAK_HEADER_LEN)
        return false;
    return decodeHeader(data, h);
}

bool growToBody(chanBuffer *b, int body)
{
    char *d = static_cast<char *>(realloc(b->data, static_cast<size_t>(DAK_HEADER_LEN) + body));
    if (d == nullptr)
        return false;
    b->data = d;
    b->length = DAK_HEADER_LEN + body;
    return true;
}

bool operationRefused(const char *func, chanRecord *ch, struct header *h)
{
    int (*check)(struct header *) = state().prm.opCheck;
    if (check == nullptr || check(h) != 0)
        return false;
    CHAN_LOG_AS(func, LOG_ERR,
                "%s: invalid %d operation code received socket %d from %s, abort connection",
                h->operation, ch->sock, ch->who);
    ch->pollFlags = CHAN_POLL_FAILED;
    return true;
}

int encodeLendata(char *buf, int size, dak_lendata *ld, int operation)
{
    struct header h;
    initheader(&h);
    h.operation = operation;
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(size), XDR_ENCODE);
    bool ok = xdr_encodemsg(&x, ld, &h, kiv::xdrProc<xdr_dak_lendata>);
    int encoded = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    return ok ? encoded : -1;
}

bool hasReadAhead(const chanRecord *ch)
{
    const State &st = state();
    return !st.readAhead.empty() && st.readAhead.count(ch) != 0;
}

void dropReadAhead(const chanRecord *ch)
{
    State &st = state();
    if (!st.readAhead.empty())
        st.readAhead.erase(ch);
}

bool decodeLendata(const chanBuffer *buf, struct header *h, dak_lendata *ld)
{
    XDR x;
    xdrmem_create(&x, buf->data + DAK_HEADER_LEN, static_cast<u_int>(buf->length - DAK_HEADER_LEN),
                  XDR_DECODE);
    bool ok = xdr_dak_lendata(&x, ld, h);
    xdr_destroy(&x);
    return ok;
}

}  // namespace kiv::chan

namespace {

using kiv::chan::decodeHeader;
using kiv::chan::growToBody;

// Encodes hdr into the first 28 bytes of buf; the encoded length, or -1.
int encodeHeader(char *buf, struct header *hdr)
{
    XDR x;
    xdrmem_create(&x, buf, DAK_HEADER_LEN, XDR_ENCODE);
    int len = xdr_header(&x, hdr) ? static_cast<int>(xdr_getpos(&x)) : -1;
    xdr_destroy(&x);
    return len;
}

bool isAuthCode(int op)
{
    return op == CHAN_AUTH_TOKEN || op == CHAN_AUTH_DECLINED || op == CHAN_AUTH_PRINCIPAL_MISMATCH
        || op == CHAN_AUTH_PROTECTION_FAILED || op == CHAN_AUTH_REQUEST;
}

// Whether a whole message on recv is one the reader delivered (or would deliver):
// a consistent frame of an ordinary operation that the check accepts, on a channel
// whose authentication and protection have not failed. A whole message that fails
// this (a declined authentication request, a refused operation, a body that could
// not be allocated) blocks the channel until its owner closes it.
bool deliverable(const chanRecord *ch, const chanBuffer *b)
{
    struct header h;
    if (b->length < DAK_HEADER_LEN || !decodeHeader(b->data, &h))
        return false;
    if (h.length < 0 || b->length - DAK_HEADER_LEN != h.length || isAuthCode(h.operation))
        return false;
    if (ch->flags & CHAN_FLAG_AUTH) {
        if (ch->flags & (CHAN_FLAG_AUTH_FAILED | CHAN_FLAG_PROTECTION_FAILED)
            || h.operation == CHAN_AUTH_WRAPPED)
            return false;
    } else if (ch->flags & CHAN_FLAG_AUTH_FAILED) {
        return false;
    }
    int (*check)(struct header *) = kiv::chan::state().prm.opCheck;
    if (h.operation != CHAN_AUTH_WRAPPED && check != nullptr && check(&h) == 0)
        return false;
    return true;
}

// A buffer over length bytes of data, nothing of it written yet.
chanBuffer *newBuffer(char *data, int length)
{
    auto *b = static_cast<chanBuffer *>(calloc(1, sizeof(chanBuffer)));
    KIV_CHECK(b);
    b->data = data;
    b->position = 0;
    b->length = length;
    return b;
}

// Where a header read takes in what follows the header: a body that came with it
// needs no read of its own. Only the poll-loop thread reads channels.
char gReadAheadArea[4096];

// The bytes one read step took in beyond what the message being read had room
// for (or the rest of what an earlier step left). What is not taken by the
// message goes back to the channel's read-ahead when the step ends, so nothing
// read is lost whichever way the step ends.
class Surplus {
public:
    explicit Surplus(chanRecord *ch) : ch_(ch) {}
    Surplus(const Surplus &) = delete;
    Surplus &operator=(const Surplus &) = delete;

    ~Surplus()
    {
        auto &ahead = kiv::chan::state().readAhead;
        if (carry_ != nullptr) {
            if (size_ == 0)
                ahead.erase(ch_);
            else
                carry_->erase(0, static_cast<size_t>(data_ - carry_->data()));
        } else if (size_ > 0) {
            ahead[ch_].assign(data_, size_);
        }
    }

    // Serves the step from what an earlier one left; false when nothing was left.
    bool fromCarry()
    {
        auto &ahead = kiv::chan::state().readAhead;
        if (ahead.empty())
            return false;
        auto it = ahead.find(ch_);
        if (it == ahead.end())
            return false;
        carry_ = &it->second;
        data_ = carry_->data();
        size_ = carry_->size();
        return true;
    }

    void fromArea(size_t n)
    {
        data_ = gReadAheadArea;
        size_ = n;
        areaFull_ = n == sizeof(gReadAheadArea);
    }

    // Whether the read filled the read-ahead area, so more may be waiting.
    bool areaFull() const { return areaFull_; }
    // Whether bytes are left over for what follows, and how many.
    bool left() const { return size_ > 0; }
    size_t size() const { return size_; }

    // Moves up to what b still lacks (and has room for) into b; the bytes moved.
    int feed(chanBuffer *b)
    {
        size_t n = std::min(size_, static_cast<size_t>(kiv::chan::roomLeft(ch_, b)));
        if (n == 0)
            return 0;
        memcpy(b->data + b->position, data_, n);
        b->position += static_cast<int>(n);
        data_ += n;
        size_ -= n;
        return static_cast<int>(n);
    }

private:
    chanRecord *ch_;
    std::string *carry_ = nullptr;
    const char *data_ = nullptr;
    size_t size_ = 0;
    bool areaFull_ = false;
};

// One read step's intake into b: the bytes left by an earlier step, else one read
// of the socket, which reads ahead while the header is incomplete. The result is
// that of the read (bytes, 0 at end of stream, -1 with errno); *full says whether
// the step took all it asked, so that more may be waiting.
ssize_t takeIn(chanRecord *ch, chanBuffer *b, Surplus &surplus, bool *full)
{
    if (surplus.fromCarry()) {
        int n = surplus.feed(b);
        *full = surplus.left();
        return n;
    }
    size_t need = kiv::chan::readStep(ch, b);
    kiv::chan::state().io.reads++;
    if (b->length != DAK_HEADER_LEN) {
        ssize_t r = read(ch->sock, b->data + b->position, need);
        if (r > 0)
            b->position += static_cast<int>(r);
        *full = r > 0 && static_cast<size_t>(r) == need;
        return r;
    }
    struct iovec v[2] = {{b->data + b->position, need},
                         {gReadAheadArea, sizeof(gReadAheadArea)}};
    ssize_t r = readv(ch->sock, v, 2);
    if (r > 0) {
        size_t mine = std::min(static_cast<size_t>(r), need);
        b->position += static_cast<int>(mine);
        surplus.fromArea(static_cast<size_t>(r) - mine);
    }
    *full = surplus.areaFull();
    return r;
}

// After the header grew b to its whole length: the body bytes taken in with the
// header, and when the read-ahead area came back full (more may be waiting), one
// more read of the socket for the rest of the body; *full as for takeIn.
void feedBody(chanRecord *ch, chanBuffer *b, Surplus &surplus, bool *full)
{
    surplus.feed(b);
    *full = surplus.left();
    if (b->position == b->length || !surplus.areaFull())
        return;
    *full = true;
    if (kiv::chan::roomLeft(ch, b) == 0 && !kiv::chan::makeRoom(ch, b))
        return;
    kiv::chan::state().io.reads++;
    const size_t need = kiv::chan::readStep(ch, b);
    ssize_t r = read(ch->sock, b->data + b->position, need);
    if (r > 0)
        b->position += static_cast<int>(r);
    else if (r == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
        ch->pollFlags = CHAN_POLL_FAILED;
    *full = r > 0 && static_cast<size_t>(r) == need;
}

// Whether a message queued now may be written at once: the reply to a request
// that the current pass delivered and the owner has taken off, on a plain open
// channel with nothing queued before it and no token, wrapping or TLS step in the
// way. Everything else waits for the write turn of a pass.
bool writableNow(const chanRecord *ch)
{
    return ch->pollFlags == CHAN_POLL_READY && ch->recv->count == 0 && ch->state == CHAN_OPEN
        && ch->connected && ch->secType == 0 && ch->sock >= 0
        && !(ch->flags & (CHAN_FLAG_AUTH | CHAN_FLAG_CHUNK)) && ch->send->count == 0
        && ch->authSend->count == 0;
}

// Buffers one gathered write takes at most.
constexpr int kGather = 64;

// Writes the queued buffers of a plain channel, oldest first, for as long as its
// socket takes them: a peer that reads gets its messages at the pace it reads,
// however many small ones are queued.
int writeWhatFits(chanRecord *ch)
{
    for (;;) {
        struct iovec v[kGather];
        int n = 0;
        size_t asked = 0;
        for (auto *b = reinterpret_cast<chanBuffer *>(ch->send->back);
             b != reinterpret_cast<chanBuffer *>(ch->send) && n < kGather; b = b->back) {
            v[n].iov_base = b->data + b->position;
            v[n].iov_len = static_cast<size_t>(b->length - b->position);
            asked += v[n].iov_len;
            n++;
        }
        if (n == 0)
            return 0;
        kiv::chan::state().io.writes++;
        struct msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = static_cast<size_t>(n);
        ssize_t w = sendmsg(ch->sock, &m, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK)
            w = writev(ch->sock, v, n);
        if (w < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                ch->pollFlags = CHAN_POLL_FAILED;
            else if (errno != EINTR)
                kiv::chan::noteBlocked(ch);
            return errno == EINTR ? 0 : -1;
        }
        if (w > 0)
            kiv::chan::noteSent(ch);
        size_t left = static_cast<size_t>(w);
        while (ch->send->count > 0) {
            auto *b = reinterpret_cast<chanBuffer *>(ch->send->back);
            const size_t rest = static_cast<size_t>(b->length - b->position);
            if (left < rest) {
                b->position += static_cast<int>(left);
                break;
            }
            left -= rest;
            listrm(ch->send, b);
            kiv::chan::noteUnqueued(ch, b->length);
            _chanFreeBuf_(b);
        }
        if (static_cast<size_t>(w) < asked) {
            // The socket is full: from now its peer has the output to read.
            kiv::chan::noteBlocked(ch);
            return 0;
        }
    }
}

}  // namespace

extern "C" {

namespace {

// A message up to this size queued behind others joins the newest of them, into a
// buffer of up to kJoinedBytes: a subscriber that falls behind holds its pushes in
// a few buffers rather than two allocations each, which would cost twice their
// bytes in memory and in the frees when it goes.
constexpr int kJoinMost = 4096;
constexpr int kJoinedBytes = 16384;

// Whether the message of length bytes at data was added to the end of the newest
// buffer queued to ch (then data is freed). Only on a client connection, whose
// queue is one stream of bytes; over TLS not into the buffer being written, which
// a write that has to be retried must find as it was.
bool joinNewest(chanRecord *ch, char *data, int length)
{
    if (length > kJoinMost || ch->send->count == 0 || (ch->flags & (CHAN_FLAG_CHUNK | CHAN_FLAG_AUTH))
        || kiv::chan::bounded(ch) == nullptr)
        return false;
    auto *t = reinterpret_cast<chanBuffer *>(ch->send->forw);
    if (t->length > kJoinedBytes - length || (ch->secType != 0 && t == reinterpret_cast<chanBuffer *>(ch->send->back)))
        return false;
    if (malloc_usable_size(t->data) < static_cast<size_t>(t->length + length)) {
        auto *d = static_cast<char *>(realloc(t->data, kJoinedBytes));
        if (d == nullptr)
            return false;
        t->data = d;
    }
    memcpy(t->data + t->length, data, static_cast<size_t>(length));
    t->length += length;
    free(data);
    return true;
}

}  // namespace

int _chanEnque_(chanRecord *ch, char *data, int length)
{
    // An empty buffer could never be written and would stall the queue behind it.
    if (ch == nullptr || data == nullptr || length <= 0)
        return -1;
    int written = 0;
    bool tried = false;
    if (writableNow(ch)) {
        // One try; whatever did not go out (all of it after a failure, which the
        // next write turn meets again and reports) is queued as usual.
        kiv::chan::state().io.writes++;
        ssize_t w = kiv::chan::sendSome(ch->sock, data, static_cast<size_t>(length));
        if (w == length) {
            free(data);
            return 0;
        }
        if (w > 0)
            written = static_cast<int>(w);
        tried = w > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (joinNewest(ch, data, length)) {
        kiv::chan::noteQueued(ch, length);
        return 0;
    }
    chanBuffer *b = newBuffer(data, length);
    b->position = written;
    listenque((ch->flags & CHAN_FLAG_CHUNK) ? ch->chunk : ch->send, b);
    kiv::chan::noteQueued(ch, length);
    // The socket took less than it was offered: its peer has the rest to read.
    if (tried)
        kiv::chan::noteBlocked(ch);
    return 0;
}

int chanEnqueHeader(chanRecord *ch, int operation, int status)
{
    if (ch == nullptr)
        return -1;
    struct header h;
    initheader(&h);
    h.operation = operation;
    h.status = status;
    char *buf = static_cast<char *>(malloc(DAK_HEADER_LEN));
    if (buf == nullptr)
        return -1;
    int len = encodeHeader(buf, &h);
    if (len < 0) {
        free(buf);
        return -1;
    }
    return _chanEnque_(ch, buf, len);
}

int chanMerge(chanRecord *ch, int operation)
{
    if (ch == nullptr)
        return -1;
    long long sum = 0;
    for (auto *b = reinterpret_cast<chanBuffer *>(ch->chunk->forw);
         b != reinterpret_cast<chanBuffer *>(ch->chunk); b = b->forw)
        sum += b->length;
    if (sum > INT_MAX - DAK_HEADER_LEN)
        return -1;
    char *msg = static_cast<char *>(malloc(static_cast<size_t>(DAK_HEADER_LEN + sum)));
    if (msg == nullptr)
        return -1;
    struct header h;
    initheader(&h);
    h.operation = operation;
    h.length = static_cast<int>(sum);
    if (encodeHeader(msg, &h) < 0) {
        free(msg);
        return -1;
    }
    int off = DAK_HEADER_LEN;
    void *p;
    while ((p = listpop(ch->chunk)) != nullptr) {
        auto *b = static_cast<chanBuffer *>(p);
        memcpy(msg + off, b->data, static_cast<size_t>(b->length));
        off += b->length;
        kiv::chan::noteUnqueued(ch, b->length);
        _chanFreeBuf_(b);
    }
    ch->flags &= ~CHAN_FLAG_CHUNK;
    _chanEnque_(ch, msg, DAK_HEADER_LEN + static_cast<int>(sum));
    return 0;
}

int _chanPeek_(chanRecord *ch, chanBuffer **out)
{
    if (out != nullptr)
        *out = nullptr;
    if (ch == nullptr || out == nullptr || ch->recv->count == 0)
        return -1;
    *out = reinterpret_cast<chanBuffer *>(ch->recv->forw);
    return 0;
}

chanBuffer *_chanDequeue_(chanRecord *ch)
{
    if (ch == nullptr)
        return nullptr;
    auto *b = static_cast<chanBuffer *>(listdeque(ch->recv));
    if (b != nullptr)
        kiv::chan::noteDequeued(ch);
    return b;
}

void _chanFreeBuf_(chanBuffer *buf)
{
    if (buf == nullptr)
        return;
    free(buf->data);
    free(buf);
}

int _doread_(chanRecord *ch)
{
    if (ch == nullptr)
        return -1;
    if (ch->state == CHAN_AUTHENTICATING) {
        ReadToken(ch);
        return 0;
    }

    chanBuffer *b = ch->recv->count > 0 ? reinterpret_cast<chanBuffer *>(ch->recv->forw) : nullptr;
    if (b == nullptr) {
        b = static_cast<chanBuffer *>(calloc(1, sizeof(chanBuffer)));
        KIV_CHECK(b);
        listpush(ch->recv, b);
    }
    if (b->length == 0) {
        b->data = static_cast<char *>(calloc(1, DAK_HEADER_LEN));
        KIV_CHECK(b->data);
        b->position = 0;
        b->length = DAK_HEADER_LEN;
        kiv::chan::noteRecvAlloc(ch, DAK_HEADER_LEN);
    }

    // A whole message still waits for its owner: it is not read over, and the
    // channel stays ready (or failed, for one that is never to be delivered).
    if (b->position == b->length) {
        ch->pollFlags = deliverable(ch, b) ? CHAN_POLL_READY : CHAN_POLL_FAILED;
        return 0;
    }
    // A body fills what it was given before more is given to it.
    if (kiv::chan::roomLeft(ch, b) == 0 && !kiv::chan::makeRoom(ch, b))
        return 0;

    Surplus surplus(ch);
    bool full = false;
    ssize_t r = takeIn(ch, b, surplus, &full);
    if (r == 0) {
        ch->pollFlags = CHAN_POLL_FAILED;
        return 0;
    }
    if (r < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            ch->pollFlags = CHAN_POLL_FAILED;
        return 0;
    }

    if (b->length == DAK_HEADER_LEN && b->position == DAK_HEADER_LEN) {
        struct header h;
        // A negative or oversized body length is as undecodable as a short header:
        // nothing is allocated for it.
        if (!decodeHeader(b->data, &h) || h.length < 0 || h.length > CHAN_MAX_BODY) {
            char w[64];
            CHAN_LOG(LOG_ERR, "%s: failed decode header from %s %m",
                     chanwho(reinterpret_cast<struct sockaddr *>(&ch->peer), w));
            ch->pollFlags = CHAN_POLL_FAILED;
            return -1;
        }
        if (kiv::chan::bodyRefused(__func__, ch, &h))
            return -1;
        switch (h.operation) {
        case CHAN_AUTH_TOKEN:
        case CHAN_AUTH_REQUEST:
            if (h.length != 0 && !kiv::chan::growBody(ch, b, h.length, static_cast<long long>(surplus.size()))) {
                CHAN_LOG(LOG_ERR, "%s: out of memory");
                ch->state = CHAN_DORMANT;
                return 0;
            }
            surplus.feed(b);
            CHAN_LOG(LOG_ERR,
                     "%s: authentication request from %s was declined. Ensure that both the "
                     "master and compute nodes have enabled authentication.",
                     ch->who);
            _chanauthErrorReply_(ch, CHAN_AUTH_DECLINED);
            ch->flags |= CHAN_FLAG_AUTH_FAILED;
            return 0;
        case CHAN_AUTH_DECLINED:
            CHAN_LOG(LOG_ERR,
                     "%s: connection is not authenticated. Operations were declined by %s, "
                     "Ensure that both the master and compute nodes have enabled "
                     "authentication.",
                     ch->who);
            ch->flags |= CHAN_FLAG_AUTH_FAILED;
            ch->pollFlags = CHAN_POLL_FAILED;
            return 0;
        case CHAN_AUTH_PRINCIPAL_MISMATCH: {
            char *principal = host_remove(static_cast<const char *>(ch->callbacks[0].data));
            CHAN_LOG(LOG_ERR,
                     "%s: principal <%s> does not match the principal defined on remote node "
                     "<%s>",
                     principal != nullptr ? principal : "", ch->who);
            free(principal);
            ch->flags |= CHAN_FLAG_AUTH_FAILED;
            ch->pollFlags = CHAN_POLL_FAILED;
            return 0;
        }
        case CHAN_AUTH_WRAPPED:
            if (h.length == 0)
                return 0;
            if (!kiv::chan::growBody(ch, b, h.length, static_cast<long long>(surplus.size()))) {
                CHAN_LOG(LOG_ERR, "%s: out of memory");
                ch->state = CHAN_DORMANT;
                return 0;
            }
            // A body that came with its header completes the message in this step,
            // as the step that read its last byte would have.
            feedBody(ch, b, surplus, &full);
            break;
        case CHAN_AUTH_PROTECTION_FAILED:
            CHAN_LOG(LOG_ERR,
                     "%s: connection of %s is closed because of a failed data-protection check.",
                     ch->who);
            ch->flags |= CHAN_FLAG_PROTECTION_FAILED;
            ch->pollFlags = CHAN_POLL_FAILED;
            return 0;
        default: {
            if (kiv::chan::operationRefused(__func__, ch, &h))
                return -1;
            if (h.length != 0 && !kiv::chan::growBody(ch, b, h.length, static_cast<long long>(surplus.size()))) {
                // The header alone must never pass for the whole message.
                CHAN_LOG(LOG_ERR, "%s: out of memory");
                ch->pollFlags = CHAN_POLL_FAILED;
                return 0;
            }
            if (h.length != 0)
                feedBody(ch, b, surplus, &full);
        }
        }
    }

    kiv::chan::noteTakenIn(ch, b);
    kiv::chan::noteStepEnded(ch, full);
    if (b->position == b->length) {
        if (ch->flags & CHAN_FLAG_AUTH) {
            if (!(ch->flags & (CHAN_FLAG_AUTH_FAILED | CHAN_FLAG_PROTECTION_FAILED))
                && dataUnwrap(ch, b) == 0 && !(ch->flags & CHAN_FLAG_PROTECTION_FAILED))
                ch->pollFlags = CHAN_POLL_READY;
        } else if (!(ch->flags & CHAN_FLAG_AUTH_FAILED)) {
            ch->pollFlags = CHAN_POLL_READY;
        }
    }
    return 0;
}

int _dowrite_(chanRecord *ch)
{
    if (ch == nullptr)
        return -1;
    if (ch->authSend->count > 0) {
        WriteToken(ch);
        return 0;
    }
    if (ch->state == CHAN_AUTHENTICATING || ch->send->count == 0)
        return 0;
    // A client connection is written what its socket takes, not a batch.
    if (kiv::chan::bounded(ch) != nullptr && !(ch->flags & CHAN_FLAG_AUTH))
        return writeWhatFits(ch);

    auto *b = reinterpret_cast<chanBuffer *>(ch->send->back);
    int count = 0;
    for (;;) {
        if (ch->flags & CHAN_FLAG_AUTH) {
            if (ch->flags & (CHAN_FLAG_AUTH_FAILED | CHAN_FLAG_PROTECTION_FAILED)) {
                void *p;
                while ((p = listpop(ch->send)) != nullptr) {
                    kiv::chan::noteUnqueued(ch, static_cast<chanBuffer *>(p)->length);
                    _chanFreeBuf_(static_cast<chanBuffer *>(p));
                }
                return 0;
            }
            if (dataWrap(ch, b) != 0)
                b->position = b->length;  // dropped unwritten
        }
        if (b->position < b->length) {
            kiv::chan::state().io.writes++;
            // With more buffers behind this one (a message sent in pieces, or the
            // next messages), its last partial segment waits for their bytes rather
            // than going out small and holding the next small one back for an ack.
            ssize_t w = kiv::chan::sendSome(ch->sock, b->data + b->position,
                                            static_cast<size_t>(b->length - b->position), ch->send->count > 1);
            if (w < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    ch->pollFlags = CHAN_POLL_FAILED;
                else if (errno != EINTR)
                    kiv::chan::noteBlocked(ch);
                return -1;
            }
            if (w == 0)
                return 0;
            b->position += static_cast<int>(w);
            kiv::chan::noteSent(ch);
            if (b->position < b->length) {
                kiv::chan::noteBlocked(ch);
                return 0;
            }
        }
        listrm(ch->send, b);
        kiv::chan::noteUnqueued(ch, b->length);
        _chanFreeBuf_(b);
        count++;
        if (count > kiv::chan::state().prm.writeBatch || ch->send->count == 0)
            return 0;
        b = reinterpret_cast<chanBuffer *>(ch->send->back);
    }
}

int _chanauthErrorReply_(chanRecord *ch, int code)
{
    if (ch == nullptr
        || (code != CHAN_AUTH_DECLINED && code != CHAN_AUTH_PRINCIPAL_MISMATCH
            && code != CHAN_AUTH_PROTECTION_FAILED))
        return -1;
    char *buf = static_cast<char *>(malloc(DAK_HEADER_LEN));
    if (buf == nullptr) {
        CHAN_LOG(LOG_ERR, "%s: out of memory");
        ch->state = CHAN_DORMANT;
        return -1;
    }
    struct header h;
    initheader(&h);
    h.operation = code;
    if (encodeHeader(buf, &h) < 0) {
        CHAN_LOG(LOG_ERR, "%s: failed to encode header");
        free(buf);
        ch->state = CHAN_DORMANT;
        return -1;
    }
    // On a channel that authenticates, the writer discards "send" once 0x40 or 0x80
    // is set; these replies go on "authSend", which it writes first.
    if ((ch->flags & CHAN_FLAG_AUTH) || ch->state == CHAN_AUTHENTICATING
        || (ch->state == CHAN_CONNECTING && code == CHAN_AUTH_DECLINED))
        _chanAuthEnque_(ch, buf, DAK_HEADER_LEN);
    else
        _chanEnque_(ch, buf, DAK_HEADER_LEN);
    return 0;
}

int _chanAuthEnque_(chanRecord *ch, char *data, int length)
{
    if (ch == nullptr || data == nullptr || length <= 0)
        return -1;
    listpush(ch->authSend, newBuffer(data, length));
    return 0;
}

}  // extern "C"
