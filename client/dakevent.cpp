// Master events: decoding a pushed message into an event, reading the next event of
// a handle (queued ones first, bursts merged), and releasing events by their code.
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"
#include "wire/md_control.h"

namespace {

constexpr int kOpKeepAliveReply = 107;
constexpr int kOpUserInfo = 275;

template <class T, void (*Free)(T *)>
void releaseAs(void *p)
{
    Free(static_cast<T *>(p));
}

template <class T, T *(*Free)(T *)>
void releaseMd(void *p)
{
    Free(static_cast<T *>(p));
}

// Records released through their codec's free direction, then freed.
template <auto Codec>
void releaseByCodec(void *p)
{
    if (p == nullptr)
        return;
    struct header hdr;
    initheader(&hdr);
    kiv::xdrFree<Codec>(static_cast<kiv::XdrRecordOf<Codec> *>(p), &hdr);
    free(p);
}

using Decoder = void *(*)(XDR *, struct header *);

template <auto Dec>
void *decodeAs(XDR *xdrs, struct header *hdr)
{
    return Dec(xdrs, hdr);
}

// One row per event code: the decoder of the record it carries (none for the codes
// the master never sends) and its release function.
struct EventKind {
    Decoder decode;
    void (*release)(void *);
};

constexpr EventKind kKinds[18] = {
    {nullptr, nullptr},
    {decodeAs<xdr_allocreply_a>, releaseAs<allocreply, dak_free_allocreply>},
    {decodeAs<xdr_allocreclaim_a>, releaseAs<dak_allocreclaim, dak_free_allocreclaim>},
    {decodeAs<xdr_containerstatechg_a>, releaseAs<containerstatechg, dak_free_containerstatechg>},
    {decodeAs<xdr_hoststatechange_a>, releaseAs<hoststatechange, dak_free_hoststatechange>},
    {nullptr, nullptr},
    {decodeAs<xdr_allocreclaim_ext_a>, releaseAs<dak_allocreclaim_ext, dak_free_allocreclaim_ext>},
    {decodeAs<xdr_clientdatanotify_a>, releaseAs<datachgnotify, dak_free_datachgnotify>},
    {decodeAs<xdr_containerUserInfoUpdate_a>,
     releaseAs<containerUserInfoUpdate, dak_free_containerinfoUpdate>},
    {decodeAs<xdr_allocreply_md_a>, releaseMd<kiv_allocreply_md, kiv_free_allocreply_md>},
    {decodeAs<xdr_unitupdatereply_md_a>,
     releaseMd<kiv_unitupdatereply_md, kiv_free_unitupdatereply_md>},
    {decodeAs<xdr_allocreclaim_md_a>, releaseMd<kiv_allocreclaim_md, kiv_free_allocreclaim_md>},
    {decodeAs<xdr_recoveryreply_md_a>, releaseMd<kiv_recoveryreply_md, kiv_free_recoveryreply_md>},
    {decodeAs<xdr_containerUsageUpdate_a>,
     releaseAs<containerUsageUpdate, dak_free_containerusageupdate>},
    {nullptr, releaseByCodec<xdr_kiv_allocfreereq_md>},
    {nullptr, releaseByCodec<xdr_kiv_releasereq_md>},
    {nullptr, releaseAs<dak_allocreclaim, dak_free_allocreclaimbackup>},
    {nullptr, releaseAs<dak_allocreclaim_ext, dak_free_allocreclaim_extbackup>},
};

const EventKind *kindOf(int code)
{
    return code >= 1 && code <= 17 ? &kKinds[code] : nullptr;
}

// Decodes body (length bytes) as the record of code; null when it does not decode.
void *decodeBody(int code, struct header *hdr, const char *body, int length)
{
    const EventKind *k = kindOf(code);
    if (k == nullptr || k->decode == nullptr || body == nullptr || length < 1)
        return nullptr;
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char *>(body), static_cast<u_int>(length), XDR_DECODE);
    void *rec = k->decode(&xdrs, hdr);
    xdr_destroy(&xdrs);
    return rec;
}

// The entries the taken arrays hold; counts come from records already decoded.
template <class E>
long long takenEntries(const std::vector<std::pair<int *, E ***>> &from)
{
    long long total = 0;
    for (const auto &f : from)
        total += *f.first > 0 && *f.second != nullptr ? *f.first : 0;
    return total;
}

