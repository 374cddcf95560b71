// Resource grants worked off in request batches with their start results, the end
// of a failover fencing command, the end of a released or stopped instance, and the
// handlers' allocation functions.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "foundation/check.h"
#include "foundation/event.h"
#include "foundation/libsyslog.h"
#include "wire/container.h"

using kiv::model::dropHolder;
using kiv::server::hostOf;
using kiv::model::nameOf;

namespace {

using kiv::model::orEmpty;

// Turns resource grants into started instances and settles instances whose containers have ended.
// A grant handler opens a start batch, adds hosts or decisions to the allocation up to the batch
// limit, and closes it through endStartBatch, which passes the results to
// handleStartContainerResults. If the grant is larger than the limit, the handler shortens the
// message to the rest and returns 1 to be called again; what exceeds the service's maximum goes
// back to the master. chunkLink and chunkschedLink hold the started instances and their decision
// ids in parallel, so they must be popped together.
constexpr int kReleaseMarks = SI_FLAG_RELEASE_GONE | SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;

}  // namespace

namespace kiv::server {

// A missing service, allocation, host table or name gives null just as an unknown host does, so
// callers test one result.
wub_allocatedHost_t *hostOf(wub_service_t *s, const char *name)
{
    if (s == nullptr || s->allocation == nullptr || s->allocation->hosts == nullptr || name == nullptr)
        return nullptr;
    return static_cast<wub_allocatedHost_t *>(hashlookup(s->allocation->hosts, name));
}

// Compares addresses only and does not read si, so it can be asked about an instance that may
// already be freed. The service, if not null, must still be valid.
bool listed(const wub_service_t *s, const wub_serviceInstance_t *si)
{
    if (s == nullptr || s->siList == nullptr)
        return false;
    auto *end = reinterpret_cast<const wub_serviceInstance_t *>(s->siList);
    for (auto *p = reinterpret_cast<const wub_serviceInstance_t *>(s->siList->forw); p != end; p = p->forw)
        if (p == si)
            return true;
    return false;
}

}  // namespace kiv::server

namespace kiv::server {

void endStartBatch(wub_service_t *s, dak_handle_t *h)
{
    dak_chunkret_t **rets = nullptr;
    int n = 0;
    int rc = kiv::model::master.endChunk(h, &rets, &n);
    // A failed end is handled too, so that the instances waiting in chunkLink get an error state.
    // Only a failure with 119 leaves them and both links untouched.
    if (rc == 0 || dak_errno != 119)
        handleStartContainerResults(s, rc, rets, n);
    // Freed after the handling, which reads the container ids out of these records.
    if (rc == 0)
        dak_freechunkrets(rets, n);
}

// Returns zeroed memory or ends the process, so callers need no null check. Both arguments must be
// above zero.
void *gcalloc(size_t n, size_t size)
{
    KIV_CHECK(n > 0 && size > 0);
    void *p = std::calloc(n, size);
    if (p == nullptr) {
        dak_syslog(0,
                   "gcalloc: calloc failed %m. The number of members to be allocated from memory is %d. The size "
                   "of each member is %d byte(s).",
                   static_cast<int>(n), static_cast<int>(size));
        std::exit(1);
    }
    return p;
}

char *gstrdup(const char *text)
{
    if (text == nullptr)
        return nullptr;
    // The terminator is counted, so "abc" takes 4 bytes and an empty text 1, which keeps to
    // gcalloc's rule of sizes above zero.
    size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(gcalloc(n, 1));
    std::memcpy(copy, text, n);
    return copy;
}

}  // namespace kiv::server

