// Buffered channels: the send and receive queues, the reader and writer steps, the
// bulk calls, the mode switch, the exact-length channel I/O and chanRpc_.
#include <rpc/xdr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/chan/basechan.h"
#include "baselib/chan/basesock.h"
#include "baselib/chan/fixio.h"
#include "baselib/os/i18n.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"

using namespace kiv::baselc;
using kiv::basechan::kMaxBody;
using kiv::basechan::markFailed;
using kiv::basechan::setBit;
using kiv::basechan::writeNoSigpipe;

namespace {

// Looks the channel up afresh on each call and does no range check, so chan must already be valid.
// Functions that take an unchecked number go through chanQueueOk_ or test the range themselves
// first.
baseChannel &chanAt(int chan)
{
    baseChannel *table = nullptr;
    chanData_(&table);
    return table[chan];
}

// Reports a readable channel in one of two ways: as a bit in the caller's sets, or in revents2
// when sets is null. With exact the value 1 replaces whatever was there, including the 8 left by
// markFailed; otherwise it is added to it.
void markReady(int chan, uint64_t *sets, bool exact)
{
    baseChannel &c = chanAt(chan);
    if (sets != nullptr)
        setBit(sets, chan);
    else if (exact)
        c.revents2 = 1;
    else
        c.revents2 |= 1;
}

bool isBuffered(const baseChannel &c)
{
    return c.send != nullptr && c.recv != nullptr;
}

// A fresh receive buffer of h bytes appended to the queue; null when memory ran out.
baseChanBuffer *freshBuf(baseChanBuffer *head, int h)
{
    baseChanBuffer *b = newBuf();
    if (b == nullptr)
        return nullptr;
    // The storage is obtained before the buffer is queued, so running out of memory leaves the
    // queue as it was.
    b->data = static_cast<char *>(malloc(h));
    if (b->data == nullptr) {
        free(b);
        return nullptr;
    }
    b->len = static_cast<uint32_t>(h);
    return enqueueTail_(b, head);
}

// One read into the buffer; false when the step is to end (nothing more to do, or
// the channel was marked failed).
bool readInto(int chan, baseChanBuffer *b, uint64_t *sets)
{
    baseChannel &c = chanAt(chan);
    // A read that returns 0 does not set errno, so an old EINTR would otherwise be mistaken for an
    // interrupted read by the next test.
    errno = 0;
    ssize_t n = read(c.handle, b->data + b->pos, b->len - b->pos);
    if (n == 0 && errno == EINTR) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 23, 5004,
                                   "doread: Hmm... looks like read(2) has returned EOF when "
                                   "interrupted by a signal, please report"));
        return false;
    }
    // Nothing is wrong with the channel: the buffer keeps its position and a later step continues
    // from there.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    // End of stream and real read errors are treated alike, both as failure code 11.
    if (n <= 0) {
        markFailed(chan, sets, 11);
        return false;
    }
    if (logclass & LC_PERFM)
        vq_syslog(9, "doread: read %d bytes", static_cast<int>(n));
    b->pos += static_cast<uint32_t>(n);
    return true;
}

}  // namespace

