// Allocations and grants: asking dakkd for a service's allocation and giving it
// back, turning granted hosts and decisions into host records and instances,
// reclaims, and giving hosts, slots and decisions back.
#include "controller/model/wubgrant.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/libmem.h"
#include "controller/definitions/wubsd.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "foundation/event.h"
#include "foundation/libsyslog.h"

namespace kiv::model {

// Keeps a service's allocation and host records in step with what dakkd grants and takes back.
// acquireAllocation obtains the allocation and builds its tables; each grant then adds slots or a
// decision to a host record and starts instances within the service and host limits, while
// reclaims and releases shrink those records. The service's isMD picks one of two bookkeepings:
// slots summed in allocatedSlots, or decisions held by id per host and counted in allocatedUnits.
// Requests to dakkd go through master, and a failed host release puts the counts back. A host
// record leaves the hosts table before it is freed, because its name is the lookup key.
MasterCalls master;

// Snapshots of a host's instance queue: the release calls change the queue.
std::vector<wub_serviceInstance_t *> instancesOf(wub_allocatedHost_t *h)
{
    std::vector<wub_serviceInstance_t *> v;
    if (h->instances != nullptr)
        for (link_t *n = h->instances->next; n != nullptr; n = n->next)
            v.push_back(static_cast<wub_serviceInstance_t *>(n->ptr));
    return v;
}

std::vector<wub_allocatedHost_t *> hostsOf(wub_allocation_t *a)
{
    std::vector<wub_allocatedHost_t *> v;
    if (a == nullptr || a->hosts == nullptr)
        return v;
    hash_walk_t w;
    hashwalkstart(a->hosts, &w);
    while (auto *h = static_cast<wub_allocatedHost_t *>(hashwalk(&w)))
        v.push_back(h);
    hashwalkend(&w);
    return v;
}

// The keys of a host's decision table.
std::vector<std::string> decisionIds(wub_allocatedHost_t *h)
{
    std::vector<std::string> ids;
    if (h->decisions == nullptr)
        return ids;
    hash_walk_t w;
    hashwalkstart(h->decisions, &w);
    char key[1024];
    while (hashwalk2(&w, key, sizeof key) != nullptr)
        ids.emplace_back(key);
    hashwalkend(&w);
    return ids;
}

}  // namespace kiv::model

using kiv::model::decisionIds;
using kiv::model::instancesOf;
using kiv::model::master;
using kiv::model::nameOf;

