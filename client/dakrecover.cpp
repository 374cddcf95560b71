// The recovery backup: built from a registration reply, followed by every event the
// receiving thread delivers and every free or release the client makes.
#include "client/dakrecover.h"

#include <syslog.h>

#include <cstring>
#include <vector>

#include "client/copykit.h"
#include "client/libmem.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"
#include "foundation/logclass.h"
#include "foundation/vector.h"
#include "wire/libmisc.h"

namespace {

// Keeps private copies of allocations, hosts and containers in hash tables reached through
// h->recovery, in two forms: host-and-slot backups in allocBackups, and decision-based ones in
// mdAllocBackups. The init functions fill the tables, the grant, state, update and reclaim
// handlers edit them, and kiv_composite_recoveryinfo turns the decision-based copies back into a
// structure to report. Free and release requests are first decoded from the sent bytes and queued
// as events; doAllocMDFreeBackup and doAllocMDReleaseBackup take those same record types. The
// hostIndex entries only point at backups that allocBackups owns, so both must change together.
constexpr int kDecisionBuckets = 111;
constexpr int kStateSkipped = 4;  // a decision in this state is not backed up
constexpr int kFlagExtended = 2;

// Both log class bits must be set, so turning on just one of them gives no backup trace.
bool traceBackup()
{
    using namespace kiv::daklc;
    return (daklogclass & LC_EVENT) && (daklogclass & LC_RECOVER);
}

// Folds a null handle and a handle without recovery data into one null result, so the callers need
// a single test.
dak_recovery_t *rec(dak_handle_t *h)
{
    return h != nullptr ? h->recovery : nullptr;
}

// Returns a backup with empty host vectors that is not yet in any table; the caller must install
// it or free it.
dak_allocrecover_t *newAllocBackup(const char *allocId, const char *consumer)
{
    auto *b = static_cast<dak_allocrecover_t *>(log_calloc(1, sizeof(dak_allocrecover_t),
                                                           "newAllocBackup"));
    if (b == nullptr)
        return nullptr;
    b->hosts = static_cast<dak_host *>(Vector(sizeof(dak_host)));
    b->hostStates = static_cast<int *>(Vector(sizeof(int)));
    if (b->hosts == nullptr || b->hostStates == nullptr || !kiv::dupStr(&b->allocId, allocId)
        || !kiv::dupStr(&b->consumer, consumer)) {
        // The calloc left unset members null, so the ordinary free routine can also take this
        // half-built backup.
        kiv::freeAllocationRecover(b);
        return nullptr;
    }
    return b;
}

// Lists b under hostName in the host index, creating the entry when missing.
bool indexHost(dak_recovery_t *r, const char *hostName, dak_allocrecover_t *b)
{
    // The lookup uses the name exactly as given, while hosts inside a backup are compared with
    // equalhost. Later removals must therefore pass the same spelling that was indexed.
    auto *e = static_cast<dak_hostrecover_t *>(hashlookup(r->hostIndex, hostName));
    if (e == nullptr) {
        e = static_cast<dak_hostrecover_t *>(log_calloc(1, sizeof(dak_hostrecover_t), "indexHost"));
        if (e == nullptr)
            return false;
        e->allocs = static_cast<dak_allocrecover_t **>(Vector(sizeof(dak_allocrecover_t *)));
        if (e->allocs == nullptr || !kiv::dupStr(&e->hostName, hostName)) {
            kiv::freeHostRecover(e);
            return false;
        }
        hashinstall(r->hostIndex, hostName, e);
    }
    // The same backup is appended once per call, without a check for duplicates, which is why
    // unindexHost removes just one listing at a time.
    return Vector_pushback_p(&e->allocs, b) >= 0;
}

// Drops the last listing of b under hostName; an entry left empty goes.
void unindexHost(dak_recovery_t *r, const char *hostName, const dak_allocrecover_t *b)
{
    auto *e = static_cast<dak_hostrecover_t *>(hashlookup(r->hostIndex, hostName));
    if (e == nullptr)
        return;
    // Stopping after one match keeps the listings in step with the host entries: a backup listed
    // twice under a name needs two calls to vanish from it.
    for (int i = Vector_size(e->allocs) - 1; i >= 0; i--)
        if (e->allocs[i] == b) {
            Vector_delete(e->allocs, i);
            break;
        }
    if (Vector_size(e->allocs) == 0)
        kiv::freeHostRecover(hashrm(r->hostIndex, hostName));
}

// Appends a host (copied name, slots, state 0) to a backup and indexes it.
bool addBackupHost(dak_recovery_t *r, dak_allocrecover_t *b, const char *hostName, int slots)
{
    dak_host entry{};
    entry.slots = slots;
    // A missing name is refused separately from a failed copy, because the name is the key for the
    // host index.
    if (!kiv::dupStr(&entry.hostName, hostName) || hostName == nullptr)
        return false;
    int state = 0;
    if (Vector_pushback(&b->hosts, &entry) < 0) {
        free(entry.hostName);
        return false;
    }
    // hosts and hostStates are parallel vectors: index j in one describes index j in the other. If
    // the second append fails, the first is taken back so their lengths stay equal.
    if (Vector_pushback(&b->hostStates, &state) < 0) {
        Vector_delete(b->hosts, Vector_size(b->hosts) - 1);
        free(entry.hostName);
        return false;
    }
    // On failure here the host stays in the backup, which now owns the copied name, so the caller
    // must not discard the backup as if nothing had been added.
    return indexHost(r, hostName, b);
}

// Removes a backup with every index listing.
void removeAllocBackup(dak_recovery_t *r, dak_allocrecover_t *b)
{
    // Index listings go first because they are found through the host names that the backup owns,
    // and a listing left behind would point at freed memory.
    for (int i = Vector_size(b->hosts) - 1; i >= 0; i--)
        unindexHost(r, b->hosts[i].hostName, b);
    kiv::freeAllocationRecover(hashrm(r->allocBackups, b->allocId));
}

// Copies both strings and reports nothing on failure; a caller that needs to know must look the id
// up afterwards. It does not search for an existing entry first.
void installContainer(dak_recovery_t *r, const char *id, const char *allocId, int state)
{
    auto *c = static_cast<dak_containerrecover_t *>(
        log_calloc(1, sizeof(dak_containerrecover_t), "containerStateChgBackup"));
    if (c == nullptr)
        return;
    if (!kiv::dupStr(&c->containerId, id) || !kiv::dupStr(&c->allocId, allocId) || id == nullptr) {
        kiv::freeContainerRecover(c);
        return;
    }
    c->state = state;
    hashinstall(r->containerBackups, id, c);
}

// Replaces (or installs) the copy of a decision under its id.
bool storeDecision(dak_mdallocrecover_t *b, const kiv_decision_md *d)
{
    if (d == nullptr || d->decisionId == nullptr)
        return true;
    // The copy is made before the old one is removed, so running out of memory leaves the previous
    // decision in place.
    kiv_decision_md *copy = kiv_copy_decision(d);
    if (copy == nullptr)
        return false;
    kiv_free_decision_md(static_cast<kiv_decision_md *>(hashrm(b->decisions, d->decisionId)));
    hashinstall(b->decisions, d->decisionId, copy);
    return true;
}

// Starts a decision-based backup with an empty decision table. As with newAllocBackup, the caller
// installs or frees the result.
dak_mdallocrecover_t *newMdBackup(const char *allocId, const char *clientName)
{
    auto *b = static_cast<dak_mdallocrecover_t *>(
        log_calloc(1, sizeof(dak_mdallocrecover_t), "newMdBackup"));
    if (b == nullptr)
        return nullptr;
    b->decisions = hashmake(kDecisionBuckets);
    if (!kiv::dupStr(&b->allocId, allocId) || !kiv::dupStr(&b->clientName, clientName)) {
        kiv::freeAllocatinRecoverMD(b);
        return nullptr;
    }
    return b;
}

// Requires h->recovery to be set, which the callers have tested through rec. The removal happens
// under h->mutex; once the entry is out of the table it can be freed after the lock is released,
// which keeps the locked section short.
void dropPendingUpdate(dak_handle_t *h, const char *requestId)
{
    if (requestId == nullptr)
        return;
    void *p;
    {
        kiv::MutexLock lock(&h->mutex);
        p = hashrm(h->recovery->pendingUnitUpdates, requestId);
    }
    kiv::freeUnitUpdateReqRecover(p);
}

// One entry of an event 16 or 17, in the shape both forms share.
struct ReclaimEntry {
    const char *allocId;
    int hostCount;
    const dak_host *hosts;
    // A value of 1 takes the whole allocation back and the host list is then ignored; with other
    // values the list decides.
    int whole;
};

// Applies one reclaim to its backup, and does nothing for an allocation that is not backed up. b
// must not be used after removeAllocBackup, which frees it.
void reclaimEntry(dak_recovery_t *r, const ReclaimEntry &e)
{
    auto *b = static_cast<dak_allocrecover_t *>(hashlookup(r->allocBackups, e.allocId));
    if (b == nullptr)
        return;
    if (e.whole == 1) {
        removeAllocBackup(r, b);
        return;
    }
    for (int i = 0; e.hosts != nullptr && i < e.hostCount; i++) {
        const dak_host &gone = e.hosts[i];
        for (int j = Vector_size(b->hosts) - 1; j >= 0; j--) {
            if (!equalhost(b->hosts[j].hostName, gone.hostName))
                continue;
            // With 8 slots held and 3 reclaimed, 5 remain. With 3 held and 3 or more reclaimed the
            // host is dropped instead, so a count never falls to zero or below through this
            // subtraction.
            if (b->hosts[j].slots > gone.slots) {
                b->hosts[j].slots -= gone.slots;
            } else {
                // The index lists the backup under its own spelling of the name.
                unindexHost(r, b->hosts[j].hostName, b);
                free(b->hosts[j].hostName);
                // The same index leaves both vectors, otherwise the states after j would belong to
                // the wrong hosts.
                Vector_delete(b->hosts, j);
                Vector_delete(b->hostStates, j);
            }
            // Each reclaimed host changes at most one entry, and slots beyond what that entry held
            // are not carried over to another.
            break;
        }
    }
    // Tested once after the loop, so the backup stays valid while later reclaimed hosts are still
    // being applied.
    if (Vector_size(b->hosts) == 0)
        removeAllocBackup(r, b);
}

// Decodes the request body that was sent and queues it as an event of code.
template <auto Codec>
int queueOwnRequest(dak_handle_t *h, const char *request, int length, int code)
{
    using T = kiv::XdrRecordOf<Codec>;
    // A request no longer than the header has no body to decode. The test also keeps the later
    // subtraction above zero before it is cast to unsigned.
    if (request == nullptr || length <= DAK_HEADER_LEN || h->eventQueue == nullptr)
        return -1;
    struct header hdr;
    initheader(&hdr);
    XDR xdrs;
    // Decoding starts behind the header. xdrmem_create takes a non-const pointer, but in decode
    // mode the stream only reads the buffer, so the cast does not lead to a write.
    xdrmem_create(&xdrs, const_cast<char *>(request) + DAK_HEADER_LEN,
                  static_cast<u_int>(length - DAK_HEADER_LEN), XDR_DECODE);
    T *req = kiv::xdrDecodeNew<Codec>(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (req == nullptr)
        return -1;
    auto *m = static_cast<dak_message_t *>(calloc(1, sizeof(dak_message_t)));
    if (m != nullptr) {
        m->code = code;
        m->content = req;
    }
    // Once queueMessage returns 0 the message and its record belong to the queue. On failure both
    // are still owned here: the message shell, what the decoder allocated inside the record, and
    // the record itself are released in turn.
    if (m == nullptr || kiv::queueMessage(h, m) != 0) {
        free(m);
        kiv::xdrFree<Codec>(req, &hdr);
        free(req);
        return -1;
    }
    return 0;
}

}  // namespace

namespace kiv {

// Frees only the backup's own memory. A backup that is in use must go through removeAllocBackup
// instead, because nothing here clears its listings in the host index.
void freeAllocationRecover(void *p)
{
    auto *b = static_cast<dak_allocrecover_t *>(p);
    if (b == nullptr)
        return;
    free(b->allocId);
    free(b->consumer);
    for (int i = 0; i < Vector_size(b->hosts); i++)
        free(b->hosts[i].hostName);
    Vector_free(b->hosts);
    Vector_free(b->hostStates);
    free(b);
}

void freeHostRecover(void *p)
{
    auto *e = static_cast<dak_hostrecover_t *>(p);
    if (e == nullptr)
        return;
    // Frees the array of pointers but not the backups it points at, which belong to allocBackups.
    Vector_free(e->allocs);
    free(e->hostName);
    free(e);
}

void freeContainerRecover(void *p)
{
    auto *c = static_cast<dak_containerrecover_t *>(p);
    if (c == nullptr)
        return;
    free(c->containerId);
    free(c->allocId);
    free(c);
}

void freeAllocatinRecoverMD(void *p)
{
    auto *b = static_cast<dak_mdallocrecover_t *>(p);
    if (b == nullptr)
        return;
    free(b->allocId);
    free(b->clientName);
    // The callback frees each decision copy together with the table, since the backup owns them.
    hashfree(b->decisions, [](void *d) { kiv_free_decision_md(static_cast<kiv_decision_md *>(d)); });
    free(b);
}

void freeUnitUpdateReqRecover(void *p)
{
    kiv_free_unitupdatereq_md(static_cast<kiv_updateunitreq_md *>(p));
}

// Fills the host-and-slot tables, skipping allocations and containers without an id. A failure
// while copying an allocation returns -1 at once and leaves what was already installed in the
// tables.
int initRecoverData(dak_handle_t *h, const dak_allocation_info_reply *allocs,
                    const dak_container_info_reply *containers)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr)
        return -1;
    for (int i = 0; allocs != nullptr && allocs->allocations != nullptr && i < allocs->allocationCount;
         i++) {
        const dak_allocation &a = allocs->allocations[i];
        if (a.allocId == nullptr)
            continue;
        dak_allocrecover_t *b =
            newAllocBackup(a.allocId, a.request != nullptr ? a.request->consumer : nullptr);
        if (b == nullptr)
            return -1;
        for (int j = 0; a.hosts != nullptr && j < a.hostCount; j++)
            if (!addBackupHost(r, b, a.hosts[j].hostName, a.hosts[j].slots)) {
                // Earlier hosts may already be indexed with a pointer to b, so the partial backup
                // is installed rather than freed; that gives it an owner and keeps those pointers
                // valid.
                hashinstall(r->allocBackups, b->allocId, b);
                return -1;
            }
        hashinstall(r->allocBackups, b->allocId, b);
    }
    for (int i = 0; containers != nullptr && containers->containers != nullptr
                    && i < containers->containerCount;
         i++) {
        const dak_container_t &c = containers->containers[i];
        if (c.containerId != nullptr)
            installContainer(r, c.containerId, c.allocId, c.state);
    }
    return 0;
}

