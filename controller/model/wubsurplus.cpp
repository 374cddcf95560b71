// Giving back what a shrunk service no longer needs: surplus instances host by host,
// then the slots (classic services) or decisions (multi-dimensional services) their
// remaining instances do not use. Main thread only.
#include <string>
#include <utility>
#include <vector>

#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubservice.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::model::hostsOf;
using kiv::model::master;
using kiv::model::nameOf;
using kiv::model::orEmpty;

// An instance with either flag is already on its way out, so stopInstance neither releases it
// again nor counts it.
constexpr int kReleasing = SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;

// Instances that share one slot: the ratio's first number, else MaxInstancesPerSlot;
// a count below 1 means one instance a slot.
int instancesPerSlot(const wub_service_context *ctx, int ratioA)
{
    // With no ratio and a MaxInstancesPerSlot of 4 the result is 4; with both at 0 it is 1. It is
    // never below 1, so slotsNeeded can divide by it.
    int a = ratioA > 0 ? ratioA : ctx->MaxInstancesPerSlot;
    return a > 0 ? a : 1;
}

// The slots n instances need on one host: n × b for a ratio 1:b (held to the int
// range), else n over the instances a slot holds, rounded up. The ratio and the
// per-slot count may be as large as an int goes.
int slotsNeeded(const wub_service_t *s, int n)
{
    int a = 0;
    int b = 0;
    parseRatio(s->context->InstanceToSlotRatio, &a, &b);
    // Three instances at a ratio of 1:2 need 6 slots. The product is formed as a double because it
    // could overflow an int.
    if (b >= 2)
        return kiv::sd::countOf(static_cast<double>(n) * b);
    int per = instancesPerSlot(s->context, a);
    // Five instances at 4 a slot need 5 / 4 = 1 slot plus 1 for the remainder, so 2, and no
    // instances need none. Adding per - 1 before dividing could overflow for a very large per.
    return n / per + (n % per != 0 ? 1 : 0);
}

int hostInstances(const wub_allocatedHost_t *h)
{
    return h->instances != nullptr ? h->instances->count : 0;
}

// Mode 0 takes the instances marked toStop, mode 1 those on hosts whose last slot is only partly
// filled, and other modes take any. At 4 a slot, a host with 5 instances qualifies in mode 1 and
// one with 8 does not. perSlot must not be 0.
bool chosenByMode(const wub_serviceInstance_t *si, int mode, int n, int perSlot)
{
    switch (mode) {
    case 0:
        return si->toStop == 1;
    case 1:
        return n % perSlot != 0;
    default:
        return true;
    }
}

}  // namespace