namespace {

constexpr int kTableSize = 101;

using kiv::model::orEmpty;

int instanceCount(const wub_service_t *s)
{
    return s->siList != nullptr ? s->siList->count : 0;
}

// Without a context the limit is 0, which reachedMax takes as already full, so such a service
// starts nothing.
int maxInstances(const wub_service_t *s)
{
    return s->context != nullptr ? s->context->maxInstances : 0;
}

// Here 0 means no limit: callers apply the value only when it is above 0, unlike maxInstances,
// where 0 lets nothing start.
int maxPerHost(const wub_service_t *s)
{
    return s->context != nullptr ? s->context->MaxInstancesPerHost : 0;
}

// A number of slots times a per-slot factor, held to the int range as counts are:
// MaxInstancesPerSlot and the ratio's numbers may be as large as an int goes, and
// the master sets the slot counts.
int slotProduct(long long slots, int perSlot)
{
    // The product is formed in double so that two large ints cannot overflow before countOf brings
    // the result back to an int. For ordinary values it is exact: 3 slots at 2 per slot give 6.
    return kiv::sd::countOf(static_cast<double>(slots) * perSlot);
}

// The instance-to-slot ratio a:b; both 0 when the definition has none.
void ratioOf(const wub_service_t *s, int *a, int *b)
{
    *a = 0;
    *b = 0;
    if (s->context != nullptr)
        parseRatio(s->context->InstanceToSlotRatio, a, b);
}

// Replaces *field by a copy of value; false (field unchanged) when memory runs out.
bool replaceText(char **field, const char *value)
{
    // The copy is made before the old text is freed. That keeps the field intact on failure and
    // also lets value point into the text being replaced.
    char *copy = strdup(value);
    if (copy == nullptr)
        return false;
    std::free(*field);
    *field = copy;
    return true;
}

// The host taken out of the allocation and freed after its instances went.
void dropHost(wub_service_t *s, wub_allocation_t *a, wub_allocatedHost_t *h)
{
    // The instances go first because they are reached through h. The table entry is removed only
    // if it is this very record, so another one under the same name stays, and the name is needed
    // until the record is freed.
    releaseHostInstance(s, h);
    if (hashlookup(a->hosts, h->name) == h)
        hashrm(a->hosts, h->name);
    wub_free_allocatedHost(h);
}

// A newly granted host that cannot run the service is given back blocked and
// remembered; true when that happened (the record is gone then).
bool refuseHost(wub_service_t *s, wub_allocation_t *a, wub_allocatedHost_t *h, const char *fn)
{
    auto *stat = static_cast<wub_hostStat_t *>(s->hostStats != nullptr ? hashlookup(s->hostStats, h->name)
                                                                        : nullptr);
    // A siDef of -1 is what a new record starts with and what marks a missing container
    // definition, so the caller must have stored the getSiDef result before calling. If both
    // reasons apply, the missing definition decides the log text and the follow-up.
    bool noDef = h->siDef == -1;
    bool cleaning = stat != nullptr && (stat->cleanupState == 2 || stat->cleanupState == 4);
    if (!noDef && !cleaning)
        return false;
    if (noDef)
        dak_syslog(3, "%s: fail to find container definition <hostType=%s> on host <%s> for service <%s>", fn,
                   orEmpty(h->type), h->name, nameOf(s));
    else
        dak_syslog(3, "%s: cleanup is doing, can not start container on host <%s> for service <%s>", fn, h->name,
                   nameOf(s));
    // releaseHost reads the name and slots or decisions from h and lowers the allocation's counts,
    // so it has to run while the record is whole. Its result is not used: the record is dropped
    // either way.
    releaseHost(s, h, HOST_RELEASE_BLOCKED);
    dak_syslog(6, "%s: release host <%s> with DAK_RELEASE_BLOCKED flag from service <%s>", fn, h->name,
               nameOf(s));
    if (hashlookup(a->hosts, h->name) == h)
        hashrm(a->hosts, h->name);
    // The table serves as a set: the stored 1 is only a non-null marker, so that a later
    // hashlookup can tell the host is present.
    if (a->blockedHosts != nullptr && hashlookup(a->blockedHosts, h->name) == nullptr)
        hashinstall(a->blockedHosts, h->name, reinterpret_cast<void *>(static_cast<intptr_t>(1)));
    if (noDef) {
        const char *cluster = wub != nullptr ? orEmpty(wub->clusterName) : "";
        event_trigger_msg("kiv_sc", isZebServiceContext(s->context) ? 42 : 41,
                          "Release host <%s> from service <%s> because fail to find container definition "
                          "<hostType=%s> on host <%s> for service <%s> in cluster <%s>",
                          h->name, nameOf(s), orEmpty(h->type), h->name, nameOf(s), cluster);
    } else {
        // stat cannot be null here: this branch is reached only when cleaning was true, and that
        // requires a record. The snapshot follows the flag so that it is taken with the host
        // already blocked.
        stat->blocked = 1;
        kiv::model::snapshotHosts();
    }
    wub_free_allocatedHost(h);
    return true;
}

// Starts one instance on a granted host; false when the host was given back (and
// dropped with its instances).
bool startOn(wub_service_t *s, wub_allocation_t *a, wub_allocatedHost_t *h, const char *decisionId)
{
    // Only -2 costs the host its record. Any other result, including other failures, returns true
    // and leaves h valid. After false the caller must not touch h again.
    if (acquireInstance(s, h, decisionId, 0) != -2)
        return true;
    dropHost(s, a, h);
    return false;
}

// Counts the service's instances on all hosts against the limit. With a limit of 5, the fifth
// instance still starts at a count of 4, and at 5 this returns true and logs why.
bool reachedMax(wub_service_t *s, const char *fn, const char *sep)
{
    if (instanceCount(s) < maxInstances(s))
        return false;
    dak_syslog(6, "%s:%sCannot start instance for Service <%s>: (reach the max instances or max restart times)",
               fn, sep, nameOf(s));
    return true;
}

void logPerHost(wub_service_t *s, const char *fn, const char *sep, const char *host)
{
    dak_syslog(6, "%s:%sinstances of service <%s> on host<%s> has reached the MaxInstancesPerHost<%d>", fn, sep,
               nameOf(s), host, maxPerHost(s));
}

// Null when there is no id, no decision table (slot hosts are created without one) or no entry, so
// callers need no checks of their own.
kiv_decision_md *heldDecision(wub_allocatedHost_t *h, const char *id)
{
    return id != nullptr && h->decisions != nullptr ? static_cast<kiv_decision_md *>(hashlookup(h->decisions, id))
                                                    : nullptr;
}

// A copy of the decision takes the place of the one held under its id; false (the
// held one kept) when memory runs out.
bool replaceDecision(wub_allocatedHost_t *h, kiv_decision_md *d)
{
    // Copying first means a memory failure leaves the table untouched. The table owns its copies,
    // so the entry that hashrm hands back must be freed here. Neither decisionCount nor
    // allocatedUnits changes, since the id was counted already.
    kiv_decision_md *copy = kiv_copy_decision(d);
    if (copy == nullptr)
        return false;
    kiv_free_decision_md(static_cast<kiv_decision_md *>(hashrm(h->decisions, d->decisionId)));
    hashinstall(h->decisions, d->decisionId, copy);
    return true;
}

}  // namespace

