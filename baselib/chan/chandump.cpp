// Diagnostic dumps of the channel table and its queues.
#include "baselib/chan/chandump.h"

#include <rpc/xdr.h>

#include <cstdint>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"
#include "baselib/xdr/kivheader.h"

namespace {

// Turns a pointer into the integer type that the %#lx conversions in the log formats expect; a
// null pointer comes out as 0.
unsigned long addr(const void *p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// The channel of a dump, or null after logging the argument error.
baseChannel *dumpable(int chan, const char *caller, const char *fn)
{
    baseChannel *t = nullptr;
    // The tests run left to right, so the table is fetched only once the number and caller have
    // passed. With chanIndex_() at 8, channels 0 to 7 are accepted and 8 is refused.
    if (chan < 0 || chan >= chanIndex_() || caller == nullptr || chanData_(&t) < 0) {
        vq_syslog(3, "%s: Invalid argument.( chfd %d chanIndex %d caller %#lx)", fn, chan,
                  chanIndex_(), addr(caller));
        return nullptr;
    }
    // Points into the table itself, so the dumps show the live channel and not a copy.
    return &t[chan];
}

void dumpRing(baseChanBuffer *head, int level, const char *caller, const char *what)
{
    if (head == nullptr)
        return;
    vq_syslog(level, "%s/%s: Dumping %s buffer list of the channel :", caller, "dump_channel",
              what);
    baseChanBuffer *b = head;
    // The body runs before the test, so the head is dumped first and a ring holding nothing else
    // still gives one buffer. A null forw also ends the walk, which lets a broken chain be dumped
    // up to the break.
    do {
        dump_buffer(b, level);
        b = b->forw;
    } while (b != head && b != nullptr);
}

void backlog(baseChanBuffer *head, int level, const char *caller, int chan, const char *what)
{
    if (head == nullptr)
        return;
    long count = 0;
    long bytes = 0;
    // Starting after the head leaves it out of both sums, and an empty ring, whose head points to
    // itself, gives no rounds. The links must lead back to head, as nothing else stops the loop.
    for (baseChanBuffer *b = head->forw; b != head; b = b->forw) {
        count++;
        bytes += b->len;
    }
    // An empty queue logs nothing. Kilobytes are rounded down: three buffers of 500 bytes make
    // 1500 / 1024 = 1 K, and a total below 1024 shows as 0 K.
    if (count > 0)
        vq_syslog(level, "%s/%s: %s buffer of the channel [%d] has [%ld] buffers and [%ld K] data",
                  caller, "dump_channel_backlog", what, chan, count, bytes / 1024);
}

}  // namespace

extern "C" {

void dump_buffer(baseChanBuffer *buf, int level)
{
    if (buf == nullptr) {
        vq_syslog(3, "%s: Invalid argument. The buffer is NULL.", "dump_buffer");
        return;
    }
    // Logged ahead of the header checks, so a buffer without data or with a partial header still
    // leaves its line.
    vq_syslog(level, "%s: Dumping buffer %#lx (forw %#lx back %#lx data %#lx pos %d len %d stashed %d)",
              "dump_buffer", addr(buf), addr(buf->forw), addr(buf->back), addr(buf->data),
              static_cast<int>(buf->pos), static_cast<int>(buf->len), buf->stashed);
    uint32_t h = static_cast<uint32_t>(getQrmHeaderLen());
    // A receive buffer still reading its header (len h, pos below it) holds bytes not
    // yet received: nothing there to decode.
    if (buf->data == nullptr || buf->len < h || (buf->len == h && buf->pos < h))
        return;
    XDR xdrs;
    KIVHeader hdr{};
    // The decoder keeps its own position over the buffer's bytes, bounded by len, so buf->pos
    // stays as it was and a dump does not disturb a transfer in progress.
    xdrmem_create(&xdrs, buf->data, buf->len, XDR_DECODE);
    bool ok = xdr_KIVHeader(&xdrs, &hdr);
    // Comes before the result is tested so that the stream is released on both paths.
    xdr_destroy(&xdrs);
    if (!ok) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 1, "%s: %s() failed."), "dump_buffer",
                  "xdr_KIVHeader");
        return;
    }
    vq_syslog(level,
              "%s: Dumping header of data %#lx (opcode %d refcode %d version %d pktnum %d "
              "reserved0 %#x length %d, reserved1 %#x reserved2 %#x checkSum %d)",
              "dump_buffer", addr(buf->data), hdr.opcode, hdr.refcode, hdr.version, hdr.pktnum,
              hdr.reserved0, static_cast<int>(hdr.length), hdr.reserved1, hdr.reserved2,
              static_cast<int>(hdr.checkSum));
}