// Fills the decision-based table and the container table. An allocation that cannot be converted,
// such as one without an id, is passed over and the rest are still taken.
int initRecoverData_md(dak_handle_t *h, const kiv_recoveryinfo_md *info)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr || info == nullptr)
        return -1;
    for (int i = 0; info->allocations != nullptr && i < info->allocationCount; i++) {
        const kiv_allocation_md *a = info->allocations[i];
        dak_mdallocrecover_t *b = kivConvertAllocationToRecoveryMD(a);
        if (b == nullptr)
            continue;
        // Any backup already held under this id is freed first, so if an id appears twice the
        // later allocation wins.
        freeAllocatinRecoverMD(hashrm(r->mdAllocBackups, b->allocId));
        hashinstall(r->mdAllocBackups, b->allocId, b);
    }
    for (int i = 0; info->containers != nullptr && i < info->containerCount; i++) {
        const dak_container_t *c = info->containers[i];
        if (c != nullptr && c->containerId != nullptr)
            installContainer(r, c->containerId, c->allocId, c->state);
    }
    return 0;
}

// Merges a grant into the backup, creating it on first sight. Missing input or no recovery data
// counts as success with nothing to do, while -1 means a copy could not be made.
int addAllocBackup(dak_handle_t *h, const allocreply *grant)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr || grant == nullptr || grant->allocId == nullptr)
        return 0;
    auto *b = static_cast<dak_allocrecover_t *>(hashlookup(r->allocBackups, grant->allocId));
    if (b == nullptr) {
        b = newAllocBackup(grant->allocId, grant->text1);
        if (b == nullptr)
            return -1;
        // Installed before its hosts are added, so a failure further down leaves a partial backup
        // that the table owns.
        hashinstall(r->allocBackups, b->allocId, b);
    }
    for (int i = 0; grant->hosts != nullptr && i < grant->hostCount; i++) {
        const dak_host &g = grant->hosts[i];
        // Names are matched with equalhost rather than as index keys, so a host granted again
        // under another accepted spelling adds to the existing entry. For example, 4 slots held
        // and 2 granted become 6, with no second index listing.
        int found = -1;
        for (int j = 0; j < Vector_size(b->hosts) && found < 0; j++)
            if (equalhost(b->hosts[j].hostName, g.hostName))
                found = j;
        if (found >= 0)
            b->hosts[found].slots += g.slots;
        else if (!addBackupHost(r, b, g.hostName, g.slots))
            return -1;
    }
    return 0;
}