extern "C" {

// ---- The allocation -------------------------------------------------------------

int acquireAllocation(wub_service_t *s)
{
    // A function set in doubles takes over the whole call, before any argument is checked.
    if (auto fn = kiv::model::doubles.acquireAllocation)
        return fn(s);
    static const char *const fn = "acquireAllocation";
    if (s == nullptr || s->context == nullptr)
        return -1;
    wub_service_context *ctx = s->context;
    char *allocId = nullptr;
    int rc;
    // The requirement sent is the one with the service's affinity and consumption;
    // the definition keeps its own.
    if (s->isMD) {
        kiv_allocreq_md *req = ctx->allocationRequestMd;
        if (req == nullptr || req->subDemandCount < 1 || req->subDemands == nullptr || req->subDemands[0] == nullptr)
            return -1;
        kiv_alloc_sub_demand_md *d = req->subDemands[0];
        // The service's requirement is only lent to the request for the length of the call. The
        // old pointer must be put back before any return, or the definition would lose its own
        // text and hold one it does not own.
        char *kept = d->resourceRequirement;
        d->resourceRequirement = const_cast<char *>(resreqForService(s));
        rc = master.allocMd(getDAKHandleFromSrv(s), req, &allocId);
        d->resourceRequirement = kept;
    } else {
        dak_allocreq *req = ctx->AllocationSpecification;
        if (req == nullptr)
            return -1;
        char *kept = req->resourceRequirement;
        req->resourceRequirement = const_cast<char *>(resreqForService(s));
        rc = master.alloc(getDAKHandleFromSrv(s), req, &allocId);
        req->resourceRequirement = kept;
    }
    if (rc != 0 || allocId == nullptr) {
        // The error is read at once, before logging or freeing can overwrite dak_errno.
        int err = dak_errno;
        dak_syslog(3, "%s: service %s failed to get allocation %s", fn, nameOf(s), dak_strerror(err));
        std::free(allocId);
        // Errors 23 and 2 share -1 with a missing definition or lack of memory; other errors give
        // -2, so callers can tell the two groups apart.
        return err == 23 || err == 2 ? -1 : -2;
    }
    auto *a = static_cast<wub_allocation_t *>(std::calloc(1, sizeof(wub_allocation_t)));
    if (a == nullptr) {
        free_alloc(allocId, s->isMD);
        std::free(allocId);
        return -1;
    }
    a->allocId = allocId;
    a->service = s;
    a->hosts = hashmake(kTableSize);
    // Each table is made only if the one before succeeded, so a non-null blockedReleaseHosts
    // proves that the first three exist and the check below needs to look at just two pointers.
    a->releaseHosts = a->hosts != nullptr ? hashmake(kTableSize) : nullptr;
    a->blockedReleaseHosts = a->releaseHosts != nullptr ? hashmake(kTableSize) : nullptr;
    if (a->blockedReleaseHosts != nullptr)
        a->blockedHosts = hashmake(kTableSize);
    if (a->blockedReleaseHosts == nullptr || a->blockedHosts == nullptr) {
        dak_syslog(3, a->blockedReleaseHosts == nullptr ? "%s: hashmake error" : "%s: hashmake blocklist error", fn);
        // dakkd has granted the allocation by now, so it is handed back as well. This comes before
        // the record is freed because allocId belongs to the record from here on.
        free_alloc(allocId, s->isMD);
        wub_free_allocation(a);
        return -1;
    }
    if (wub != nullptr)
        hashinstall(wub->allocations, a->allocId, a);
    // Set only after everything has succeeded, so a failed call leaves the service's allocation
    // pointer as it was.
    s->allocation = a;
    return 0;
}

// Only isMD equal to 1 selects the MD handle and call; any other value takes the slot path.
// Without wub the handle passed is null. The id goes in through a local pointer, so the caller's
// own pointer cannot be changed by the call.
int free_alloc(const char *allocId, int isMD)
{
    char *id = const_cast<char *>(allocId);
    dak_handle_t *h = wub != nullptr ? (isMD == 1 ? wub->dakHandleMD : wub->dakHandle) : nullptr;
    return isMD == 1 ? master.allocfreeMd(h, &id) : master.allocfree(h, &id);
}

int releaseAllocation(wub_allocation_t *a, int isMD)
{
    if (auto fn = kiv::model::doubles.releaseAllocation)
        return fn(a, isMD);
    if (a == nullptr || a->allocId == nullptr)
        return 0;
    // A failed free does not stop the teardown: the service's instances are terminated in
    // addition, and the bookkeeping below is still cleared. The caller learns of the failure from
    // the returned code alone.
    int rc = free_alloc(a->allocId, isMD);
    if (rc != 0) {
        dak_syslog(3, "%s: cannot free allocation <%s> for service <%s>: %s", "releaseAllocation", a->allocId,
                   a->service != nullptr ? nameOf(a->service) : "", dak_strerror(dak_errno));
        terminateSIList(a->service);
    }
    terminateCleanupContainer(a->service);
    if (wub != nullptr && hashlookup(wub->allocations, a->allocId) == a)
        hashrm(wub->allocations, a->allocId);
    // The id is the key in wub's table, so it is freed only after the entry is gone. Clearing it
    // makes a second call return 0 at the top. The allocation record itself is not freed here.
    std::free(a->allocId);
    a->allocId = nullptr;
    return rc;
}

// ---- Host records ---------------------------------------------------------------

wub_allocatedHost_t *newAllocatedHost(dak_host *host, dak_hostattr *attrs)
{
    if (host == nullptr || host->hostName == nullptr)
        return nullptr;
    auto *h = static_cast<wub_allocatedHost_t *>(std::calloc(1, sizeof(wub_allocatedHost_t)));
    if (h == nullptr)
        return nullptr;
    h->name = strdup(host->hostName);
    h->slots = host->slots;
    // Stays -1 until the caller looks up the definition for the host's type. The decision table
    // stays null, as slot hosts hold no decisions.
    h->siDef = -1;
    h->instances = initLink();
    bool ok = h->name != nullptr && h->instances != nullptr;
    // The first failed copy clears ok and ends the loop, and the half-built record is then freed
    // at the end. Attributes without a name or a string value are skipped, not treated as errors.
    for (int i = 0; ok && attrs != nullptr && i < attrs->count; i++) {
        const dak_attribute &at = attrs->attrs[i];
        if (at.name == nullptr || at.value.type != DAK_VALUE_STRING || at.value.value.str == nullptr)
            continue;
        if (strcmp(at.name, "type") == 0)
            ok = replaceText(&h->type, at.value.value.str);
        else if (strcmp(at.name, "rgroup") == 0)
            ok = replaceText(&h->rgroup, at.value.value.str);
    }
    if (ok && h->type == nullptr)
        ok = replaceText(&h->type, "unknown");
    return ok ? h : wub_free_allocatedHost(h);
}

// Builds a host for decisions, with an empty decision table and type "unknown" until attributes
// arrive. Its slots stay 0 from calloc, so limits worked out from slots do not fit such a host.
wub_allocatedHost_t *newAllocatedHostStub_md(const char *hostName)
{
    if (hostName == nullptr)
        return nullptr;
    auto *h = static_cast<wub_allocatedHost_t *>(std::calloc(1, sizeof(wub_allocatedHost_t)));
    if (h == nullptr)
        return nullptr;
    h->name = strdup(hostName);
    h->decisions = hashmake(kTableSize);
    h->type = strdup("unknown");
    h->siDef = -1;
    h->instances = initLink();
    if (h->name == nullptr || h->decisions == nullptr || h->type == nullptr || h->instances == nullptr)
        return wub_free_allocatedHost(h);
    return h;
}

wub_allocatedHost_t *newAllocatedHost_md(wub_allocation_t *a, kiv_decision_md *d, dak_hostattr *attrs)
{
    if (a == nullptr || d == nullptr)
        return nullptr;
    wub_allocatedHost_t *h = newAllocatedHostStub_md(d->hostName);
    if (h == nullptr)
        return nullptr;
    // The only step after the stub that can fail the call. addDecToHostMD raises the counts last,
    // so on failure there is nothing to take back from the allocation.
    if (addDecToHostMD(a, h, d) != 0)
        return wub_free_allocatedHost(h);
    updateHostAttr(h, attrs);
    return h;
}

int updateHostAttr(wub_allocatedHost_t *h, dak_hostattr *attrs)
{
    if (h == nullptr || attrs == nullptr)
        return -1;
    for (int i = 0; i < attrs->count; i++) {
        const dak_attribute &at = attrs->attrs[i];
        if (at.name == nullptr || at.value.type != DAK_VALUE_STRING || at.value.value.str == nullptr)
            continue;
        const char *v = at.value.value.str;
        if (strcmp(at.name, "type") == 0) {
            // If memory runs out the old type simply stays. A host's definition index is not
            // touched here; callers that need it fresh call getSiDef afterwards.
            replaceText(&h->type, v);
        } else if (strcmp(at.name, "rgroup") == 0 && (h->rgroup == nullptr || strcmp(h->rgroup, v) != 0)) {
            // Instances carry their own copy of rgroup, so a changed value is passed on to each
            // one on the host. When the host's copy cannot be made, the instances are left alone
            // too, so that both keep the old value.
            if (!replaceText(&h->rgroup, v))
                continue;
            for (wub_serviceInstance_t *si : instancesOf(h))
                replaceText(&si->rgroup, v);
        }
    }
    if (h->type == nullptr || h->type[0] == '\0')
        replaceText(&h->type, "unknown");
    return 0;
}

int addDecToHostMD(wub_allocation_t *a, wub_allocatedHost_t *h, kiv_decision_md *d)
{
    if (a == nullptr || h == nullptr || d == nullptr || d->decisionId == nullptr || h->decisions == nullptr)
        return -1;
    // A decision is counted once per id and host: receiving the same id twice leaves decisionCount
    // and allocatedUnits up by 1, not 2. releaseHost relies on this, as it subtracts the number of
    // ids in the table.
    kiv_decision_md *held = heldDecision(h, d->decisionId);
    if (held != nullptr)
        // An entry without an id of its own gives way; it was counted already.
        return held->decisionId != nullptr || replaceDecision(h, d) ? 0 : -1;
    kiv_decision_md *copy = kiv_copy_decision(d);
    if (copy == nullptr)
        return -1;
    hashinstall(h->decisions, d->decisionId, copy);
    h->decisionCount++;
    a->allocatedUnits++;
    dak_syslog(7, "%s: increase allocatedUnits of alloc <%s> to %d", "addDecToHostMD", orEmpty(a->allocId),
               a->allocatedUnits);
    return 0;
}

// ---- Grants ---------------------------------------------------------------------

int addResource2Alloc(wub_allocation_t *a, dak_host *host, dak_hostattr *attrs)
{
    static const char *const fn = "addResource2Alloc";
    if (a == nullptr || host == nullptr || attrs == nullptr || host->hostName == nullptr || a->service == nullptr)
        return -1;
    wub_service_t *s = a->service;
    // Added before the host is judged, because refuseHost gives the slots back through
    // releaseHost, which subtracts them again. When no record can be built there is nothing to
    // release, so the sum is corrected by hand below.
    a->allocatedSlots += host->slots;
    auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(a->hosts, host->hostName));
    if (h != nullptr) {
        h->slots += host->slots;
    } else {
        h = newAllocatedHost(host, attrs);
        if (h == nullptr) {
            dak_syslog(3, "%s: cannot get allocated host <%s>", fn, host->hostName);
            a->allocatedSlots -= host->slots;
            return -1;
        }
        // Installed before refuseHost runs, which takes the entry out again if it turns the host
        // down. A refusal still returns 0: the grant has been dealt with.
        hashinstall(a->hosts, h->name, h);
        h->siDef = getSiDef(s, h->type);
        if (refuseHost(s, a, h, fn))
            return 0;
    }
    int ra, rb;
    ratioOf(s, &ra, &rb);
    // With neither a per-instance slot count nor a ratio, MaxInstancesPerSlot supplies the factor.
    // It must be filled in before beyondMaxInstancesPerHost, for which a factor of 0 means that
    // every host is full.
    if (rb <= 1 && ra == 0)
        ra = s->context->MaxInstancesPerSlot;
    // Several slots per instance start at most one instance for this grant; else
    // a instances for each slot granted. A full service or host ends the grant.
    int starts = rb > 1 ? 1 : slotProduct(host->slots, ra);
    for (int i = 0; i < starts; i++) {
        // Both limits are checked again before each start, since every start can use up the last
        // free place. startOn returning false means h is freed, so the loop has to end there.
        if (reachedMax(s, fn, " "))
            return 0;
        if (beyondMaxInstancesPerHost(s, h->name, ra, rb)) {
            logPerHost(s, fn, " ", h->name);
            return 0;
        }
        if (!startOn(s, a, h, nullptr))
            return 0;
    }
    return 0;
}

