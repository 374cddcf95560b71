// Run-time instance limits: the configuration request (32) that sets a service's
// minimum and maximum, the choice of the instances that must go when the maximum
// drops, and lowering the maximum by one when an instance is stopped for good.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "controller/definitions/sdcontainer.h"
#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubcreate.h"
#include "controller/server/wubserver.h"
#include "controller/server/wubstat.h"
#include "controller/wuberr.h"
#include "foundation/auditlog.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"

namespace {

using kiv::model::hostsOf;
using kiv::model::master;
using kiv::model::nameOf;
using kiv::model::orEmpty;

// Moves a service's limits, stop marks and allocation together, and puts the in-memory values back
// when a step refuses. do_configService decodes the request, snapshots the service in Limits and
// calls configure, which validates first, then has PrestopInstanceByMaxInstance mark the surplus,
// stores the limits and resizes the allocation. A nonzero status from these steps travels back up,
// triggers the restore, and is both audited and sent as the reply. adjustServiceMaxByOne is a
// separate path: it lowers the maximum, calls replaceDefinitionFile, and gives up the instance,
// and its slot where possible, only once that call has succeeded.
constexpr int kStatusBadArgs = 1;
constexpr int kStatusNoMemory = 2;
constexpr int kStatusXdr = 3;
constexpr int kStatusNoService = 6;
constexpr int kStatusLimits = 38;
constexpr int kStatusAdjustFailed = 52;
constexpr int kStatusTooFewInstances = 101;
constexpr int kStatusTooFewSlots = 102;
constexpr int kStatusNoPrivilege = 129;
constexpr int kStatusBadRatio = 146;
constexpr int kStatusRecovering = 192;
constexpr int kStatusNotPermitted = 35;

// Either flag means the instance is already on its way out, so the chooser neither picks it nor
// counts it as live.
constexpr int kReleasing = SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;

bool isPercent(int flags)
{
    return (flags & WUB_INSTANCES_PERCENT) != 0;
}

// Instance and slot counts meet the int range's ends (a maximum of 2147483647):
// their sums, differences and products are taken in a wider type and held to the
// range where they are stored.
long long ceilDiv(long long n, long long d)
{
    // Rounds up for counts of zero or more: 10 instances at 4 to a slot give (10 + 3) / 4 = 3
    // slots. A divisor of zero or less returns n unchanged, which also avoids a division by zero.
    return d > 0 ? (n + d - 1) / d : n;
}

int clampToInt(long long v)
{
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// The instance-to-slot arithmetic of one service: a instances share a slot (the
// ratio's first number, else MaxInstancesPerSlot, at least 1), or one instance
// takes b slots when b is 2 or more.
struct Ratio {
    int a = 1;
    int b = 0;
    explicit Ratio(const wub_service_context *ctx)
    {
        int first = 0;
        // b is taken from the ratio as parsed, while a falls back to MaxInstancesPerSlot when the
        // first number is not positive. The floor of 1 below keeps a usable as a divisor in
        // slotsHeld.
        parseRatio(ctx->InstanceToSlotRatio, &first, &b);
        a = first > 0 ? first : ctx->MaxInstancesPerSlot;
        if (a < 1)
            a = 1;
    }
    // Slots needed, rounded up: with a = 4, 10 instances need 3 slots; with b = 3, 5 instances
    // need 15.
    long long slotsFor(long long n) const { return b >= 2 ? n * b : ceilDiv(n, a); }
    // Slots whole instances hold, the part of a shared slot not counted.
    long long slotsHeld(long long n) const { return b >= 2 ? n * b : n / a; }
};

int listCount(const list_t *l)
{
    return l != nullptr ? l->count : 0;
}

// What the instance chooser looks at of the request.
struct Choice {
    // Kept as text because the request passes its indexes as strings; candidate() converts each
    // seqno to match.
    std::set<std::string> requested;
    int indexCount = 0;
    int surplus = 0;
    // Borrowed from the caller and null when no list is wanted; mark() then sets the stop mark
    // alone.
    std::string *stopped = nullptr;

    // An instance named in the request qualifies in whatever state it is. Finished and failed ones
    // qualify too, unless the request lists exactly as many indexes as must go: with a surplus of
    // 3 and 3 indexes given, the caller's choice is final and nothing else may be taken.
    bool candidate(const wub_serviceInstance_t *si) const
    {
        if (requested.count(std::to_string(si->seqno)) != 0)
            return true;
        return (si->state == INSTANCE_FINISH || si->state == INSTANCE_ERROR) && indexCount != surplus;
    }
    void mark(wub_serviceInstance_t *si) const
    {
        si->toStop = 1;
        if (stopped != nullptr)
            *stopped += std::to_string(si->seqno) + ",";
    }
};

// What the configuration request may have to put back: the limits, the slot or
// unit maximum and the stop marks as they were before the request changed them.
struct Limits {
    float MaxInstances, MinInstances;
    int MaxInstancesFlags, MinInstancesFlags;
    int maxInstances, minInstances;
    int maxslots = 0;
    int maxunits = 0;
    // Raw pointers into the service's instance list, so restore() must run before any listed
    // instance is freed.
    std::vector<std::pair<wub_serviceInstance_t *, int>> marks;

    // Returns the first sub-demand, the one whose maxUnits is saved and restored, or null when
    // there is no request, no array or an empty one.
    static kiv_alloc_sub_demand_md *demandOf(wub_service_context *ctx)
    {
        kiv_allocreq_md *md = ctx->allocationRequestMd;
        return md != nullptr && md->subDemandCount > 0 && md->subDemands != nullptr ? md->subDemands[0] : nullptr;
    }
    explicit Limits(wub_service_t *s)
    {
        wub_service_context *c = s->context;
        MaxInstances = c->MaxInstances;
        MinInstances = c->MinInstances;
        MaxInstancesFlags = c->MaxInstancesFlags;
        MinInstancesFlags = c->MinInstancesFlags;
        maxInstances = c->maxInstances;
        minInstances = c->minInstances;
        if (c->AllocationSpecification != nullptr)
            maxslots = c->AllocationSpecification->maxslots;
        if (kiv_alloc_sub_demand_md *d = demandOf(c))
            maxunits = d->maxUnits;
        // The list is circular and its header serves as the end marker, hence the casts; on an
        // empty list forw points back at the header and no marks are saved.
        for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
             si != reinterpret_cast<wub_serviceInstance_t *>(s->siList); si = si->forw)
            marks.emplace_back(si, si->toStop);
    }
    // Puts back fields in memory only. It sends nothing to the allocation, so a resize that has
    // already gone through is not reversed here.
    void restore(wub_service_t *s) const
    {
        wub_service_context *c = s->context;
        c->MaxInstances = MaxInstances;
        c->MinInstances = MinInstances;
        c->MaxInstancesFlags = MaxInstancesFlags;
        c->MinInstancesFlags = MinInstancesFlags;
        c->maxInstances = maxInstances;
        c->minInstances = minInstances;
        if (c->AllocationSpecification != nullptr)
            c->AllocationSpecification->maxslots = maxslots;
        if (kiv_alloc_sub_demand_md *d = demandOf(c))
            d->maxUnits = maxunits;
        for (auto [si, mark] : marks)
            si->toStop = mark;
    }
};

// The effective count a requested value stands for: a percentage taken against the
// service's slots (from protocol version 9 on), else the int32 count.
int requestedCount(const wub_service_context *ctx, bool max, float value, int flags, int count, int version)
{
    // Callers below version 9 are served by their plain count even when they set the percent flag;
    // configure applies the same version test when it stores the value.
    if (!isPercent(flags) || version < 9)
        return count;
    // The percentage is evaluated on a copy of the context, so the live limits stay untouched
    // while the request can still be refused. The copy is shallow: its pointers are shared with
    // the original and must not be freed or written through.
    wub_service_context probe = *ctx;
    if (max) {
        probe.MaxInstances = value;
        probe.MaxInstancesFlags = flags;
        return wub_get_maxinstance(&probe);
    }
    probe.MinInstances = value;
    probe.MinInstancesFlags = flags;
    return wub_get_mininstance(&probe);
}

// Changes the allocation to the new maximum unless the service is FROZEN (its
// allocation is held as it is). 0, kStatusBadRatio or kStatusAdjustFailed.
int resizeAllocation(wub_service_t *s, int newMax)
{
    // Reports success without recomputing slots or units and without setting
    // stopContainerImmediately; the new limits themselves have already been stored by configure.
    if (s->state == SERVICE_FROZEN)
        return 0;
    wub_service_context *ctx = s->context;
    int rc = 0;
    if (isMDService(s)) {
        // The unit maximum is worked out even without an allocation, so that a service not yet
        // running takes the new limit too; the reconfiguration needs an existing allocation.
        int units = adjustMaxResByMaxInstanceForMDS(s, newMax);
        if (s->allocation != nullptr) {
            // The reconfiguration gets its own duplicate of the request with the new maxUnits, and
            // the duplicate is freed here whatever the call returned.
            kiv_allocreq_md *copy = kiv_dup_allocreq_md(ctx->allocationRequestMd);
            if (copy == nullptr)
                return kStatusAdjustFailed;
            if (copy->subDemandCount > 0 && copy->subDemands != nullptr && copy->subDemands[0] != nullptr)
                copy->subDemands[0]->maxUnits = units;
            rc = adjustDynamicReconfig(s, copy, 1);
            kiv_free_allocreq_md(copy, 1);
        }
    } else {
        // -1 is the failure value for the slot count and is reported as a bad ratio before it
        // could be passed on as maxslots.
        int slots = adjustMaxResByMaxInstanceForSBS(s, newMax);
        if (slots == -1)
            return kStatusBadRatio;
        if (s->allocation != nullptr) {
            // A local copy supplies writable text for the request and has to outlive the
            // adjustDynamicReconfig call below. The pointer stays null when the specification has
            // no requirement, which keeps "none" distinct from an empty string.
            std::string requirement =
                ctx->AllocationSpecification != nullptr ? orEmpty(ctx->AllocationSpecification->resourceRequirement) : "";
            dak_allocreq previous{};
            previous.maxslots = slots;
            previous.resourceRequirement =
                ctx->AllocationSpecification != nullptr && ctx->AllocationSpecification->resourceRequirement != nullptr
                ? requirement.data()
                : nullptr;
            rc = adjustDynamicReconfig(s, &previous, 1);
        }
    }
    if (rc != 0)
        return kStatusAdjustFailed;
    // Reached on success for a service without an allocation as well, but not for a FROZEN one or
    // after a failed adjustment.
    stopContainerImmediately = 1;
    return 0;
}

const char kConfig[] = "do_configService";

// Steps of the configuration request after the service was found; the status.
int configure(chanRecord *chan, const struct header *hdr, wub_config_service_req *req, wub_service_t *s,
              std::string *stopped, int *newMaxOut)
{
    // The context is changed in place from the store calls on, and an error return leaves those
    // changes standing. The caller must therefore hold a Limits snapshot and restore it on any
    // nonzero status.
    wub_service_context *ctx = s->context;
    const char *name = nameOf(s);
    int allowed = 0;
    // The check has two results: a nonzero status means it could not be completed and is returned
    // as it is, while status 0 with allowed still 0 is a refusal.
    int status = checkRbacPermission(chan, &s, 1, "KIV_SERVICE_CONFIGURE", &allowed);
    if (status == 0 && !allowed) {
        dak_syslog(4, "%s: client<%s> does not have permission to control service<%s>", kConfig, chan->who, name);
        status = kStatusNoPrivilege;
    }
    if (status != 0)
        return status;
    if ((req->MaxInstancesFlags & 0x100) || (req->MinInstancesFlags & 0x100))
        return kStatusBadArgs;
    const bool maxPct = isPercent(req->MaxInstancesFlags);
    const bool minPct = isPercent(req->MinInstancesFlags);
    // Percentages are resolved against slots, so they are refused for a service that isMDService()
    // reports as unit-based.
    if ((maxPct || minPct) && isMDService(s))
        return kStatusBadArgs;
    const int version = hdr->version;
    int newMax = requestedCount(ctx, true, req->MaxInstances, req->MaxInstancesFlags, req->maxInstances, version);
    int newMin = requestedCount(ctx, false, req->MinInstances, req->MinInstancesFlags, req->minInstances, version);
    // An increase waits until the recovered allocation is settled.
    if (s->inRecovery && s->state != SERVICE_DEFINED && newMax > ctx->maxInstances) {
        dak_syslog(4, "%s: it's not allowed to increase MaxInstances of service <%s> that not in DEFINED state "
                      "during recovery",
                   kConfig, name);
        return kStatusRecovering;
    }
    // A value of zero or less means "leave this limit alone", so a request in which both are such
    // asks for nothing. With one positive value, the other is filled from the current limit, so
    // that the pair can be compared below.
    if (newMax <= 0 && newMin <= 0)
        return kStatusBadArgs;
    const bool maxChanged = newMax > 0;
    const bool minChanged = newMin > 0;
    if (!maxChanged)
        newMax = ctx->maxInstances;
    if (!minChanged)
        newMin = ctx->minInstances;
    // The next start would refuse such a definition.
    if (newMin > newMax) {
        dak_syslog(3, "%s: MinInstances <%d> of service <%s> would exceed MaxInstances <%d>", kConfig, newMin, name,
                   newMax);
        return kStatusLimits;
    }
    *newMaxOut = newMax;
    // The same sum as in PrestopInstanceByMaxInstance: instances already being released do not
    // count against the new maximum. With 10 listed, 2 releasing and a new maximum of 5, 3 must
    // go. The wider type keeps the subtraction from overflowing.
    long long surplus = static_cast<long long>(listCount(s->siList)) - newMax - s->releasingCount;
    if (surplus > 0) {
        char *chosen = nullptr;
        // Runs before any limit is stored, so a refusal here has only stop marks to undo. The list
        // of chosen ids is requested just when auditing is on.
        int rc = PrestopInstanceByMaxInstance(s, newMax, req->stopIndexes, req->stopIndexCount, &status,
                                              wub->WUB_AUDIT_LOG ? &chosen : nullptr);
        // Taken over and freed before rc is examined, because the chooser can hand back a list and
        // still fail.
        if (chosen != nullptr) {
            *stopped = chosen;
            std::free(chosen);
        }
        if (rc != 0)
            return status;
    }
    // A percentage is kept as one (from version 9 on), else the count as a float.
    auto store = [&](const char *what, int *effective, float *value, int *flags, int newCount, bool pct,
                     float asked, int askedFlags, int count, int (*recount)(wub_service_context *)) {
        dak_syslog(6, "%s: the %s of service <%s> is changed from %d to %d", kConfig, what, name, *effective,
                   newCount);
        // The value and flags must be written before recount runs, since it derives the effective
        // count from the context. For a plain count the flags are cleared, so an earlier percent
        // setting does not survive.
        pct = pct && version >= 9;
        *value = pct ? asked : static_cast<float>(count);
        *flags = pct ? askedFlags : 0;
        *effective = recount(ctx);
    };
    if (maxChanged)
        store("MaxInstances", &ctx->maxInstances, &ctx->MaxInstances, &ctx->MaxInstancesFlags, newMax, maxPct,
              req->MaxInstances, req->MaxInstancesFlags, req->maxInstances, wub_get_maxinstance);
    if (minChanged)
        store("MinInstances", &ctx->minInstances, &ctx->MinInstances, &ctx->MinInstancesFlags, newMin, minPct,
              req->MinInstances, req->MinInstancesFlags, req->minInstances, wub_get_mininstance);
    // Called for a change of the minimum alone as well; newMax is then the current maximum. A
    // failure here comes after the limits were stored, and the caller's restore takes them back.
    if ((status = resizeAllocation(s, newMax)) != 0)
        return status;
    // A limit the request did not change is passed as -1 with flags 0.
    updateMinMaxInstances(s, maxChanged ? ctx->MaxInstances : -1.0f, maxChanged ? ctx->MaxInstancesFlags : 0,
                          minChanged ? ctx->MinInstances : -1.0f, minChanged ? ctx->MinInstancesFlags : 0);
    s->updateTime = kiv::clockNow();
    kiv::model::timedSnapshot(service_stat_snapshot, "service_stat_snapshot()");
    return 0;
}

void auditConfig(chanRecord *chan, const char *name, int status, int newMax, std::string stopped)
{
    if (!wub->WUB_AUDIT_LOG)
        return;
    // Each id was appended with a comma, so "3,7," becomes "3,7". The check matters because
    // pop_back on an empty string is undefined.
    if (!stopped.empty())
        stopped.pop_back();
    std::string detail;
    if (status != 0)
        detail = std::string("DETAIL: ") + wub_strerror(status);
    else if (!stopped.empty())
        detail = "DETAIL: new maxinstances is <" + std::to_string(newMax) + ">, stopped service instance id: " + stopped;
    else
        detail = "DETAIL: new maxinstances is <" + std::to_string(newMax) + ">";
    log_audit(3, getuser(chan), 4, orEmpty(name), status == 0 ? 53 : 54, detail.c_str());
}

}  // namespace