extern "C" {

int releaseHostSlot(wub_service_t *s, wub_allocatedHost_t *h, int n)
{
    static const char *const fn = "releaseHostSlot";
    if (s == nullptr || h == nullptr || s->allocation == nullptr)
        return -1;
    if (n < 1)
        return 0;
    wub_allocation_t *a = s->allocation;
    // Both counts drop before the master is asked and are put back if it refuses, so host and
    // allocation change together. An n below 1 never gets this far and sends nothing.
    h->slots -= n;
    a->allocatedSlots -= n;
    dak_host one{};
    one.hostName = h->name;
    one.slots = n;
    dak_releasereq req{};
    req.allocId = a->allocId;
    req.hostCount = 1;
    req.hosts = &one;
    req.flags = 1;
    int rc = master.release(wub->dakHandle, &req);
    if (rc != 0) {
        dak_syslog(3, "%s: cannot release host for allocation <%s>: %s", fn, orEmpty(a->allocId),
                   dak_strerror(dak_errno));
        h->slots += n;
        a->allocatedSlots += n;
    }
    return rc;
}

int releaseUselessSlotsByHost(wub_service_t *s, wub_allocatedHost_t *h)
{
    if (s == nullptr || s->context == nullptr || h == nullptr)
        return -1;
    // A host with 4 slots whose 5 instances fit 4 to a slot needs 2, so 2 go back. A host with too
    // few slots gives a negative surplus and is left alone.
    int surplus = h->slots - slotsNeeded(s, hostInstances(h));
    return surplus >= 1 ? releaseHostSlot(s, h, surplus) : 0;
}

// The listed decisions leave the host's table before the request is sent; when the
// master refuses, it still holds them, so they go back with the counts.
int releaseDecisions(wub_service_t *s, wub_allocatedHost_t *h, link_t *ids)
{
    static const char *const fn = "releaseDecisions";
    if (ids == nullptr || ids->count == 0) {
        dak_syslog(4, "%s: no decision to release", fn);
        return 0;
    }
    if (s == nullptr || s->allocation == nullptr || h == nullptr)
        return -1;
    wub_allocation_t *a = s->allocation;
    std::vector<std::string> copies;
    std::vector<std::pair<std::string, void *>> taken;
    // Empties the caller's queue. Each id is sent to the master, but only those found in the
    // host's table are kept in taken for a possible return.
    while (auto *id = static_cast<char *>(popLink(ids))) {
        copies.emplace_back(id);
        void *d = h->decisions != nullptr && hashlookup(h->decisions, id) != nullptr ? hashrm(h->decisions, id)
                                                                                    : nullptr;
        if (d != nullptr)
            taken.emplace_back(id, d);
    }
    // Pointers are collected only once copies is complete, because a growing vector may move its
    // strings.
    std::vector<char *> idp;
    for (std::string &c : copies)
        idp.push_back(c.data());
    int n = static_cast<int>(idp.size());
    a->allocatedUnits -= n;
    h->decisionCount -= n;
    kiv_releasereq_md req{};
    req.allocId = a->allocId;
    req.number1 = 0;
    req.decisionIdCount = n;
    req.decisionIds = idp.data();
    int rc = master.releaseMd(wub->dakHandleMD, &req);
    if (rc != 0) {
        dak_syslog(3, "%s: failed to release decisions for alloc<%s>: %s", fn, orEmpty(a->allocId),
                   dak_strerror(dak_errno));
        for (auto &[id, d] : taken)
            hashinstall(h->decisions, id.c_str(), d);
        a->allocatedUnits += n;
        h->decisionCount += n;
        return rc;
    }
    // The decisions are freed only after the master has agreed; until then they may have to go
    // back into the table.
    for (auto &[id, d] : taken)
        kiv_free_decision_md(static_cast<kiv_decision_md *>(d));
    return 0;
}

// Count is both input and output: it falls by one for each instance released or marked for
// release, and the walk stops at 0. What is left tells the caller how many could not be found.
int stopInstance(wub_service_t *s, int *count, int mode)
{
    static const char *const fn = "stopInstance";
    // A replacement function, when one is set, takes the whole call, even before the arguments are
    // checked.
    if (auto dbl = kiv::model::doubles.stopInstance)
        return dbl(s, count, mode);
    if (s == nullptr || s->context == nullptr || count == nullptr || s->allocation == nullptr)
        return 0;
    wub_allocation_t *a = s->allocation;
    const bool md = isMDService(s) != 0;
    const bool hold = wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER != 0;
    const int perSlot = s->context->MaxInstancesPerSlot > 0 ? s->context->MaxInstancesPerSlot : 1;
    std::vector<wub_allocatedHost_t *> emptied;
    int rc = 0;
    for (wub_allocatedHost_t *h : hostsOf(a)) {
        if (*count <= 0)
            break;
        // Counted before any release, so mode 1 judges all instances of the host by the same
        // number.
        const int n = hostInstances(h);
        const int before = *count;
        std::vector<std::string> ids;
        for (wub_serviceInstance_t *si : kiv::model::instancesOf(h)) {
            if (*count <= 0)
                break;
            if (!chosenByMode(si, mode, n, perSlot))
                continue;
            // Copied before the release, after which the instance may no longer exist.
            if (md && si->decisionId != nullptr)
                ids.emplace_back(si->decisionId);
            if (hold) {
                if (si->flags & kReleasing)
                    continue;
                delayReleaseInstance(si, SI_FLAG_RELEASE, 0);
            } else {
                releaseInstance(si, 1);
            }
            (*count)--;
        }
        // With slot holding on, slots and decisions are not returned here, as the instances have
        // only been marked. A host that lost nothing needs no request either.
        if (*count == before || hold)
            continue;
        int r;
        bool empty;
        if (md) {
            link_t *q = initLink();
            if (q == nullptr) {
                dak_syslog(3, "%s: failed to allocate memory, %m", fn);
                rc = -1;
                break;
            }
            // The queue points into the strings of ids, so ids must not change before
            // releaseDecisions has emptied it.
            for (std::string &id : ids)
                enqueueLink(q, id.data());
            dak_syslog(6, "%s: need to release %d decision(s) for service <%s>", fn, static_cast<int>(ids.size()),
                       nameOf(s));
            r = releaseDecisions(s, h, q);
            finLink(q);
            empty = h->decisionCount <= 0;
        } else {
            r = releaseUselessSlotsByHost(s, h);
            empty = h->slots <= 0;
        }
        if (empty)
            emptied.push_back(h);
        if (r != 0) {
            rc = r;
            break;
        }
    }
    // Runs after a failed request too, so hosts emptied earlier are still cleared away. The table
    // entry is removed only if it is this very host, which protects another one stored under the
    // same name.
    for (wub_allocatedHost_t *h : emptied) {
        if (hashlookup(a->hosts, h->name) == h)
            hashrm(a->hosts, h->name);
        wub_free_allocatedHost(h);
    }
    return rc;
}

}  // extern "C"
