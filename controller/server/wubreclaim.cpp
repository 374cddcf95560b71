// Reclaims of slots and decisions, the replay of multi-dimensional decisions after
// registration, and the release bookkeeping that runs when the last instance sharing
// a slot or a decision has ended.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "foundation/libsyslog.h"

using kiv::model::dropHolder;
using kiv::model::instancesOf;
using kiv::model::master;
using kiv::model::nameOf;
using kiv::model::orEmpty;

namespace {

constexpr char kReclaim[] = "do_reclaimResource()";
constexpr char kReclaimMd[] = "do_reclaimResource_md()";
constexpr char kRecover[] = "do_recoverResource_md()";
constexpr int kHolding = SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;

bool holdSlot()
{
    return wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER != 0;
}

int chunkSize()
{
    return wub->chunkSize;
}

bool gone(int status)
{
    return status == 6 || status == 16;
}

void allToKillList()
{
    while (auto *holder = static_cast<wub_container_t *>(popLink(chunkLink)))
        addToDelList(holder);
}

// The ended instance and those of its host that ended before it with a release mark.
struct Group {
    std::vector<wub_serviceInstance_t *> members;
    bool blocked = false;
    void add(wub_serviceInstance_t *si)
    {
        members.push_back(si);
        blocked = blocked || (si->flags & SI_FLAG_RELEASE_BLOCKED);
    }
};

Group gather(wub_serviceInstance_t *si, wub_allocatedHost_t *h, size_t limit)
{
    Group g;
    g.add(si);
    if (h == nullptr)
        return g;
    for (wub_serviceInstance_t *other : instancesOf(h)) {
        if (g.members.size() >= limit)
            break;
        if (other != si && (other->flags & kHolding)
            && (other->state == INSTANCE_FINISH || other->state == INSTANCE_HANG))
            g.add(other);
    }
    return g;
}

// The host's pending entry in the table, made on first use.
wub_releaseHost_t *pendingEntry(hash_t *table, const char *host)
{
    auto *e = static_cast<wub_releaseHost_t *>(hashlookup(table, host));
    if (e == nullptr) {
        e = static_cast<wub_releaseHost_t *>(kiv::server::gcalloc(1, sizeof(wub_releaseHost_t)));
        e->host = kiv::server::gstrdup(host);
        hashinstall(table, host, e);
    }
    return e;
}

// Frees the group's instances, which leave their host's list; the states they had
// are returned for recount.
std::vector<int> freeMembers(const Group &g)
{
    std::vector<int> states;
    for (wub_serviceInstance_t *si : g.members) {
        states.push_back(si->state);
        cleanupSI(si);
    }
    return states;
}

// Takes each freed instance out of the count of the state it had. The counts come
// last: a recount can end a deallocation, which frees the allocation and its hosts.
void recount(wub_service_t *s, const std::vector<int> &states)
{
    for (int state : states)
        checkServiceInstances(s, nullptr, state);
}

void dropHostIfEmpty(wub_allocation_t *a, wub_allocatedHost_t *h, bool empty)
{
    if (!empty)
        return;
    if (hashlookup(a->hosts, h->name) == h)
        hashrm(a->hosts, h->name);
    wub_free_allocatedHost(h);
}

// A host whose slots or decisions are all given back leaves the allocation, but
// only once no instance is left on it: the others still run there.
bool vacant(const wub_allocatedHost_t *h)
{
    return h->instances == nullptr || h->instances->count == 0;
}

// The decisions from index from on leave the grant record, which keeps the rest.
void dropDecisionsFrom(kiv_allocreply_md *g, int from)
{
    for (int i = from; i < g->decisionCount; i++) {
        kiv_free_decision_md(g->decisions[i]);
        g->decisions[i] = nullptr;
    }
    g->decisionCount = from;
}

}  // namespace