int addResource2Alloc_md(wub_allocation_t *a, kiv_decision_md *d, dak_hostattr *attrs)
{
    static const char *const fn = "addResource2Alloc_md";
    if (a == nullptr || d == nullptr || attrs == nullptr || d->hostName == nullptr || a->service == nullptr)
        return -1;
    wub_service_t *s = a->service;
    auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(a->hosts, d->hostName));
    if (h != nullptr) {
        if (heldDecision(h, d->decisionId) != nullptr) {
            // The same decision again replaces the held one. It was counted when it
            // came first, so the counts stay as they are.
            if (!replaceDecision(h, d))
                return -1;
            updateHostAttr(h, attrs);
            // The new attributes may have changed the host's type, so the definition is looked up
            // again. No instance is started, because the decision adds no new resource.
            h->siDef = getSiDef(s, h->type);
            return 0;
        }
        if (addDecToHostMD(a, h, d) != 0)
            return -1;
    } else {
        h = newAllocatedHost_md(a, d, attrs);
        if (h == nullptr) {
            dak_syslog(3, "%s: cannot get allocated host <%s>", fn, d->hostName);
            return -1;
        }
        hashinstall(a->hosts, d->hostName, h);
        h->siDef = getSiDef(s, h->type);
        if (refuseHost(s, a, h, fn))
            return 0;
    }
    if (reachedMax(s, fn, ""))
        return 0;
    // Compared directly with MaxInstancesPerHost instead of through beyondMaxInstancesPerHost,
    // whose slot arithmetic would call this host full: records built for decisions have 0 slots.
    if (maxPerHost(s) > 0 && h->instances->count >= maxPerHost(s)) {
        logPerHost(s, fn, "", h->name);
        return 0;
    }
    // One decision starts at most one instance, which is given the decision's id. The result can
    // be ignored because h is not used afterwards.
    startOn(s, a, h, d->decisionId);
    return 0;
}

