/*
 * Codes the service records of the client protocol in both directions, bounds their encoded size
 * and releases them. A codec's field sequence is the wire order, and later fields are gated by the
 * peer version from the header. A size routine has to follow its codec: a field added to one must
 * be added to the other under the same version, or the bound falls short. Records sent as elements
 * are counted with 4 extra bytes. The clear functions release the same tree of records and are
 * also what a codec falls back on when a decode fails.
 */
#include "controller/wubproto.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "controller/wubkit.h"
#include "wire/codecparts.h"
#include "wire/mdkit.h"
#include "wire/recordkit.h"

// The totals are coded through the protocol's 32-bit XDR long, which works on long.
static_assert(std::is_same_v<int64_t, long>, "wub_rusage totals must be long");

namespace {

using kiv::XdrList;
using kiv::XdrRecordOf;
using kiv::xdrElement;
using kiv::xdrPeerHas;
using kiv::xdrsizeString;
using kiv::xdrsizeStrings;
using kiv::parts::xdrClearedRecord;
using kiv::parts::xdrItemEntries;
using kiv::parts::xdrStrings;
using kiv::wub::clearIntList;
using kiv::wub::clearRecords;
using kiv::wub::clearStringList;
using kiv::freeRecords;

// Smallest wire size of a location of operation 24: two strings and the flags.
constexpr u_int kMinLocation = 12;

// A field that every sender writes but that a decoder reads only from a version on
// (the parts of wub_service_info and wub_service_alloc_info that version 1 and 2
// peers did not send).
bool readFrom(XDR *xdrs, const header *hdr, int version)
{
    // Encoding passes whatever the version, so these fields are always written. Decoding data of a
    // version 1 peer skips a field that needs version 2.
    return xdrs->x_op != XDR_DECODE || kiv::peerVersion(hdr) >= version;
}

// An element holding a record reached through a pointer. Decoding allocates the
// record, zeroed, also for an empty element; encoding a null pointer sends a zeroed
// record so that the peer receives the defaults.
template <auto Codec>
bool_t heldElement(XDR *xdrs, XdrRecordOf<Codec> **loc, header *hdr)
{
    using T = XdrRecordOf<Codec>;
    if (!xdrElement<kiv::xdrOwnedRecord<Codec>>(xdrs, loc, hdr))
        return 0;
    // An empty element leaves the pointer null. The zeroed record made here lets code after a
    // decode use the pointer without a null test; when the allocation fails, the codec fails too.
    if (xdrs->x_op == XDR_DECODE && *loc == nullptr) {
        *loc = static_cast<T *>(std::calloc(1, sizeof(T)));
        return *loc != nullptr;
    }
    return 1;
}

// A presence flag (1 when the pointer is set), then, only for 1, the record as one
// element.
template <auto Codec>
bool_t optionalElement(XDR *xdrs, XdrRecordOf<Codec> **loc, header *hdr)
{
    // Decoding overwrites this starting value with the flag it reads; encoding sends it.
    int present = *loc != nullptr ? 1 : 0;
    if (!xdr_int(xdrs, &present))
        return 0;
    // Only the value 1 is followed by a record. A flag of 0 leaves the pointer as it was, and so
    // does 2, with no further bytes read.
    return present != 1 || heldElement<Codec>(xdrs, loc, hdr);
}

// Bound of a counted string list: its count and the strings.
int sizeStringList(char *const *names, int count)
{
    return 4 + xdrsizeStrings(names, count);
}

// The items of a counted array a codec writes (none for a negative count).
int itemsOf(int count)
{
    // A count of -1 gives 0, so it cannot make a bound smaller.
    return std::max(count, 0);
}

// Bound of a record reached through a pointer that a null pointer sends as zeroed.
template <class T, class Size>
int sizeOrZeroed(const T *rec, Size &&size)
{
    // A null pointer is measured as the zeroed record that heldElement sends for it. Measuring it
    // as 0 would leave the bound short by the record's fixed fields.
    static const T zeroed{};
    return size(rec != nullptr ? rec : &zeroed);
}

// Whether a size routine counts a field of a version (every field without header).
bool counts(const header *hdr, int version)
{
    // Without a header the largest layout is measured, so the bound also covers older peers.
    return hdr == nullptr || hdr->version >= version;
}

// Sum of (bound + 4) over the entries of an array of records held by value.
template <class T, class Size>
int sizeElementsByValue(const T *array, int count, Size &&size)
{
    // Two entries bounded at 20 and 30 bytes give 58, with the 4 bytes that each element adds.
    int total = 0;
    if (array != nullptr)
        for (int i = 0; i < count; i++)
            total += size(&array[i]) + 4;
    return total;
}

void clearVipSettings(wub_service_vip_settings *vip)
{
    kiv::clearStrings(vip, &wub_service_vip_settings::BaseVirtualIP,
                      &wub_service_vip_settings::Netmask);
}

// Releases the strings only; the state, the indexes and the usage keep their values.
void clearInstanceInfo(wub_service_instance_info *inst)
{
    kiv::clearStrings(inst, &wub_service_instance_info::containerId,
                      &wub_service_instance_info::hostName, &wub_service_instance_info::userInfo,
                      &wub_service_instance_info::virtualIP);
}

// Releases the members of one instance and keeps the record, as the codecs and freeRecords expect
// of a clear function.
void clearInstanceInfo2(wub_service_instance_info2 *inst)
{
    kiv::clearStrings(inst, &wub_service_instance_info2::containerId,
                      &wub_service_instance_info2::hostName,
                      &wub_service_instance_info2::resourceGroup,
                      &wub_service_instance_info2::userInfo, &wub_service_instance_info2::logPath,
                      &wub_service_instance_info2::virtualIP);
}

// The instance definitions of a context, whose count was coded earlier. A decoded
// array ends with a null slot, as the definition reader's does.
bool codeInstanceDefs(XDR *xdrs, wub_service_context *c, header *hdr)
{
    if (!xdrItemEntries<xdr_wub_service_instance_def>(xdrs, &c->instanceDefCount,
                                                      &c->instanceDefs, hdr, XdrList::Elements,
                                                      kiv::clearInstanceDef))
        return false;
    // Encoding leaves the array alone, and a decoded context without an array keeps null rather
    // than an array holding just the null slot.
    if (xdrs->x_op != XDR_DECODE || c->instanceDefs == nullptr)
        return true;
    // Grows the array by one slot: 3 definitions need 4 pointers. The count is widened before 1 is
    // added so that the sum cannot overflow an int.
    auto *grown = static_cast<wub_service_instance_def **>(
        std::realloc(c->instanceDefs, (static_cast<size_t>(c->instanceDefCount) + 1)
                                          * sizeof(wub_service_instance_def *)));
    // A failed realloc leaves the old array in place, still owned by the context under its
    // unchanged count, so the clear after a failed decode can release it.
    if (grown == nullptr)
        return false;
    grown[c->instanceDefCount] = nullptr;
    c->instanceDefs = grown;
    return true;
}

// The version-9 part of a context.
bool codeContextV9(XDR *xdrs, wub_service_context *c)
{
    // MinInstances and MaxInstances travel here as written, with their flags. The effective
    // minInstances and maxInstances have already gone in the part common to all versions.
    return xdr_float(xdrs, &c->MinInstances) && xdr_int(xdrs, &c->MinInstancesFlags)
        && xdr_float(xdrs, &c->MaxInstances) && xdr_int(xdrs, &c->MaxInstancesFlags)
        && xdr_int(xdrs, &c->eslotSize) && xdr_string2(xdrs, &c->Type)
        && xdr_string2(xdrs, &c->InstanceToSlotRatio)
        && xdrStrings(xdrs, &c->affinityHardCount, &c->affinityHard)
        && xdrStrings(xdrs, &c->affinitySoftCount, &c->affinitySoft)
        && xdrStrings(xdrs, &c->antiAffinityHardCount, &c->antiAffinityHard)
        && xdrStrings(xdrs, &c->antiAffinitySoftCount, &c->antiAffinitySoft)
        && xdr_int(xdrs, &c->CollectUsage);
}

// The dependency of a policy: both counts, then the onStart names and the
// conditional entries. The encoder takes the counts from the dependency (0 without
// it or its array); the decoder makes a dependency only when a count is above 0.
// The conditional count travels from version 9.
bool codeDependency(XDR *xdrs, wub_service_dependency **loc, header *hdr)
{
    // A peer below version 9 gets no conditional count: with 2 onStart names and 3 conditional
    // entries it is sent the count 2 and the two names.
    const bool withConditional = xdrPeerHas(xdrs, hdr, 9);
    // A local copy, so that the encoder can set counts to 0 without changing the caller's record.
    // Its arrays are borrowed from that record and not owned.
    wub_service_dependency view{};
    if (xdrs->x_op == XDR_ENCODE && *loc != nullptr) {
        view = **loc;
        // A count without its array would announce entries that do not follow.
        if (view.onStart == nullptr)
            view.onStartCount = 0;
        if (view.conditional == nullptr || !withConditional)
            view.conditionalCount = 0;
    }
    if (!xdr_int(xdrs, &view.onStartCount)
        || (withConditional && !xdr_int(xdrs, &view.conditionalCount)))
        return false;

    // Encoding goes on with the view; decoding switches to a record on the heap that outlives the
    // call.
    wub_service_dependency *dep = &view;
    if (xdrs->x_op == XDR_DECODE) {
        // With both counts at 0 or below there is nothing to read, so no record is made and the
        // pointer stays as it was.
        if (view.onStartCount <= 0 && view.conditionalCount <= 0)
            return true;
        // The new record is hooked into the policy before its lists are read, so that the policy's
        // clear function finds it when a list fails.
        dep = static_cast<wub_service_dependency *>(std::calloc(1, sizeof(*dep)));
        if (dep == nullptr)
            return false;
        dep->onStartCount = view.onStartCount;
        dep->conditionalCount = view.conditionalCount;
        *loc = dep;
    }
    // Both counts are already coded, so only the entries follow, names first. The conditional
    // entries are elements, held by value in one array.
    return kiv::parts::xdrStringEntries(xdrs, &dep->onStartCount, &dep->onStart)
        && kiv::xdrListEntries<xdr_wub_service_depCondSrc>(xdrs, &dep->conditionalCount,
                                                           &dep->conditional, hdr,
                                                           XdrList::Elements);
}

// One location of operation 24 in each of its two layouts.
bool_t locationByHost(XDR *xdrs, wub_service_instance_location *loc)
{
    // An item codec gets no type argument, so the wrapper fixes it. This layout is host name,
    // service name and flags.
    return xdr_wub_service_instance_location2(xdrs, loc, WUB_CONTROL_MIGRATE);
}

bool_t locationByIndex(XDR *xdrs, wub_service_instance_location *loc)
{
    // Serves stop as well as restart, which share the layout of service name, instance index and
    // flags.
    return xdr_wub_service_instance_location2(xdrs, loc, WUB_CONTROL_RESTART);
}

// Indexed by the state number, so entries must keep their places: state 3 reads STARTED.
constexpr std::array<const char *, 9> kServiceStates = {
    "DEFINED", "INIT", "ALLOCATING", "STARTED", "DEALLOCATING",
    "ERROR", "HANG", "FROZEN", "TENTATIVE",
};

// Also indexed by number, but with an order of its own: HANG is 6 in both tables, while ERROR is 5
// for a service and 7 for an instance.
constexpr std::array<const char *, 10> kInstanceStates = {
    "NULL", "START", "RUN", "SUSPEND", "FINISH", "UNKNOWN", "HANG", "ERROR", "HOLD", "TENTATIVE",
};

constexpr std::array<const char *, 2> kStartTypes = {"AUTOMATIC", "MANUAL"};

// Parallel to the table below: an operation number must pick the same verb in both, so 1 gives
// migrate here and migrated there.
constexpr std::array<const char *, 3> kInstanceOps = {"restart", "migrate", "stop"};
constexpr std::array<const char *, 3> kInstanceOpsDone = {"restarted", "migrated", "stopped"};

constexpr const char *kUnknownState = "unknown state";

template <size_t N>
const char *textOf(const std::array<const char *, N> &table, int value, const char *otherwise)
{
    // Values outside the table get the fallback text: of the nine service states, 8 gives
    // TENTATIVE, while 9 and -1 give the fallback.
    return value >= 0 && static_cast<size_t>(value) < N ? table[value] : otherwise;
}

// A ratio side: decimal digits only, at least one. The value is clamped to INT_MAX
// (a 12-digit side does not fit an int).
bool ratioSide(const char *token, int *value)
{
    // strtok_r yields null when a side is missing, which is refused here like an empty one.
    if (token == nullptr || *token == '\0')
        return false;
    // The number is built apart from *value, so a refused side leaves the caller's value
    // untouched.
    long long v = 0;
    for (const char *p = token; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        // Clamping after each digit keeps v at INT_MAX or below, so ten times v plus a digit fits
        // a long long however many digits follow.
        v = std::min<long long>(v * 10 + (*p - '0'), INT_MAX);
    }
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

extern "C" {

// ---- service-definition records ----

bool_t xdr_wub_service_context(XDR *xdrs, wub_service_context *c, struct header *hdr)
{
    return xdrClearedRecord(xdrs, c, wub_clear_serviceContext, [&] {
        // instanceDefCount goes ahead of the allocation request and the definitions follow it, so
        // the order must not change. The later parts are added by version: a version 11 peer gets
        // those of 9 and 10 but no Impersonate. After a successful decode AllocationSpecification
        // is set even when the sender had none.
        return xdr_string2(xdrs, &c->ServiceName) && xdr_string2(xdrs, &c->Description)
            && xdr_int(xdrs, &c->Priority) && xdr_int(xdrs, &c->minInstances)
            && xdr_int(xdrs, &c->maxInstances) && xdr_int(xdrs, &c->MaxInstancesPerSlot)
            && xdr_int(xdrs, &c->MaxInstancesPerHost) && xdr_int(xdrs, &c->NeedCredential)
            && xdr_int(xdrs, &c->instanceDefCount)
            && heldElement<xdr_dak_allocreq>(xdrs, &c->AllocationSpecification, hdr)
            && codeInstanceDefs(xdrs, c, hdr)
            && (!xdrPeerHas(xdrs, hdr, 9) || codeContextV9(xdrs, c))
            && (!xdrPeerHas(xdrs, hdr, 10)
                || (kiv::xdrOwnedRecord<xdr_kiv_allocreq_md>(xdrs, &c->allocationRequestMd, hdr)
                    && kiv::xdrOwnedRecord<xdr_mds_properties>(xdrs, &c->MdsProperties, hdr)))
            && (!xdrPeerHas(xdrs, hdr, 12) || xdr_string2(xdrs, &c->Impersonate));
    });
}

bool_t xdr_wub_service_instance_def(XDR *xdrs, wub_service_instance_def *d, struct header *hdr)
{
    return xdrClearedRecord(xdrs, d, kiv::clearInstanceDef, [&] {
        // The reserved string keeps its place between the host type and the activity. logPath
        // comes last and is exchanged from version 9 on.
        return xdr_string2(xdrs, &d->hostType) && xdr_string2(xdrs, &d->reserved)
            && xdrElement<xdr_dak_container_spec>(xdrs, &d->activity, hdr)
            && (!xdrPeerHas(xdrs, hdr, 9) || xdr_string2(xdrs, &d->logPath));
    });
}

bool_t xdr_wub_service_policy(XDR *xdrs, wub_service_policy *p, struct header *hdr)
{
    return xdrClearedRecord(xdrs, p, wub_clear_servicePolicy, [&] {
        // StartType, the limits and intervals and the dependency are all that travels; exit values
        // and fencing definitions stay with the sender.
        return xdr_int(xdrs, &p->StartType) && xdr_int(xdrs, &p->MaxRestarts)
            && xdr_int(xdrs, &p->HeartbeatInterval) && xdr_int(xdrs, &p->MaxMissedHeartbeats)
            && xdr_int(xdrs, &p->HostFailoverInterval)
            && codeDependency(xdrs, &p->dependency, hdr);
    });
}

bool_t xdr_wub_service_depCondSrc(XDR *xdrs, wub_service_depCondSrc *c)
{
    return xdrClearedRecord(xdrs, c, kiv::clearDepCondSrc, [&] {
        // Both state lists come ahead of the name. isServiceGroup is not coded, so a receiver
        // cannot learn from this record whether the name is a group.
        return kiv::xdrCountedList<xdr_int>(xdrs, &c->satisfyCount, &c->satisfy, nullptr,
                                            XdrList::Bare)
            && kiv::xdrCountedList<xdr_int>(xdrs, &c->keepCount, &c->keep, nullptr,
                                            XdrList::Bare)
            && xdr_string2(xdrs, &c->name) && xdr_int(xdrs, &c->autoStart);
    });
}

bool_t xdr_wub_service_network_policy(XDR *xdrs, wub_service_network_policy *np,
                                      struct header *hdr)
{
    return xdrClearedRecord(xdrs, np, wub_clear_serviceNetworkPolicy, [&] {
        // Absent settings cost just the flag, and the decoder then leaves vipSettings alone.
        return optionalElement<xdr_wub_service_vip_settings>(xdrs, &np->vipSettings, hdr);
    });
}

bool_t xdr_wub_service_vip_settings(XDR *xdrs, wub_service_vip_settings *v)
{
    return xdrClearedRecord(xdrs, v, clearVipSettings, [&] {
        return xdr_string2(xdrs, &v->BaseVirtualIP) && xdr_string2(xdrs, &v->Netmask);
    });
}

// ---- the protocol's own records ----

bool_t xdr_wub_rusage(XDR *xdrs, wub_rusage *u, struct header *)
{
    if (xdrs == nullptr)
        return 0;
    // The record owns no memory, so no clear function is needed. The three totals are 64-bit in
    // memory and 32-bit on the wire. The layout does not depend on the version, which is why the
    // header parameter is unused.
    return kiv::xdrRecord(xdrs, u, [&] {
        return xdr_float(xdrs, &u->usageGauge1) && xdr_int(xdrs, &u->usageLevel)
            && xdr_float(xdrs, &u->usageGauge2) && xdr_float(xdrs, &u->usageGauge3)
            && kiv::xdrLong32(xdrs, &u->usageTimeTotal)
            && kiv::xdrLong32(xdrs, &u->usageCounter1Total)
            && kiv::xdrLong32(xdrs, &u->usageCounter2Total);
    });
}

bool_t xdr_wub_service_info(XDR *xdrs, wub_service_info *info, struct header *hdr)
{
    return xdrClearedRecord(xdrs, info, wub_clear_serviceInfo, [&] {
        // The context, policy, allocation and network policy are members held by value and coded
        // as elements. The stretch from the policy to the definition text is always written but
        // read only from version 2 on, and it must stay between the instances and the version 9
        // part.
        return xdrElement<xdr_wub_service_context>(xdrs, &info->context, hdr)
            && xdr_int(xdrs, &info->state)
            && kiv::xdrCountedList<xdr_wub_service_instance_info>(
                xdrs, &info->instanceCount, &info->instances, hdr, XdrList::Elements)
            && (!readFrom(xdrs, hdr, 2)
                || (xdrElement<xdr_wub_service_policy>(xdrs, &info->policy, hdr)
                    && xdrElement<xdr_wub_service_alloc_info>(xdrs, &info->allocInfo, hdr)
                    && xdr_string2(xdrs, &info->definitionText)))
            && (!xdrPeerHas(xdrs, hdr, 9)
                || (xdrStrings(xdrs, &info->groupCount, &info->groups)
                    && xdrElement<xdr_wub_service_network_policy>(xdrs, &info->networkPolicy,
                                                                  hdr)
                    && xdr_wub_rusage(xdrs, &info->rusage, hdr)));
    });
}

bool_t xdr_wub_service_info_reply(XDR *xdrs, wub_service_info_reply *reply, struct header *hdr)
{
    return xdrClearedRecord(xdrs, reply, wub_clear_serviceInfoReply, [&] {
        // The service records lie by value in one array, so an entry is coded straight into its
        // slot.
        return kiv::xdrCountedList<xdr_wub_service_info>(xdrs, &reply->count, &reply->infos, hdr,
                                                         XdrList::Elements);
    });
}

bool_t xdr_wub_service_alloc_info(XDR *xdrs, wub_service_alloc_info *a, struct header *hdr)
{
    return xdrClearedRecord(xdrs, a, wub_clear_service_allocinfo, [&] {
        // The blocked hosts are always written. Data from a version 2 peer ends with the host
        // list, so trying to read them there would run past the data of this record.
        return xdr_string2(xdrs, &a->allocationId)
            && kiv::xdrCountedList<xdr_wub_service_host_info>(xdrs, &a->hostCount, &a->hosts,
                                                              hdr, XdrList::Elements)
            && (!readFrom(xdrs, hdr, 3)
                || xdrStrings(xdrs, &a->blockedHostCount, &a->blockedHosts));
    });
}

bool_t xdr_wub_service_host_info(XDR *xdrs, wub_service_host_info *h, struct header *hdr)
{
    return xdrClearedRecord(xdrs, h, wub_clear_service_hostinfo, [&] {
        // decisionCount is exchanged from version 10 on; for a version 9 peer an entry is the two
        // strings and the slots.
        return xdr_string2(xdrs, &h->hostName) && xdr_string2(xdrs, &h->hostType)
            && xdr_int(xdrs, &h->slots)
            && (!xdrPeerHas(xdrs, hdr, 10) || xdr_int(xdrs, &h->decisionCount));
    });
}

bool_t xdr_wub_service_instance_info(XDR *xdrs, wub_service_instance_info *i, struct header *hdr)
{
    return xdrClearedRecord(xdrs, i, clearInstanceInfo, [&] {
        // Usage is coded in line after the two version 9 strings, not as an element of its own,
        // and shares their version test.
        return xdr_int(xdrs, &i->state) && xdr_int(xdrs, &i->index)
            && xdr_string2(xdrs, &i->containerId) && xdr_string2(xdrs, &i->hostName)
            && xdr_int(xdrs, &i->indexPerHost)
            && (!xdrPeerHas(xdrs, hdr, 9)
                || (xdr_string2(xdrs, &i->userInfo) && xdr_string2(xdrs, &i->virtualIP)
                    && xdr_wub_rusage(xdrs, &i->rusage, hdr)));
    });
}

bool_t xdr_wub_service_info2(XDR *xdrs, wub_service_info2 *info, struct header *hdr)
{
    return xdrClearedRecord(xdrs, info, wub_clear_serviceInfo2, [&] {
        // The context, policy and allocation are pointers here, and heldElement makes sure that a
        // successful decode leaves them set. The network policy is different: its flag tells an
        // absent one from an empty one, so its pointer can stay null.
        return heldElement<xdr_wub_service_context>(xdrs, &info->context, hdr)
            && heldElement<xdr_wub_service_policy>(xdrs, &info->policy, hdr)
            && xdr_int(xdrs, &info->state)
            && heldElement<xdr_wub_service_alloc_info>(xdrs, &info->allocInfo, hdr)
            && xdr_string2(xdrs, &info->definitionText) && xdr_int(xdrs, &info->instanceCount)
            && xdrItemEntries<xdr_wub_service_instance_info2>(
                xdrs, &info->instanceCount, &info->instances, hdr, XdrList::Elements,
                clearInstanceInfo2)
            && xdr_int(xdrs, &info->totalInstances)
            && kiv::xdrCountedList<xdr_int>(xdrs, &info->stateCountCount, &info->stateCounts,
                                            nullptr, XdrList::Bare)
            && (!xdrPeerHas(xdrs, hdr, 9)
                || (optionalElement<xdr_wub_service_network_policy>(xdrs, &info->networkPolicy,
                                                                    hdr)
                    && xdr_wub_rusage(xdrs, &info->rusage, hdr)));
    });
}

bool_t xdr_wub_service_info2_reply(XDR *xdrs, wub_service_info2_reply *reply,
                                   struct header *hdr)
{
    return xdrClearedRecord(xdrs, reply, wub_clear_serviceInfo2Reply, [&] {
        // infos is an array of pointers to separate records, unlike the array by value in
        // wub_service_info_reply. The count is therefore coded on its own, and xdrItemEntries
        // codes the records and is given their clear function.
        return xdr_int(xdrs, &reply->count)
            && xdrItemEntries<xdr_wub_service_info2>(xdrs, &reply->count, &reply->infos, hdr,
                                                     XdrList::Elements, wub_clear_serviceInfo2);
    });
}

bool_t xdr_wub_service_instance_info2(XDR *xdrs, wub_service_instance_info2 *i,
                                      struct header *hdr)
{
    return xdrClearedRecord(xdrs, i, clearInstanceInfo2, [&] {
        // The version parts build on each other: a version 10 peer exchanges the strings and usage
        // of version 9 but neither pid nor pidStartTime, which need version 11.
        return xdr_int(xdrs, &i->state) && xdr_int(xdrs, &i->index)
            && xdr_string2(xdrs, &i->containerId) && xdr_string2(xdrs, &i->hostName)
            && xdr_string2(xdrs, &i->resourceGroup) && xdr_int(xdrs, &i->indexPerHost)
            && (!xdrPeerHas(xdrs, hdr, 9)
                || (xdr_string2(xdrs, &i->userInfo) && xdr_string2(xdrs, &i->logPath)
                    && xdr_string2(xdrs, &i->virtualIP)
                    && xdr_wub_rusage(xdrs, &i->rusage, hdr)))
            && (!xdrPeerHas(xdrs, hdr, 11)
                || (xdr_int(xdrs, &i->pid) && xdr_dak_time_t(xdrs, &i->pidStartTime)));
    });
}

bool_t xdr_wub_service_filter(XDR *xdrs, wub_service_filter *f, struct header *hdr)
{
    return xdrClearedRecord(xdrs, f, wub_clear_filterForServiceInfo, [&] {
        // An exchange with a version 8 peer leaves out groupName, so one set by the caller does
        // not reach that peer.
        return xdr_int(xdrs, &f->operation) && xdr_string2(xdrs, &f->serviceName)
            && xdr_string2(xdrs, &f->instanceIndex) && xdr_int(xdrs, &f->stateMask)
            && xdr_string2(xdrs, &f->hostName) && xdr_string2(xdrs, &f->resourceGroup)
            && (!xdrPeerHas(xdrs, hdr, 9) || xdr_string2(xdrs, &f->groupName));
    });
}

bool_t xdr_wub_service_statechange(XDR *xdrs, wub_service_statechange *s)
{
    return xdrClearedRecord(xdrs, s, wub_clear_service_statchange, [&] {
        // There is no version test, so new fields cannot be added here without a header to tell
        // which peers know them.
        return xdr_string2(xdrs, &s->serviceName) && xdr_int(xdrs, &s->previousState)
            && xdr_int(xdrs, &s->newState) && xdr_string2(xdrs, &s->allocationId);
    });
}

bool_t xdr_wub_service_instance_statechange(XDR *xdrs, wub_service_instance_statechange *s)
{
    return xdrClearedRecord(xdrs, s, wub_clear_service_instance_statechange, [&] {
        // The index follows the service name, and the two states sit between the host name and the
        // container id. The layout is the same for every peer.
        return xdr_string2(xdrs, &s->serviceName) && xdr_int(xdrs, &s->index)
            && xdr_string2(xdrs, &s->hostName) && xdr_int(xdrs, &s->previousState)
            && xdr_int(xdrs, &s->newState) && xdr_string2(xdrs, &s->containerId)
            && xdr_string2(xdrs, &s->errorText);
    });
}

bool_t xdr_wub_service_instance_location(XDR *xdrs, wub_service_instance_location *l, int *kind,
                                         struct header *hdr)
{
    // The kind decides the layout and is handed back to the caller by a decode. Without a place
    // for it nothing is coded and the record is not touched.
    if (kind == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, l, wub_clear_service_instance_location, [&] {
        if (!xdr_int(xdrs, kind))
            return false;
        // The kind just coded picks the fields: 0 a host, 1 and 4 a host and a service, 2 a
        // service, 3 a service and an instance index. Kind 2 has no flags, and for kind 3 a
        // version 4 peer does not exchange them.
        switch (*kind) {
        case 0:
            return xdr_string2(xdrs, &l->hostName) && xdr_int(xdrs, &l->flags);
        case 1:
        case 4:
            return xdr_string2(xdrs, &l->hostName) && xdr_string2(xdrs, &l->serviceName)
                && xdr_int(xdrs, &l->flags);
        case 2:
            // The cast gives this return the type bool like the others; a lambda whose deduced
            // return types differ does not compile.
            return static_cast<bool>(xdr_string2(xdrs, &l->serviceName));
        case 3:
            return xdr_string2(xdrs, &l->serviceName) && xdr_string2(xdrs, &l->instanceIndex)
                && (!xdrPeerHas(xdrs, hdr, 5) || xdr_int(xdrs, &l->flags));
        // Another kind carries nothing beyond its number and still succeeds, so a decoding caller
        // has to look at the kind before it uses the record.
        default:
            return true;
        }
    });
}

bool_t xdr_wub_service_instance_location2(XDR *xdrs, wub_service_instance_location *l, int type)
{
    return xdrClearedRecord(xdrs, l, wub_clear_service_instance_location, [&] {
        // The type comes from the caller and is not coded here; the request around the locations
        // carries it once. Unlike kind 3 above, the flags do not depend on the version.
        switch (type) {
        case WUB_CONTROL_MIGRATE:
            return xdr_string2(xdrs, &l->hostName) && xdr_string2(xdrs, &l->serviceName)
                && xdr_int(xdrs, &l->flags);
        case WUB_CONTROL_RESTART:
        case WUB_CONTROL_STOP:
            return xdr_string2(xdrs, &l->serviceName) && xdr_string2(xdrs, &l->instanceIndex)
                && xdr_int(xdrs, &l->flags);
        // A type without a layout codes no bytes and succeeds. The control request handles such a
        // type itself and does not get here.
        default:
            return true;
        }
    });
}

bool_t xdr_wub_service_instance_control_req(XDR *xdrs, wub_service_instance_control_req *r)
{
    return xdrClearedRecord(xdrs, r, wub_clear_service_instance_control_req, [&] {
        // All three numbers precede the locations, because the type selects the item codec and the
        // count tells how many items follow.
        if (!xdr_int(xdrs, &r->operation) || !xdr_int(xdrs, &r->count)
            || !xdr_int(xdrs, &r->type))
            return false;
        switch (r->type) {
        case WUB_CONTROL_MIGRATE:
            // A location takes at least 12 bytes, so a count of 50 asks for at least 600 bytes of
            // input.
            return static_cast<bool>(xdrItemEntries<locationByHost>(
                xdrs, &r->count, &r->locations, nullptr, XdrList::Bare, wub_clear_service_instance_location,
                kMinLocation));
        case WUB_CONTROL_RESTART:
        case WUB_CONTROL_STOP:
            return static_cast<bool>(xdrItemEntries<locationByIndex>(
                xdrs, &r->count, &r->locations, nullptr, XdrList::Bare, wub_clear_service_instance_location,
                kMinLocation));
        default:
            // No location bytes follow, so a positive count cannot be honoured.
            return xdrs->x_op == XDR_ENCODE || r->count <= 0;
        }
    });
}

bool_t xdr_wub_config_service_req(XDR *xdrs, wub_config_service_req *r, struct header *hdr)
{
    return xdrClearedRecord(xdrs, r, wub_clear_service_config_req, [&] {
        // Besides the name and the stop indexes, a version 8 peer exchanges just the effective
        // maxInstances. Version 9 adds the limits as written, their flags and the effective
        // minimum.
        return xdr_string2(xdrs, &r->serviceName) && xdr_int(xdrs, &r->maxInstances)
            && xdrStrings(xdrs, &r->stopIndexCount, &r->stopIndexes)
            && (!xdrPeerHas(xdrs, hdr, 9)
                || (xdr_float(xdrs, &r->MaxInstances) && xdr_int(xdrs, &r->MaxInstancesFlags)
                    && xdr_int(xdrs, &r->minInstances) && xdr_float(xdrs, &r->MinInstances)
                    && xdr_int(xdrs, &r->MinInstancesFlags)));
    });
}

// ---- size bounds ----

int xdrsize_wub_service_context(const wub_service_context *c, const struct header *hdr)
{
    if (c == nullptr)
        return 0;
    // The 7 ints are the six numbers from Priority to NeedCredential and the definition count.
    int total = xdrsizeString(c->ServiceName) + xdrsizeString(c->Description) + 7 * 4;
    // 4 bytes for the element and then the request, or the zeroed one sent in place of a null
    // pointer.
    total += 4 + sizeOrZeroed(c->AllocationSpecification, xdrsize_dak_allocreq);
    total += kiv::xdrsizeElements(c->instanceDefs, c->instanceDefCount,
                                  [&](const wub_service_instance_def *d) {
                                      return xdrsize_wub_service_instance_def(d, hdr);
                                  });
    // The 5 values are the two written limits, their flags and eslotSize; the 4 at the end is
    // CollectUsage.
    if (counts(hdr, 9))
        total += 5 * 4 + xdrsizeString(c->Type) + xdrsizeString(c->InstanceToSlotRatio)
            + sizeStringList(c->affinityHard, c->affinityHardCount)
            + sizeStringList(c->affinitySoft, c->affinitySoftCount)
            + sizeStringList(c->antiAffinityHard, c->antiAffinityHardCount)
            + sizeStringList(c->antiAffinitySoft, c->antiAffinitySoftCount) + 4;
    if (counts(hdr, 10))
        total += sizeOrZeroed(c->allocationRequestMd, xdrsize_kiv_allocreq_md)
            + xdrsize_mds_properties(c->MdsProperties);
    if (counts(hdr, 12))
        total += xdrsizeString(c->Impersonate);
    return total;
}

int xdrsize_wub_service_instance_def(const wub_service_instance_def *d, const struct header *hdr)
{
    if (d == nullptr)
        return 0;
    // The 4 belongs to the activity, which is sent as an element, and its content is added after
    // it.
    return xdrsizeString(d->hostType) + xdrsizeString(d->reserved) + 4
        + xdrsize_dak_container_spec(d->activity)
        + (counts(hdr, 9) ? xdrsizeString(d->logPath) : 0);
}

int xdrsize_wub_service_policy(const wub_service_policy *p, const struct header *hdr)
{
    if (p == nullptr)
        return 0;
    const bool v9 = counts(hdr, 9);
    // The difference is the conditional count, which peers receive from version 9 on. Both bases
    // cover the five numbers and the onStart count, 24 bytes, so a policy without a dependency
    // needs nothing more.
    int total = v9 ? 32 : 28;
    const wub_service_dependency *dep = p->dependency;
    if (dep != nullptr) {
        total += xdrsizeStrings(dep->onStart, dep->onStartCount);
        // Below version 9 the conditional entries are not sent, so they are not measured either.
        if (v9)
            total += sizeElementsByValue(dep->conditional, dep->conditionalCount,
                                         xdrsize_xdr_wub_service_depCondSrc);
    }
    return total;
}

int xdrsize_xdr_wub_service_depCondSrc(const wub_service_depCondSrc *c)
{
    if (c == nullptr)
        return 0;
    // With 2 satisfy states and 1 keep state this is 4 + 8 + 4 + 4 + 4, or 24 bytes, plus the
    // name. The last 4 is autoStart.
    return 4 + 4 * itemsOf(c->satisfyCount) + 4 + 4 * itemsOf(c->keepCount)
        + xdrsizeString(c->name) + 4;
}

int xdrsize_wub_service_network_policy(const wub_service_network_policy *np)
{
    if (np == nullptr)
        return 0;
    // The 8 is the presence flag and the 4 bytes of the element. Without settings only the flag is
    // sent, so the bound is then 4 above the real size.
    return xdrsize_wub_service_vip_settings(np->vipSettings) + 8;
}

int xdrsize_wub_service_vip_settings(const wub_service_vip_settings *v)
{
    if (v == nullptr)
        return 0;
    return xdrsizeString(v->BaseVirtualIP) + xdrsizeString(v->Netmask);
}

// 16 bytes for the three gauges and the level plus 24 for the totals. The codec writes 28, so the
// bound has 12 bytes to spare.
int xdrsize_wub_rusage(const wub_rusage *)
{
    // The three totals counted as 8 bytes each.
    return 40;
}

int xdrsize_wub_service_info(const wub_service_info *info, const struct header *hdr)
{
    if (info == nullptr)
        return 0;
    // The first 4 is the element of the context; the other two are the state and the instance
    // count.
    int total = 4 + xdrsize_wub_service_context(&info->context, hdr) + 4 + 4
        + sizeElementsByValue(info->instances, info->instanceCount,
                              [&](const wub_service_instance_info *i) {
                                  return xdrsize_wub_service_instance_info(i, hdr);
                              });
    // Written whatever the version.
    total += 4 + xdrsize_wub_service_policy(&info->policy, hdr) + 4
        + xdrsize_wub_service_alloc_info(&info->allocInfo, hdr)
        + xdrsizeString(info->definitionText);
    // The 4 after the group list is the element that holds the network policy.
    if (counts(hdr, 9))
        total += sizeStringList(info->groups, info->groupCount) + 4
            + xdrsize_wub_service_network_policy(&info->networkPolicy)
            + xdrsize_wub_rusage(&info->rusage);
    return total;
}

int xdrsize_wub_service_info_reply(const wub_service_info_reply *reply, const struct header *hdr)
{
    if (reply == nullptr)
        return 0;
    // The leading 4 is the count, so a reply without services is bounded at 4 bytes.
    return 4
        + sizeElementsByValue(reply->infos, reply->count, [&](const wub_service_info *i) {
              return xdrsize_wub_service_info(i, hdr);
          });
}

int xdrsize_wub_service_alloc_info(const wub_service_alloc_info *a, const struct header *hdr)
{
    if (a == nullptr)
        return 0;
    // Blocked hosts are counted without a version test, because the encoder writes them to every
    // peer.
    return xdrsizeString(a->allocationId) + 4
        + sizeElementsByValue(a->hosts, a->hostCount,
                              [&](const wub_service_host_info *h) {
                                  return xdrsize_wub_service_host_info(h, hdr);
                              })
        + sizeStringList(a->blockedHosts, a->blockedHostCount);
}

int xdrsize_wub_service_host_info(const wub_service_host_info *h, const struct header *hdr)
{
    if (h == nullptr)
        return 0;
    // slots takes 4 bytes, and decisionCount another 4 from version 10 on.
    return xdrsizeString(h->hostName) + xdrsizeString(h->hostType) + 4
        + (counts(hdr, 10) ? 4 : 0);
}

int xdrsize_wub_service_instance_info(const wub_service_instance_info *i,
                                      const struct header *hdr)
{
    if (i == nullptr)
        return 0;
    // state and index make the 8, and indexPerHost is the last 4.
    int total = 8 + xdrsizeString(i->containerId) + xdrsizeString(i->hostName) + 4;
    if (counts(hdr, 9))
        total += xdrsizeString(i->userInfo) + xdrsizeString(i->virtualIP)
            + xdrsize_wub_rusage(&i->rusage);
    return total;
}

int xdrsize_wub_service_info2(const wub_service_info2 *info, const struct header *hdr)
{
    if (info == nullptr)
        return 0;
    // The 4s follow the wire order: the element of the context, that of the policy, the state, the
    // element of the allocation, the instance count after the text, then totalInstances and the
    // count of the state counts. A null context, policy or allocation is measured as the zeroed
    // record that is sent for it.
    int total = 4
        + sizeOrZeroed(info->context,
                       [&](const wub_service_context *c) {
                           return xdrsize_wub_service_context(c, hdr);
                       })
        + 4
        + sizeOrZeroed(info->policy,
                       [&](const wub_service_policy *p) {
                           return xdrsize_wub_service_policy(p, hdr);
                       })
        + 4 + 4
        + sizeOrZeroed(info->allocInfo,
                       [&](const wub_service_alloc_info *a) {
                           return xdrsize_wub_service_alloc_info(a, hdr);
                       })
        + xdrsizeString(info->definitionText) + 4
        + kiv::xdrsizeElements(info->instances, info->instanceCount,
                               [&](const wub_service_instance_info2 *i) {
                                   return xdrsize_wub_service_instance_info2(i, hdr);
                               })
        + 4 + 4 + 4 * itemsOf(info->stateCountCount);
    // The first 4 is the presence flag. A set network policy adds 4 for its element and then its
    // own bound, an absent one nothing.
    if (counts(hdr, 9))
        total += 4
            + (info->networkPolicy != nullptr
                   ? 4 + xdrsize_wub_service_network_policy(info->networkPolicy)
                   : 0)
            + xdrsize_wub_rusage(&info->rusage);
    return total;
}

int xdrsize_wub_service_info2_reply(const wub_service_info2_reply *reply,
                                    const struct header *hdr)
{
    if (reply == nullptr)
        return 0;
    return 4
        + kiv::xdrsizeElements(reply->infos, reply->count, [&](const wub_service_info2 *i) {
              return xdrsize_wub_service_info2(i, hdr);
          });
}

int xdrsize_wub_service_instance_info2(const wub_service_instance_info2 *i,
                                       const struct header *hdr)
{
    if (i == nullptr)
        return 0;
    // The 8 is state and index, the closing 4 indexPerHost.
    int total = 8 + xdrsizeString(i->containerId) + xdrsizeString(i->hostName)
        + xdrsizeString(i->resourceGroup) + 4;
    if (counts(hdr, 9))
        total += xdrsizeString(i->userInfo) + xdrsizeString(i->logPath)
            + xdrsizeString(i->virtualIP) + xdrsize_wub_rusage(&i->rusage);
    // pid takes 4 bytes, and pidStartTime is counted as 8.
    if (counts(hdr, 11))
        total += 4 + 8;
    return total;
}

int xdrsize_wub_service_filter(const wub_service_filter *f, const struct header *hdr)
{
    if (f == nullptr)
        return 0;
    // operation and stateMask make the 8.
    return 8 + xdrsizeString(f->serviceName) + xdrsizeString(f->instanceIndex)
        + xdrsizeString(f->hostName) + xdrsizeString(f->resourceGroup)
        + (counts(hdr, 9) ? xdrsizeString(f->groupName) : 0);
}

int xdrsize_wub_service_statechange(const wub_service_statechange *s)
{
    if (s == nullptr)
        return 0;
    // The 8 is the previous and the new state.
    return xdrsizeString(s->serviceName) + 8 + xdrsizeString(s->allocationId);
}

int xdrsize_wub_service_instance_statechange(const wub_service_instance_statechange *s)
{
    if (s == nullptr)
        return 0;
    // The 12 covers the index and the two states.
    return xdrsizeString(s->serviceName) + xdrsizeString(s->hostName)
        + xdrsizeString(s->containerId) + xdrsizeString(s->errorText) + 12;
}

int xdrsize_wub_service_instance_location(const wub_service_instance_location *l, int kind,
                                          const struct header *hdr)
{
    if (l == nullptr)
        return 0;
    // The leading 4 is the kind itself, which is all that an unknown kind sends. For kind 3 a null
    // header counts the flags as well.
    switch (kind) {
    case 0:
        return 4 + xdrsizeString(l->hostName) + 4;
    case 1:
    case 4:
        return 4 + xdrsizeString(l->hostName) + xdrsizeString(l->serviceName) + 4;
    case 2:
        return 4 + xdrsizeString(l->serviceName);
    case 3:
        return 4 + xdrsizeString(l->serviceName) + xdrsizeString(l->instanceIndex)
            + (counts(hdr, 5) ? 4 : 0);
    default:
        return 4;
    }
}

int xdrsize_wub_service_instance_location2(const wub_service_instance_location *l, int type)
{
    if (l == nullptr)
        return 0;
    // The type is not counted here: the request counts it once for all its locations.
    switch (type) {
    case WUB_CONTROL_MIGRATE:
        return xdrsizeString(l->hostName) + xdrsizeString(l->serviceName) + 4;
    case WUB_CONTROL_RESTART:
    case WUB_CONTROL_STOP:
        return xdrsizeString(l->serviceName) + xdrsizeString(l->instanceIndex) + 4;
    default:
        return 0;
    }
}

int xdrsize_wub_service_instance_control_req(const wub_service_instance_control_req *r)
{
    if (r == nullptr)
        return 0;
    // The 12 is operation, count and type. The type is passed on so that a location is measured in
    // the layout it is sent in.
    return 12
        + kiv::xdrsizeElements(r->locations, r->count,
                               [&](const wub_service_instance_location *l) {
                                   return xdrsize_wub_service_instance_location2(l, r->type);
                               });
}

int xdrsize_wub_config_service_req(const wub_config_service_req *r, const struct header *hdr)
{
    if (r == nullptr)
        return 0;
    // The 4 is maxInstances. The 5 values of version 9 are the effective minimum, both written
    // limits and their two sets of flags.
    return xdrsizeString(r->serviceName) + 4 + sizeStringList(r->stopIndexes, r->stopIndexCount)
        + (counts(hdr, 9) ? 5 * 4 : 0);
}

// ---- destructors ----

void wub_clear_serviceInfo(wub_service_info *info)
{
    if (info == nullptr)
        return;
    // These four parts are members held by value, so they are cleared and not freed: their
    // addresses lie inside this record and were not returned by an allocation.
    wub_clear_serviceContext(&info->context);
    wub_clear_servicePolicy(&info->policy);
    wub_clear_serviceNetworkPolicy(&info->networkPolicy);
    wub_clear_service_allocinfo(&info->allocInfo);
    clearStringList(&info->groupCount, &info->groups);
    kiv::freeString(&info->definitionText);
    // The instances form one array held by value, so clearRecords fits here, where
    // wub_clear_serviceInfo2 needs freeRecords.
    clearRecords(&info->instanceCount, &info->instances, clearInstanceInfo);
    wub_clear_rusage(&info->rusage);
}

void wub_clear_serviceInfoReply(wub_service_info_reply *reply)
{
    if (reply == nullptr)
        return;
    clearRecords(&reply->count, &reply->infos, wub_clear_serviceInfo);
}

// Keeps the record itself, so it suits both the allocation inside a wub_service_info and the one
// behind a pointer in wub_service_info2, which freeRecord then frees.
void wub_clear_service_allocinfo(wub_service_alloc_info *a)
{
    if (a == nullptr)
        return;
    kiv::freeString(&a->allocationId);
    clearRecords(&a->hostCount, &a->hosts, wub_clear_service_hostinfo);
    clearStringList(&a->blockedHostCount, &a->blockedHosts);
}

void wub_clear_service_hostinfo(wub_service_host_info *h)
{
    if (h == nullptr)
        return;
    kiv::clearStrings(h, &wub_service_host_info::hostName, &wub_service_host_info::hostType);
    h->slots = 0;
}

void wub_clear_serviceInfo2(wub_service_info2 *info)
{
    if (info == nullptr)
        return;
    // These parts are separate records, so they are freed and their pointers set to null; a second
    // clear, say after a failed decode, then finds nothing left to free. wub_free_servicePolicy
    // also releases fencing definitions, which wub_clear_servicePolicy does not.
    wub_free_serviceContext(info->context);
    info->context = nullptr;
    wub_free_servicePolicy(info->policy);
    info->policy = nullptr;
    wub_free_serviceNetworkPolicy(info->networkPolicy);
    info->networkPolicy = nullptr;
    kiv::wub::freeRecord(info->allocInfo, wub_clear_service_allocinfo);
    info->allocInfo = nullptr;
    kiv::freeString(&info->definitionText);
    // The instances are an array of pointers, so the records are freed as well as their members.
    freeRecords(&info->instanceCount, &info->instances, clearInstanceInfo2);
    clearIntList(&info->stateCountCount, &info->stateCounts);
    wub_clear_rusage(&info->rusage);
}

void wub_clear_serviceInfo2Reply(wub_service_info2_reply *reply)
{
    if (reply == nullptr)
        return;
    freeRecords(&reply->count, &reply->infos, wub_clear_serviceInfo2);
}

void wub_clear_filterForServiceInfo(wub_service_filter *f)
{
    kiv::clearStrings(f, &wub_service_filter::serviceName, &wub_service_filter::instanceIndex,
                      &wub_service_filter::hostName, &wub_service_filter::resourceGroup,
                      &wub_service_filter::groupName);
}

void wub_clear_service_statchange(wub_service_statechange *s)
{
    kiv::clearStrings(s, &wub_service_statechange::serviceName,
                      &wub_service_statechange::allocationId);
}

void wub_clear_service_instance_statechange(wub_service_instance_statechange *s)
{
    kiv::clearStrings(s, &wub_service_instance_statechange::serviceName,
                      &wub_service_instance_statechange::hostName,
                      &wub_service_instance_statechange::containerId,
                      &wub_service_instance_statechange::errorText);
}

void wub_clear_service_instance_location(wub_service_instance_location *l)
{
    // clearStrings tells by its result whether there was a record, so the flags are written only
    // when that is not null.
    if (kiv::clearStrings(l, &wub_service_instance_location::hostName,
                          &wub_service_instance_location::serviceName,
                          &wub_service_instance_location::instanceIndex)
        != nullptr)
        l->flags = 0;
}

void wub_clear_service_instance_control_req(wub_service_instance_control_req *r)
{
    if (r == nullptr)
        return;
    freeRecords(&r->count, &r->locations, wub_clear_service_instance_location);
}

void wub_clear_service_config_req(wub_config_service_req *r)
{
    if (r == nullptr)
        return;
    clearStringList(&r->stopIndexCount, &r->stopIndexes);
    kiv::freeString(&r->serviceName);
}

wub_rusage *wub_clear_rusage(wub_rusage *u)
{
    if (u != nullptr) {
        // -1 marks a value as unknown, which keeps it apart from a usage of 0.
        u->usageGauge1 = u->usageGauge2 = u->usageGauge3 = -1.0f;
        u->usageLevel = -1;
        u->usageTimeTotal = u->usageCounter1Total = u->usageCounter2Total = -1;
    }
    return u;
}

// ---- texts and small routines ----

const char *servicestate2str(int state)
{
    return textOf(kServiceStates, state, kUnknownState);
}

const char *sinstancestate2str(int state)
{
    return textOf(kInstanceStates, state, kUnknownState);
}

const char *servicestarttype2str(int type)
{
    // A start type of -1, used for an empty or unknown one, falls outside the table and gets this
    // text.
    return textOf(kStartTypes, type, "unknown service start type");
}

const char *sinstanceop2str(int operation, int pastTense)
{
    // Only the lowest bit of pastTense counts: for operation 2, the values 0 and 2 give stop, 1
    // and 3 give stopped.
    return textOf((pastTense & 0x1) != 0 ? kInstanceOpsDone : kInstanceOps, operation,
                  kUnknownState);
}

// Returns text itself in all cases, so success shows only in the outputs and callers should set
// them beforehand. The text 1:4 gives first 1 and second 4, the text 4 sets first alone, and x:4
// sets neither. Either output may be null.
const char *parseRatio(const char *text, int *first, int *second)
{
    constexpr size_t kMaxRatioText = 13;
    // Twelve characters and the closing null fill the buffer, so a text of 13 or more is left
    // unparsed.
    if (text == nullptr || *text == '\0' || std::strlen(text) >= kMaxRatioText)
        return text;
    char copy[kMaxRatioText];
    // strtok_r writes null characters into the text it splits, so it works on a copy; the length
    // test above guarantees that the copy fits.
    std::strcpy(copy, text);
    char *save = nullptr;
    int value = 0;
    if (!ratioSide(strtok_r(copy, ":", &save), &value))
        return text;
    if (first != nullptr)
        *first = value;
    // first is already stored at this point, so 3:x changes first to 3 and leaves second as it
    // was.
    if (ratioSide(strtok_r(nullptr, ":", &save), &value) && second != nullptr)
        *second = value;
    return text;
}

int wub_mutex_trylock(pthread_mutex_t *mutex)
{
    // Does not wait: the result is 0 when the lock was taken and an error number such as EBUSY
    // when it is already held.
    return pthread_mutex_trylock(mutex);
}

}  // extern "C"