// Grows the head's array to hold its entries and the taken ones. False (the array
// as it was) when the sum does not fit an int or memory runs out.
template <class E>
bool growFor(E ***array, int count, const std::vector<std::pair<int *, E ***>> &from)
{
    long long total = (count > 0 ? count : 0) + takenEntries(from);
    if (total > INT_MAX)
        return false;
    if (total == 0)
        return true;
    auto *grown = static_cast<E **>(realloc(*array, sizeof(E *) * static_cast<size_t>(total)));
    if (grown == nullptr)
        return false;
    *array = grown;
    return true;
}

// Moves the taken entries behind the head's (the array has grown for them); the
// taken records keep zero counts and null slots.
template <class E>
void appendEntries(int *count, E ***array, const std::vector<std::pair<int *, E ***>> &from)
{
    int n = *count > 0 ? *count : 0;
    for (const auto &f : from) {
        if (*f.first <= 0 || *f.second == nullptr)
            continue;
        memcpy(*array + n, *f.second, sizeof(E *) * static_cast<size_t>(*f.first));
        n += *f.first;
        memset(*f.second, 0, sizeof(E *) * static_cast<size_t>(*f.first));
        *f.first = 0;
    }
    *count = n;
}

// Takes the queued events after the head that match, in queue order; stop ends the
// walk at an event that a merge must not cross.
template <class Match, class Stop>
std::vector<dak_message_t *> takeMatching(link_t *queue, Match &&match, Stop &&stop)
{
    std::vector<dak_message_t *> taken;
    link_t *cursor = nullptr;
    traverseInit(queue, &cursor);
    while (auto *m = static_cast<dak_message_t *>(traverseLink(&cursor))) {
        if (stop(m))
            break;
        if (match(m))
            taken.push_back(m);
    }
    for (dak_message_t *m : taken)
        rmLink(queue, m);
    return taken;
}

bool sameText(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// A merge that cannot be made puts the taken events back in front, in their order,
// so nothing is lost: they are handed out one by one.
void putBack(link_t *queue, const std::vector<dak_message_t *> &taken)
{
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
        if (inLink(queue, *it) != 0)
            dak_free_message(*it);
}

// A burst of grants for one allocation becomes one grant.
void mergeResourceAddMD(link_t *queue, dak_message_t *head, const std::vector<dak_message_t *> &taken)
{
    auto *r = static_cast<kiv_allocreply_md *>(head->content);
    std::vector<std::pair<int *, kiv_decision_md ***>> decisions;
    std::vector<std::pair<int *, kiv_hostattr_md ***>> attrs;
    for (dak_message_t *m : taken) {
        auto *t = static_cast<kiv_allocreply_md *>(m->content);
        decisions.emplace_back(&t->decisionCount, &t->decisions);
        attrs.emplace_back(&t->hostAttrCount, &t->hostAttrs);
    }
    // Both arrays grow before anything moves, so a failure leaves every event whole.
    if (!growFor(&r->decisions, r->decisionCount, decisions)
        || !growFor(&r->hostAttrs, r->hostAttrCount, attrs)) {
        dak_syslog(LOG_ERR, "%s: cannot merge the grants of allocation %s", "mergeResourceAddMD",
                   r->allocId);
        putBack(queue, taken);
        return;
    }
    appendEntries(&r->decisionCount, &r->decisions, decisions);
    appendEntries(&r->hostAttrCount, &r->hostAttrs, attrs);
    for (dak_message_t *m : taken)
        dak_free_message(m);
}

// A burst of reclaims of one client becomes one reclaim.
void mergeResourceReclaimMD(link_t *queue, dak_message_t *head,
                            const std::vector<dak_message_t *> &taken)
{
    auto *r = static_cast<kiv_allocreclaim_md *>(head->content);
    std::vector<std::pair<int *, kiv_decision_md ***>> decisions;
    for (dak_message_t *m : taken) {
        auto *t = static_cast<kiv_allocreclaim_md *>(m->content);
        decisions.emplace_back(&t->decisionCount, &t->decisions);
    }
    if (!growFor(&r->decisions, r->decisionCount, decisions)) {
        dak_syslog(LOG_ERR, "%s: cannot merge the reclaims of client %s",
                   "mergeResourceReclaimMD", r->clientName);
        putBack(queue, taken);
        return;
    }
    appendEntries(&r->decisionCount, &r->decisions, decisions);
    for (dak_message_t *m : taken)
        dak_free_message(m);
}

// Hands out the head of the event queue, merging what follows it.
void takeQueued(dak_handle_t *h, dak_message_t *out)
{
    auto *head = static_cast<dak_message_t *>(popLink(h->eventQueue));
    if (head->code == DAK_MSG_ALLOCREPLY_MD && head->content != nullptr) {
        const char *id = static_cast<kiv_allocreply_md *>(head->content)->allocId;
        auto taken = takeMatching(
            h->eventQueue,
            [&](dak_message_t *m) {
                return m->code == DAK_MSG_ALLOCREPLY_MD && m->content != nullptr
                    && sameText(static_cast<kiv_allocreply_md *>(m->content)->allocId, id);
            },
            [](dak_message_t *) { return false; });
        mergeResourceAddMD(h->eventQueue, head, taken);
    } else if (head->code == DAK_MSG_RECLAIM_MD && head->content != nullptr) {
        const auto *r = static_cast<kiv_allocreclaim_md *>(head->content);
        auto taken = takeMatching(
            h->eventQueue,
            [&](dak_message_t *m) {
                if (m->code != DAK_MSG_RECLAIM_MD || m->content == nullptr)
                    return false;
                const auto *t = static_cast<kiv_allocreclaim_md *>(m->content);
                return sameText(t->clientName, r->clientName) && t->reclaimType == r->reclaimType;
            },
            [](dak_message_t *m) {
                return m->code == DAK_MSG_ALLOCREPLY_MD || m->code == DAK_MSG_RECOVERY_MD;
            });
        mergeResourceReclaimMD(h->eventQueue, head, taken);
    }
    kiv::noteQueued(h);
    out->code = head->code;
    out->content = head->content;
    free(head);
}

// Reads and drops a body the reader does not want.
bool skipBody(dak_handle_t *h, int length)
{
    char buf[4096];
    while (length > 0) {
        int n = length < static_cast<int>(sizeof(buf)) ? length : static_cast<int>(sizeof(buf));
        if (kiv::readBytes(h, buf, n) != n)
            return false;
        length -= n;
    }
    return true;
}

}  // namespace