int beyondMaxInstancesPerHost(wub_service_t *s, const char *hostName, int a, int b)
{
    // Unknown services and hosts count as full, so a caller that trusts the answer starts nothing
    // on them.
    if (s == nullptr || s->allocation == nullptr || hostName == nullptr)
        return 1;
    auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(s->allocation->hosts, hostName));
    if (h == nullptr)
        return 1;
    int n = h->instances != nullptr ? h->instances->count : 0;
    if (maxPerHost(s) > 0 && n >= maxPerHost(s))
        return 1;
    // Whole groups of b slots count, and the remainder is lost: 7 slots at b = 3 allow 7 / 3 = 2
    // instances, so a host with 2 is full. Otherwise 4 slots with a = 2 allow 8.
    if (b > 1)
        return n < h->slots / b ? 0 : 1;
    return n < slotProduct(h->slots, a) ? 0 : 1;
}

// ---- Reclaims and releases ------------------------------------------------------

int reclaimResource2Alloc(wub_allocation_t *a, dak_host *reclaim)
{
    if (a == nullptr || a->service == nullptr || reclaim == nullptr || reclaim->hostName == nullptr)
        return -1;
    wub_service_t *s = a->service;
    auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(a->hosts, reclaim->hostName));
    if (h == nullptr)
        return -1;
    if (h->slots < reclaim->slots) {
        dak_syslog(7,
                   "%s: the current slots of host <%s> in allocation <%s> is less than the slots to be reclaimed",
                   "reclaimResource2Alloc", h->name, orEmpty(a->allocId));
        // The request is cut down in the caller's own structure, so the caller sees the lowered
        // number, and the subtractions below cannot take the host under 0 slots.
        reclaim->slots = h->slots;
    }
    int perSlot = s->context->MaxInstancesPerSlot;
    if (wub != nullptr && wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER) {
        // The slots go back when the containers have ended.
        int handed = 0;
        // Reclaiming 2 slots with 3 instances per slot hands over up to 6 instances. Those already
        // marked for release are passed over without being counted. Slot counts and the host
        // record are left unchanged on this path.
        for (wub_serviceInstance_t *si : instancesOf(h)) {
            if (handed >= slotProduct(reclaim->slots, perSlot))
                break;
            if (si->flags & (SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED))
                continue;
            delayReleaseInstance(si, SI_FLAG_RELEASE, 1);
            handed++;
        }
        return 0;
    }
    int ra, rb;
    ratioOf(s, &ra, &rb);
    a->allocatedSlots -= reclaim->slots;
    int keep;
    if (rb > 1) {
        int released = 0;
        // Each instance covers rb slots, so one goes per full group reclaimed. With 8 slots, rb =
        // 2 and 4 slots reclaimed, 2 instances are released and keep becomes 8 / 2 - 2 = 2.
        for (int i = 0; i < reclaim->slots / rb && h->instances->count > 0; i++, released++)
            releaseInstance(static_cast<wub_serviceInstance_t *>(visitLink(h->instances)), 1);
        keep = h->slots / rb - released;
    } else {
        // Here keep is what the remaining slots can carry: 4 slots less 1 at a factor of 2 gives
        // 6. The subtraction is done in long long so that it cannot overflow.
        keep = slotProduct(static_cast<long long>(h->slots) - reclaim->slots, ra != 0 ? ra : perSlot);
    }
    if (maxPerHost(s) > 0 && keep > maxPerHost(s))
        keep = maxPerHost(s);
    if (keep < 0)
        keep = 0;
    if (rb <= 1)
        while (h->instances->count > keep)
            releaseInstance(static_cast<wub_serviceInstance_t *>(visitLink(h->instances)), 1);
    // Nothing may run on the host any more, so the whole record goes and its slots need no update.
    // h must not be used after this.
    if (keep == 0) {
        if (hashlookup(a->hosts, h->name) == h)
            hashrm(a->hosts, h->name);
        wub_free_allocatedHost(h);
    } else {
        h->slots -= reclaim->slots;
    }
    return 0;
}