extern "C" {

// Only marks instances through toStop; it stops none itself. Returns 0 when enough were marked or
// there is no surplus, else -1 with *status set, except for null arguments, where *status is
// untouched. Marks made before a failure remain, so the caller has to restore them. A list
// returned in *stoppedOut belongs to the caller and is released with free(); without a surplus
// *stoppedOut is not written, so it should start as null.
int PrestopInstanceByMaxInstance(wub_service_t *s, int maxInstances, char **indexes, int indexCount, int *status,
                                 char **stoppedOut)
{
    if (s == nullptr || s->context == nullptr || status == nullptr)
        return -1;
    std::string stopped;
    Choice choice;
    choice.stopped = stoppedOut != nullptr ? &stopped : nullptr;
    const long long surplus = static_cast<long long>(listCount(s->siList)) - maxInstances - s->releasingCount;
    if (surplus <= 0)
        return 0;
    // Fewer than the instances listed: an int holds it.
    const int S = static_cast<int>(surplus);
    choice.surplus = S;
    choice.indexCount = indexCount;
    for (int i = 0; indexes != nullptr && i < indexCount; i++)
        if (indexes[i] != nullptr)
            choice.requested.insert(indexes[i]);
    std::vector<wub_allocatedHost_t *> hosts = hostsOf(s->allocation);
    // Marks left by an earlier choice would otherwise add to this one, and the second pass below
    // would skip their instances as already taken.
    for (wub_allocatedHost_t *h : hosts)
        for (wub_serviceInstance_t *si : kiv::model::instancesOf(h))
            si->toStop = 0;

    const wub_service_context *ctx = s->context;
    const bool md = isMDService(s) != 0;
    const Ratio r(ctx);
    const int perSlot = ctx->MaxInstancesPerSlot > 0 ? ctx->MaxInstancesPerSlot : 1;
    long long F = 0;
    long long H = 0;
    if (!md) {
        // The slots the drop ought to free, both sides rounded up. With 4 to a slot, going from 10
        // live instances to 5 gives 3 - 2 = 1; going from 10 to 9 gives 3 - 3 = 0.
        F = r.slotsFor(listCount(s->siList) - s->releasingCount) - r.slotsFor(maxInstances);
        // The amount is not compared with anything later: a value above zero just switches off the
        // slot check at the end.
        if (ctx->MaxInstancesPerHost > 0)
            H = r.b >= 2 ? static_cast<long long>(ctx->MaxInstancesPerHost) * r.b : ceilDiv(ctx->MaxInstancesPerHost, r.a);
    }
    // R is what is still to be found, total what has been taken so far; they always add up to S,
    // and R caps the candidates collected on each host.
    int R = S;
    int total = 0;
    long long freed = 0;
    std::vector<wub_allocatedHost_t *> partlyUsed;
    for (wub_allocatedHost_t *h : hosts) {
        std::vector<wub_serviceInstance_t *> candidates;
        int releasing = 0;
        for (wub_serviceInstance_t *si : kiv::model::instancesOf(h)) {
            if (si->flags & kReleasing) {
                releasing++;
                continue;
            }
            if (static_cast<int>(candidates.size()) >= R)
                break;
            if (choice.candidate(si))
                candidates.push_back(si);
        }
        const int n = h->instances != nullptr ? h->instances->count : 0;
        const int live = n - releasing;
        int keep = live - static_cast<int>(candidates.size());
        // Whole slots stay whole.
        if (!md)
            keep = clampToInt(ceilDiv(keep, r.a) * r.a);
        if (keep >= live) {
            // A host that gives up nothing but has a partly filled slot is remembered as the first
            // place to look for the remainder.
            if (!md && n % perSlot != 0)
                partlyUsed.push_back(h);
            continue;
        }
        int T = live - keep;
        total += T;
        R -= T;
        // The kept and the releasing instances still occupy their whole slots. A host with 3 slots
        // that keeps 8 instances at 4 to a slot, with none releasing, yields 3 - 2 = 1.
        if (!md)
            freed += h->slots - r.slotsHeld(keep + releasing);
        // Takes from the end of the candidates, so those earlier in the host's list survive when
        // rounding leaves more candidates than are needed.
        for (int i = static_cast<int>(candidates.size()) - 1, left = T; i >= 0 && left > 0; i--, left--)
            choice.mark(candidates[static_cast<size_t>(i)]);
    }
    // Rounding to whole slots can leave a remainder smaller than one slot. It is taken here
    // without rounding, and from a single host that can cover all of it: with S = 6 and total = 4,
    // one host must offer 2 more candidates. These add nothing to freed.
    if (!md && total < S && S - total < r.a && r.a > 1) {
        // Partly used hosts are tried from the last one found backwards; all hosts in their normal
        // order serve when there are none.
        std::vector<wub_allocatedHost_t *> visit(partlyUsed.rbegin(), partlyUsed.rend());
        if (visit.empty())
            visit = hosts;
        const int shortfall = S - total;
        for (wub_allocatedHost_t *h : visit) {
            std::vector<wub_serviceInstance_t *> candidates;
            for (wub_serviceInstance_t *si : kiv::model::instancesOf(h)) {
                if (static_cast<int>(candidates.size()) >= shortfall)
                    break;
                // Instances marked in the first pass are left out, otherwise they would be counted
                // twice in total.
                if (!(si->flags & kReleasing) && si->toStop != 1 && choice.candidate(si))
                    candidates.push_back(si);
            }
            if (static_cast<int>(candidates.size()) < shortfall)
                continue;
            for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
                choice.mark(*it);
            total += shortfall;
            break;
        }
    }
    // The list is handed over before the final checks, so the caller can receive one together with
    // a -1.
    if (stoppedOut != nullptr) {
        *stoppedOut = strdup(stopped.c_str());
        if (*stoppedOut == nullptr) {
            *status = kStatusNoMemory;
            return -1;
        }
    }
    if (total < S) {
        *status = kStatusTooFewInstances;
        return -1;
    }
    if (md || H > 0)
        return 0;
    // Without a per-host limit, a slot-based service must give back at least the slots computed in
    // F. A drop that would free no slot at all is refused as well, as in the step from 10 to 9
    // with 4 to a slot.
    if (freed == 0 || F == 0 || freed < F) {
        *status = kStatusTooFewSlots;
        return -1;
    }
    return 0;
}

void do_configService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    if (chan == nullptr)
        return;
    dak_syslog(7, "%s: Entering ...", kConfig);
    wub_config_service_req req{};
    int status = 0;
    int newMax = 0;
    std::string stopped;
    wub_service_t *s = nullptr;
    // A failed decode does not return early: the failure is still audited and answered, and req is
    // still cleared. It was zero-initialised so that those steps find defined fields.
    if (!xdr_wub_config_service_req(xdrs, &req, hdr)) {
        dak_syslog(3, "%s: xdr_wub_config_service_req() failed", kConfig);
        status = kStatusXdr;
    } else if ((s = getService(req.serviceName)) == nullptr || s->context == nullptr) {
        dak_syslog(3, "%s: service <%s> does not exist", kConfig, orEmpty(req.serviceName));
        status = kStatusNoService;
    } else {
        // A refusal at any step leaves the service as the request found it.
        Limits before(s);
        status = configure(chan, hdr, &req, s, &stopped, &newMax);
        if (status != 0)
            before.restore(s);
    }
    auditConfig(chan, req.serviceName, status, newMax, stopped);
    // Must stay after the restore: a refused request then has its stop marks back at their old
    // values before the instances are checked.
    if (s != nullptr)
        checkServiceInstances(s, nullptr, -1);
    if (kiv::server::replyStatus(chan, hdr, status) < 0)
        dak_syslog(3, "%s: failed to encode WUB_SERVICE_CONFIG_REPLY", kConfig);
    wub_clear_service_config_req(&req);
}

