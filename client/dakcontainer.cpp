// Container requests and their per-thread batching: between dak_startchunk and
// dak_endchunk a thread's start, signal and modify calls are queued on the handle
// and sent as one message whose combined reply holds one reply per call.
#include "client/dakcontainer.h"

#include <syslog.h>

#include <cstring>

#include "client/copykit.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"
#include "foundation/sigmap.h"
#include "foundation/vector.h"

namespace {

// Used both as the status a queued result carries until its reply is read and as the error number
// that tells the caller of a queued call that its -1 means "queued", not "failed".
constexpr int kQueued = 118;
constexpr int kDefaultWaitPeriod = 120;

// What a thread's batching key points to: its batch, null while none is open.
struct ChunkHolder {
    // Null means that no batch is open; an open batch without calls has a vector of size 0, so
    // tests for an open batch look at the pointer and not at the size.
    dak_chunkitem_t **items;  // Vector of item pointers
};

// Makes the thread's holder on first use and stores it under the handle's key. A holder made here
// has null items, so callers still have to check whether a batch is open.
ChunkHolder *getThreadTls(dak_handle_t *h)
{
    if (!h->chunkKeyValid) {
        kiv::setErr(117);
        return nullptr;
    }
    void *v = nullptr;
    dak_tls_get(h->chunkKey, &v);
    if (v != nullptr)
        return static_cast<ChunkHolder *>(v);
    auto *holder = static_cast<ChunkHolder *>(calloc(1, sizeof(ChunkHolder)));
    if (holder == nullptr) {
        kiv::setErr(2);
        return nullptr;
    }
    dak_tls_set(h->chunkKey, holder);
    return holder;
}

// Releases the holder once its batch is closed.
void freeThreadTls(dak_handle_t *h, ChunkHolder *holder)
{
    // A holder with an open batch stays, because the thread's later calls must still find it
    // through the key.
    if (holder == nullptr || holder->items != nullptr)
        return;
    free(holder);
    // The slot is cleared so that the next getThreadTls makes a new holder instead of returning
    // the freed one.
    dak_tls_set(h->chunkKey, nullptr);
}

// The message always goes with the item. Without withResult the result record survives, which
// dak_endchunk needs once it has put the pointer into the caller's array.
void freeItem(dak_chunkitem_t *item, bool withResult)
{
    free(item->message);
    if (withResult && item->ret != nullptr) {
        free(item->ret->data);
        free(item->ret);
    }
    free(item);
}

// Closes the thread's batch; the results go with the items unless handed out.
void closeBatch(dak_handle_t *h, ChunkHolder *holder, bool withResults)
{
    for (int i = 0; i < Vector_size(holder->items); i++)
        freeItem(holder->items[i], withResults);
    Vector_free(holder->items);
    // Items must be null before freeThreadTls runs, as it keeps a holder whose items are still
    // set.
    holder->items = nullptr;
    freeThreadTls(h, holder);
}

// Decodes a batched start's reply; dak_endchunk calls it with replyBody and replyLength set for
// this item. The return value is not looked at there, so a failure reaches the caller through the
// result's status.
int startcontainerCallback(dak_chunkitem_t *item)
{
    struct header hdr;
    initheader(&hdr);
    hdr.operation = 14;
    dak_container_start_reply *reply = nullptr;
    XDR xdrs;
    xdrmem_create(&xdrs, item->replyBody, static_cast<u_int>(item->replyLength), XDR_DECODE);
    bool ok = xdr_dak_container_start_reply(&xdrs, &reply, &hdr) != 0;
    xdr_destroy(&xdrs);
    if (!ok || reply == nullptr) {
        // Replaces the status that dak_endchunk has just copied from the reply header.
        item->ret->status = 3;
        return -1;
    }
    // The id is copied because the decoded reply is released on the next line, while the result
    // lives until dak_freechunkrets.
    item->ret->data = reply->containerId != nullptr ? strdup(reply->containerId) : nullptr;
    dak_free_containerStartReply(reply);
    return 0;
}

// Queues the message in the thread's batch when one is open. 1 when queued (the
// message taken, error 118), 0 when the call goes out directly, -1 on failure (the
// message freed).
int queueIfBatching(dak_handle_t *h, char *message, int length, dak_chunkdecode_t decode, void *tag, int replyOp)
{
    if (!kiv::isinchunk(h))
        return 0;
    // addChunkItem takes the message over only on success, so a failed call leaves it to be freed
    // here.
    if (addChunkItem(h, message, length, decode, kQueued, tag, replyOp) != 0) {
        free(message);
        return -1;
    }
    kiv::setErr(kQueued);
    return 1;
}

// Sends an encoded message for replyOp; the status word fails the call.
int send(dak_handle_t *h, char *message, int length, int replyOp, kiv::Reply *reply)
{
    int n = calldakkd(h, message, length, &reply->hdr, &reply->body, replyOp);
    // The message is released whether or not the exchange worked, so callers give it up by calling
    // send and must not free it again.
    free(message);
    if (n < 0)
        return -1;
    reply->length = n;
    if (reply->hdr.status != 0) {
        kiv::setErr(reply->hdr.status);
        return -1;
    }
    return 0;
}

// Passes the function name as the first argument, so each format has to start with its own %s.
// __VA_OPT__ drops the comma when a call has no further arguments.
#define MODLOG(fmt, ...) dak_syslog(LOG_DEBUG, fmt, "dak_modifyContainer()" __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

namespace kiv {

// Checks a start request and may change it: with docker containers the spec's command is replaced.
// That command is released with free, so it must come from malloc or strdup, or be null.
bool checkStartReq(dak_container_start_req *req)
{
    if (req == nullptr || req->hostName == nullptr || req->spec == nullptr || req->allocId == nullptr)
        return false;
    dak_container_spec *spec = req->spec;
    // Runs before the check for an empty command, so a start with docker containers passes even
    // when the caller gave no command.
    if (spec->docker != nullptr && spec->dockerContainerNum > 0) {
        dak_syslog(LOG_DEBUG, "checkStartReq(): set activity command for activity with Docker container defined");
        // The copy is made before the old command is freed; when memory runs out the spec keeps
        // the command it had.
        char *cmd = strdup(kDockerCommand);
        if (cmd == nullptr)
            return false;
        free(spec->command);
        spec->command = cmd;
    }
    if (spec->command == nullptr || spec->command[0] == '\0')
        return false;
    // A soft limit of -1 is still accepted; -2 and below reject the whole request.
    for (const dak_rlimit &l : spec->rlimits)
        if (l.soft < -1)
            return false;
    return true;
}

int containerCmp(const void *a, const void *b)
{
    const char *x = static_cast<const dak_container_t *>(a)->containerId;
    const char *y = static_cast<const dak_container_t *>(b)->containerId;
    bool ex = x == nullptr || *x == '\0';
    bool ey = y == nullptr || *y == '\0';
    // One empty id sorts first, two empty ids are equal. Null and "" count as the same, which also
    // keeps null away from strlen below.
    if (ex || ey)
        return ex && ey ? 0 : ex ? -1 : 1;
    // Length decides before text, so "99" comes before "100", which strcmp alone would put the
    // other way round.
    size_t lx = strlen(x), ly = strlen(y);
    if (lx != ly)
        return lx < ly ? -1 : 1;
    return strcmp(x, y);
}

// Looks the holder up without making one, unlike getThreadTls, so asking leaves the thread's slot
// as it was. A batch counts as open even before its first call is queued.
bool isinchunk(dak_handle_t *h)
{
    if (!h->chunkKeyValid) {
        setErr(117);
        return false;
    }
    void *v = nullptr;
    dak_tls_get(h->chunkKey, &v);
    return v != nullptr && static_cast<ChunkHolder *>(v)->items != nullptr;
}

// Each round reads one header, and cursor and remaining move by the same amounts, so remaining is
// the number of bytes left after the cursor. On success the cursor stands at the body, whose
// length has not yet been compared with remaining; the caller must do that before reading it.
int wait4OpCode(dak_handle_t *h, char **cursor, int *remaining, struct header *hdr, int expected)
{
    for (;;) {
        if (*remaining < DAK_HEADER_LEN) {
            setErr(3);
            return -1;
        }
        XDR xdrs;
        xdrmem_create(&xdrs, *cursor, DAK_HEADER_LEN, XDR_DECODE);
        bool ok = xdr_header(&xdrs, hdr) != 0;
        xdr_destroy(&xdrs);
        // A negative length would move the cursor backwards and turn into a huge size in malloc
        // and memcpy.
        if (!ok || hdr->length < 0) {
            setErr(3);
            return -1;
        }
        *cursor += DAK_HEADER_LEN;
        *remaining -= DAK_HEADER_LEN;
        if (hdr->operation == expected)
            return 0;
        // Checked before the copy, so that memcpy stays within the combined reply.
        if (hdr->length > *remaining) {
            setErr(3);
            return -1;
        }
        char *body = nullptr;
        if (hdr->length > 0) {
            body = static_cast<char *>(malloc(static_cast<size_t>(hdr->length)));
            if (body == nullptr) {
                setErr(2);
                return -1;
            }
            memcpy(body, *cursor, static_cast<size_t>(hdr->length));
        }
        *cursor += hdr->length;
        *remaining -= hdr->length;
        if (*remaining == 0) {
            // The reply the item waits for never came.
            free(body);
            setErr(13);
            return -1;
        }
        {
            // The lock covers the push onto the handle and ends with this block, before the body
            // is freed.
            MutexLock lock(&h->mutex);
            pushMessage(h, hdr, body);
        }
        free(body);
    }
}

}  // namespace kiv

extern "C" {

// Replaces dst's strings by copies of src's; a null path or NetworkClassID in src leaves dst's own
// in place. After a failure dst can be partly filled, so the caller releases it as a whole, as
// dak_modifyContainer does.
int dup_cgroups(dak_cgroups *dst, const dak_cgroups *src)
{
    // The loop below indexes dst's disk-limit arrays by src's count, so the two counts must be
    // equal.
    if (dst == nullptr || src == nullptr || dst->diskLimitNumber != src->diskLimitNumber)
        return -1;
    if (src->path != nullptr) {
        // The new string is made before the old one is freed, so dst keeps a valid path when
        // strdup fails.
        char *p = strdup(src->path);
        if (p == nullptr)
            return -1;
        free(dst->path);
        dst->path = p;
    }
    if (src->NetworkClassID != nullptr) {
        char *n = strdup(src->NetworkClassID);
        if (n == nullptr)
            return -1;
        free(dst->NetworkClassID);
        dst->NetworkClassID = n;
    }
    dst->CPULimit = src->CPULimit;
    dst->cpuQutaUs = src->cpuQutaUs;
    dst->memoryLimit = src->memoryLimit;
    dst->memorySwapLimit = src->memorySwapLimit;
    dst->priorityClass = src->priorityClass;
    for (int i = 0; i < src->diskLimitNumber; i++) {
        free(dst->diskLimitDevIDs[i]);
        free(dst->diskLimitOperation[i]);
        if (!kiv::dupStr(&dst->diskLimitDevIDs[i], src->diskLimitDevIDs[i])
            || !kiv::dupStr(&dst->diskLimitOperation[i], src->diskLimitOperation[i]))
            return -1;
        dst->diskLimitBps[i] = src->diskLimitBps[i];
    }
    return 0;
}

// The message stays the caller's on -1 and belongs to the batch on 0, when closeBatch will free
// it.
int addChunkItem(dak_handle_t *h, char *message, int length, dak_chunkdecode_t decode, int status, void *apiTag,
                 int replyOp)
{
    ChunkHolder *holder = getThreadTls(h);
    if (holder == nullptr)
        return -1;
    // Error 119 stands for a batch in the wrong state: none open here and in dak_endchunk, one
    // already open in dak_startchunk.
    if (holder->items == nullptr) {
        kiv::setErr(119);
        return -1;
    }
    auto *item = static_cast<dak_chunkitem_t *>(calloc(1, sizeof(dak_chunkitem_t)));
    auto *ret = static_cast<dak_chunkret_t *>(calloc(1, sizeof(dak_chunkret_t)));
    // The push comes last in the condition, so the vector holds the item only if both allocations
    // worked, and on failure both can be freed without leaving a pointer behind in the batch. The
    // vector's address is passed because a push may move it.
    if (item == nullptr || ret == nullptr || Vector_pushback_p(&holder->items, item) < 0) {
        free(item);
        free(ret);
        kiv::setErr(2);
        return -1;
    }
    ret->status = status;
    ret->apiTag = apiTag;
    *item = dak_chunkitem_t{decode, replyOp, message, length, nullptr, 0, ret};
    return 0;
}

int dak_startchunk(dak_handle_t *h)
{
    if (h == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    ChunkHolder *holder = getThreadTls(h);
    if (holder == nullptr)
        return -1;
    // Batches do not nest: a second start on the same thread fails and leaves the open batch and
    // its queued calls untouched.
    if (holder->items != nullptr) {
        kiv::setErr(119);
        return -1;
    }
    holder->items = static_cast<dak_chunkitem_t **>(Vector(sizeof(void *)));
    if (holder->items == nullptr) {
        // Gives the holder back, so a failed start leaves the thread without one.
        freeThreadTls(h, holder);
        kiv::setErr(2);
        return -1;
    }
    return 0;
}

// Once an open batch is found, every way out closes it, so a failed end cannot be repeated with
// the same calls. *rets and *count are written only on success; on failure the results are freed
// together with the items.
int dak_endchunk(dak_handle_t *h, dak_chunkret_t ***rets, int *count)
{
    if (h == nullptr || rets == nullptr || count == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    ChunkHolder *holder = getThreadTls(h);
    if (holder == nullptr)
        return -1;
    if (holder->items == nullptr) {
        // getThreadTls may just have made this holder, so it is released again.
        freeThreadTls(h, holder);
        kiv::setErr(119);
        return -1;
    }
    int n = Vector_size(holder->items);
    // An empty batch is closed with -1 and nothing is sent.
    if (n <= 0) {
        closeBatch(h, holder, true);
        return -1;
    }
    // Summed in 64 bits because many messages together can exceed an int. The buffer is made only
    // if the sum plus the outer header still fits one, as that length is passed to calldakkd as an
    // int.
    long long total = 0;
    for (int i = 0; i < n; i++)
        total += holder->items[i]->length;
    char *buf = total + DAK_HEADER_LEN <= 0x7fffffff ? static_cast<char *>(malloc(static_cast<size_t>(total) + DAK_HEADER_LEN)) : nullptr;
    if (buf == nullptr) {
        closeBatch(h, holder, true);
        kiv::setErr(2);
        return -1;
    }
    struct header hdr;
    initheader(&hdr);
    hdr.operation = 206;
    // The outer length counts the queued messages with their own headers, but not the outer header
    // itself.
    hdr.length = static_cast<int>(total);
    XDR xdrs;
    xdrmem_create(&xdrs, buf, DAK_HEADER_LEN, XDR_ENCODE);
    bool ok = xdr_header(&xdrs, &hdr) != 0;
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        closeBatch(h, holder, true);
        kiv::setErr(3);
        return -1;
    }
    char *at = buf + DAK_HEADER_LEN;
    // Messages go out in the order they were queued, and the reply loop below relies on the same
    // order to pair each reply with its call.
    for (int i = 0; i < n; i++) {
        memcpy(at, holder->items[i]->message, static_cast<size_t>(holder->items[i]->length));
        at += holder->items[i]->length;
    }
    kiv::Reply reply;
    int got = calldakkd(h, buf, static_cast<int>(total) + DAK_HEADER_LEN, &reply.hdr, &reply.body, 207);
    free(buf);
    if (got < 0) {
        closeBatch(h, holder, true);
        return -1;
    }
    // A status on the combined reply concerns the batch as a whole: each result gets it, and the
    // function still returns 0. Callers therefore have to look at every result's status.
    if (reply.hdr.status != 0) {
        for (int i = 0; i < n; i++)
            holder->items[i]->ret->status = reply.hdr.status;
    } else {
        char *cursor = reply.body;
        int remaining = got;
        // For a start followed by a signal this waits for operation 15, then for 17; messages with
        // another operation in between are queued as events by wait4OpCode.
        for (int i = 0; i < n; i++) {
            dak_chunkitem_t *item = holder->items[i];
            struct header ih;
            if (kiv::wait4OpCode(h, &cursor, &remaining, &ih, item->replyOp) != 0) {
                closeBatch(h, holder, true);
                return -1;
            }
            item->ret->status = ih.status;
            // wait4OpCode leaves this check to its caller; without it the decoder could read past
            // the reply.
            if (ih.length > remaining) {
                closeBatch(h, holder, true);
                kiv::setErr(3);
                return -1;
            }
            // Signal and modify calls are queued without a decoder, so for them the status is the
            // whole result.
            if (ih.length > 0 && item->decode != nullptr) {
                item->replyBody = cursor;
                item->replyLength = ih.length;
                item->decode(item);
                // The body belongs to the combined reply, so the pointer is dropped once the
                // decoder is done.
                item->replyBody = nullptr;
            }
            // The body is skipped even when nothing decoded it, since the next header starts right
            // behind it.
            cursor += ih.length;
            remaining -= ih.length;
        }
    }
    auto **out = static_cast<dak_chunkret_t **>(calloc(static_cast<size_t>(n), sizeof(dak_chunkret_t *)));
    if (out == nullptr) {
        closeBatch(h, holder, true);
        kiv::setErr(2);
        return -1;
    }
    for (int i = 0; i < n; i++)
        out[i] = holder->items[i]->ret;
    // The result records now belong to the array, so only the items and their messages are freed.
    closeBatch(h, holder, false);
    *rets = out;
    *count = n;
    return 0;
}

// Takes the array and the count as dak_endchunk gave them; a start's container id goes with its
// result, so a caller who wants to keep it copies it first.
void dak_freechunkrets(dak_chunkret_t **rets, int count)
{
    if (rets == nullptr)
        return;
    for (int i = 0; i < count; i++) {
        if (rets[i] != nullptr)
            free(rets[i]->data);
        free(rets[i]);
    }
    free(rets);
}

int dak_startcontainer(dak_handle_t *h, dak_container_start_req *req, char **containerId)
{
    if (h == nullptr || req == nullptr || !kiv::checkStartReq(req)) {
        kiv::setErr(1);
        return -1;
    }
    dak_container_spec *spec = req->spec;
    bool hasController = spec->jobController != nullptr && spec->jobController[0] != '\0';
    // Written into the caller's spec, not a copy: with a job controller or flag 0x1 a period of 0
    // becomes 120, while 5 stays 5.
    if ((hasController || (req->flags & 0x1)) && spec->controlWaitPeriod < 1)
        spec->controlWaitPeriod = kDefaultWaitPeriod;
    // The body carries what the master uses; the rest travels as zero.
    dak_container_start_req body{};
    body.allocId = req->allocId;
    body.hostName = req->hostName;
    body.tag = req->tag;
    body.spec = spec;
    body.flags = req->flags;
    body.clientData = req->clientData;
    body.decisionId = req->decisionId;
    // The text travels only when its flag is set, whatever the pointer holds.
    body.optionText = (req->flags & DAK_START_OPTION_TEXT) ? req->optionText : nullptr;
    dak_container_start_req *bp = &body;
    int length = 0;
    char *message = kiv::encodeRequest(
        14, xdrsize_dak_container_start_req(&body),
        [&](XDR *x, header *hdr) { return xdr_dak_container_start_req(x, &bp, hdr) != 0; }, &length);
    if (message == nullptr)
        return -1;
    int q = queueIfBatching(h, message, length, startcontainerCallback, reinterpret_cast<void *>(&dak_startcontainer), 15);
    // Both outcomes return -1 and in both the message is already given up; the error number tells
    // them apart, 118 for queued.
    if (q != 0)
        return -1;
    kiv::Reply reply;
    if (send(h, message, length, 15, &reply) < 0)
        return -1;
    dak_container_start_reply *r = nullptr;
    if (!kiv::decodeReply(reply, [&](XDR *x, header *hdr) { return xdr_dak_container_start_reply(x, &r, hdr) != 0; }))
        return -1;
    int rc = 0;
    if (containerId != nullptr) {
        *containerId = r->containerId != nullptr ? strdup(r->containerId) : nullptr;
        // A reply without an id yields a null id and still 0; a failed copy of an existing id
        // gives -1 with error 2.
        if (r->containerId != nullptr && *containerId == nullptr) {
            kiv::setErr(2);
            rc = -1;
        }
    }
    dak_free_containerStartReply(r);
    return rc;
}

int dak_signalcontainer(dak_handle_t *h, dak_container_signal_req *req)
{
    if (h == nullptr || req == nullptr || req->containerId == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    // The translated number goes into a separate body, so the caller's request keeps its local
    // signal number.
    dak_container_signal_req body{req->containerId, dak_encodesig(req->signalNumber), req->flags};
    dak_container_signal_req *bp = &body;
    int length = 0;
    char *message = kiv::encodeRequest(
        16, xdrsize_dak_container_signal_req(&body),
        [&](XDR *x, header *hdr) { return xdr_dak_container_signal_req(x, &bp, hdr) != 0; }, &length);
    if (message == nullptr)
        return -1;
    if (queueIfBatching(h, message, length, nullptr, reinterpret_cast<void *>(&dak_signalcontainer), 17) != 0)
        return -1;
    kiv::Reply reply;
    if (send(h, message, length, 17, &reply) < 0)
        return -1;
    dak_container_signal_reply *r = nullptr;
    if (!kiv::decodeReply(reply, [&](XDR *x, header *) { return xdr_dak_container_signal_reply(x, &r) != 0; }))
        return -1;
    dak_free_containerSignalReply(r);
    return 0;
}

int dak_modifyContainer(dak_handle_t *h, dak_container_modify_req *req)
{
    MODLOG("%s: Entering ");
    if (h == nullptr || req == nullptr) {
        kiv::setErr(1);
        MODLOG("%s: handle, mmodifyReq is NULL");
        return -1;
    }
    // The type and the cgroup are required only when the flags ask for a cgroup change; the
    // container id is required in any case.
    if (req->container_id == nullptr
        || ((req->flags & DAK_MODIFY_CGROUP) && (req->containerType == nullptr || req->cgroup == nullptr))) {
        kiv::setErr(1);
        MODLOG("%s: mmodifyReq's container_id, containerType or cgroup is NULL");
        return -1;
    }
    // A shallow copy: apart from the cgroup, which is duplicated below, the pointers still belong
    // to the caller and must not be freed here.
    dak_container_modify_req body = *req;
    body.cgroup = nullptr;
    if (req->cgroup != nullptr) {
        body.cgroup = dak_create_cgropus(req->cgroup->diskLimitNumber);
        if (body.cgroup == nullptr || dup_cgroups(body.cgroup, req->cgroup) != 0) {
            dak_free_ActivitySpecContainerCG(body.cgroup);
            kiv::setErr(2);
            MODLOG("%s: Not enough memory to allocate for req");
            return -1;
        }
    }
    dak_container_modify_req *bp = &body;
    int length = 0;
    char *message = kiv::encodeRequest(
        360, xdrsize_dak_container_modify_req(&body),
        [&](XDR *x, header *hdr) { return xdr_dak_container_modify_req(x, &bp, hdr) != 0; }, &length);
    // The cgroup copy is needed only for encoding, so it goes before the result is checked and no
    // later exit has to release it.
    dak_free_ActivitySpecContainerCG(body.cgroup);
    if (message == nullptr) {
        if (dak_errno == 2)
            MODLOG("%s: Not enough memory to allocate for reqbuf");
        else
            MODLOG("%s: xdr_encodemsg error");
        return -1;
    }
    int q = queueIfBatching(h, message, length, nullptr, reinterpret_cast<void *>(&dak_modifyContainer), 361);
    // A queued call, where q is 1, is not logged as an error although it returns -1 as well.
    if (q < 0)
        MODLOG("%s: addChunkItem error");
    if (q != 0)
        return -1;
    kiv::Reply reply;
    // The same steps as send, written out so that a failed exchange and a failing status each get
    // their own log line.
    int n = calldakkd(h, message, length, &reply.hdr, &reply.body, 361);
    free(message);
    if (n < 0) {
        MODLOG("%s: calldakkd returned %d  ", n);
        return -1;
    }
    reply.length = n;
    if (reply.hdr.status != 0) {
        kiv::setErr(reply.hdr.status);
        MODLOG("%s: dakerrno:  %d  ", reply.hdr.status);
        return -1;
    }
    dak_container_modify_reply *r = nullptr;
    if (!kiv::decodeReply(reply, [&](XDR *x, header *) { return xdr_dak_container_modify_reply(x, &r) != 0; })) {
        MODLOG("%s: xdr_dak_container_modify_reply error");
        return -1;
    }
    dak_free_containerModifyReply(r);
    return 0;
}

int dak_containerinfo(dak_handle_t *h, dak_container_info_reply *out)
{
    if (h == nullptr || out == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    kiv::Reply reply;
    if (kiv::exchangeEmpty(h, kiv::Call{18, 19}, &reply) < 0)
        return -1;
    if (!kiv::decodeReply(reply, [&](XDR *x, header *hdr) { return xdr_dak_container_info_reply(x, out, hdr) != 0; }))
        return -1;
    // Sorting is needed only from two records on.
    if (out->containerCount > 1 && out->containers != nullptr)
        qsort(out->containers, static_cast<size_t>(out->containerCount), sizeof(dak_container_t), kiv::containerCmp);
    return 0;
}

int dak_controlhost(dak_handle_t *h, dak_controlhostreq *req)
{
    if (h == nullptr || req == nullptr || req->hostName == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    kiv::Reply reply;
    auto encode = [&](XDR *x, header *hdr) { return xdr_dak_controlhostreq(x, req, hdr) != 0; };
    // The exchange's result is the call's result; the reply body is not decoded.
    return kiv::exchangeWith(h, kiv::Call{43, 44}, xdrsize_dak_controlhostreq(req), encode, &reply);
}

}  // extern "C"
