// Dynamic reconfiguration: fitting a running service to a changed definition or
// slot size without stopping it, the instance counts a service and one host may
// run, the release of a host's instances, and the host look-up that takes short
// and qualified names for one.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"
#include "wire/libmisc.h"

using kiv::model::hostsOf;
using kiv::model::master;
using kiv::model::nameOf;

namespace {

// Compares the instances a service or host has with the number its limits permit, and starts or
// gives up the difference. adjustDynamicReconfig drives this: it sends the changed request, drops
// instances on hosts that no longer match, and takes the surplus from
// getExpectedServiceMaxInstance. From there it calls stopInstances when there are too many, or
// adjustHostInstance host by host (reallocMDRes for a multi-dimensional service) when there are
// too few. Instances carrying either flag below are still listed but count as gone. When
// holdSlot() is true, instances are released with a delay and their host records stay.
constexpr int kReleasing = SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;

using kiv::model::orEmpty;

bool holdSlot()
{
    return wub != nullptr && wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647. Differences are computed in long
// long and brought back through here.
int clampToInt(long long v)
{
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

int instanceCount(const wub_service_t *s)
{
    return s->siList != nullptr ? s->siList->count : 0;
}

int hostCount(const wub_allocatedHost_t *h)
{
    return h->instances != nullptr ? h->instances->count : 0;
}

// Only the first sub-demand is ever read, so limits and requirement of further ones have no effect
// in this file. Callers must handle null, which stands for a missing request or an empty list.
kiv_alloc_sub_demand_md *firstDemand(const kiv_allocreq_md *md)
{
    if (md == nullptr || md->subDemandCount < 1 || md->subDemands == nullptr)
        return nullptr;
    return md->subDemands[0];
}

kiv_alloc_sub_demand_md *firstDemandOf(const wub_service_t *s)
{
    return s->context != nullptr ? firstDemand(s->context->allocationRequestMd) : nullptr;
}

// a:b of the instance-to-slot ratio (a malformed side stays 0).
void ratioOf(const wub_service_t *s, int *a, int *b)
{
    *a = 0;
    *b = 0;
    if (s->context != nullptr && s->context->InstanceToSlotRatio != nullptr)
        parseRatio(s->context->InstanceToSlotRatio, a, b);
}

// A null text goes through orEmpty first, so a request without a requirement can be compared
// without handing strcmp a null pointer.
bool sameText(const char *x, const char *y)
{
    return std::strcmp(orEmpty(x), orEmpty(y)) == 0;
}

// Copies the queue, whose head is an empty node, so that callers can release instances while they
// loop without following a link that has just been removed.
std::vector<wub_serviceInstance_t *> queueOf(link_t *q)
{
    std::vector<wub_serviceInstance_t *> v;
    if (q != nullptr)
        for (link_t *n = q->next; n != nullptr; n = n->next)
            v.push_back(static_cast<wub_serviceInstance_t *>(n->ptr));
    return v;
}

std::vector<wub_serviceInstance_t *> listOf(wub_service_t *s)
{
    std::vector<wub_serviceInstance_t *> v;
    if (s->siList == nullptr)
        return v;
    // The list is a ring and its header is viewed as an instance to recognise the end. This works
    // only while header and instance keep their link fields in the same place. The copy lets the
    // caller release entries as it goes.
    auto *end = reinterpret_cast<wub_serviceInstance_t *>(s->siList);
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw); si != end; si = si->forw)
        v.push_back(si);
    return v;
}

// The requirement fetch and the cleanup choice after a changed requirement.
void fitToRequirement(wub_service_t *s, const char *requirement, const char *fn)
{
    dak_syslog(7, "%s resreq to get HostInfo is <%s> ", fn, orEmpty(requirement));
    dak_hostquery query{const_cast<char *>(orEmpty(requirement)), nullptr};
    dak_hostinfo *hosts = nullptr;
    char **names = nullptr;
    int n = master.getHostInfo(wub->dakHandle, &query, &hosts, &names);
    if (n < 0) {
        dak_syslog(3,
                   "%s: failed to get host info: %s.  Cannot terminate non-compliant SI nor trigger cleanup command "
                   "for service",
                   fn, dak_strerror(dak_errno));
        // Going on without a host list would be harmful: terminateSIByHostInfo would find no match
        // for any instance and release all that run.
        return;
    }
    terminateSIByHostInfo(s, n, hosts);
    prepareCleanup4Srv(s, n, hosts);
    dak_free_hostinfo(hosts, n, names);
}

}  // namespace