extern "C" {

// Shared precondition of the queue calls: a number in range, an open handle, a finished connect
// and both queues present. It returns 0 or -1 with cherrno set.
int chanQueueOk_(int chan)
{
    if (chan < 0 || chan >= getChanMaxSize_()) {
        cherrno = 8;
        return -1;
    }
    baseChannel &c = chanAt(chan);
    // A channel without queues cannot queue either.
    if (c.handle < 0 || c.state == CH_CONNECTING || !isBuffered(c)) {
        cherrno = 2;
        return -1;
    }
    return 0;
}

// On success the queue owns buf, and dowrite or chanFlush_ frees it once it is sent. On -1 the
// caller still owns it.
int chanEnqueue_(int chan, baseChanBuffer *buf)
{
    if (chanQueueOk_(chan) < 0)
        return -1;
    baseChannel &c = chanAt(chan);
    enqueueTail_(buf, c.send);
    // Widens the event mask now that there is something to send; dowrite sets it back to 1 when
    // the queue has drained.
    epoll_mod(c.handle, chan, 5);
    return 0;
}

// Appends the bytes of buf to the last waiting buffer, so small messages leave in fewer writes.
// After a 0 return buf may already be freed and must not be touched; after -1 it still belongs to
// the caller. With an empty queue it acts as chanEnqueue_.
int chanEnqueue3_(int chan, baseChanBuffer *buf, int join)
{
    if (chanQueueOk_(chan) < 0)
        return -1;
    baseChannel &c = chanAt(chan);
    if (c.send->forw == c.send)
        return chanEnqueue_(chan, buf);
    epoll_mod(c.handle, chan, 5);
    baseChanBuffer *last = c.send->back;
    // Added in 64 bits because two 32-bit lengths can overflow, which would make the buffer too
    // small for the copy.
    uint64_t sum = static_cast<uint64_t>(last->len) + buf->len;
    // Keeps joined buffers to 2097152 bytes unless join is set. A last buffer of 2000000 and a new
    // one of 200000 make 2200000, so the new one is queued by itself.
    if (sum > 2097152 && join == 0) {
        enqueueTail_(buf, c.send);
        return 0;
    }
    if (sum > UINT32_MAX) {
        cherrno = 6;
        return -1;
    }
    // The old pointer is replaced only after success, so a failure leaves the queued data intact.
    // Asking for at least 1 byte avoids a realloc to size zero, which may free the block and
    // return null. The position is not touched, so a partly sent buffer carries on correctly.
    char *grown = static_cast<char *>(realloc(last->data, sum > 0 ? sum : 1));
    if (grown == nullptr) {
        cherrno = 6;
        return -1;
    }
    last->data = grown;
    if (buf->len > 0)
        memcpy(last->data + last->len, buf->data, buf->len);
    last->len = static_cast<uint32_t>(sum);
    free(buf->data);
    free(buf);
    return 0;
}

int chanEnqueue2_(int chan, baseChanBuffer *buf)
{
    return chanEnqueue3_(chan, buf, 0);
}

// Hands over the oldest received message, header included, and with it the duty to free both data
// and buffer. If the head is missing or incomplete, cherrno is 10 and *buf is left alone.
int chanDequeue_(int chan, baseChanBuffer **buf)
{
    if (chanQueueOk_(chan) < 0)
        return -1;
    baseChannel &c = chanAt(chan);
    baseChanBuffer *b = c.recv->forw;
    // The length test is needed because a newly queued buffer has length and position 0, which
    // would otherwise pass for a complete message.
    if (b == c.recv || b->len == 0 || b->pos != b->len) {
        cherrno = 10;
        return -1;
    }
    *buf = dequeue_(b);
    return 0;
}

// Returns 0 when a complete message waits at the head and 1 otherwise, using the same test as
// chanDequeue_. The channel number is not checked.
int chanNoMsg(int chan)
{
    baseChannel &c = chanAt(chan);
    if (c.recv == nullptr)
        return 1;
    baseChanBuffer *b = c.recv->forw;
    return b != c.recv && b->len > 0 && b->pos == b->len ? 0 : 1;
}

// Advances reception by one step, with at most two reads. The tail buffer starts at header size,
// and once the header is full it grows to hold the body as well. With a header of, say, 20 bytes
// announcing 100, the length goes from 20 to 120 while the position stays at 20. An unfinished
// message simply resumes at its position on the next call.
void doread(int chan, uint64_t *sets, int more)
{
    baseChannel &c = chanAt(chan);
    if (c.recv == nullptr)
        return;
    // After an undecodable header the byte stream has lost its framing: the channel
    // stays failed until its owner closes it.
    if (c.chanerr == 7) {
        markFailed(chan, sets, 7);
        return;
    }
    int h = getQrmHeaderLen();
    // The tail is the message being filled; a further buffer is added behind it only when it is
    // complete.
    baseChanBuffer *b = c.recv->back;
    if (b == c.recv) {
        b = newBuf();
        if (b == nullptr) {
            markFailed(chan, sets, 23);
            return;
        }
        enqueueTail_(b, c.recv);
    }
    if (b->len == 0) {
        b->data = static_cast<char *>(malloc(h));
        if (b->data == nullptr) {
            markFailed(chan, sets, 23);
            return;
        }
        b->len = static_cast<uint32_t>(h);
        b->pos = 0;
    }
    // The last message is complete but still queued, so readiness is reported again. With more at
    // 0 nothing further is read until it is taken, which limits how much piles up; otherwise a new
    // buffer is started behind it.
    if (b->pos == b->len) {
        markReady(chan, sets, true);
        if (more == 0)
            return;
        b = freshBuf(c.recv, h);
        if (b == nullptr) {
            markFailed(chan, sets, 23);
            return;
        }
    }
    if (!readInto(chan, b, sets))
        return;
    // True only for a header that has just been completed. A buffer grown for a body is longer
    // than h, so body bytes are never decoded as a header.
    if (b->len == static_cast<uint32_t>(h) && b->pos == b->len) {
        XDR xdrs;
        KIVHeader hdr{};
        xdrmem_create(&xdrs, b->data, static_cast<u_int>(h), XDR_DECODE);
        bool ok = xdr_KIVHeader(&xdrs, &hdr);
        xdr_destroy(&xdrs);
        // A length above the body cap is refused before anything is allocated; the
        // header leaves the queue, so it is never handed out as a message.
        if (!ok || hdr.length > kMaxBody) {
            dequeue_(b);
            free(b->data);
            free(b);
            markFailed(chan, sets, 7);
            return;
        }
        // With no body the header alone is the whole message and goes straight to the readiness
        // test below.
        if (hdr.length != 0) {
            uint32_t len = static_cast<uint32_t>(h) + hdr.length;
            char *grown = static_cast<char *>(realloc(b->data, len));
            if (grown == nullptr) {
                markFailed(chan, sets, 23);
                return;
            }
            b->data = grown;
            b->len = len;
            // Tries for the body at once because it has often arrived with the header. If not, the
            // step ends and the next call goes on reading.
            if (!readInto(chan, b, sets))
                return;
        }
    }
    if (b->pos == b->len)
        markReady(chan, sets, false);
}

// Makes one write from the head of the send queue. A short write only advances the position: if
// 600 of 1000 bytes go out, the next call sends the remaining 400. The buffer is freed after its
// last byte.
void dowrite(int chan, uint64_t *sets)
{
    baseChannel &c = chanAt(chan);
    if (c.send == nullptr)
        return;
    baseChanBuffer *b = c.send->forw;
    if (b == c.send)
        return;
    long n = writeNoSigpipe(c.handle, b->data + b->pos, b->len - b->pos);
    if (n < 0) {
        // A full socket or an interrupting signal leaves the buffer queued for a later call; other
        // errors mark the channel failed.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            markFailed(chan, sets, 2);
        return;
    }
    if (logclass & LC_PERFM)
        vq_syslog(9, "dowrite(): write %d bytes to channel %d socket %d", static_cast<int>(n), chan,
                  c.handle);
    b->pos += static_cast<uint32_t>(n);
    if (b->pos == b->len) {
        dequeue_(b);
        free(b->data);
        free(b);
        // Undoes the wider mask set by chanEnqueue_ once nothing is left to send. Callers that
        // pass sets do not get their epoll registration changed.
        if (c.send->forw == c.send && sets == nullptr)
            epoll_mod(c.handle, chan, 1);
    }
}

// Runs up to max read steps and returns how many were made, which is not the number of complete
// messages. The time-out applies to each wait, so 10 steps at 100 ms can take about a second. The
// first wait happens even if max is 0.
int chanReadMore(int chan, int max, void *, int timeoutMs)
{
    if (chanQueueOk_(chan) < 0)
        return -1;
    baseChannel &c = chanAt(chan);
    int count = 0;
    do {
        // Built anew on each turn so that every wait gets the full time; 1500 ms becomes 1 s and
        // 500000 us.
        struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (rd_select_(c.handle, &tv) <= 0)
            break;
        // The 1 lets reading go on past a complete message, and null sets put the outcome in
        // revents2.
        doread(chan, nullptr, 1);
        count++;
    } while (count < max);
    if (logclass & LC_PERFM)
        vq_syslog(7, "chanReadMore(): read %d buffers from socket %d, and store at channel %d",
                  count, c.handle, chan);
    return count;
}

// Returns the number of write steps, not of buffers finished. The max bound also ends the loop
// when the socket accepts nothing and the head stays in place.
int chanWriteMore(int chan, int max, uint64_t *sets)
{
    if (chanQueueOk_(chan) < 0)
        return -1;
    baseChannel &c = chanAt(chan);
    int count = 0;
    while (c.send->forw != c.send && count < max) {
        dowrite(chan, sets);
        count++;
    }
    if (logclass & LC_PERFM)
        vq_syslog(7, "chanWriteMore(): write %d buffers from channel %d to socket %d", count, chan,
                  c.handle);
    return count;
}

// Sends the whole queue through chanWrite_ before returning, instead of in event-driven steps. A
// channel without a send queue has nothing to flush and returns 0.
int chanFlush_(int chan)
{
    baseChannel &c = chanAt(chan);
    if (c.send == nullptr)
        return 0;
    while (c.send->forw != c.send) {
        baseChanBuffer *b = c.send->forw;
        // Counts from the position because dowrite may already have sent part of this buffer.
        int left = static_cast<int>(b->len - b->pos);
        if (chanWrite_(chan, b->data + b->pos, left) < left)
            return -1;
        dequeue_(b);
        free(b->data);
        free(b);
    }
    return 0;
}

// Bit 2 makes the handle non-blocking and creates the queues; bit 1 makes it blocking. Bit 2 is
// handled first, so mode 3 ends with queues on a blocking handle. With neither bit set nothing
// changes and 0 is returned.
int chanSetMode_(int chan, int mode)
{
    if (chan < 0 || chan >= getChanMaxSize_()) {
        vqerrno = 82;
        return -1;
    }
    baseChannel &c = chanAt(chan);
    if (c.state == CH_FREE || c.handle < 0) {
        vqerrno = 82;
        return -1;
    }
    if (mode & 2) {
        if (io_nonblock_(c.handle) < 0) {
            vqerrno = 7;
            return -1;
        }
        if (!kiv::basechan::makeQueues(c)) {
            vqerrno = 23;
            return -1;
        }
    }
    if ((mode & 1) && io_block_(c.handle) < 0) {
        vqerrno = 7;
        return -1;
    }
    return 0;
}

// Reads from the handle directly, past the receive queue. It takes a channel number where
// b_read_fix takes a descriptor, which lets chanRpc_ pass it to readDecodeHdr_.
int chanRead_(int chan, char *buf, int n)
{
    return b_read_fix(chanAt(chan).handle, buf, n);
}

int chanWrite_(int chan, char *buf, int n)
{
    return b_write_fix(chanAt(chan).handle, buf, n);
}

// The time-out is in seconds, unlike the milliseconds of chanReadMore and chanRpc_. The handle is
// left non-blocking afterwards.
int chanReadNonBlock_(int chan, char *buf, int n, int timeoutSec)
{
    int fd = chanAt(chan).handle;
    if (io_nonblock_(fd) < 0) {
        vqerrno = 69;
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), "chanReadNonBlock_",
                  "io_nonblock_");
        return -1;
    }
    return nb_read_timeout(fd, buf, n, timeoutSec);
}