void releaseUselessSlots(wub_service_t *s)
{
    if (s == nullptr || s->allocation == nullptr)
        return;
    // The hosts are collected and the walk is closed before the first one is handled, so the table
    // may change during the releases without upsetting the walk.
    std::vector<wub_allocatedHost_t *> hosts;
    hash_walk_t w;
    hashwalkstart(s->allocation->hosts, &w);
    while (auto *h = static_cast<wub_allocatedHost_t *>(hashwalk(&w)))
        hosts.push_back(h);
    hashwalkend(&w);
    for (wub_allocatedHost_t *h : hosts)
        releaseUselessSlotsByHost(s, h);
}

// Gives back the whole host, or a single slot for HOST_RELEASE_SLOT, which decisions do not
// support. The record stays in the hosts table with its decisions; removing it is up to the
// caller.
int releaseHost(wub_service_t *s, wub_allocatedHost_t *h, int type)
{
    static const char *const fn = "releaseHost";
    if (s == nullptr || h == nullptr || s->allocation == nullptr)
        return -1;
    wub_allocation_t *a = s->allocation;
    int rc;
    if (s->isMD) {
        if (type == HOST_RELEASE_SLOT) {
            dak_syslog(3, "%s: MDS doesn't support HOST_RELEASE_SLOT", fn);
            return -1;
        }
        std::vector<std::string> ids = decisionIds(h);
        std::vector<char *> idp;
        // These pointers lead into the strings in ids, so ids must neither change nor go out of
        // scope until releaseMd has returned.
        for (std::string &id : ids)
            idp.push_back(id.data());
        kiv_releasereq_md req{};
        req.allocId = a->allocId;
        req.number1 = type == HOST_RELEASE_BLOCKED ? 3 : type == HOST_RELEASE_ALL ? 1 : 0;
        req.decisionIdCount = static_cast<int>(idp.size());
        req.decisionIds = idp.empty() ? nullptr : idp.data();
        a->allocatedUnits -= req.decisionIdCount;
        rc = master.releaseMd(getDAKHandleFromSrv(s), &req);
        // dakkd still holds the decisions when the request failed.
        if (rc != 0)
            a->allocatedUnits += req.decisionIdCount;
    } else {
        dak_host one{};
        one.hostName = h->name;
        one.slots = type == HOST_RELEASE_SLOT ? 1 : h->slots;
        dak_releasereq req{};
        req.allocId = a->allocId;
        req.flags = type == HOST_RELEASE_BLOCKED ? 2 : 0;
        req.hostCount = 1;
        req.hosts = &one;
        if (type == HOST_RELEASE_SLOT)
            h->slots--;
        // Counts drop before the request and are restored if it fails. With 10 allocated slots and
        // 4 on the host, a full release leaves 6; a slot release leaves 9 and 3 on the host.
        a->allocatedSlots -= one.slots;
        rc = master.release(getDAKHandleFromSrv(s), &req);
        if (rc != 0) {
            a->allocatedSlots += one.slots;
            if (type == HOST_RELEASE_SLOT)
                h->slots++;
        }
    }
    if (rc != 0) {
        dak_syslog(3, "%s: cannot release host <%s> from allocation <%s>: %s", fn, h->name, orEmpty(a->allocId),
                   dak_strerror(dak_errno));
        return rc;
    }
    return 0;
}

