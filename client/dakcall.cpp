// The request/reply primitive: one request written, messages read until its
// reply, pushed events met on the way queued on the handle.
//
// The wire carries no request id, so a reply is matched by its operation alone. A
// request that timed out leaves its reply owed; the next reader drops that reply
// when it arrives instead of taking it for the answer to a later request.
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "channel/channel.h"
#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "client/dakrecover.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"
#include "wire/allocreply.h"
#include "wire/linger.h"
#include "wire/releasereq.h"

namespace {

// Turns an encoded request into a decoded header and a raw body. exchange builds header and body
// in one buffer and hands it to calldakkd, which holds the handle's mutex while calldakkd_helper
// reads one message per turn. Each message is sorted in a fixed order: late reply, error, expected
// reply, pushed event. A successful free or release also goes through postcalldakkd, which
// rebuilds from the request bytes what was given back and queues it as a backup event. The list of
// owed replies and the event queue live on the handle and outlast a single call.
constexpr int kOpError = 110;
constexpr int kOpFreeReply = 11;
constexpr int kOpReleaseReply = 48;
constexpr int kStatusUnknownHost = 18;
// A release sent with this flag queues no backup record.
constexpr int kReleaseNoBackup = 0x20;
constexpr int kOpFreeReplyMd = 320;
constexpr int kOpReleaseReplyMd = 327;
constexpr int kFlagExtended = 2;
constexpr int kFlagMd = 4;

// Pushed operations and the event codes they carry, in event-code order; operation
// 26 carries code 6 instead of 2 on a handle that registered extended.
struct EventOp {
    int operation;
    int code;
};
constexpr EventOp kEventOps[] = {
    {27, 1},  {26, 2},  {51, 3},  {52, 4},  {210, 7},  {275, 8},
    {312, 9}, {325, 10}, {315, 11}, {316, 12}, {353, 13},
};

int writeBytes(dak_handle_t *h, char *buf, int n)
{
    return h->transport == 1 ? sslwriteblock(h->ssl, buf, n) : writeblock(h->fd, buf, n);
}

// Bytes the TLS layer already holds decrypted: the socket may show nothing more.
bool tlsPending(dak_handle_t *h)
{
    return h->transport == 1 && h->ssl != nullptr && SSL_pending(h->ssl) > 0;
}

// Takes content over in every case: the queued message holds it, or release is called on it.
// Nothing is reported back, so a lost event does not fail the request that caused it.
void queueEvent(dak_handle_t *h, int code, void *content, void (*release)(void *))
{
    auto *m = static_cast<dak_message_t *>(calloc(1, sizeof(dak_message_t)));
    if (m == nullptr) {
        release(content);
        return;
    }
    m->code = code;
    m->content = content;
    if (kiv::queueMessage(h, m) != 0) {
        free(m);
        release(content);
    }
}

// The backup record of a slot allocation given back: one reclaim of the plain or
// the extended form holding the allocation id and the hosts. Takes allocId and the
// hosts over.
void queueReclaimBackup(dak_handle_t *h, char *allocId, int hostCount, dak_host *hosts,
                        int wholeAllocation)
{
    // For the paths where no record could be built: id and hosts were handed over, so they have to
    // be freed here.
    auto dropHosts = [&] {
        free(allocId);
        if (hosts != nullptr)
            for (int i = 0; i < hostCount; i++)
                dak_clear_host(&hosts[i]);
        free(hosts);
    };
    if (h->flags & kFlagExtended) {
        auto *rec = static_cast<dak_allocreclaim_ext *>(calloc(1, sizeof(dak_allocreclaim_ext)));
        auto *entry = static_cast<reclaim_ext *>(calloc(1, sizeof(reclaim_ext)));
        auto **array = static_cast<reclaim_ext **>(calloc(1, sizeof(reclaim_ext *)));
        // All three blocks are checked before any is linked to another, so each can be freed by
        // itself.
        if (rec == nullptr || entry == nullptr || array == nullptr) {
            free(rec);
            free(entry);
            free(array);
            dropHosts();
            return;
        }
        *entry = reclaim_ext{allocId, nullptr, hostCount, hosts, wholeAllocation, 0, nullptr};
        // The extended form holds an array of pointers to entries; the plain form below points
        // straight at its single entry.
        array[0] = entry;
        rec->reclaimCount = 1;
        rec->reclaims = array;
        queueEvent(h, 17, rec, [](void *p) { dak_free_allocreclaim_extbackup(static_cast<dak_allocreclaim_ext *>(p)); });
        return;
    }
    auto *rec = static_cast<dak_allocreclaim *>(calloc(1, sizeof(dak_allocreclaim)));
    auto *entry = static_cast<reclaim *>(calloc(1, sizeof(reclaim)));
    if (rec == nullptr || entry == nullptr) {
        free(rec);
        free(entry);
        dropHosts();
        return;
    }
    *entry = reclaim{allocId, nullptr, hostCount, hosts, wholeAllocation};
    rec->reclaimCount = 1;
    rec->reclaims = entry;
    queueEvent(h, 16, rec, [](void *p) { dak_free_allocreclaimbackup(static_cast<dak_allocreclaim *>(p)); });
}

}  // namespace