namespace kiv::server {

void settleTerminations(int endResult, dak_chunkret_t **rets, int count, const char *fn)
{
    int err = dak_errno;
    int queued = chunkLink != nullptr ? chunkLink->count : 0;
    if (endResult == 0 && count != queued) {
        // The results cannot be matched with the containers they belong to.
        dak_syslog(3, "%s: %d results for %d queued container terminations", fn, count, queued);
        allToKillList();
        return;
    }
    if (endResult != 0) {
        if (err != 119)
            allToKillList();
        return;
    }
    for (int i = 0; i < count; i++) {
        auto *holder = static_cast<wub_container_t *>(popLink(chunkLink));
        if (holder == nullptr)
            break;
        int status = rets != nullptr && rets[i] != nullptr ? rets[i]->status : 3;
        if (status != 0 && !gone(status)) {
            addToDelList(holder);
        } else if (holdSlot()) {
            // A container already gone ends its instance now; a terminated one
            // reports its end itself.
            if (status != 0 && holder->instance != nullptr)
                simulateReleaseInstanceResult(holder->instance, 32, 1);
        } else {
            if (wub_serviceInstance_t *si = holder->instance) {
                if (si->container == holder)
                    si->container = nullptr;
                holder->instance = nullptr;
            }
            dropHolder(holder);
        }
    }
}

}  // namespace kiv::server

extern "C" {

// ---- Slot reclaims ------------------------------------------------------------------

int do_reclaimResource(dak_allocreclaim *r)
{
    if (r == nullptr || r->reclaims == nullptr)
        return -1;
    dak_handle_t *handle = wub->dakHandle;
    for (int i = 0; i < r->reclaimCount; i++) {
        reclaim *entry = &r->reclaims[i];
        if (entry->allocId == nullptr)
            continue;
        wub_allocation_t *a = getAllocation(entry->allocId);
        if (a == nullptr || a->service == nullptr) {
            dak_syslog(4, "%s: cannot find allocation <%s> made by service controller", kReclaim, entry->allocId);
            continue;
        }
        if (entry->hostCount <= 0 || entry->hosts == nullptr)
            continue;
        wub_service_t *s = a->service;
        std::string allocId = entry->allocId;
        std::vector<dak_host> back;
        back.reserve(static_cast<size_t>(entry->hostCount));
        master.startChunk(handle);
        for (int k = 0; k < entry->hostCount; k++) {
            dak_host *host = &entry->hosts[k];
            if (reclaimResource2Alloc(a, host) < 0) {
                dak_syslog(7, "%s: cannot find host <%s> for allocation <%s> made by service controller", kReclaim,
                           orEmpty(host->hostName), allocId.c_str());
                continue;
            }
            checkServiceInstances(s, nullptr, -1);
            back.push_back(dak_host{host->hostName, host->slots});
            // A recount that ended a deallocation took the allocation with it.
            if (getAllocation(allocId.c_str()) != a)
                break;
        }
        dak_chunkret_t **rets = nullptr;
        int n = 0;
        int rc = master.endChunk(handle, &rets, &n);
        kiv::server::settleTerminations(rc, rets, n, kReclaim);
        if (rc == 0)
            dak_freechunkrets(rets, n);
        if (back.empty() || holdSlot() || getAllocation(allocId.c_str()) != a)
            continue;
        dak_releasereq req{};
        req.allocId = a->allocId;
        req.hostCount = static_cast<int>(back.size());
        req.hosts = back.data();
        req.flags = s->state == SERVICE_FROZEN ? 1 : 0;
        if (master.release(handle, &req) != 0)
            dak_syslog(3, "%s: cannot release host for allocation <%s>: %s", kReclaim, allocId.c_str(),
                       dak_strerror(dak_errno));
    }
    return 0;
}

// ---- Decision reclaims --------------------------------------------------------------

int handleReclaimResourceMD(kiv_decision_md *d, wub_allocation_t *a)
{
    if (d == nullptr || a == nullptr || d->number1 != 1 || d->hostName == nullptr)
        return -1;
    auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(a->hosts, d->hostName));
    if (h == nullptr)
        return -1;
    // A stop can end its instance at once (slots held, no container left): the
    // release check then frees the instance, may drop the host and, through the
    // recount, end a deallocation that frees the allocation. Both are looked up
    // again after every stop.
    std::string allocId = orEmpty(a->allocId);
    std::string host = d->hostName;
    for (int i = 0; d->texts != nullptr && i < d->textCount; i++) {
        const char *id = d->texts[i];
        if (id == nullptr)
            continue;
        // The decision goes back with the reclaim: it leaves the host's table
        // before the stop, so that no release check gives it back a second time.
        if (h->decisions != nullptr)
            if (auto *held = static_cast<kiv_decision_md *>(hashrm(h->decisions, id)))
                kiv_free_decision_md(held);
        stopSIFromHostMd(id, h);
        a = getAllocation(allocId.c_str());
        h = a != nullptr ? static_cast<wub_allocatedHost_t *>(hashlookup(a->hosts, host.c_str())) : nullptr;
        if (h == nullptr)
            return 0;
        h->decisionCount--;
    }
    // Instances still ending there keep the host until their release check.
    dropHostIfEmpty(a, h, h->decisionCount <= 0 && vacant(h));
    return 0;
}