int releaseSIDecision(wub_serviceInstance_t *si, wub_allocatedHost_t *h)
{
    static const char *const fn = "releaseSIDecision";
    if (si == nullptr)
        return 0;
    link_t *q = initLink();
    if (q == nullptr) {
        dak_syslog(3, "%s: failed to allocate memory, %m", fn);
        return -1;
    }
    // The queue gets the instance's own id text, not a copy, so that text must outlive the
    // releaseDecisions call. An instance without an id passes an empty queue.
    if (si->decisionId != nullptr)
        enqueueLink(q, si->decisionId);
    int rc = releaseDecisions(si->service, h, q);
    if (rc != 0)
        dak_syslog(4, "%s: failed to release decision %s", fn, orEmpty(si->decisionId));
    finLink(q);
    return rc;
}

// ---- Whole hosts and the multi-dimensional demand --------------------------------

int releaseHostInstance(wub_service_t *s, wub_allocatedHost_t *h)
{
    if (s == nullptr || h == nullptr || h->instances == nullptr)
        return 0;
    while (auto *si = static_cast<wub_serviceInstance_t *>(popLink(h->instances))) {
        // The state is saved first because checkServiceInstances needs the value from before the
        // release, and si may not be usable afterwards.
        int state = si->state;
        // The instance has already been popped from the queue, hence 0 here, where the reclaim
        // passes 1 for instances that are still queued. Popping one at a time also copes with a
        // queue that changes in between.
        releaseInstance(si, 0);
        checkServiceInstances(s, nullptr, state);
    }
    return 0;
}