int containerStateChgBackup(dak_handle_t *h, const containerstatechg *change)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr || change == nullptr || change->containerId == nullptr)
        return 0;
    auto *c = static_cast<dak_containerrecover_t *>(
        hashlookup(r->containerBackups, change->containerId));
    // State 0 removes the container's copy; for an unknown container there is nothing to remove
    // and the call still succeeds. Other states create or update the entry.
    if (change->state == 0) {
        if (c != nullptr)
            freeContainerRecover(hashrm(r->containerBackups, change->containerId));
        return 0;
    }
    if (c == nullptr) {
        installContainer(r, change->containerId, change->allocId, change->state);
        // installContainer returns no result, so this second lookup is what shows whether the
        // entry was made.
        c = static_cast<dak_containerrecover_t *>(hashlookup(r->containerBackups, change->containerId));
        if (c == nullptr)
            return -1;
        if (traceBackup())
            dak_syslog(LOG_DEBUG, "%s: create container %s new state %d", "containerStateChgBackup",
                       change->containerId, change->state);
    }
    c->state = change->state;
    return 0;
}

// Unlike the grant handlers, this returns -1 for missing input and for an allocation that is not
// backed up. A host not found in a known allocation still gives 0.
int hostStateChgBackup(dak_handle_t *h, const hoststatechange *change)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr || change == nullptr)
        return -1;
    auto *b = static_cast<dak_allocrecover_t *>(
        change->allocId != nullptr ? hashlookup(r->allocBackups, change->allocId) : nullptr);
    if (b == nullptr) {
        if (traceBackup())
            dak_syslog(LOG_ERR, "%s: failed search allocations for alloc %s", "hostStateChgBackup",
                       change->allocId != nullptr ? change->allocId : "(null)");
        return -1;
    }
    for (int j = 0; j < Vector_size(b->hosts); j++)
        if (equalhost(b->hosts[j].hostName, change->hostName)) {
            // The host was found in hosts, but its state lives at the same index of the parallel
            // vector.
            b->hostStates[j] = change->state;
            break;
        }
    return 0;
}