void dump_channel(int chan, int level, const char *caller)
{
    baseChannel *c = dumpable(chan, caller, "dump_channel");
    if (c == nullptr)
        return;
    vq_syslog(level,
              "%s/%s: Dumping channel %d (handle %d type %d state %d prestate %d chanerr %d "
              "send %#lx recv %#lx revents2 %d flag %#x)",
              caller, "dump_channel", chan, c->handle, c->type, c->state, c->prestate, c->chanerr,
              addr(c->send), addr(c->recv), c->revents2, c->flag);
    // A channel without queues has null heads here, and dumpRing then prints nothing after the
    // summary line.
    dumpRing(c->send, level, caller, "sending");
    dumpRing(c->recv, level, caller, "receiving");
}

void dump_channel_backlog(int chan, int level, const char *caller)
{
    baseChannel *c = dumpable(chan, caller, "dump_channel_backlog");
    if (c == nullptr)
        return;
    backlog(c->send, level, caller, chan, "sending");
    backlog(c->recv, level, caller, chan, "receiving");
}

// Sums len and pos over the ring without its head. Buffers of 100 and 60 bytes with pos 40 and 0
// give totalLen 160, totalSent 40, totalLeft 120 and totalNum 2. Unlike the backlog dump, an empty
// ring still logs a line, with zeros.
void printChanBuff(int level, baseChanBuffer *head, const char *name)
{
    if (head == nullptr)
        return;
    long total = 0;
    long sent = 0;
    int num = 0;
    for (baseChanBuffer *b = head->forw; b != head; b = b->forw) {
        total += b->len;
        sent += b->pos;
        num++;
    }
    vq_syslog(level, "\t%s: totalLen <%d>, totalSent <%d>, totalLeft <%d>, totalNum <%d>", name,
              static_cast<int>(total), static_cast<int>(sent), static_cast<int>(total - sent), num);
}

void printChanData(const char *caller, int level, int chan)
{
    baseChannel *t = nullptr;
    // Returns without logging, unlike dumpable, and checks against the table's maximum size
    // instead of chanIndex_().
    if (chan == -1 || chan < 0 || chan >= getChanMaxSize_() || chanData_(&t) < 0)
        return;
    const baseChannel &c = t[chan];
    vq_syslog(level,
              "%s: channel id: <%d>, socket <%d>, type <%d>, state <%d>, prestate <%d>, "
              "chanerr<%d>.",
              caller != nullptr ? caller : "", chan, c.handle, c.type, c.state, c.prestate,
              c.chanerr);
    printChanBuff(level, c.send, "send");
    printChanBuff(level, c.recv, "recv");
}

void clean_illchannels(int *fds, int num, const char *caller)
{
    if (fds == nullptr || num <= 0 || caller == nullptr) {
        vq_syslog(3, "%s: Invalid argument.( openfd %#lx num %d caller %#lx)", "clean_illchannels",
                  addr(fds), num, addr(caller));
        return;
    }
    baseChannel *t = nullptr;
    if (chanData_(&t) < 0)
        return;
    for (int chan = 0; chan < chanIndex_(); chan++) {
        baseChannel &c = t[chan];
        // Slots without a descriptor are passed over, so a negative entry in fds never matches a
        // channel.
        if (c.state == CH_FREE || c.handle < 0)
            continue;
        bool listed = false;
        // Stops at the first match, so a descriptor repeated in fds has no further effect; several
        // channels holding the same descriptor are each freed in their own round.
        for (int i = 0; i < num && !listed; i++)
            listed = fds[i] == c.handle;
        if (!listed)
            continue;
        vq_syslog(4,
                  "%s/%s: Internal error. The handle %d in the channel is invalid. The channel "
                  "will be freed.",
                  caller, "clean_illchannels", c.handle);
        // Must precede the close, so that the log shows the channel's state and buffers as they
        // were found.
        dump_channel(chan, 4, "clean_illchannels");
        // The descriptor is someone else's now: the channel goes, the descriptor stays.
        c.flag |= CHAN_FLAG_NOCLOSE;
        // Runs before chanClose_ while the slot still holds the handle passed here.
        epoll_del(c.handle, chan);
        chanClose_(chan);
    }
}

}