int delayReleaseHostInstance(wub_service_t *s, wub_allocatedHost_t *h, int kind, int flag)
{
    if (s == nullptr || h == nullptr)
        return 0;
    for (wub_serviceInstance_t *si : instancesOf(h))
        delayReleaseInstance(si, kind, flag);
    return 0;
}

int reallocMDRes(wub_service_t *s, int units, const char *requirement)
{
    static const char *const fn = "reallocMDRes";
    if (s == nullptr || units < 0)
        return -1;
    dak_syslog(6, "%s: Realloc %d MDS outstanding demand(s) with resreq <%s> for service <%s>", fn, units,
               orEmpty(requirement), nameOf(s));
    // During recovery a demand of 0 still goes through, so outstanding demand can be withdrawn but
    // not raised.
    if (s->inRecovery && units > 0) {
        dak_syslog(4, "%s: it's not allowed to allocate %d more MDS resource(s) for service <%s>.", fn, units,
                   nameOf(s));
        return -1;
    }
    kiv_allocreq_md *md = s->context != nullptr ? s->context->allocationRequestMd : nullptr;
    if (s->allocation == nullptr || md == nullptr || md->subDemandCount < 1 || md->subDemands == nullptr
        || md->subDemands[0] == nullptr)
        return -1;
    kiv_alloc_sub_demand_md *d = md->subDemands[0];
    // This change is lasting: the definition keeps the new requirement after the call. Only the
    // service's own version, set below, is temporary.
    if (requirement != nullptr && (d->resourceRequirement == nullptr || strcmp(d->resourceRequirement, requirement) != 0))
        replaceText(&d->resourceRequirement, requirement);
    // The request points at the definition's demand itself, not at a copy, so the values set on d
    // below are what reallocMd sees. Both fields are put back afterwards whether or not the call
    // succeeded.
    kiv_alloc_sub_demand_md *demands[1] = {d};
    kiv_reallocreq_md req{};
    req.allocId = s->allocation->allocId;
    req.lastDecisionId = s->allocation->lastDecisionId;
    req.subDemandCount = 1;
    req.subDemands = demands;
    char *keptReq = d->resourceRequirement;
    int keptUnits = d->maxUnits;
    if (d->resourceRequirement != nullptr)
        d->resourceRequirement = const_cast<char *>(resreqForService(s));
    d->maxUnits = units;
    int rc = master.reallocMd(getDAKHandleFromSrv(s), &req);
    d->resourceRequirement = keptReq;
    d->maxUnits = keptUnits;
    return rc;
}

}  // extern "C"