int containerUserInfoChgBackup(dak_handle_t *h, const containerUserInfoUpdate *update)
{
    return 0;
}

// Merges decisions into the backup for this allocation, creating it if needed. Stopping at a
// failed copy keeps the decisions stored before it.
int addAllocBackupMD(dak_handle_t *h, const kiv_allocreply_md *grant)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr || grant == nullptr || grant->allocId == nullptr)
        return 0;
    auto *b = static_cast<dak_mdallocrecover_t *>(hashlookup(r->mdAllocBackups, grant->allocId));
    if (b == nullptr) {
        b = newMdBackup(grant->allocId, grant->clientName);
        if (b == nullptr)
            return -1;
        hashinstall(r->mdAllocBackups, b->allocId, b);
    }
    for (int i = 0; grant->decisions != nullptr && i < grant->decisionCount; i++) {
        const kiv_decision_md *d = grant->decisions[i];
        if (d == nullptr || d->number1 == kStateSkipped)
            continue;
        // A decision granted again replaces its older copy: the reconnection must
        // not report one decision twice.
        if (!storeDecision(b, d))
            return -1;
        // Here text1 serves as the request id under which a pending unit update is kept. It is
        // dropped only after the decision is stored, so a failed copy leaves the pending request
        // in place.
        dropPendingUpdate(h, d->text1);
    }
    return 0;
}