extern "C" {

// The type behind previousRequest follows the service: kiv_allocreq_md for a multi-dimensional
// one, dak_allocreq for a classic one. With null the requirement counts as unchanged. The result
// is -1 for a missing argument, lack of memory or a failed classic realloc; a failed reallocMDRes
// is only logged.
int adjustDynamicReconfig(wub_service_t *s, const void *previousRequest, int markedOnly)
{
    static const char *const fn = "adjustDynamicReconfig";
    if (s == nullptr || s->context == nullptr || wub == nullptr)
        return -1;
    // Collects hosts that turn out unusable, so that they are freed after the walk over the hosts
    // and not during it. It is made before anything is changed, so a lack of memory leaves the
    // service as it was.
    link_t *unusable = initLink();
    if (unusable == nullptr) {
        dak_syslog(3, "%s: failed to allocate memory, %m", fn);
        return -1;
    }
    int result = 0;
    wub_allocation_t *a = s->allocation;
    bool md = isMDService(s) != 0;
    kiv_alloc_sub_demand_md *demand = firstDemandOf(s);
    bool changed = false;
    const char *requirement = nullptr;
    if (md) {
        const kiv_alloc_sub_demand_md *old = firstDemand(static_cast<const kiv_allocreq_md *>(previousRequest));
        requirement = demand != nullptr ? demand->resourceRequirement : nullptr;
        if (old != nullptr) {
            dak_syslog(7, "%s new Resreq is :<%s>", fn, orEmpty(requirement));
            dak_syslog(7, "%s old Resreq is :<%s>", fn, orEmpty(old->resourceRequirement));
            changed = !sameText(requirement, old->resourceRequirement);
        }
    } else if (a != nullptr && s->context->AllocationSpecification != nullptr) {
        dak_allocreq *cur = s->context->AllocationSpecification;
        auto *old = static_cast<const dak_allocreq *>(previousRequest);
        requirement = cur->resourceRequirement;
        changed = old != nullptr && !sameText(cur->resourceRequirement, old->resourceRequirement);
        dak_reallocreq req{};
        req.allocId = a->allocId;
        req.minslots = cur->minslots;
        req.maxslots = cur->maxslots;
        // The requirement travels only when it differs from the old one; the slot bounds are sent
        // each time.
        if (changed) {
            req.flags |= 0x100;
            req.resourceRequirement = const_cast<char *>(resreqForService(s));
        }
        if (holdSlot())
            req.flags |= 2;
        if (master.realloc(wub->dakHandle, &req) != 0) {
            dak_syslog(4, "%s: cannot realloc allocation <%s>, new MaxSlot <%d>, new MinSlot <%d>: %s", fn,
                       orEmpty(a->allocId), req.maxslots, req.minslots, dak_strerror(dak_errno));
            result = -1;
        }
    }
    // After a failed realloc no instance is started or stopped, but the recount at the end still
    // runs.
    if (result == 0 && a != nullptr) {
        if (changed)
            fitToRequirement(s, requirement, fn);
        // Counts near the int range's ends (a maximum of 2147483647) are compared
        // in a wider type.
        long long surplus = static_cast<long long>(instanceCount(s)) - getExpectedServiceMaxInstance(s);
        if (!md) {
            int ra, rb;
            ratioOf(s, &ra, &rb);
            if (ra == 0)
                ra = s->context->MaxInstancesPerSlot;
            // This only writes a log line. With a ratio of 2:1, a surplus of 5 and 1 instance on
            // its way out, 4 exceeds 2 and the line is written.
            if (ra > 0 && surplus - s->releasingCount > ra)
                dak_syslog(3, "%s: The service <%s> holds more resources than it needs, %d", fn, nameOf(s),
                           clampToInt(surplus - s->context->MaxInstancesPerSlot));
        }
        // Instances on their way out count as gone already.
        int net = clampToInt(surplus - s->releasingCount);
        const char *demandReq = demand != nullptr ? demand->resourceRequirement : nullptr;
        if (net > 0) {
            if (md)
                reallocMDRes(s, 0, demandReq);
            stopInstances(s, markedOnly);
        } else if (net < 0) {
            if (md) {
                if (reallocMDRes(s, -net, demandReq) != 0)
                    dak_syslog(3, "%s: cannot realloc allocation <%s>, new MaxUnit <%d>: %s", fn,
                               orEmpty(a->allocId), demand != nullptr ? demand->maxUnits : 0, dak_strerror(dak_errno));
            } else {
                int perHost = s->context->MaxInstancesPerHost;
                for (wub_allocatedHost_t *h : hostsOf(a)) {
                    if (perHost > 0 && hostCount(h) >= perHost)
                        continue;
                    int adjusted = 0;
                    // The call gives -1 only when the host was refused. While slots are held the
                    // record must stay, because its instances are still leaving with a delay.
                    if (adjustHostInstance(s, h, &adjusted) == -1 && !holdSlot())
                        enqueueLink(unusable, h);
                    if (adjusted != 0)
                        dak_syslog(7, "    %s: Adjusted resource instances of service <%s>: %d", fn, nameOf(s),
                                   adjusted);
                }
                if (!holdSlot())
                    while (auto *h = static_cast<wub_allocatedHost_t *>(dequeueLink(unusable))) {
                        // The record is unhooked before it is freed, or the table would keep a
                        // dead pointer. The comparison protects another record that may be stored
                        // under the same name.
                        if (hashlookup(a->hosts, h->name) == h)
                            hashrm(a->hosts, h->name);
                        wub_free_allocatedHost(h);
                    }
            }
        } else if (md) {
            // Even with no instance missing or spare, the request goes out, so the current
            // requirement is passed on.
            reallocMDRes(s, 0, demandReq);
        }
    }
    finLink(unusable);
    checkServiceInstances(s, nullptr, -1);
    return result;
}

// The result never exceeds maxInstances. A per-host limit replaces the slot arithmetic: 3 hosts
// with 2 each give 6. Otherwise 4 slots at 2:1 give 8, and 10 slots at 1:3 give 3, the remainder
// being dropped. A multi-dimensional service uses the units of its first sub-demand. Without
// context or allocation the answer is 0.
int getExpectedServiceMaxInstance(wub_service_t *s)
{
    if (s == nullptr || s->context == nullptr || s->allocation == nullptr)
        return 0;
    int max = s->context->maxInstances;
    long long n;
    if (isMDService(s)) {
        kiv_alloc_sub_demand_md *d = firstDemandOf(s);
        n = d != nullptr ? d->maxUnits : 0;
    } else {
        int a, b;
        ratioOf(s, &a, &b);
        if (a == 0)
            a = s->context->MaxInstancesPerSlot;
        wub_allocation_t *al = s->allocation;
        if (s->context->MaxInstancesPerHost >= 1)
            n = static_cast<long long>(al->hosts != nullptr ? al->hosts->count : 0) * s->context->MaxInstancesPerHost;
        else if (b < 2)
            n = static_cast<long long>(al->allocatedSlots) * a;
        else
            n = al->allocatedSlots / b;
    }
    return clampToInt(std::min(n, static_cast<long long>(max)));
}

// Here the per-host limit only lowers the slot result: 4 slots at 2:1 give 8, and a limit of 5
// makes it 5. A first ratio side below 2 falls back to MaxInstancesPerSlot. For a
// multi-dimensional service a limit of 0 units per host permits none, while a negative one leaves
// the demand's units.
int getExpectedHostMaxInstanceNum(wub_service_t *s, wub_allocatedHost_t *h)
{
    if (s == nullptr || h == nullptr || s->context == nullptr)
        return 0;
    if (isMDService(s)) {
        kiv_allocreq_md *md = s->context->allocationRequestMd;
        kiv_alloc_sub_demand_md *d = firstDemand(md);
        int units = d != nullptr ? d->maxUnits : 0;
        // A per-host limit below 0 means there is none.
        if (md != nullptr && md->maxUnitsPerHost >= 0)
            return std::min(md->maxUnitsPerHost, units);
        return units;
    }
    int a, b;
    ratioOf(s, &a, &b);
    long long n;
    if (b < 2)
        n = static_cast<long long>(h->slots) * (a >= 2 ? a : s->context->MaxInstancesPerSlot);
    else
        n = h->slots / b;
    int perHost = s->context->MaxInstancesPerHost;
    if (perHost > 0 && perHost < n)
        n = perHost;
    return clampToInt(n);
}

int getNumReleasingInstance(link_t *instances)
{
    int n = 0;
    for (wub_serviceInstance_t *si : queueOf(instances))
        if (si->flags & kReleasing)
            n++;
    return n;
}

// Brings one host to its expected count. *adjusted receives the net change, negative when
// instances go. The result is -1 only when acquireInstance answered -2, which tells the caller to
// drop the host; missing arguments give 0.
int adjustHostInstance(wub_service_t *s, wub_allocatedHost_t *h, int *adjusted)
{
    static const char *const fn = "adjustHostInstance";
    if (adjusted != nullptr)
        *adjusted = 0;
    if (s == nullptr || h == nullptr || adjusted == nullptr || s->context == nullptr)
        return 0;
    int max = s->context->maxInstances;
    int count = instanceCount(s);
    int diff = clampToInt(static_cast<long long>(getExpectedHostMaxInstanceNum(s, h)) - hostCount(h));
    // Growth also has to fit the whole service: if the host lacks 3 but the service has 9 of 10
    // instances, only 1 is started.
    if (diff > 0)
        diff = count >= max ? 0 : std::min(diff, max - count);
    if (diff == 0)
        return 0;
    if (diff > 0) {
        for (int i = 0; i < diff; i++) {
            // Each attempt is counted in *adjusted, and only -2 ends the loop; other results let
            // the next attempt go ahead.
            int rc = acquireInstance(s, h, nullptr, 0);
            (*adjusted)++;
            if (rc != -2)
                continue;
            // The host cannot be used: its instances go.
            if (holdSlot()) {
                *adjusted += getNumReleasingInstance(h->instances) - hostCount(h);
                delayReleaseHostInstance(s, h, SI_FLAG_RELEASE, 1);
            } else {
                *adjusted -= hostCount(h);
                releaseHostInstance(s, h);
            }
            return -1;
        }
        return 0;
    }
    if (holdSlot()) {
        // Instances already leaving cover part of the cut: a diff of -3 with 1 releasing leaves
        // -2, so two more are marked.
        int need = diff + getNumReleasingInstance(h->instances);
        for (wub_serviceInstance_t *si : queueOf(h->instances)) {
            if (need >= 0)
                break;
            if (si->flags & kReleasing)
                continue;
            delayReleaseInstance(si, SI_FLAG_RELEASE, 1);
            need++;
            (*adjusted)--;
        }
        return 0;
    }
    dak_syslog(4, "%s: Need to randomly kill %d SI on host %s", fn, diff, h->name);
    while (diff < 0) {
        // Taking the instance off the queue before its release gives each turn a different one; an
        // empty queue ends the loop early.
        auto *si = static_cast<wub_serviceInstance_t *>(popLink(h->instances));
        if (si == nullptr)
            break;
        releaseInstance(si, 1);
        diff++;
        (*adjusted)--;
    }
    return 0;
}

// Measures against maxInstances of the definition, not against the count the allocation could
// carry, and leaves out instances already releasing. It returns 0 even if some excess remains.
int stopInstances(wub_service_t *s, int markedOnly)
{
    if (s == nullptr || s->context == nullptr)
        return -1;
    int excess = clampToInt(static_cast<long long>(instanceCount(s)) - s->releasingCount - s->context->maxInstances);
    if (excess <= 0)
        return 0;
    if (markedOnly) {
        stopInstance(s, &excess, 0);
        return 0;
    }
    stopInstance(s, &excess, 1);
    // The excess is passed by pointer, so the second pass has to deal only with what the first one
    // left.
    if (excess > 0)
        stopInstance(s, &excess, 2);
    return 0;
}

// Releases running and tentative instances whose host is not in the list. Names are compared
// exactly, so a short name does not match a qualified one. An instance without host, or an empty
// list, means no match and therefore release.
int terminateSIByHostInfo(wub_service_t *s, int count, dak_hostinfo *hosts)
{
    if (s == nullptr)
        return -1;
    for (wub_serviceInstance_t *si : listOf(s)) {
        if (si->state != INSTANCE_RUN && si->state != INSTANCE_TENTATIVE)
            continue;
        bool matches = false;
        for (int i = 0; !matches && hosts != nullptr && i < count; i++)
            matches = hosts[i].hostName != nullptr && si->host != nullptr && std::strcmp(hosts[i].hostName, si->host) == 0;
        if (matches)
            continue;
        int old = si->state;
        setServiceInstanceState(si, INSTANCE_NULL);
        // The recount reads the instance and its old state, so it has to come before the release.
        checkServiceInstances(s, si, old);
        releaseInstance(si, 2);
    }
    return 0;
}

// Tries the exact name first and walks the table with equalhost only on a miss. nameOut receives
// the key under which the host is stored, which may differ from the name asked for, and is left
// untouched when nothing is found.
wub_allocatedHost_t *getHostFromHashTab(hash_t *hosts, const char *name, char *nameOut, int nameOutSize)
{
    if (hosts == nullptr || name == nullptr)
        return nullptr;
    std::string key = name;
    auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(hosts, name));
    if (h == nullptr) {
        hash_walk_t w;
        hashwalkstart(hosts, &w);
        char k[1025] = "";
        while (auto *cand = static_cast<wub_allocatedHost_t *>(hashwalk2(&w, k, sizeof k))) {
            if (equalhost(k, name)) {
                h = cand;
                key = k;
                break;
            }
        }
        hashwalkend(&w);
    }
    if (h != nullptr && nameOut != nullptr && nameOutSize > 0) {
        size_t size = static_cast<size_t>(std::min(nameOutSize, 1024));
        std::strncpy(nameOut, key.c_str(), size);
        // strncpy adds no terminator when the key fills the buffer, so the last byte is set by
        // hand. At most 1024 bytes are written, terminator included.
        nameOut[size - 1] = '\0';
    }
    return h;
}

}  // extern "C"