int do_reclaimResource_md(kiv_allocreclaim_md *r)
{
    if (r == nullptr || r->decisionCount <= 0 || r->decisions == nullptr)
        return -1;
    dak_syslog(6, "%s: Client <%s> is attempting to reclaim %d decision(s).", kReclaimMd, orEmpty(r->clientName),
               r->decisionCount);
    kiv_decision_md *first = r->decisions[0];
    wub_allocation_t *a = first != nullptr && first->allocId != nullptr ? getAllocation(first->allocId) : nullptr;
    if (a == nullptr || a->service == nullptr)
        return -1;
    wub_service_t *s = a->service;
    std::string allocId = orEmpty(a->allocId);
    dak_handle_t *handle = wub->dakHandleMD;
    master.startChunk(handle);
    int walked = 0;
    int keep = 0;  // decisions 0..keep-1 wait for the next pass
    int released = 0;
    std::vector<std::string> ids;
    for (int i = r->decisionCount - 1; i >= 0; i--) {
        kiv_decision_md *d = r->decisions[i];
        walked++;
        if (d != nullptr) {
            dak_syslog(6, "%s: Reclaim decision %s from allocation %s.", kReclaimMd, orEmpty(d->decisionId),
                       allocId.c_str());
            handleReclaimResourceMD(d, a);
            for (int k = 0; d->texts != nullptr && k < d->textCount; k++)
                if (d->texts[k] != nullptr)
                    ids.emplace_back(d->texts[k]);
            released += d->textCount;
            // A recount that ended a deallocation took the allocation with it,
            // and gave it back whole.
            if (getAllocation(allocId.c_str()) != a) {
                a = nullptr;
                break;
            }
        }
        if (chunkSize() > 0 && walked >= chunkSize()) {
            keep = i;
            break;
        }
    }
    dak_chunkret_t **rets = nullptr;
    int n = 0;
    int rc = master.endChunk(handle, &rets, &n);
    if (rc < 0)
        dak_syslog(3, "%s: dak chunk result %d, %s", kReclaimMd, rc, dak_strerror(dak_errno));
    kiv::server::settleTerminations(rc, rets, n, kReclaimMd);
    if (rc == 0)
        dak_freechunkrets(rets, n);
    if (a == nullptr)
        return 0;
    std::vector<char *> idp;
    for (std::string &id : ids)
        idp.push_back(id.data());
    kiv_releasereq_md req{};
    req.allocId = a->allocId;
    req.number1 = 1;
    req.decisionIdCount = static_cast<int>(idp.size());
    req.decisionIds = idp.empty() ? nullptr : idp.data();
    a->allocatedUnits -= released;
    if (master.releaseMd(handle, &req) != 0)
        dak_syslog(3, "%s: failed to release decisions for alloc<%s>: %s", kReclaimMd, allocId.c_str(),
                   dak_strerror(dak_errno));
    checkServiceInstances(s, nullptr, -1);
    if (keep > 0) {
        for (int i = keep; i < r->decisionCount; i++) {
            kiv_free_decision_md(r->decisions[i]);
            r->decisions[i] = nullptr;
        }
        r->decisionCount = keep;
        return 1;
    }
    return 0;
}