// Acts only on a reply with status 0 that carries a decision; otherwise both the backup and the
// pending request stay as they were.
int updateAllocBackupMD(dak_handle_t *h, const kiv_unitupdatereply_md *reply)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr || reply == nullptr || reply->status != 0 || reply->decision == nullptr)
        return 0;
    const kiv_decision_md *d = reply->decision;
    auto *b = static_cast<dak_mdallocrecover_t *>(
        d->allocId != nullptr ? hashlookup(r->mdAllocBackups, d->allocId) : nullptr);
    if (b != nullptr && !storeDecision(b, d))
        return -1;
    // Reached also when the allocation is not backed up, so the answered request is cleared even
    // though there was nowhere to store its decision.
    dropPendingUpdate(h, reply->requestId);
    return 0;
}

// Marks reclaimed decisions instead of removing them. The incoming decision names the allocation,
// and its texts are the ids of the held decisions to mark; unknown ids are ignored.
int reclaimAllocBackupMD(dak_handle_t *h, const kiv_allocreclaim_md *reclaim)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr || reclaim == nullptr)
        return 0;
    for (int i = 0; reclaim->decisions != nullptr && i < reclaim->decisionCount; i++) {
        const kiv_decision_md *d = reclaim->decisions[i];
        if (d == nullptr || d->allocId == nullptr)
            continue;
        auto *b = static_cast<dak_mdallocrecover_t *>(hashlookup(r->mdAllocBackups, d->allocId));
        if (b == nullptr)
            continue;
        for (int j = 0; d->texts != nullptr && j < d->textCount; j++) {
            auto *held = d->texts[j] != nullptr
                ? static_cast<kiv_decision_md *>(hashlookup(b->decisions, d->texts[j]))
                : nullptr;
            // The bit is added to the existing number3 value, so other bits survive and a repeated
            // reclaim changes nothing.
            if (held != nullptr)
                held->number3 |= kDecisionReclaimed;
        }
    }
    return 0;
}