namespace kiv {

// Returns 0 for an operation that is not in the table. A null handle gets the plain code, so
// operation 26 then gives 2.
int eventCodeOf(const dak_handle_t *h, int operation)
{
    for (const EventOp &e : kEventOps)
        if (e.operation == operation)
            return e.code == 2 && h != nullptr && (h->flags & kFlagExtended) ? 6 : e.code;
    return 0;
}

// The body stays the caller's to free. calldakkd ignores the result, so a message that cannot be
// decoded or queued is dropped and the wait goes on.
int pushMessage(dak_handle_t *h, const struct header *hdr, const char *body)
{
    if (h == nullptr || hdr == nullptr || h->eventQueue == nullptr)
        return -1;
    auto *m = static_cast<dak_message_t *>(calloc(1, sizeof(dak_message_t)));
    if (m == nullptr)
        return -1;
    // Until decoding succeeds only the message shell is freed; once it has, the failure path below
    // needs dak_free_message for the decoded content as well.
    if (decodeMessage(h, m, hdr, body) != 0) {
        free(m);
        return -1;
    }
    if (queueMessage(h, m) != 0) {
        dak_free_message(m);
        return -1;
    }
    return 0;
}

void noteOwedReply(dak_handle_t *h, int expected)
{
    // A full list forgets its oldest entry to make room. Order matters, since dropOwedReply reads
    // index 0 as the request that has waited longest.
    if (h->owedCount == DAK_MAX_OWED) {
        memmove(h->owed, h->owed + 1, sizeof(int) * (DAK_MAX_OWED - 1));
        h->owedCount--;
    }
    h->owed[h->owedCount++] = expected;
}

// Decides whether a message answers an earlier request that timed out; true tells the caller to
// discard it and read on. With 9 owed and 9 expected again, the first 9 to arrive is dropped and
// the second is taken as the answer.
bool dropOwedReply(dak_handle_t *h, int operation, int expected)
{
    if (h->owedCount == 0)
        return false;
    int match = -1;
    // An error message does not say which request it belongs to, so it is charged to the oldest
    // owed one. This test precedes the one for expected, so that a repeat of the same request does
    // not take the late reply.
    if (operation == kOpError || operation == h->owed[0]) {
        match = 0;
    } else if (operation == expected) {
        // The current request is answered: the owed replies will not come.
        h->owedCount = 0;
        return false;
    } else {
        // Replies are taken to come in request order, so a match further back also settles the
        // entries before it. With 9 and 46 owed and 11 expected, an arriving 46 clears both.
        for (int i = 1; i < h->owedCount && match < 0; i++)
            if (h->owed[i] == operation)
                match = i;
        if (match < 0)
            return false;
    }
    dak_syslog(LOG_DEBUG, "%s: dropping the late reply %d of a request that timed out",
               "calldakkd", operation);
    // Removes the entries up to and including the match: with three owed and match 1, one entry
    // moves to the front and owedCount becomes 1.
    memmove(h->owed, h->owed + match + 1, sizeof(int) * static_cast<size_t>(h->owedCount - match - 1));
    h->owedCount -= match + 1;
    return true;
}

// Writes the request, if there is one, and reads exactly one message of whatever kind. Returns the
// body length with a new buffer in *body, 0 with a null body, or -1 with the error number set.
int calldakkd_helper(dak_handle_t *h, char *request, int length, struct header *hdr,
                     char **body)
{
    *body = nullptr;
    if (request != nullptr && length > 0) {
        if (writeBytes(h, request, length) != length) {
            setErr(26);
            return -1;
        }
        h->lastIO = clockNow();
        h->awaitingReply = 1;
    }
    // Decrypted bytes waiting in the TLS layer do not show on the socket, so polling alone could
    // time out with a message at hand. The timeout applies to each message, so pushed events can
    // stretch a call beyond readTimeout.
    if (!tlsPending(h) && socktimer(h->fd, secondsToMs(h->libconf->readTimeout)) <= 0) {
        setErr(27);
        return -1;
    }
    char head[DAK_HEADER_LEN];
    if (kiv::readBytes(h, head, DAK_HEADER_LEN) != DAK_HEADER_LEN) {
        setErr(26);
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, head, DAK_HEADER_LEN, XDR_DECODE);
    bool ok = xdr_header(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        setErr(3);
        return -1;
    }
    int n = hdr->length;
    if (n > CHAN_MAX_BODY) {
        // The rest of the stream cannot be framed any more.
        shutdown(h->fd, SHUT_RDWR);
        setErr(13);
        return -1;
    }
    if (n > 0) {
        char *buf = static_cast<char *>(malloc(static_cast<size_t>(n)));
        if (buf == nullptr) {
            setErr(2);
            return -1;
        }
        if (kiv::readBytes(h, buf, n) != n) {
            free(buf);
            setErr(26);
            return -1;
        }
        *body = buf;
    } else {
        // A negative length counts as no body, which keeps negative results for errors.
        n = 0;
    }
    h->lastIO = clockNow();
    h->awaitingReply = 0;
    return n;
}

// Does nothing unless the handle registered callbacks. The backup comes from the request bytes, so
// it must run while the request buffer still exists; exchange frees it only after calldakkd
// returns.
void postcalldakkd(dak_handle_t *h, const char *request, int length, const struct header *reply)
{
    if (h->registerreq == nullptr || h->registerreq->callbacks == nullptr)
        return;
    // The request still begins with its header; without bytes behind it there is no body to
    // decode.
    if (request == nullptr || length <= DAK_HEADER_LEN)
        return;
    if ((h->flags & kFlagMd) && reply->operation == kOpFreeReplyMd) {
        freeAllocBackupMD(h, request, length, reply);
        return;
    }
    if ((h->flags & kFlagMd) && reply->operation == kOpReleaseReplyMd) {
        releaseAllocBackupMD(h, request, length, reply);
        return;
    }
    if (reply->operation != kOpFreeReply && reply->operation != kOpReleaseReply)
        return;
    struct header hdr;
    initheader(&hdr);
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char *>(request) + DAK_HEADER_LEN,
                  static_cast<u_int>(length - DAK_HEADER_LEN), XDR_DECODE);
    // A free carries only the allocation id, so its backup has no hosts and is marked as the whole
    // allocation; a release passes its hosts and 0.
    if (reply->operation == kOpFreeReply) {
        char *allocId = nullptr;
        bool ok = xdr_string2(&xdrs, &allocId);
        xdr_destroy(&xdrs);
        if (ok)
            queueReclaimBackup(h, allocId, 0, nullptr, 1);
        else
            free(allocId);
        return;
    }
    dak_releasereq req;
    bool ok = xdr_dak_releasereq(&xdrs, &req, &hdr);
    xdr_destroy(&xdrs);
    if (!ok)
        return;
    // The backup does not use the linger records. They are released here and the fields cleared,
    // so that xdrFree below finds nothing left of them.
    if (req.lingers != nullptr)
        for (int i = 0; i < req.lingerCount; i++)
            dak_free_linger(req.lingers[i]);
    free(req.lingers);
    req.lingers = nullptr;
    req.lingerCount = 0;
    // The id and the hosts move into the backup record. Clearing them keeps xdrFree from freeing
    // what queueReclaimBackup now owns.
    if (!(req.flags & kReleaseNoBackup)) {
        queueReclaimBackup(h, req.allocId, req.hostCount, req.hosts, 0);
        req.allocId = nullptr;
        req.hosts = nullptr;
        req.hostCount = 0;
    }
    xdrFree<xdr_dak_releasereq>(&req, &hdr);
}