extern "C" {

// Only the end of the fencing container decides the failover: a clean end releases the instance, a
// failed one kills it. Earlier states are merely recorded, and a change for an instance without a
// fencing container is ignored.
int handleServiceFailoverFencingResult(wub_serviceInstance_t *si, containerstatechg *change)
{
    static const char fn[] = "handleServiceFailoverFencingResult()";
    if (si == nullptr || change == nullptr || si->fencingContainer == nullptr || si->service == nullptr)
        return 0;
    wub_container_t *fencing = si->fencingContainer;
    switch (change->state) {
    case DAK_CONTAINER_START:
    case DAK_CONTAINER_RUN:
    case DAK_CONTAINER_UNKNOWN:
        if (fencing->container != nullptr)
            fencing->container->state = change->state;
        return 0;
    case DAK_CONTAINER_FINISH:
        break;
    default:
        return 0;
    }
    wub_service_t *s = si->service;
    // Copied first because dropHolder may free the record the id belongs to, and the messages
    // below still need it.
    std::string fencingId = orEmpty(fencing->id);
    // Both links are cut before the holder is dropped, so neither side keeps a pointer to the
    // other.
    fencing->instance = nullptr;
    si->fencingContainer = nullptr;
    dropHolder(fencing);
    const char *host = wub != nullptr ? orEmpty(wub->hostName) : "";
    // The exit code is the second byte of the wait status: 768 (0x300) gives 3. Success needs both
    // this code and the low 16 bits of the reason to be zero.
    int exitCode = (change->exitStatus >> 8) & 0xff;
    if ((change->exitReason & 0xffff) == 0 && exitCode == 0) {
        dak_syslog(6,
                   "%s: On host <%s>, fencing <%s> for service instance <%d> of service <%s> finished successfully. "
                   "Started failover of service instance",
                   fn, host, fencingId.c_str(), si->seqno, nameOf(s));
        releaseInstance(si, 2);
        return 0;
    }
    dak_syslog(3,
               "%s: On host <%s>, fencing <%s> for service instance <%d> of service <%s> terminated, reason <%s>, "
               "status <%d>. Kill the service instance <%d> belonging to service <%s>",
               fn, host, fencingId.c_str(), si->seqno, nameOf(s), dak_strexitreason(change->exitReason & 0xffff),
               exitCode, si->seqno, nameOf(s));
    event_trigger_msg("kiv_sc", 21,
                      "Service instance <%s:%d> on host <%s> in cluster <%s> failed to fail over because fencing "
                      "finished with exit value of non-zero",
                      nameOf(s), si->seqno, orEmpty(si->host), wub != nullptr ? orEmpty(wub->clusterName) : "");
    // killSI gets the service name and a table keyed by instance number. Here the table has one
    // entry, for example "7" with the instance's host as its value.
    hash_t *table = hashmake(101);
    std::string index = std::to_string(si->seqno);
    hashinstall(table, index.c_str(), si->host);
    // A copy of its own keeps the name valid even if the service goes away during the kill.
    std::string name = nameOf(s);
    killSI(name.c_str(), table);
    // The table does not own the host string, so the empty destructor leaves it alone.
    hashfree(table, [](void *) {});
    return 0;
}

// Settles an instance whose container has ended. A release mark leads to INSTANCE_FINISH and a
// check of what can be given back, a kill mark to INSTANCE_HOLD, and otherwise the instance
// returns to INSTANCE_NULL.
int handleSignalResp(wub_serviceInstance_t *si, int flag)
{
    if (si == nullptr)
        return 0;
    si->lastError = 0;
    si->restartCount = 0;
    // Kept because checkServiceInstances needs the former state after the new one has been set.
    int old = si->state;
    wub_service_t *s = si->service;
    // The caller frees the container record.
    if (si->container != nullptr) {
        si->container->instance = nullptr;
        si->container = nullptr;
    }
    // SI_FLAG_RELEASE_GONE alone does not lead here; it is only cleared below with the other
    // marks.
    if (si->flags & (SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED)) {
        setServiceInstanceState(si, INSTANCE_FINISH);
        checkServiceInstances(s, si, old);
        // A deallocation that ended with this count has freed the instance already.
        if (!kiv::server::listed(s, si))
            return 0;
        if (s->isMD)
            checkReleaseToKivMDS(si, flag);
        else
            checkReleaseToKiv(si, flag);
        return 0;
    }
    si->flags &= ~kReleaseMarks;
    // The kill mark is used up here, so a later end of the same instance is not taken for a kill.
    if (si->flags & SI_FLAG_KILL) {
        si->flags &= ~SI_FLAG_KILL;
        setServiceInstanceState(si, INSTANCE_HOLD);
    } else {
        si->flags &= ~SI_FLAG_STOPPED;
        setServiceInstanceState(si, INSTANCE_NULL);
    }
    checkServiceInstances(s, si, old);
    return 0;
}

}  // extern "C"