// Drops the whole backup with all its decisions; an unknown id does no harm because
// freeAllocatinRecoverMD accepts null.
int doAllocMDFreeBackup(dak_handle_t *h, const kiv_allocfreereq_md *req)
{
    dak_recovery_t *r = rec(h);
    if (r != nullptr && req != nullptr && req->allocId != nullptr)
        freeAllocatinRecoverMD(hashrm(r->mdAllocBackups, req->allocId));
    return 0;
}

// Removes single decisions, and keeps the allocation's backup even when its last decision goes.
int doAllocMDReleaseBackup(dak_handle_t *h, const kiv_releasereq_md *req)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr || req == nullptr || req->allocId == nullptr)
        return 0;
    auto *b = static_cast<dak_mdallocrecover_t *>(hashlookup(r->mdAllocBackups, req->allocId));
    if (b == nullptr)
        return 0;
    auto drop = [&](const char *id) {
        if (id != nullptr)
            kiv_free_decision_md(static_cast<kiv_decision_md *>(hashrm(b->decisions, id)));
    };
    for (int i = 0; req->decisionIds != nullptr && i < req->decisionIdCount; i++)
        drop(req->decisionIds[i]);
    // Lingering entries name their decision in text1, so they go through the same removal as the
    // plain id list.
    for (int i = 0; req->lingers != nullptr && i < req->lingerCount; i++)
        if (req->lingers[i] != nullptr)
            drop(req->lingers[i]->text1);
    return 0;
}