namespace kiv {

int readBytes(dak_handle_t *h, char *buf, int n)
{
    if (h->transport != 1)
        return readblock(h->fd, buf, n);
    int got = sslreadblock(h->ssl, buf, n);
    noteTlsBuffered(h);
    return got;
}

int queueMessage(dak_handle_t *h, dak_message_t *m)
{
    if (h->eventQueue == nullptr || enqueueLink(h->eventQueue, m) != 0)
        return -1;
    noteQueued(h);
    return 0;
}

int decodeMessage(dak_handle_t *h, dak_message_t *m, const struct header *hdr, const char *body)
{
    if (m == nullptr)
        return -1;
    m->code = 0;
    m->content = nullptr;
    if (h == nullptr || hdr == nullptr || body == nullptr || hdr->length < 1)
        return -1;
    int code = eventCodeOf(h, hdr->operation);
    if (code == 0)
        return -1;
    struct header copy = *hdr;
    void *rec = decodeBody(code, &copy, body, hdr->length);
    if (hdr->operation == kOpUserInfo)
        dak_syslog(LOG_DEBUG, "decodeMessage: m->content is ");
    if (rec == nullptr)
        return -1;
    m->code = code;
    m->content = rec;
    return 0;
}

}  // namespace kiv

extern "C" {

int dak_select(dak_handle_t *h, struct timeval *timeout)
{
    if (h == nullptr || timeout == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    // Taken without the mutex, so only the published count and mark are read: the
    // queue and the TLS state may be changing under another thread's request.
    if (kiv::queuedEvents(h) > 0)
        return 1;
    // Bytes the TLS layer already holds decrypted do not show on the socket.
    if (kiv::tlsBuffered(h))
        return 1;
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    if (ms < 0)
        ms = 0;
    if (ms > INT_MAX)
        ms = INT_MAX;
    struct pollfd p = {h->fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(ms));
}

int dak_read(dak_handle_t *h, dak_message_t *m)
{
    if (h == nullptr || m == nullptr || h->eventQueue == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    if (visitLink(h->eventQueue) != nullptr) {
        takeQueued(h, m);
        return 0;
    }
    char head[DAK_HEADER_LEN];
    if (h->fd < 0 || kiv::readBytes(h, head, DAK_HEADER_LEN) != DAK_HEADER_LEN) {
        kiv::setErr(26);
        return -1;
    }
    h->lastIO = kiv::clockNow();
    h->awaitingReply = 0;
    struct header hdr;
    XDR xdrs;
    xdrmem_create(&xdrs, head, DAK_HEADER_LEN, XDR_DECODE);
    bool ok = xdr_header(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        kiv::setErr(3);
        return -1;
    }
    m->code = 0;
    m->content = nullptr;
    dak_syslog(LOG_DEBUG, "vm_read: received dakked message, hdr.operation = %d", hdr.operation);
    if (hdr.length > CHAN_MAX_BODY) {
        // The rest of the stream cannot be framed any more.
        shutdown(h->fd, SHUT_RDWR);
        kiv::setErr(13);
        return -1;
    }
    // The late reply of a request that timed out is not lost input: drop it whole.
    if (kiv::dropOwedReply(h, hdr.operation, -1)) {
        if (!skipBody(h, hdr.length)) {
            kiv::setErr(26);
            return -1;
        }
        return -2;
    }
    if (hdr.operation == kOpKeepAliveReply)
        return -2;
    int code = kiv::eventCodeOf(h, hdr.operation);
    if (code == 0) {
        kiv::setErr(13);
        return -1;
    }
    if (hdr.operation == kOpUserInfo)
        dak_syslog(LOG_DEBUG, "vm_read:case DAK_CONTAINER_USERINFO_UPDATE: setting m->code = "
                              "CONTAINER_USERINFO_UPDATE");
    if (hdr.length < 1) {
        m->code = code;
        return 0;
    }
    char *body = static_cast<char *>(malloc(static_cast<size_t>(hdr.length)));
    if (body == nullptr) {
        kiv::setErr(2);
        return -1;
    }
    if (kiv::readBytes(h, body, hdr.length) != hdr.length) {
        free(body);
        kiv::setErr(26);
        return -1;
    }
    if (hdr.operation == kOpUserInfo)
        dak_syslog(LOG_DEBUG, "vm_read:     case DAK_CONTAINER_USERINFO_UPDATE:setting :m->content "
                              "= (void*)xdr_containerUserInfoUpdate_a(&xdrs, &hdr)");
    void *rec = decodeBody(code, &hdr, body, hdr.length);
    free(body);
    if (rec == nullptr) {
        kiv::setErr(3);
        return -1;
    }
    m->code = code;
    m->content = rec;
    return 0;
}

void dak_clear_message(dak_message_t *m)
{
    if (m == nullptr)
        return;
    const EventKind *k = kindOf(m->code);
    if (k != nullptr && k->release != nullptr && m->content != nullptr)
        k->release(m->content);
    m->code = 0;
    m->content = nullptr;
}

void dak_free_message(dak_message_t *m)
{
    dak_clear_message(m);
    free(m);
}

dak_allocreclaim *dak_clear_allocreclaimbackup(dak_allocreclaim *r)
{
    if (r == nullptr || r->reclaims == nullptr)
        return r;
    for (int i = 0; i < r->reclaimCount; i++) {
        reclaim &e = r->reclaims[i];
        free(e.allocId);
        for (int j = 0; e.hosts != nullptr && j < e.hostCount; j++)
            dak_clear_host(&e.hosts[j]);
        free(e.hosts);
    }
    free(r->reclaims);
    return r;
}

void dak_free_allocreclaimbackup(dak_allocreclaim *r)
{
    free(dak_clear_allocreclaimbackup(r));
}

dak_allocreclaim_ext *dak_clear_allocreclaim_extbackup(dak_allocreclaim_ext *r)
{
    if (r == nullptr || r->reclaims == nullptr)
        return r;
    for (int i = 0; i < r->reclaimCount; i++) {
        reclaim_ext *e = r->reclaims[i];
        if (e == nullptr)
            continue;
        free(e->allocId);
        for (int j = 0; e->hosts != nullptr && j < e->hostCount; j++)
            dak_clear_host(&e->hosts[j]);
        free(e->hosts);
        for (int j = 0; e->names != nullptr && j < e->nameCount; j++)
            free(e->names[j]);
        free(e->names);
        free(e);
    }
    free(r->reclaims);
    return r;
}

void dak_free_allocreclaim_extbackup(dak_allocreclaim_ext *r)
{
    free(dak_clear_allocreclaim_extbackup(r));
}

}  // extern "C"