// ---- Replay of decisions after registration -----------------------------------------

int do_recoverResource_md(kiv_recoveryreply_md *r)
{
    if (r == nullptr)
        return 0;
    dak_syslog(6, "%s: receive allocation number: %d", kRecover, r->allocationCount);
    if (r->allocationCount == 0) {
        dak_syslog(4, "%s: The number of recovered MDS allocations is 0.", kRecover);
        handleRecoverEndEventMD();
        return 0;
    }
    bool full = false;
    int stoppedAt = -1;
    for (int e = r->allocationCount - 1; e >= 0 && !full; e--) {
        kiv_allocreply_md *g = r->allocations != nullptr ? r->allocations[e] : nullptr;
        if (g == nullptr) {
            dak_syslog(4, "%s: recovered allocation[%d] is NULL", kRecover, e);
            continue;
        }
        dak_syslog(6, "%s: receive allocation <%s> with %d decision(s)", kRecover, orEmpty(g->allocId),
                   g->decisionCount);
        wub_allocation_t *a = g->allocId != nullptr ? getAllocation(g->allocId) : nullptr;
        if (g->decisionCount <= 0 || g->decisions == nullptr) {
            wub->mdsRecoveryPending--;
            if (a != nullptr && a->service != nullptr)
                a->service->inRecovery = 0;
            continue;
        }
        if (a == nullptr || a->service == nullptr)
            continue;
        wub_service_t *s = a->service;
        kiv::server::MdAttributes attrs(g);
        dak_handle_t *handle = wub->dakHandleMD;
        master.startChunk(handle);
        int handled = 0;
        for (int i = g->decisionCount - 1; i >= 0; i--) {
            kiv_decision_md *d = g->decisions[i];
            if (d == nullptr) {
                dak_syslog(4, "%s: receive decision null", kRecover);
                continue;
            }
            if (chunkSize() > 0 && handled >= chunkSize()) {
                full = true;
                stoppedAt = i;
                break;
            }
            handled++;
            dak_syslog(6, "%s: receive decision <%s> on host %s", kRecover, orEmpty(d->decisionId),
                       orEmpty(d->hostName));
            if (decisionGivenBackInRecovery(d->decisionId)) {
                // Listed before the master had the release: the decision is not ours.
                dak_syslog(6, "%s: decision <%s> was given back for a reclaim, ignoring it", kRecover,
                           d->decisionId);
                continue;
            }
            wub_serviceInstance_t *si = nullptr;
            for (auto *p = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
                 p != reinterpret_cast<wub_serviceInstance_t *>(s->siList); p = p->forw)
                if (p->decisionId != nullptr && d->decisionId != nullptr && std::strcmp(p->decisionId, d->decisionId) == 0) {
                    si = p;
                    break;
                }
            if (si == nullptr) {
                dak_syslog(6, "%s: start new SI with decId <%s>", kRecover, orEmpty(d->decisionId));
                if (d->decisionId != nullptr) {
                    std::free(a->lastDecisionId);
                    a->lastDecisionId = kiv::server::gstrdup(d->decisionId);
                }
                addResource2Alloc_md(a, d, attrs.of(orEmpty(d->hostName)));
                continue;
            }
            dak_syslog(6, "%s: found existed SI with decId <%s> in state <%d>", kRecover, orEmpty(d->decisionId),
                       si->state);
            if (auto *h = kiv::server::hostOf(s, d->hostName)) {
                addDecToHostMD(a, h, d);
                updateHostAttr(h, attrs.of(d->hostName));
                h->siDef = getSiDef(s, h->type);
            }
            if (si->state != INSTANCE_FINISH)
                continue;
            dak_syslog(6, "%s: service instance <%s:%d> is finished, need to restart with decId <%s>", kRecover,
                       nameOf(s), si->seqno, orEmpty(d->decisionId));
            std::string host = orEmpty(si->host);
            if (startContainer(si) == -2) {
                // The host was refused for good: what runs there goes with it.
                auto *h = static_cast<wub_allocatedHost_t *>(hashrm(a->hosts, host.c_str()));
                if (h != nullptr) {
                    releaseHostInstance(s, h);
                    wub_free_allocatedHost(h);
                }
            }
        }
        kiv::server::endStartBatch(s, handle);
        if (getAllocation(g->allocId) == a)
            checkServiceInstances(s, nullptr, -1);
        if (full) {
            dropDecisionsFrom(g, stoppedAt + 1);
            for (int k = e + 1; k < r->allocationCount; k++)
                r->allocations[k] = kiv_free_allocreply_md(r->allocations[k]);
            r->allocationCount = e + 1;
        }
    }
    if (full)
        return 1;
    if (wub->mdsRecoveryPending < 1) {
        dak_syslog(6, "%s: KIVSC MDS client recovery is finished.", kRecover);
        handleRecoverEndEventMD();
    }
    return 0;
}