// The content pointer carries no type of its own: the handle's flags decide which layout it is
// read as, so it must have been decoded under the same setting. Both layouts are reduced to
// ReclaimEntry, which borrows their strings and hosts for the duration of the call.
int reclaimAllocBackup(dak_handle_t *h, void *content)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr || content == nullptr)
        return 0;
    if (h->flags & kFlagExtended) {
        auto *x = static_cast<dak_allocreclaim_ext *>(content);
        for (int i = 0; x->reclaims != nullptr && i < x->reclaimCount; i++)
            if (const reclaim_ext *e = x->reclaims[i]; e != nullptr && e->allocId != nullptr)
                reclaimEntry(r, {e->allocId, e->hostCount, e->hosts, e->reclaimScope});
        return 0;
    }
    auto *c = static_cast<dak_allocreclaim *>(content);
    for (int i = 0; c->reclaims != nullptr && i < c->reclaimCount; i++) {
        const reclaim &e = c->reclaims[i];
        if (e.allocId != nullptr)
            reclaimEntry(r, {e.allocId, e.hostCount, e.hosts, e.reclaimScope});
    }
    return 0;
}

// Does not touch the backup itself. It queues the decoded request under the free code, and the
// result tells only whether queueing worked; the reply header is not consulted.
int freeAllocBackupMD(dak_handle_t *h, const char *request, int length, const struct header *reply)
{
    return queueOwnRequest<xdr_kiv_allocfreereq_md>(h, request, length, DAK_MSG_ALLOCFREE_MD);
}

// Same path as freeAllocBackupMD, with the release record and its own event code.
int releaseAllocBackupMD(dak_handle_t *h, const char *request, int length,
                         const struct header *reply)
{
    return queueOwnRequest<xdr_kiv_releasereq_md>(h, request, length, DAK_MSG_RELEASE_MD);
}

// Builds an independent deep copy that the caller owns, so later changes to the backup do not
// affect it. On failure the partial result is released.
kiv_allocation_md *kivConvertRecoveryToAllocationMD(const dak_mdallocrecover_t *b)
{
    if (b == nullptr)
        return nullptr;
    auto *a = static_cast<kiv_allocation_md *>(calloc(1, sizeof(kiv_allocation_md)));
    if (a == nullptr)
        return nullptr;
    // Collected in a vector first, because the final array needs its size and the walk yields
    // decisions one at a time.
    std::vector<kiv_decision_md *> copies;
    hash_walk_t w;
    hashwalkstart(b->decisions, &w);
    bool ok = dupStr(&a->allocId, b->allocId) && dupStr(&a->text1, b->clientName);
    while (auto *d = static_cast<kiv_decision_md *>(hashwalk(&w))) {
        // After the first failure no more copies are made, but the walk still runs to its end
        // before hashwalkend is called.
        kiv_decision_md *c = ok ? kiv_copy_decision(d) : nullptr;
        ok = ok && c != nullptr;
        if (c != nullptr)
            copies.push_back(c);
    }
    hashwalkend(&w);
    if (ok && !copies.empty()) {
        a->decisions = newPointerArray<kiv_decision_md>(static_cast<int>(copies.size()));
        ok = a->decisions != nullptr;
        if (ok) {
            memcpy(a->decisions, copies.data(), sizeof(kiv_decision_md *) * copies.size());
            a->decisionCount = static_cast<int>(copies.size());
            // The array now owns the copies. Clearing the vector drops only its pointers, so the
            // cleanup loop below frees copies solely when the hand-over did not happen.
            copies.clear();
        }
    }
    for (kiv_decision_md *c : copies)
        kiv_free_decision_md(c);
    if (!ok)
        return kiv_free_allocation_md(a);
    return a;
}