// Sends a request and reads its reply straight on the handle, without the queues. A null req only
// receives and a null reply only sends, in which case hdr is not used. On success reply->data
// belongs to the caller and is null for an empty body.
int chanRpc_(int chan, baseChanBuffer *req, baseChanBuffer *reply, KIVHeader *hdr, int timeoutMs)
{
    static const char *fn = "chanRpc_()";
    bool verbose = logclass & (LC_PERFM | LC_COMM);
    if (logclass & LC_COMM)
        vq_syslog(8, "%s: Entering ... chfd=%d", fn, chan);
    if (req != nullptr) {
        if (verbose)
            vq_syslog(9, "%s: sending %d bytes", fn, static_cast<int>(req->len));
        int len = static_cast<int>(req->len);
        if (chanWrite_(chan, req->data, len) != len)
            return -1;
        // A second buffer linked to the request follows it, preceded by its length as four bytes,
        // high byte first: 300 goes out as 0, 0, 1, 44. A link back to itself means there is none,
        // and only one extra buffer is sent.
        if (req->forw != nullptr && req->forw != req) {
            baseChanBuffer *extra = req->forw;
            if (logclass & LC_COMM)
                vq_syslog(8, "%s: sending %d extra bytes", fn, static_cast<int>(extra->len));
            unsigned char word[4] = {static_cast<unsigned char>(extra->len >> 24),
                                     static_cast<unsigned char>(extra->len >> 16),
                                     static_cast<unsigned char>(extra->len >> 8),
                                     static_cast<unsigned char>(extra->len)};
            int elen = static_cast<int>(extra->len);
            if (chanWrite_(chan, reinterpret_cast<char *>(word), 4) != 4 ||
                chanWrite_(chan, extra->data, elen) != elen)
                return -1;
        }
    }
    if (reply == nullptr)
        return 0;
    if (verbose)
        vq_syslog(7, "%s: waiting for reply timeout=%d ms", fn, timeoutMs);
    // timeoutMs limits only this wait for the reply to begin; it is not passed to the reads that
    // follow.
    if (kiv::basechan::waitReadableMs(chanAt(chan).handle, timeoutMs) < 0)
        return -1;
    if (verbose)
        vq_syslog(9, "%s: reading reply header", fn);
    char hbuf[KIV_HEADER_LEN_STRICT];
    XDR xdrs;
    xdrmem_create(&xdrs, hbuf, sizeof(hbuf), XDR_DECODE);
    int rc = readDecodeHdr_(chan, hbuf, chanRead_, &xdrs, hdr);
    xdr_destroy(&xdrs);
    if (rc < 0)
        return -1;
    if (hdr->length > 1048576 && verbose)
        vq_syslog(9, "%s: reading reply size=%d", fn, static_cast<int>(hdr->length));
    // Every channel type refuses a body above the cap, before anything is allocated.
    if (hdr->length > kMaxBody) {
        vqerrno = 84;
        return -1;
    }
    reply->len = hdr->length;
    reply->data = nullptr;
    if (reply->len > 0) {
        reply->data = static_cast<char *>(malloc(reply->len));
        if (reply->data == nullptr) {
            vqerrno = 23;
            return -1;
        }
        int got = chanRead_(chan, reply->data, static_cast<int>(reply->len));
        // A short body counts as failure, and the pointer is cleared after the free so that the
        // caller cannot free it again.
        if (got != static_cast<int>(reply->len)) {
            free(reply->data);
            reply->data = nullptr;
            if (verbose)
                vq_syslog(7, "%s: read only %d bytes", fn, got);
            vqerrno = 2;
            return -1;
        }
    }
    if (verbose)
        vq_syslog(7, "%s: Leaving...repy_size=%d", fn, static_cast<int>(reply->len));
    return 0;
}

}

namespace kiv::basechan {

// Records a failure where the caller looks for it: in the third group of sets, or as 8 in
// revents2, replacing any ready bit. The code stays in chanerr either way, and doread relies on
// that to keep refusing a channel with code 7.
void markFailed(int chan, uint64_t *sets, int code)
{
    baseChannel &c = chanAt(chan);
    if (sets != nullptr)
        setBit(sets + 2 * CHAN_SET_WORDS, chan);
    else
        c.revents2 = 8;
    c.chanerr = code;
}

}  // namespace kiv::basechan