// ---- Release checks of ended instances ----------------------------------------------

int checkReleaseToKiv(wub_serviceInstance_t *si, int flag)
{
    if (si == nullptr || si->service == nullptr)
        return -1;
    wub_service_t *s = si->service;
    wub_allocation_t *a = s->allocation;
    int perSlot = s->context != nullptr ? s->context->MaxInstancesPerSlot : 0;
    wub_allocatedHost_t *h = a != nullptr && si->host != nullptr ? kiv::server::hostOf(s, si->host) : nullptr;
    Group g = gather(si, h, perSlot > 0 ? static_cast<size_t>(perSlot) : 1);
    bool whole = h != nullptr && static_cast<int>(g.members.size()) == h->instances->count;
    if (perSlot >= 1 && static_cast<int>(g.members.size()) < perSlot && !whole)
        // The rest of the slot's instances are still running.
        return 0;
    if (a != nullptr) {
        if (si->host != nullptr)
            pendingEntry(g.blocked ? a->blockedReleaseHosts : a->releaseHosts, si->host)->slots++;
        if (h != nullptr)
            h->slots--;
        a->allocatedSlots--;
    }
    std::vector<int> states = freeMembers(g);
    if (a != nullptr && h != nullptr)
        dropHostIfEmpty(a, h, flag != 0 && h->slots <= 0 && vacant(h));
    recount(s, states);
    return 0;
}

int checkReleaseToKivMDS(wub_serviceInstance_t *si, int flag)
{
    if (si == nullptr || si->service == nullptr)
        return -1;
    wub_service_t *s = si->service;
    wub_allocation_t *a = s->allocation;
    wub_allocatedHost_t *h = a != nullptr && si->host != nullptr ? kiv::server::hostOf(s, si->host) : nullptr;
    if (h == nullptr)
        return 0;
    Group g = gather(si, h, static_cast<size_t>(h->instances->count));
    if (static_cast<int>(g.members.size()) != h->instances->count)
        return 0;
    // Every member waited with its own decision; each that the host still holds
    // goes back. One given back already (reclaimed, or released as surplus) has
    // left the host's table and is not asked back again.
    std::vector<const char *> back;
    for (wub_serviceInstance_t *m : g.members) {
        if (m->decisionId == nullptr || h->decisions == nullptr)
            continue;
        auto *held = static_cast<kiv_decision_md *>(hashrm(h->decisions, m->decisionId));
        if (held == nullptr)
            continue;
        kiv_free_decision_md(held);
        back.push_back(m->decisionId);
    }
    if (!back.empty()) {
        wub_releaseHost_t *e = pendingEntry(g.blocked ? a->blockedReleaseHosts : a->releaseHosts, si->host);
        if (e->decisions == nullptr)
            e->decisions = hashmake(13);
        for (const char *id : back)
            if (hashlookup(e->decisions, id) == nullptr) {
                hashinstall(e->decisions, id, kiv::server::gstrdup(id));
                e->slots++;
            }
    }
    int given = static_cast<int>(back.size());
    h->decisionCount -= given;
    a->allocatedUnits -= given;
    std::vector<int> states = freeMembers(g);
    dropHostIfEmpty(a, h, flag != 0 && h->decisionCount <= 0 && vacant(h));
    recount(s, states);
    return 0;
}

}  // extern "C"