// Gives an array of separately allocated copies, or null if one cannot be made. Null is also the
// answer for an empty input, so a caller that must tell the two apart has to look at count.
dak_container_t **dup_dak_container_array(int count, const dak_container_t *containers)
{
    if (count <= 0 || containers == nullptr)
        return nullptr;
    auto **out = newPointerArray<dak_container_t>(count);
    if (out == nullptr)
        return nullptr;
    for (int i = 0; i < count; i++) {
        out[i] = dak_dup_container(&containers[i]);
        if (out[i] == nullptr) {
            // If the copy at index 2 fails, those at 0 and 1 are freed before the array itself.
            for (int j = 0; j < i; j++)
                dak_free_container(out[j]);
            free(out);
            return nullptr;
        }
    }
    return out;
}

}  // namespace kiv

extern "C" {

// The reverse of kivConvertRecoveryToAllocationMD: the client name comes from text1, and the
// decisions are copied into a table keyed by id. Null entries and decisions without an id are left
// out, and if an id repeats, the last one stays.
dak_mdallocrecover_t *kivConvertAllocationToRecoveryMD(const kiv_allocation_md *a)
{
    if (a == nullptr || a->allocId == nullptr)
        return nullptr;
    dak_mdallocrecover_t *b = newMdBackup(a->allocId, a->text1);
    if (b == nullptr)
        return nullptr;
    for (int i = 0; a->decisions != nullptr && i < a->decisionCount; i++)
        if (!storeDecision(b, a->decisions[i])) {
            kiv::freeAllocatinRecoverMD(b);
            return nullptr;
        }
    return b;
}

// Takes a snapshot of the decision-based backups that the caller must free. The host-and-slot
// backups and the containers are not included. With no backups the result is a valid structure
// with a count of 0, whereas a failed copy discards the whole snapshot, so a partial list is not
// returned.
kiv_recoveryinfo_md *kiv_composite_recoveryinfo(dak_handle_t *h)
{
    dak_recovery_t *r = rec(h);
    if (r == nullptr)
        return nullptr;
    auto *info = static_cast<kiv_recoveryinfo_md *>(calloc(1, sizeof(kiv_recoveryinfo_md)));
    if (info == nullptr)
        return nullptr;
    std::vector<kiv_allocation_md *> allocs;
    bool ok = true;
    hash_walk_t w;
    hashwalkstart(r->mdAllocBackups, &w);
    while (auto *b = static_cast<dak_mdallocrecover_t *>(hashwalk(&w))) {
        kiv_allocation_md *a = ok ? kiv::kivConvertRecoveryToAllocationMD(b) : nullptr;
        ok = ok && a != nullptr;
        if (a != nullptr)
            allocs.push_back(a);
    }
    hashwalkend(&w);
    if (ok && !allocs.empty()) {
        info->allocations = kiv::newPointerArray<kiv_allocation_md>(static_cast<int>(allocs.size()));
        ok = info->allocations != nullptr;
        if (ok) {
            memcpy(info->allocations, allocs.data(), sizeof(kiv_allocation_md *) * allocs.size());
            info->allocationCount = static_cast<int>(allocs.size());
            // As in the per-allocation conversion, ownership has moved to info, and an uncleared
            // vector would make the loop below free the allocations just handed over.
            allocs.clear();
        }
    }
    for (kiv_allocation_md *a : allocs)
        kiv_free_allocation_md(a);
    if (!ok)
        return kiv_free_recoveryinfo_md(info);
    return info;
}

}  // extern "C"