// ---- Grants ------------------------------------------------------------------------

namespace {

constexpr char kGrant[] = "do_addResource()";
constexpr char kGrantMd[] = "do_addResource_md()";
constexpr char kResults[] = "handleStartContainerResults()";

// 1 while the next multi-dimensional grant pass is the first of its message.
int firstProc = 1;

dak_handle_t *classicHandle()
{
    return wub != nullptr ? wub->dakHandle : nullptr;
}

dak_handle_t *mdHandle()
{
    return wub != nullptr ? wub->dakHandleMD : nullptr;
}

// Both grant handlers test for a value above 0, so 0 means a batch without limit.
int chunkSize()
{
    return wub != nullptr ? wub->chunkSize : 0;
}

// The decisions from index from on leave the message, which keeps the rest.
void dropDecisions(kiv_allocreply_md *g, int from)
{
    // from must not exceed decisionCount. Nulling the slots and lowering the count keeps the
    // decisions from being freed again with the message.
    for (int i = from; i < g->decisionCount; i++) {
        kiv_free_decision_md(g->decisions[i]);
        g->decisions[i] = nullptr;
    }
    g->decisionCount = from;
}

}  // namespace

extern "C" {

int do_addResource(allocreply *g)
{
    if (g == nullptr)
        return 0;
    if (g->allocId == nullptr) {
        dak_syslog(4, "%s: allocation id is NULL", kGrant);
        return -1;
    }
    wub_allocation_t *a = getAllocation(g->allocId);
    if (a == nullptr || a->service == nullptr) {
        dak_syslog(4, "%s: cannot find allocation <%s> made by service controller, the service may be disabled before",
                   kGrant, g->allocId);
        // No service can use this grant, so the allocation is freed by its id. The 0 lets the
        // caller free the message instead of trying it again.
        free_alloc(g->allocId, 0);
        return 0;
    }
    wub_service_t *s = a->service;
    dak_syslog(7, "%s: get allocation id <%s> for service <%s>", kGrant, g->allocId, nameOf(s));
    dak_handle_t *h = classicHandle();
    // Opened before the first host is added, so that the container starts this causes are
    // collected; endStartBatch has to follow however the loop ends.
    kiv::model::master.startChunk(h);
    int perInstance = 0, unused = 0;
    parseRatio(s->context != nullptr ? s->context->InstanceToSlotRatio : nullptr, &unused, &perInstance);
    const dak_allocreq *spec = s->context != nullptr ? s->context->AllocationSpecification : nullptr;
    // Without a specification the maximum is 0 and the whole grant becomes surplus.
    int maxslots = spec != nullptr ? spec->maxslots : 0;
    dak_hostattr none{};
    // Slots that no instance can use go back with the surplus: host and count.
    std::vector<std::pair<std::string, int>> unusable;
    bool full = false;
    int handed = 0;
    int surplusFrom = g->hostCount;
    for (int i = 0; i < g->hostCount && !full; i++) {
        dak_host *host = &g->hosts[i];
        dak_hostattr *attrs = g->hostAttrs != nullptr ? &g->hostAttrs[i] : &none;
        int n = host->slots;
        // With a limit of 10, one slot per instance and hosts of 6 and 8 slots, the first host
        // gives 6 and the second is cut to 4. The message then holds 0 and 4 slots, so the next
        // pass skips the first host and finishes the second.
        if (chunkSize() > 0 && handed + n > chunkSize()) {
            full = true;
            n = chunkSize() - handed;
        }
        if (n <= 0)
            continue;
        // With maxslots 20 and 17 allocated, the room is 3: a host of 8 slots gives 3 to the
        // allocation and keeps 5, which go back together with the hosts after it. full is cleared
        // because no further pass is needed.
        int room = maxslots - a->allocatedSlots;
        if (room < n) {
            host->slots -= room > 0 ? room : 0;
            if (room > 0) {
                dak_host one{host->hostName, room};
                addResource2Alloc(a, &one, attrs);
            }
            full = false;
            surplusFrom = i;
            break;
        }
        handed += n;
        if (perInstance > 1) {
            // Rounds down to whole instances: 7 slots at 3 per instance use 6, added as two lots
            // of 3, and leave 1.
            int used = n / perInstance * perInstance;
            // A remainder cut off by the batch limit stays for the next pass.
            host->slots -= full ? used : n;
            if (!full && n > used)
                unusable.emplace_back(host->hostName, n - used);
            for (int k = 0; k < n / perInstance; k++) {
                dak_host one{host->hostName, perInstance};
                addResource2Alloc(a, &one, attrs);
            }
        } else {
            host->slots -= n;
            dak_host one{host->hostName, n};
            addResource2Alloc(a, &one, attrs);
        }
    }
    kiv::server::endStartBatch(s, h);
    // The allocation may have gone with the service while the batch ran.
    if (getAllocation(g->allocId) != a)
        return full ? 1 : 0;
    std::vector<dak_host> back;
    // These slots go back in each pass, since they are already taken off the message, while
    // surplus hosts go back only in the last one. back borrows the names, so unusable must not
    // change before the request is sent.
    for (auto &[name, slots] : unusable)
        back.push_back(dak_host{name.data(), slots});
    if (!full)
        for (int i = surplusFrom; i < g->hostCount; i++)
            if (g->hosts[i].slots > 0)
                back.push_back(dak_host{g->hosts[i].hostName, g->hosts[i].slots});
    if (!back.empty()) {
        dak_releasereq req{};
        req.allocId = a->allocId;
        req.hostCount = static_cast<int>(back.size());
        req.hosts = back.data();
        req.flags = 1;
        if (kiv::model::master.release(h, &req) != 0)
            dak_syslog(3, "%s: cannot release host for allocation <%s>: %s", kGrant, orEmpty(a->allocId),
                       dak_strerror(dak_errno));
    }
    checkServiceInstances(s, nullptr, -1);
    return full ? 1 : 0;
}

int do_addResource_md(kiv_allocreply_md *g)
{
    if (g == nullptr) {
        // A null message only sets the mark back, so the next grant counts as a first pass.
        firstProc = 1;
        return 0;
    }
    if (g->allocId == nullptr) {
        dak_syslog(4, "%s: allocation id is NULL", kGrantMd);
        return -1;
    }
    dak_syslog(6, "%s: Client <%s> is attempting to add MDS resource with %d decision for alloc <%s>.", kGrantMd,
               orEmpty(g->clientName), g->decisionCount, g->allocId);
    wub_allocation_t *a = getAllocation(g->allocId);
    if (a == nullptr || a->service == nullptr) {
        dak_syslog(4, "%s: cannot find allocation <%s> made by service controller, the service may be disabled before",
                   kGrantMd, g->allocId);
        for (int i = 0; i < g->decisionCount; i++)
            if (g->decisions[i] != nullptr)
                dak_syslog(4, "%s: decid: %s", kGrantMd, orEmpty(g->decisions[i]->decisionId));
        free_alloc(g->allocId, 1);
        return 0;
    }
    wub_service_t *s = a->service;
    dak_syslog(7, "%s: get allocation id <%s> for service <%s>", kGrantMd, g->allocId, nameOf(s));
    kiv::server::MdAttributes attrs(g);
    // Only the first pass sees the whole message, so the id at its end is recorded then; later
    // passes have lost that end to dropDecisions. The old id is freed once the copy exists, so a
    // failed strdup leaves it in place.
    if (firstProc == 1 && g->decisionCount > 0 && g->decisions[g->decisionCount - 1] != nullptr
        && g->decisions[g->decisionCount - 1]->decisionId != nullptr) {
        char *copy = strdup(g->decisions[g->decisionCount - 1]->decisionId);
        if (copy != nullptr) {
            std::free(a->lastDecisionId);
            a->lastDecisionId = copy;
        }
    }
    kiv_allocreq_md *md = s->context != nullptr ? s->context->allocationRequestMd : nullptr;
    // The limit comes from the first sub-demand alone. If a link on the way is missing it is 0,
    // and the decisions are given back.
    int maxunits = md != nullptr && md->subDemandCount > 0 && md->subDemands != nullptr && md->subDemands[0] != nullptr
        ? md->subDemands[0]->maxUnits
        : 0;
    dak_handle_t *h = mdHandle();
    kiv::model::master.startChunk(h);
    bool full = false;
    int handed = 0;
    int lastHanded = g->decisionCount;
    int surplusTo = -1;
    // Works from the end, so that what remains is a front part which dropDecisions can keep by
    // lowering the count. Five decisions with a limit of 2 are taken as indexes 4 and 3, then 2
    // and 1, then 0.
    for (int i = g->decisionCount - 1; i >= 0; i--) {
        kiv_decision_md *d = g->decisions[i];
        if (a->allocatedUnits >= maxunits) {
            dak_syslog(4, "%s: service <%s> has reached maxunits<%d>. The allocated units is %d.", kGrantMd,
                       nameOf(s), maxunits, a->allocatedUnits);
            // Decisions 0 to i have not been handed out and go back; those above i stay with the
            // service.
            surplusTo = i;
            break;
        }
        if (d != nullptr)
            addResource2Alloc_md(a, d, attrs.of(orEmpty(d->hostName)));
        handed++;
        lastHanded = i;
        // Counts decisions, where do_addResource counts slots. A message that ends exactly at the
        // limit still returns 1; the next pass then finds no decisions and finishes.
        if (chunkSize() > 0 && handed >= chunkSize()) {
            full = true;
            break;
        }
    }
    kiv::server::endStartBatch(s, h);
    if (full) {
        checkServiceInstances(s, nullptr, -1);
        dropDecisions(g, lastHanded);
        firstProc = 0;
        return 1;
    }
    if (surplusTo >= 0) {
        // The ids are borrowed from the message, which the caller frees only after the return.
        // Null entries are left out, and an empty list sends no request.
        std::vector<char *> ids;
        for (int i = 0; i <= surplusTo; i++)
            if (g->decisions[i] != nullptr && g->decisions[i]->decisionId != nullptr)
                ids.push_back(g->decisions[i]->decisionId);
        kiv_releasereq_md req{};
        req.allocId = a->allocId;
        req.number1 = 0;
        req.decisionIdCount = static_cast<int>(ids.size());
        req.decisionIds = ids.data();
        if (!ids.empty() && kiv::model::master.releaseMd(h, &req) != 0)
            dak_syslog(3, "%s: cannot release host for allocation <%s>: %s", kGrantMd, orEmpty(a->allocId),
                       dak_strerror(dak_errno));
    }
    checkServiceInstances(s, nullptr, -1);
    firstProc = 1;
    return 0;
}

void handleStartContainerResults(wub_service_t *s, int endResult, dak_chunkret_t **rets, int count)
{
    if (s == nullptr || chunkLink == nullptr)
        return;
    // Read first, before logging or another call can change dak_errno.
    int err = dak_errno;
    if (endResult >= 0 && count != chunkLink->count) {
        // The master answered another number of starts than were sent: none of the
        // results can be matched to its instance.
        dak_syslog(3, "%s: %d results for %d queued container starts of service <%s>", kResults, count,
                   chunkLink->count, nameOf(s));
        endResult = -1;
        err = 3;
    }
    if (endResult < 0) {
        // Gives the error to the queued instances still on the service's list. The decision id is
        // popped before that test, so both links stay in step when an instance has gone.
        while (auto *si = static_cast<wub_serviceInstance_t *>(popLink(chunkLink))) {
            popLink(chunkschedLink);
            if (!kiv::server::listed(s, si))
                continue;
            dak_syslog(4, "%s: service instance <%s:%d> is not started on host <%s>.", kResults, nameOf(s), si->seqno,
                       orEmpty(si->host));
            si->lastError = err;
            setServiceInstanceState(si, INSTANCE_ERROR);
        }
        return;
    }
    wub_allocation_t *a = s->allocation;
    std::vector<wub_allocatedHost_t *> unusable;
    int decisions = 0;
    // Result i belongs to the i-th instance popped, so both pops come before any continue; leaving
    // one out would shift the later results to the wrong instances.
    for (int i = 0; i < count; i++) {
        auto *si = static_cast<wub_serviceInstance_t *>(popLink(chunkLink));
        auto *decision = static_cast<char *>(popLink(chunkschedLink));
        if (si == nullptr || !kiv::server::listed(s, si))
            continue;
        const char *decisionId = decision != nullptr && decision[0] != '\0' ? decision : nullptr;
        // A missing result record counts as failure 3, and so does a success without a container
        // id, because the holder is created from that id.
        int status = rets != nullptr && rets[i] != nullptr ? rets[i]->status : 3;
        const char *id = rets != nullptr && rets[i] != nullptr ? rets[i]->data : nullptr;
        if (status == 0 && id == nullptr)
            status = 3;
        if (status == 0) {
            dak_syslog(6, "%s: start container <%s> in host <%s> for service <%s>", kResults, id, orEmpty(si->host),
                       nameOf(s));
            // Recording the holder also refreshes the host statistics.
            createKIVContainerHolder(si, id, decisionId);
            continue;
        }
        dak_syslog(3, "%s: fail to start container on host <%s> for service <%s>, allocId <%s> :<%s>", kResults,
                   orEmpty(si->host), nameOf(s), a != nullptr ? orEmpty(a->allocId) : "", dak_strerror(status));
        // These statuses are held against the host, not the instance: no error state is set here,
        // and the host is collected once even if several of its starts failed.
        if (status == 10 || status == 18 || status == 20 || status == 21 || status == 36) {
            wub_allocatedHost_t *h = a != nullptr ? hostOf(s, si->host) : nullptr;
            if (h != nullptr && std::find(unusable.begin(), unusable.end(), h) == unusable.end()) {
                unusable.push_back(h);
                decisions += h->decisionCount;
            }
            continue;
        }
        si->lastError = status;
        setServiceInstanceState(si, INSTANCE_ERROR);
    }
    // Past this point a is not null, because a host enters the list only if there is an
    // allocation.
    if (unusable.empty())
        return;
    if (isMDService(s)) {
        std::vector<std::string> ids;
        for (wub_allocatedHost_t *h : unusable)
            for (std::string &id : kiv::model::decisionIds(h))
                ids.push_back(std::move(id));
        // Without decisions there is nothing to ask back.
        if (decisions > 0 && !ids.empty()) {
            std::vector<char *> idp;
            // idp points into the strings of ids, so ids must not change until the request is
            // done.
            for (std::string &id : ids)
                idp.push_back(id.data());
            // One unit is taken off for each decision: hosts with 2 and 1 decisions lower the
            // count by 3. A failed request does not add them again.
            a->allocatedUnits -= static_cast<int>(idp.size());
            kiv_releasereq_md req{};
            req.allocId = a->allocId;
            req.number1 = 1;
            req.decisionIdCount = static_cast<int>(idp.size());
            req.decisionIds = idp.data();
            if (kiv::model::master.releaseMd(mdHandle(), &req) != 0)
                dak_syslog(3, "%s: failed to release decisions for alloc<%s>: %s", kResults, orEmpty(a->allocId),
                           dak_strerror(dak_errno));
        }
    } else {
        std::vector<dak_host> back;
        for (wub_allocatedHost_t *h : unusable) {
            back.push_back(dak_host{h->name, h->slots});
            // Makes room for a later grant: 17 allocated slots less a host of 4 leave 13. The
            // count stays lowered even if the release fails.
            a->allocatedSlots -= h->slots;
            dak_syslog(6, "%s: releasing hosts %s slots %d for alloc<%s>", kResults, h->name, h->slots,
                       orEmpty(a->allocId));
        }
        dak_releasereq req{};
        req.allocId = a->allocId;
        req.hostCount = static_cast<int>(back.size());
        req.hosts = back.data();
        req.flags = 0;
        if (kiv::model::master.release(classicHandle(), &req) != 0)
            dak_syslog(3, "%s: failed to release slots for alloc<%s>: %s", kResults, orEmpty(a->allocId),
                       dak_strerror(dak_errno));
    }
    for (wub_allocatedHost_t *h : unusable) {
        // Needs the host record, so it comes before the free. The whole loop follows the release
        // request, which borrows the host names in the classic case.
        releaseHostInstance(s, h);
        // Removed only if the table still holds this very record; another one under the same name
        // stays.
        if (hashlookup(a->hosts, h->name) == h)
            hashrm(a->hosts, h->name);
        wub_free_allocatedHost(h);
    }
}

}  // extern "C"