// bodyBound is only an upper limit for the buffer; the length written is the position the encoder
// reached.
int exchange(dak_handle_t *h, const Call &call, int bodyBound, BodyFn fn, void *ctx, Reply *reply)
{
    // Added up in 64 bits: a bound near INT_MAX plus the header would overflow an int. A size
    // above INT_MAX fails with 2 like a failed allocation, and a negative bound counts as 0.
    long long size = DAK_HEADER_LEN + static_cast<long long>(bodyBound > 0 ? bodyBound : 0);
    char *buf = size <= INT_MAX ? static_cast<char *>(calloc(1, static_cast<size_t>(size))) : nullptr;
    if (buf == nullptr) {
        setErr(2);
        return -1;
    }
    struct header hdr;
    initheader(&hdr);
    hdr.operation = call.op;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    // Without an encoder the request is the header alone.
    bool ok = fn != nullptr ? xdr_encodemsg(&xdrs, ctx, &hdr, fn) : xdr_header(&xdrs, &hdr);
    int length = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        setErr(3);
        return -1;
    }
    int n = calldakkd(h, buf, length, &reply->hdr, &reply->body, call.reply);
    free(buf);
    if (n < 0) {
        // Replaces the detailed number, such as 26 or 27, with 25. calldakkd has already used the
        // 27 to note the owed reply.
        if (call.flags & kCallExchangeErr25)
            setErr(25);
        return -1;
    }
    reply->length = n;
    // With kCallNoStatus a nonzero status is left in reply->hdr for the caller to judge.
    if (!(call.flags & kCallNoStatus) && reply->hdr.status != 0) {
        setErr(reply->hdr.status);
        return -1;
    }
    return 0;
}