// Returns -1 for null arguments, kStatusNotPermitted when the maximum is below 2, so that it never
// falls under 1, or the error of replaceDefinitionFile. Later failures to shrink the allocation
// are only logged, and the result is still 0.
int adjustServiceMaxByOne(wub_service_t *s, wub_serviceInstance_t *si)
{
    static const char *const fn = "adjustServiceMaxByOne()";
    if (s == nullptr || s->context == nullptr || si == nullptr)
        return -1;
    wub_service_context *ctx = s->context;
    if (ctx->maxInstances < 2)
        return kStatusNotPermitted;
    const int oldMax = ctx->maxInstances;
    const float oldFloat = ctx->MaxInstances;
    ctx->maxInstances--;
    // A percentage is recomputed to match the new count: with eslotSize 20, going from 5 to 4
    // gives 4 * 100 / 20 = 20 percent. The size test guards the division.
    if ((ctx->MaxInstancesFlags & WUB_INSTANCES_PERCENT) && ctx->eslotSize > 0)
        ctx->MaxInstances = static_cast<float>(ctx->maxInstances) * 100.0f / static_cast<float>(ctx->eslotSize);
    else if (!(ctx->MaxInstancesFlags & WUB_INSTANCES_PERCENT))
        ctx->MaxInstances = static_cast<float>(ctx->maxInstances);
    // Done before the instance is touched, so a failure can be undone completely by putting back
    // the count and the float and rebuilding the definition string.
    if (int rc = kiv::server::replaceDefinitionFile(s, s, fn); rc != 0) {
        ctx->maxInstances = oldMax;
        ctx->MaxInstances = oldFloat;
        kiv::sd::rewriteXmlDefStr(s);
        return rc;
    }

    wub_allocation_t *a = s->allocation;
    auto *h = a != nullptr && si->host != nullptr ? static_cast<wub_allocatedHost_t *>(hashlookup(a->hosts, si->host))
                                                  : nullptr;
    // The instance was alone in its slot, so the slot can go with it.
    bool slotGoes = false;
    if (h != nullptr) {
        int perSlot = ctx->MaxInstancesPerSlot;
        int n = h->instances != nullptr ? h->instances->count : 0;
        // With 4 to a slot and 3 slots, 9 instances fill two slots and leave one alone in the
        // third: 9 / 4 = 2 and 9 % 4 = 1. With 10, another instance shares that slot and it stays.
        // At one per slot or less, the slot goes whenever the host was found.
        slotGoes = perSlot <= 1 || (n / perSlot == h->slots - 1 && n % perSlot == 1);
    }
    dak_allocreq *spec = ctx->AllocationSpecification;
    // Uses a and h without checks, so it may be called only when slotGoes is true, which implies
    // that both were found.
    auto lowerCounts = [&] {
        a->allocatedSlots--;
        if (spec != nullptr)
            spec->maxslots--;
        h->slots--;
    };
    if (wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER) {
        delayReleaseInstance(si, SI_FLAG_RELEASE, 1);
        if (slotGoes) {
            // The counts are lowered first because the request below reads its new maximum from
            // them.
            lowerCounts();
            dak_reallocreq req{};
            req.allocId = a->allocId;
            req.minslots = spec != nullptr ? spec->minslots : 0;
            req.maxslots = spec != nullptr ? spec->maxslots : a->allocatedSlots;
            req.flags = 2;
            if (master.realloc(wub->dakHandle, &req) != 0)
                dak_syslog(3, "%s: cannot realloc allocation <%s>, new MaxSlot <%d>, new MinSlot <%d>: %s", fn,
                           orEmpty(a->allocId), req.maxslots, req.minslots, dak_strerror(dak_errno));
        }
    } else {
        // The instance is freed by its release: the host entry is made first.
        std::string hostName = h != nullptr ? orEmpty(h->name) : "";
        releaseInstance(si, 1);
        if (slotGoes) {
            lowerCounts();
            dak_host one{};
            // The host name and the host entry live on this stack frame and must stay valid until
            // the release call returns; one slot on this host is given back.
            one.hostName = hostName.data();
            one.slots = 1;
            dak_releasereq req{};
            req.allocId = a->allocId;
            req.hostCount = 1;
            req.hosts = &one;
            req.flags = 4;
            if (master.release(wub->dakHandle, &req) != 0)
                dak_syslog(3, "%s: cannot release host for allocation <%s>: %s", fn, orEmpty(a->allocId),
                           dak_strerror(dak_errno));
        }
    }
    return 0;
}

}  // extern "C"
