// Reconnection of a registered handle whose connection was lost: a master of the
// list is reached again, the logon replayed, the client registered again, and what
// the client missed meanwhile is made up by synthetic events delivered through
// dispatchMsg before the reconnected callback.
//
// Everything here runs on the handle's receiving thread while `recovering` is set,
// so no other thread reads or writes the connection; the handle mutex is taken
// only to look at `closing` and to swap the socket.
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "channel/channel.h"
#include "channel/ssl.h"
#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "client/daklogon.h"
#include "client/dakrecover.h"
#include "client/libdak_ns.h"
#include "foundation/clock.h"
#include "foundation/conf.h"
#include "foundation/libsyslog.h"
#include "foundation/logclass.h"
#include "foundation/vector.h"
#include "nameservice/sockaddr.h"
#include "wire/libmisc.h"
#include "wire/md_events.h"

namespace {

const char *const kName = "recover";
// Without kFlagExtended in the handle's flags a classic re-registration goes out as 4, with it as
// 129. Both are answered under 5.
constexpr int kOpRegister = 4;
constexpr int kOpRegisterExt = 129;
constexpr int kOpRegisterReply = 5;
constexpr int kOpReRegisterMd = 332;
constexpr int kOpReRegisterMdReply = 333;
// This bit and the next belong to the handle's flags. kRegFlagMd has the same value as kFlagMd but
// is tested in the registration record's own flags, so the two are not interchangeable.
constexpr int kFlagExtended = 2;
constexpr int kFlagMd = 4;
constexpr int kLogonImpersonated = 2;
constexpr int kRegFlagMd = 4;        // the registration's own bit, never sent again
// Counts walks in which no word of the list gave a connection. With the pause of 1000 ms after
// each, the list is read again after about ten seconds plus the time spent connecting.
constexpr int kPassesPerReread = 10;
constexpr int kPauseMs = 1000;
constexpr int kUnitUpdateLost = 25;  // "The cluster is not responding"

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool traceRecover()
{
    return (daklogclass & kiv::daklc::LC_RECOVER) != 0;
}

bool closingSet(dak_handle_t *h)
{
    kiv::MutexLock lock(&h->mutex);
    return h->closing != 0;
}

// recover turns these into its next move: None counts a pass and pauses, Closing ends the run with
// 0, NoSocket ends it with 26. After Connected the handle's fd is open and masterAddr holds the
// peer.
enum class Walk { Connected, None, Closing, NoSocket };

// One walk of the master list: the first word that resolves and accepts a
// connection becomes the handle's socket.
Walk connectMaster(dak_handle_t *h, char *word)
{
    dak_libconf_t *conf = h->libconf;
    char *cursor = conf->masterList;
    while (_getNextWord_r(&cursor, word) != nullptr) {
        // Starts as the configured port and is handed to masterAddrinfo by address, so a word of
        // the list can bring its own port.
        int port = conf->port;
        struct addrinfo *ai = kiv::masterAddrinfo(word, conf->port, &port);
        if (ai == nullptr)
            continue;
        {
            // Looking at closing and swapping the socket happen under one lock, so no new socket
            // is put into a handle already marked as closing.
            kiv::MutexLock lock(&h->mutex);
            if (h->closing) {
                kivns_freeaddrinfo(ai);
                return Walk::Closing;
            }
            // The TLS object goes before the descriptor it works on, and the pointer is cleared so
            // that the next word or pass does not free it twice.
            if (h->transport == 1) {
                chan_SSL_free(h->ssl);
                h->ssl = nullptr;
            }
            if (h->fd >= 0)
                close(h->fd);
            // The socket is created per word because its family comes from the resolved address.
            // If the connection then fails, the descriptor stays in the handle and is closed by
            // the next word or the next pass.
            h->fd = _chanClientSocket_(ai->ai_family, 0);
            if (h->fd < 0) {
                h->fd = -1;
                kivns_freeaddrinfo(ai);
                return Walk::NoSocket;
            }
        }
        // The buffer is cleared first because the new address can be shorter than the one it
        // replaces, whose tail would otherwise remain.
        memset(h->masterAddr, 0, kiv::kSockaddrBuf);
        memcpy(h->masterAddr, ai->ai_addr, ai->ai_addrlen);
        kivns_freeaddrinfo(ai);
        sockaddr_setport(h->masterAddr, port);
        // Connecting can take up to the configured timeout, so it runs outside the mutex and
        // another thread can still mark the handle as closing meanwhile.
        if (_chanConnect_(h->fd, h->masterAddr, kiv::secondsToMs(conf->connectTimeout)) >= 0)
            return Walk::Connected;
    }
    return Walk::None;
}

// A new connection owes nothing: replies the old one still owed never come on it,
// and its idle time starts now.
void freshConnection(dak_handle_t *h)
{
    kiv::MutexLock lock(&h->mutex);
    h->owedCount = 0;
    kiv::clearTlsBuffered(h);
    h->awaitingReply = 0;
    h->lastIO = kiv::clockNow();
}

// Sends request (when given) and reads until a message of operation want; other
// messages are dropped. The body length with *reply filled, or -1 (the exchange's
// error number).
int awaitReply(dak_handle_t *h, char *request, int length, int want, kiv::Reply *reply)
{
    bool first = true;
    for (;;) {
        char *body = nullptr;
        // The request goes out with the first call alone. Later rounds pass null and length 0, so
        // they read on without sending it again.
        int n = kiv::calldakkd_helper(h, first ? request : nullptr, first ? length : 0, &reply->hdr,
                                      &body);
        first = false;
        if (n < 0)
            return -1;
        if (reply->hdr.operation != want) {
            free(body);
            continue;
        }
        // A body left from an earlier exchange is released before reply takes over the new one.
        // Nothing of reply->body is touched when the exchange fails.
        free(reply->body);
        reply->body = body;
        reply->length = n;
        return n;
    }
}

// How a re-registration ended: Done with the result of recover, or Retry for the
// next pass (the exchange failed or its reply did not decode).
enum class Pass { Done, Retry };

// Steps of the classic re-registration after the logon.
Pass reRegisterClassic(dak_handle_t *h, int *rc)
{
    dak_registerreq *reg = h->registerreq;
    int op = (h->flags & kFlagExtended) ? kOpRegisterExt : kOpRegister;
    // The bit is masked out just while the record is encoded, and the registration gets its old
    // value back before the result is even checked. With flags 5 the master receives 1 and the
    // handle keeps 5.
    int saved = reg->flags;
    reg->flags &= ~kRegFlagMd;
    int length = 0;
    char *request = kiv::encodeRequest(
        op, xdrsize_dak_registerreq(reg),
        [&](XDR *x, header *hdr) { return xdr_dak_registerreq(x, reg, hdr) != 0; }, &length);
    reg->flags = saved;
    if (request == nullptr) {
        *rc = dak_errno == 2 ? 2 : 3;
        return Pass::Done;
    }
    kiv::Reply reply;
    int n = awaitReply(h, request, length, kOpRegisterReply, &reply);
    free(request);
    if (n < 0) {
        if (traceRecover())
            dak_syslog(LOG_DEBUG, "%s: calldakkd_helper failed", kName);
        return Pass::Retry;
    }
    // A refusal is final: the master was reached and said no, so the run ends with 19 while the
    // error number carries the master's own status.
    if (reply.hdr.status != 0) {
        kiv::setErr(reply.hdr.status);
        *rc = 19;
        return Pass::Done;
    }
    // The body holds three records back to back, so they must be decoded in this order. The echoed
    // registration is not used, but reading it moves the stream on to the allocations. Zeroed
    // records let the cleanup below run even when decoding stopped at the first one.
    dak_registerreq held{};
    dak_allocation_info_reply allocs{};
    dak_container_info_reply containers{};
    struct header hdr = reply.hdr;
    XDR xdrs;
    xdrmem_create(&xdrs, reply.body, static_cast<u_int>(reply.length), XDR_DECODE);
    const char *failed = nullptr;
    if (!kiv::xdrElement<xdr_dak_registerreq>(&xdrs, &held, &hdr))
        failed = "%s: xdr error for register";
    else if (!kiv::xdrElement<xdr_dak_allocation_info_reply>(&xdrs, &allocs, &hdr))
        failed = "%s: xdr error for allocation info";
    else if (!kiv::xdrElement<xdr_dak_container_info_reply>(&xdrs, &containers, &hdr))
        failed = "%s: xdr error for container info";
    xdr_destroy(&xdrs);
    kiv::xdrFree<xdr_dak_registerreq>(&held, &hdr);
    if (failed != nullptr) {
        dak_syslog(LOG_ERR, failed, kName);
        dak_clear_allocationInfoReply(&allocs);
        dak_clear_containerInfoReply(&containers);
        return Pass::Retry;
    }
    *rc = kiv::recoverEvents(h, &allocs, &containers);
    // The lists may be released only now, because the events recoverEvents delivers borrow their
    // strings and host arrays.
    dak_clear_allocationInfoReply(&allocs);
    dak_clear_containerInfoReply(&containers);
    return Pass::Done;
}

// The multi-dimensional re-registration (request 332). 0, or -1 with the error
// number set; *retry tells a failure that another connection may mend (the
// exchange failed, or its reply did not decode) from a refusal by the master.
int registerClientInfoMD(dak_handle_t *h, dak_registerreq *reg, kiv_recoveryinfo_md *info,
                         kiv_recoveryinfo_md **result, bool *retry)
{
    *retry = false;
    if (h == nullptr || info == nullptr || result == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    // Set before the exchange and kept if it fails, so from here on recover picks the
    // multi-dimensional path for this handle.
    h->flags |= kFlagMd;
    // Computed in 64 bits, since four times the sum can exceed an int. The factor covers the
    // header too, which is then taken off again: sizes 100 and 200 with a header of H give 4 *
    // (300 + H) - H, or 1200 + 3H. The check below keeps bound plus header within 0x7fffffff.
    long long bound = 4LL * (static_cast<long long>(xdrsize_dak_registerreq(reg)) + xdrsize_kiv_recoveryinfo_md(info)
                             + DAK_HEADER_LEN)
        - DAK_HEADER_LEN;
    if (bound > 0x7fffffff - DAK_HEADER_LEN) {
        kiv::setErr(2);
        return -1;
    }
    int length = 0;
    char *request = kiv::encodeRequest(
        kOpReRegisterMd, static_cast<int>(bound),
        [&](XDR *x, header *hdr) {
            return kiv::xdrElement<xdr_dak_registerreq>(x, reg, hdr)
                && kiv::xdrElement<xdr_kiv_recoveryinfo_md>(x, info, hdr);
        },
        &length);
    if (request == nullptr)
        return -1;
    kiv::Reply reply;
    int n = awaitReply(h, request, length, kOpReRegisterMdReply, &reply);
    free(request);
    if (n < 0) {
        kiv::setErr(25);
        *retry = true;
        return -1;
    }
    // retry stays false here, so reRegisterMD ends the run with -1 instead of trying another
    // connection.
    if (reply.hdr.status != 0) {
        kiv::setErr(reply.hdr.status);
        return -1;
    }
    dak_container_info_reply containers{};
    if (!kiv::decodeReply(reply, [&](XDR *x, header *hdr) {
            return kiv::xdrElement<xdr_dak_container_info_reply>(x, &containers, hdr) != 0;
        })) {
        *retry = true;
        return -1;
    }
    // The master answers with containers alone, so the other fields of the result stay zero. The
    // containers are duplicated because the decoded reply is released before returning, while the
    // result lives on with the caller.
    auto *out = static_cast<kiv_recoveryinfo_md *>(calloc(1, sizeof(kiv_recoveryinfo_md)));
    dak_container_t **copies = kiv::dup_dak_container_array(containers.containerCount, containers.containers);
    // A null copy counts as a failure only when there was something to copy; an empty container
    // list is a valid answer. Either allocation may have succeeded alone, so both are undone.
    if (out == nullptr || (containers.containerCount > 0 && copies == nullptr)) {
        free(out);
        for (int i = 0; copies != nullptr && i < containers.containerCount; i++)
            dak_free_container(copies[i]);
        free(copies);
        dak_clear_containerInfoReply(&containers);
        kiv::setErr(2);
        return -1;
    }
    out->containers = copies;
    // The count follows the array, so a result without an array reports 0 containers.
    out->containerCount = copies != nullptr ? containers.containerCount : 0;
    dak_clear_containerInfoReply(&containers);
    *result = out;
    return 0;
}

// Steps of the multi-dimensional re-registration after the logon: a failure that
// another connection may mend retries like the classic re-registration does.
Pass reRegisterMD(dak_handle_t *h, int *rc)
{
    // The composite is what the client reports about itself in the request. It is needed until the
    // exchange is over and is released here whatever the outcome.
    kiv_recoveryinfo_md *composite = kiv_composite_recoveryinfo(h);
    if (composite == nullptr) {
        kiv::setErr(2);
        *rc = 2;
        return Pass::Done;
    }
    kiv_recoveryinfo_md *result = nullptr;
    bool retry = false;
    int registered = registerClientInfoMD(h, h->registerreq, composite, &result, &retry);
    // Events are made up only after the master has accepted the registration. The final result is
    // then 0, or 2 when memory ran out; a refused registration leaves -1.
    if (registered == 0)
        registered = kiv::recoverEventsMD(h, result);
    kiv_free_recoveryinfo_md(result);
    kiv_free_recoveryinfo_md(composite);
    if (!retry) {
        *rc = registered;
        return Pass::Done;
    }
    if (traceRecover())
        dak_syslog(LOG_DEBUG, "%s: calldakkd_helper failed", kName);
    return Pass::Retry;
}

// ---- Reconciliation -----------------------------------------------------------------

// The synthetic events of one run, in delivery order by kind. The records borrow
// their strings from the master's lists and the backups, which outlive the
// delivery (a backup a delivered event removes is that event's last reader), except
// the container changes of gone containers, whose strings are copies in `owned`.
struct Synthetic {
    // The lists are filled completely before delivery starts, because the messages hand out the
    // addresses of their elements and a growing vector would move them.
    std::vector<hoststatechange> hostChanges;
    std::vector<containerstatechg> containerChanges;
    std::vector<reclaim> reclaims;
    std::vector<reclaim_ext> reclaimsExt;
    std::vector<allocreply> grants;
    std::vector<void *> owned;  // host and attribute arrays, copied strings

    Synthetic() = default;
    // Two copies would both free the pointers in owned, so copying is ruled out.
    Synthetic(const Synthetic &) = delete;
    Synthetic &operator=(const Synthetic &) = delete;
    ~Synthetic()
    {
        for (void *p : owned)
            free(p);
    }
    // Takes p over (null when it is null); false when it cannot be kept.
    template <class T>
    T *own(T *p)
    {
        if (p == nullptr)
            return nullptr;
        try {
            // The vector itself may fail to grow. p is freed then and null returned, so a caller
            // sees the same result as for a failed allocation and must go on with the returned
            // pointer.
            owned.push_back(p);
        } catch (const std::bad_alloc &) {
            free(p);
            return nullptr;
        }
        return p;
    }
};

// A state change for a container, its strings copied into the run.
bool queueContainer(Synthetic &syn, const char *containerId, int state, const char *allocId,
                    const char *clientName, const dak_container_t *master, bool classic)
{
    // Strings copied before a failure already belong to the run and are freed with it, so
    // returning false needs no cleanup. An absent allocation id or client name is passed on as
    // null and is not a failure.
    containerstatechg e{};
    e.state = state;
    e.containerId = syn.own(strdup(containerId));
    e.allocId = allocId != nullptr ? syn.own(strdup(allocId)) : nullptr;
    e.text1 = clientName != nullptr ? syn.own(strdup(clientName)) : nullptr;
    if (e.containerId == nullptr || (allocId != nullptr && e.allocId == nullptr)
        || (clientName != nullptr && e.text1 == nullptr))
        return false;
    // A container the master no longer lists has no record to take these from, so its exit and
    // info fields stay zero. The info fields are filled in the classic reconciliation alone.
    if (master != nullptr) {
        e.exitStatus = master->value1;
        e.exitReason = master->value2;
        if (classic) {
            e.info1 = master->value7;
            e.info2 = master->value8;
            e.info3 = master->value9;
            e.info4 = master->value10;
        }
    }
    syn.containerChanges.push_back(e);
    return true;
}

// Step 4 of both reconciliations: a change for every master container the backup
// does not hold in that state, and state 0 for every backed-up container the
// master no longer lists.
bool queueContainers(dak_recovery_t *r, Synthetic &syn, int count, const dak_container_t *const *list,
                     const char *clientName, bool classic)
{
    std::set<const dak_containerrecover_t *> seen;
    for (int i = 0; i < count; i++) {
        const dak_container_t *c = list[i];
        if (c == nullptr || c->containerId == nullptr)
            continue;
        auto *b = static_cast<dak_containerrecover_t *>(hashlookup(r->containerBackups, c->containerId));
        // insert runs for every backup found, also when the states differ, so the second loop does
        // not report such a container as gone. With c1 backed up in state 3, a master saying 3
        // gives no event and one saying 5 gives an event with 5. A repeated id fails the insert
        // and is queued again.
        if (b != nullptr && seen.insert(b).second && b->state == c->state)
            continue;
        if (!queueContainer(syn, c->containerId, c->state, c->allocId, clientName, c, classic))
            return false;
    }
    hash_walk_t w;
    hashwalkstart(r->containerBackups, &w);
    // A failure clears ok instead of returning, so that the loop runs out and hashwalkend is still
    // reached.
    bool ok = true;
    while (auto *b = static_cast<dak_containerrecover_t *>(hashwalk(&w)))
        if (ok && seen.count(b) == 0)
            ok = queueContainer(syn, b->containerId, 0, b->allocId, clientName, nullptr, classic);
    hashwalkend(&w);
    return ok;
}

// The host attributes that belong to hosts, taken by pointer from the master's
// record whose host entries they share their names with.
dak_hostattr *attrsFor(Synthetic &syn, const dak_allocation &a, int count, const dak_host *hosts)
{
    // Null means either that there are no attributes or that memory ran out. The caller tells them
    // apart by looking at a.hostAttrs.
    if (a.hostAttrs == nullptr || count <= 0)
        return nullptr;
    auto *attrs = syn.own(static_cast<dak_hostattr *>(calloc(static_cast<size_t>(count), sizeof(dak_hostattr))));
    if (attrs == nullptr)
        return nullptr;
    for (int i = 0; i < count; i++)
        for (int j = 0; j < a.hostCount; j++)
            if (a.hosts[j].hostName == hosts[i].hostName) {
                // Names are matched by pointer, which works because differenceHosts copies gained
                // entries from the master's array, name pointer included. The attribute record is
                // copied shallowly and still borrows from a; a host without a match keeps a zeroed
                // record.
                attrs[i] = a.hostAttrs[j];
                break;
            }
    return attrs;
}

void queueGrant(Synthetic &syn, const dak_allocation &a, const char *consumer, int count, dak_host *hosts,
                dak_hostattr *attrs, char *clientName)
{
    // The grant owns nothing: the arrays and strings must last until it has been dispatched. For
    // an allocation that grew, count and hosts describe the gain, not the new total.
    allocreply g{};
    g.allocId = a.allocId;
    g.text1 = const_cast<char *>(consumer);
    g.hostCount = count;
    g.hosts = hosts;
    g.hostAttrs = attrs;
    g.text2 = clientName;
    syn.grants.push_back(g);
}

void queueReclaim(Synthetic &syn, char *allocId, char *consumer, int count, dak_host *hosts, int whole)
{
    // Both forms are queued because the handle's flags decide only at delivery which one is sent.
    // whole is 1 when the allocation is gone and 0 when it merely lost slots.
    syn.reclaims.push_back(reclaim{allocId, consumer, count, hosts, whole});
    syn.reclaimsExt.push_back(reclaim_ext{allocId, consumer, count, hosts, whole, 0, nullptr});
}

// The hosts of a backup as a plain array of the run.
dak_host *backupHosts(Synthetic &syn, const dak_allocrecover_t *b, int *count)
{
    *count = Vector_size(b->hosts);
    // An empty backup also yields null, so a caller must look at *count to tell it from a failed
    // allocation.
    if (*count <= 0)
        return nullptr;
    auto *hosts = syn.own(static_cast<dak_host *>(calloc(static_cast<size_t>(*count), sizeof(dak_host))));
    // A separate array keeps the event independent of changes to the backup's vector. The host
    // names inside are still the backup's.
    if (hosts != nullptr)
        memcpy(hosts, b->hosts, sizeof(dak_host) * static_cast<size_t>(*count));
    return hosts;
}

// Steps 1 to 3 of the classic reconciliation.
bool queueAllocations(dak_recovery_t *r, Synthetic &syn, dak_allocation_info_reply *allocs, char *clientName)
{
    std::set<const dak_allocrecover_t *> seen;
    for (int i = 0; allocs->allocations != nullptr && i < allocs->allocationCount; i++) {
        dak_allocation &a = allocs->allocations[i];
        if (a.allocId == nullptr)
            continue;
        auto *b = static_cast<dak_allocrecover_t *>(hashlookup(r->allocBackups, a.allocId));
        // An allocation the backup does not know is granted whole, with the consumer of the
        // master's request. The insert marks a known one as seen, and a second record with the
        // same id ends up in this branch as well.
        if (b == nullptr || !seen.insert(b).second) {
            const char *consumer = a.request != nullptr ? a.request->consumer : nullptr;
            queueGrant(syn, a, consumer, a.hostCount, a.hosts, a.hostAttrs, clientName);
            continue;
        }
        // The comparison matches a backed-up host with a single entry, so split entries have to be
        // added up first. With h1 backed up at 4 slots and listed by the master as 2 and 3, the
        // merged 5 gives a gain of 1; unmerged, the 2 would look like a loss of 2.
        kiv::mergeHosts(a.hostCount, a.hosts);
        dak_host *same = nullptr, *lost = nullptr, *gained = nullptr;
        int nSame = 0, nLost = 0, nGained = 0;
        if (kiv::differenceHosts(Vector_size(b->hosts), b->hosts, a.hostCount, a.hosts, &same, &nSame, &lost,
                                 &nLost, &gained, &nGained)
            != 0)
            return false;
        free(same);
        syn.own(lost);
        syn.own(gained);
        // One allocation can gain on one host and lose on another, so both a grant and a partial
        // reclaim may be queued for it.
        if (nGained > 0) {
            dak_hostattr *attrs = attrsFor(syn, a, nGained, gained);
            if (a.hostAttrs != nullptr && attrs == nullptr)
                return false;
            queueGrant(syn, a, b->consumer, nGained, gained, attrs, clientName);
        }
        if (nLost > 0)
            queueReclaim(syn, b->allocId, b->consumer, nLost, lost, 0);
    }
    hash_walk_t w;
    hashwalkstart(r->allocBackups, &w);
    bool ok = true;
    while (auto *b = static_cast<dak_allocrecover_t *>(hashwalk(&w))) {
        // Backups not marked above are allocations the master no longer has. After a failure the
        // remaining ones are passed over, but the walk still goes on to hashwalkend.
        if (!ok || seen.count(b) != 0)
            continue;
        int count = 0;
        dak_host *hosts = backupHosts(syn, b, &count);
        ok = count <= 0 || hosts != nullptr;
        if (ok)
            queueReclaim(syn, b->allocId, b->consumer, count, hosts, 1);
    }
    hashwalkend(&w);
    return ok;
}

// The master's host information of one run, released with the run.
struct HostInfo {
    dak_hostinfo *hosts = nullptr;
    char **attrNames = nullptr;
    int count = 0;
    HostInfo() = default;
    HostInfo(const HostInfo &) = delete;
    HostInfo &operator=(const HostInfo &) = delete;
    // Depends on count matching the array, which is why queueHostStates stores it before it can
    // return.
    ~HostInfo() { dak_free_hostinfo(hosts, count, attrNames); }
};

// Step 5: a change for every backed-up host whose state the master reports
// otherwise than the client was last told. The changes borrow the index entry's
// host name and the backup's strings.
void queueHostStates(dak_handle_t *h, dak_recovery_t *r, Synthetic &syn, char *clientName, HostInfo &info)
{
    dak_hostquery query{const_cast<char *>(""), nullptr};
    int n = kiv::getHostInfo(h, &query, &info.hosts, &info.attrNames);
    info.count = n > 0 ? n : 0;
    // Host information is a supplement: without it the run goes on and merely reports no host
    // changes.
    if (n <= 0) {
        if (traceRecover())
            dak_syslog(LOG_ERR, "%s: getHostInfo return %d", kName, n);
        return;
    }
    for (int i = 0; i < n; i++) {
        const dak_hostinfo &hi = info.hosts[i];
        if (hi.hostName == nullptr)
            continue;
        // The index leads from a host name to the backed-up allocations using it, so a host the
        // client has no part in is skipped.
        auto *e = static_cast<dak_hostrecover_t *>(hashlookup(r->hostIndex, hi.hostName));
        if (e == nullptr)
            continue;
        // The last state told is kept per allocation, so one host can cause several events. If
        // allocation A was told state 1 and B state 2, a master reporting 2 gives an event for A
        // alone.
        for (int k = 0; k < Vector_size(e->allocs); k++) {
            dak_allocrecover_t *b = e->allocs[k];
            for (int j = 0; j < Vector_size(b->hosts); j++) {
                if (!equalhost(b->hosts[j].hostName, hi.hostName))
                    continue;
                // hostStates runs parallel to hosts, so index j must mean the same host in both.
                if (b->hostStates[j] != hi.number)
                    syn.hostChanges.push_back(hoststatechange{e->hostName, hi.number, b->allocId, clientName,
                                                              b->consumer, b->hosts[j].slots});
                break;
            }
        }
    }
}

}  // namespace

namespace kiv {

// The pause is called through this pointer, so it can be replaced without touching the loop in
// recover.
void (*recoverPause)(int ms) = sleepMs;

// Splits two host lists by slots into unchanged, lost and gained. Old a:4, b:2, c:1 against new
// a:3, b:5, d:2 gives lost a:1 and c:1, gained b:3 and d:2, and nothing unchanged. On 0 the caller
// frees the three arrays, empty ones too; on -1 all three are null.
int differenceHosts(int oldCount, const dak_host *oldHosts, int newCount, const dak_host *newHosts,
                    dak_host **same, int *sameCount, dak_host **lost, int *lostCount,
                    dak_host **gained, int *gainedCount)
{
    oldCount = oldHosts != nullptr && oldCount > 0 ? oldCount : 0;
    newCount = newHosts != nullptr && newCount > 0 ? newCount : 0;
    *sameCount = *lostCount = *gainedCount = 0;
    *same = static_cast<dak_host *>(calloc(static_cast<size_t>(oldCount) + 1, sizeof(dak_host)));
    *lost = static_cast<dak_host *>(calloc(static_cast<size_t>(oldCount) + 1, sizeof(dak_host)));
    *gained = static_cast<dak_host *>(
        calloc(static_cast<size_t>(oldCount) + static_cast<size_t>(newCount) + 1, sizeof(dak_host)));
    // The extra element in each array keeps an empty list from asking for zero bytes, where a null
    // result would look like a failure. gained has room for both counts, as both loops below add
    // to it.
    if (*same == nullptr || *lost == nullptr || *gained == nullptr) {
        free(*same);
        free(*lost);
        free(*gained);
        *same = *lost = *gained = nullptr;
        return -1;
    }
    for (int i = 0; i < oldCount; i++) {
        const dak_host &o = oldHosts[i];
        int match = -1;
        // Entries with 0 slots are passed over because mergeHosts leaves them behind for repeated
        // hosts; they count as absent.
        for (int j = 0; j < newCount && match < 0; j++)
            if (newHosts[j].slots != 0 && equalhost(o.hostName, newHosts[j].hostName))
                match = j;
        if (match < 0) {
            (*lost)[(*lostCount)++] = o;
            continue;
        }
        const dak_host &n = newHosts[match];
        if (o.slots == n.slots) {
            (*same)[(*sameCount)++] = o;
        } else if (o.slots > n.slots) {
            // A loss carries the old entry's name pointer and a gain the new entry's. attrsFor
            // relies on the latter when it looks for the attributes of a gained host.
            dak_host d = o;
            d.slots = o.slots - n.slots;
            (*lost)[(*lostCount)++] = d;
        } else {
            dak_host d = n;
            d.slots = n.slots - o.slots;
            (*gained)[(*gainedCount)++] = d;
        }
    }
    for (int j = 0; j < newCount; j++) {
        if (newHosts[j].slots == 0)
            continue;
        // Hosts present in both lists were settled by the first loop, so this one adds just those
        // the old list does not name, with their full slot count.
        bool known = false;
        for (int i = 0; i < oldCount && !known; i++)
            known = equalhost(oldHosts[i].hostName, newHosts[j].hostName) != 0;
        if (!known)
            (*gained)[(*gainedCount)++] = newHosts[j];
    }
    return 0;
}

// Adds the slots of repeated names to the first entry: h1:2, h2:1, h1:3 becomes h1:5, h2:1, h1:0.
// Entries are zeroed rather than removed, which keeps the array aligned with the attribute array
// beside it. Names are compared by exact spelling, and entries without a name are left as they
// are.
void mergeHosts(int count, dak_host *hosts)
{
    if (hosts == nullptr)
        return;
    std::unordered_map<std::string_view, int> first;
    for (int i = 0; i < count; i++) {
        if (hosts[i].hostName == nullptr)
            continue;
        auto [it, added] = first.emplace(hosts[i].hostName, i);
        if (added)
            continue;
        hosts[it->second].slots += hosts[i].slots;
        hosts[i].slots = 0;
    }
}

// Compares the backups with the master's lists, queues the differences and then delivers them. The
// comparison has to be finished first because a delivered event can remove a backup. If queueing
// fails, 2 is returned before any event has gone out.
int recoverEvents(dak_handle_t *h, dak_allocation_info_reply *allocs, const dak_container_info_reply *containers)
{
    dak_recovery_t *r = h->recovery;
    char *clientName = h->registerreq != nullptr ? h->registerreq->name : nullptr;
    try {
        Synthetic syn;
        HostInfo info;
        if (!queueAllocations(r, syn, allocs, clientName))
            return 2;
        // The classic reply holds an array of records while queueContainers takes an array of
        // pointers, as the multi-dimensional result has it.
        std::vector<const dak_container_t *> list;
        for (int i = 0; containers->containers != nullptr && i < containers->containerCount; i++)
            list.push_back(&containers->containers[i]);
        if (!queueContainers(r, syn, static_cast<int>(list.size()), list.data(), clientName, true))
            return 2;
        queueHostStates(h, r, syn, clientName, info);

        // Host changes go first because they borrow the allocation id and consumer of backups that
        // a later reclaim may remove. Reclaims precede grants, so lost slots are given up before
        // gained ones are announced.
        for (hoststatechange &e : syn.hostChanges)
            dispatchMsg(h, DAK_MSG_HOST_STATE, &e);
        for (containerstatechg &e : syn.containerChanges)
            dispatchMsg(h, DAK_MSG_CONTAINER_STATE, &e);
        if (!syn.reclaims.empty()) {
            // One message carries all reclaims. The extended form wants an array of pointers to
            // the records, the plain form the array of records itself.
            if (h->flags & kFlagExtended) {
                std::vector<reclaim_ext *> entries;
                for (reclaim_ext &e : syn.reclaimsExt)
                    entries.push_back(&e);
                dak_allocreclaim_ext all{static_cast<int>(entries.size()), entries.data(), clientName, 0};
                dispatchMsg(h, DAK_MSG_RECLAIM_EXT, &all);
            } else {
                dak_allocreclaim all{static_cast<int>(syn.reclaims.size()), syn.reclaims.data(), clientName, 0};
                dispatchMsg(h, DAK_MSG_RECLAIM, &all);
            }
        }
        for (allocreply &g : syn.grants)
            dispatchMsg(h, DAK_MSG_ALLOCREPLY, &g);
    } catch (const std::bad_alloc &) {
        return 2;
    }
    return 0;
}

// Reconciles containers alone, without allocations or host states, then fails the unit updates
// still pending. A null info counts as an empty list, so each backed-up container is reported with
// state 0.
int recoverEventsMD(dak_handle_t *h, const kiv_recoveryinfo_md *info)
{
    dak_recovery_t *r = h->recovery;
    char *clientName = h->registerreq != nullptr ? h->registerreq->name : nullptr;
    try {
        Synthetic syn;
        if (!queueContainers(r, syn, info != nullptr && info->containers != nullptr ? info->containerCount : 0,
                             info != nullptr ? info->containers : nullptr, clientName, false))
            return 2;
        for (containerstatechg &e : syn.containerChanges)
            dispatchMsg(h, DAK_MSG_CONTAINER_STATE, &e);
    } catch (const std::bad_alloc &) {
        return 2;
    }
    // The updates the old connection left unanswered never will be.
    for (;;) {
        void *entry = nullptr;
        {
            // One entry is taken out per lock and the walk starts afresh each time, since removal
            // changes the table and the delivery below runs without the mutex. The loop ends when
            // no entry comes out.
            MutexLock lock(&h->mutex);
            hash_walk_t w;
            hashwalkstart(r->pendingUnitUpdates, &w);
            auto *u = static_cast<kiv_updateunitreq_md *>(hashwalk(&w));
            hashwalkend(&w);
            if (u != nullptr)
                entry = hashrm(r->pendingUnitUpdates, u->requestId);
        }
        if (entry == nullptr)
            break;
        auto *u = static_cast<kiv_updateunitreq_md *>(entry);
        // The message borrows the request id from the entry, so the entry may be freed only after
        // dispatchMsg has returned.
        kiv_unitupdatereply_md failed{nullptr, kUnitUpdateLost, u->requestId};
        dispatchMsg(h, DAK_MSG_UNITUPDATE_MD, &failed);
        freeUnitUpdateReqRecover(entry);
    }
    return 0;
}

// Loops until a registration ends for good, the handle is closing or a failure is final. Returns 0
// on success and also when closing was seen, 2 without memory, 3 when the request cannot be
// encoded, 19 when the classic registration is refused, 26 without a socket, 43 when the logon
// gives -2, and -1 for a failed multi-dimensional registration.
int recover(dak_handle_t *h)
{
    dak_libconf_t *conf = h->libconf;
    // No word can be longer than the list it comes from, so a buffer of the list's size fits each
    // of them.
    size_t size = strlen(conf->masterList) + 1;
    char *word = static_cast<char *>(malloc(size));
    if (word == nullptr)
        return 2;
    int passes = 0;
    int rc = 0;
    for (;;) {
        if (passes >= kPassesPerReread) {
            const char *confPath = h->openOptions != nullptr ? h->openOptions->confPath : nullptr;
            // Without a new list the old one stays in use and passes is not reset, so the next
            // pass asks again.
            if (char *list = dak_getconfparam("KIV_MASTER_LIST", confPath)) {
                free(conf->masterList);
                conf->masterList = list;
                passes = 0;
                size = strlen(list) + 1;
                // The new list may hold longer words, so the buffer must follow its size before
                // the next walk. When realloc fails, word still points to the old block, which is
                // freed after the loop.
                char *grown = static_cast<char *>(realloc(word, size));
                if (grown == nullptr) {
                    rc = 2;
                    break;
                }
                word = grown;
            }
        }
        if (closingSet(h))
            break;
        Walk walk = connectMaster(h, word);
        if (walk == Walk::Closing)
            break;
        if (walk == Walk::NoSocket) {
            rc = 26;
            break;
        }
        if (walk == Walk::None) {
            if (traceRecover())
                dak_syslog(LOG_DEBUG, "%s: retrying to connect to dakkd ...", kName);
            // Counts here alone: a master that accepts but then fails in TLS, logon or
            // registration does not bring the list closer to being read again.
            passes++;
            recoverPause(kPauseMs);
            continue;
        }
        // Has to come before the TLS handshake and the logon, so that neither starts with counters
        // or buffered data of the lost connection.
        freshConnection(h);
        sockNoDelay(h->fd);
        if (h->transport == 1
            && chanSSLConnect(h->sslCtx, &h->ssl, h->tlsParams, "dakkd", conf->masterList, h->fd,
                              secondsToMs(conf->readTimeout))
                < 0) {
            if (traceRecover())
                dak_syslog(LOG_DEBUG, "%s: chanSSLConnect failed (%M), retrying to connect to dakkd ...", kName);
            recoverPause(kPauseMs);
            // The failed socket and TLS object stay in the handle; connectMaster releases them at
            // the start of the next attempt.
            continue;
        }
        // Stays 0 when the handle has neither a security context nor an impersonated logon with a
        // kept secret, and registration then follows directly.
        int logon = 0;
        if (h->secCtx != nullptr)
            logon = recover_logon(h);
        else if ((h->logonFlags & kLogonImpersonated) && h->recovery->logonSecret != nullptr)
            logon = recover_logon_impersonate(h);
        // A logon result of -2 ends the run. Other non-zero results skip the registration, wait
        // and start over with a new connection.
        if (logon == -2) {
            rc = 43;
            break;
        }
        // Every pass that fails from here on waits before the next, as one that found
        // no master does: a master that accepts and hangs up at once must not make the
        // thread spin.
        if (logon == 0) {
            Pass pass = (h->flags & kFlagMd) ? reRegisterMD(h, &rc) : reRegisterClassic(h, &rc);
            if (pass == Pass::Done)
                break;
        }
        recoverPause(kPauseMs);
    }
    free(word);
    return rc;
}

}  // namespace kiv

extern "C" {

int kiv_register_clientinfo_md(dak_handle_t *h, dak_registerreq *reg, kiv_recoveryinfo_md *info,
                               kiv_recoveryinfo_md **result)
{
    // The caller is not told whether another connection might help; it gets -1 in both cases and
    // has the error number to go by.
    bool retry = false;
    return registerClientInfoMD(h, reg, info, result, &retry);
}

}  // extern "C"