// The body is the strings one after another in list order, with no count in front.
int stringsRequest(dak_handle_t *h, const Call &call, std::initializer_list<const char *> texts, Reply *reply)
{
    int bound = 0;
    for (const char *t : texts)
        bound += xdrsizeString(t);
    return exchangeWith(h, call, bound, [&](XDR *x, header *) {
        for (const char *t : texts) {
            char *s = const_cast<char *>(t);
            if (!xdr_string2(x, &s))
                return false;
        }
        return true;
    }, reply);
}

int stringsRequest(dak_handle_t *h, const Call &call, std::initializer_list<const char *> texts)
{
    Reply r;
    return stringsRequest(h, call, texts, &r);
}

int sizeStrings(char *const *names, int count)
{
    int total = 0;
    for (int i = 0; names != nullptr && i < count; i++)
        total += xdrsizeString(names[i]);
    return total;
}

int countNames(char *const *names)
{
    int n = 0;
    while (names != nullptr && names[n] != nullptr)
        n++;
    return n;
}

// Indexes names without a null check, unlike sizeStrings, so a positive count needs a real array.
bool encodeStrings(XDR *xdrs, char *const *names, int count)
{
    for (int i = 0; i < count; i++) {
        char *s = names[i];
        if (!xdr_string2(xdrs, &s))
            return false;
    }
    return true;
}

}  // namespace kiv

extern "C" {

// Returns the body length even when the reply's status is nonzero; checking the status is left to
// callers such as exchange. A null body pointer means the reply's body is discarded.
int calldakkd(dak_handle_t *h, char *request, int length, struct header *hdr, char **body,
              int expected)
{
    if (body != nullptr)
        *body = nullptr;
    if (h == nullptr || hdr == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    // Held for the whole exchange: replies are matched by operation alone, so a second thread
    // reading the same connection could take this call's reply.
    kiv::MutexLock lock(&h->mutex);
    if (h->recovering) {
        kiv::setErr(64);
        return -1;
    }
    bool written = request != nullptr && length > 0;
    bool first = true;
    // The request goes out on the first turn only; later turns just read on.
    for (;;) {
        char *b = nullptr;
        int n = kiv::calldakkd_helper(h, first ? request : nullptr, first ? length : 0, hdr, &b);
        first = false;
        if (n < 0) {
            // Only a timeout leaves a reply owed, and only if this call sent a request. This also
            // covers a timeout on a later turn, after events were read.
            if (dak_errno == 27 && written)
                kiv::noteOwedReply(h, expected);
            return -1;
        }
        // Must come before the two tests below, or a late error or a late reply of the same
        // operation would be taken for this request's answer.
        if (kiv::dropOwedReply(h, hdr->operation, expected)) {
            free(b);
            continue;
        }
        if (hdr->operation == kOpError) {
            free(b);
            kiv::setErr(hdr->status);
            return -1;
        }
        if (hdr->operation == expected) {
            if (body != nullptr)
                *body = b;
            else
                free(b);
            // A release answered with status 18 is still backed up like a success, although
            // exchange then reports 18 as an error.
            if (hdr->status == 0 || (hdr->status == kStatusUnknownHost && expected == kOpReleaseReply))
                kiv::postcalldakkd(h, request, length, hdr);
            return n;
        }
        // Neither owed, nor an error, nor the reply: treated as a pushed event, after which the
        // loop waits again.
        kiv::pushMessage(h, hdr, b);
        free(b);
    }
}

}  // extern "C"
