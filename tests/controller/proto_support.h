// Builders and field-by-field comparisons of the client-protocol records. Every
// builder fills each string of the record with copies of one text (null allowed), so
// a test can run the same record with null, empty and short strings; every record is
// built on the heap and owns what it points to.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "controller/wubgroup.h"
#include "controller/wubproto.h"
#include "tests/wire/codec_support.h"
#include "tests/wire/decode_check.h"
#include "tests/wire/records_support.h"
#include "tests/wire/wire_test_support.h"
#include "wire/recordkit.h"

namespace prototest {

using kivtest::Bytes;
using kivtest::dup;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::peerHeader;

// Storage comes zeroed from calloc and no constructor runs, so this suits plain C records released
// with std::free. A field that a builder does not set therefore stays 0 or null, and several
// comparisons below count on that.
template <class T>
T *make()
{
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

// An array of n copies of s (null entries stay null); null for n == 0.
inline char **names(int n, const char *s)
{
    // An empty list is a null pointer, never an empty allocation. That is how groupInfo gets a
    // group without members, and sameNames expects the same form from a decoded list.
    if (n == 0)
        return nullptr;
    // Each entry gets its own duplicate, so the entries can be freed one by one. The count is not
    // stored with the array; the builder has to put the same n in the record's count field.
    char **a = static_cast<char **>(std::calloc(static_cast<size_t>(n), sizeof(char *)));
    for (int i = 0; i < n; i++)
        a[i] = dup(s);
    return a;
}

// The array is sized from the braced list, but the caller sets the count field by hand, so the two
// must be changed together: policy pairs ints({3, 9}) with a count of 2.
inline int *ints(std::initializer_list<int> values)
{
    int *a = static_cast<int *>(std::calloc(values.size(), sizeof(int)));
    int i = 0;
    for (int v : values)
        a[i++] = v;
    return a;
}

// A pointer array holding the items and, when asked, one null slot after them.
template <class T>
T **slots(std::initializer_list<T *> items, bool nullSlot = false)
{
    // The extra slot is never written and stays null from calloc. Two items with nullSlot set give
    // three slots, of which the third is null, while the record's count remains 2.
    T **a = static_cast<T **>(std::calloc(items.size() + (nullSlot ? 1 : 0), sizeof(T *)));
    size_t i = 0;
    for (T *p : items)
        a[i++] = p;
    return a;
}

// Moves a heap record into a by-value slot and frees the heap shell.
template <class T>
void moveInto(T *slot, T *rec)
{
    // The copy is shallow: strings and arrays that rec pointed to now belong to the slot, which is
    // why only the shell is freed and the record must not be cleared. Whatever the slot held is
    // overwritten without being released, so it should still be zeroed.
    std::memcpy(static_cast<void *>(slot), rec, sizeof(T));
    std::free(rec);
}

// A destroy function: the record's clear function, then the record.
template <class Clear>
auto clearAndFree(Clear clear)
{
    // The lambda is generic, so the record type is settled only when it is called. The clear
    // function has to run first because it reads the record's pointers out of the memory that is
    // freed next.
    return [clear](auto *rec) {
        clear(rec);
        std::free(rec);
    };
}

// A destroy function for records without a clear function of their own: the codec's
// free direction, then the record.
template <auto Codec>
void freedByCodec(kiv::XdrRecordOf<Codec> *rec)
{
    // The codec walks the record to find what it owns, so the record itself can be freed only
    // afterwards.
    kivtest::release<Codec>(rec);
    std::free(rec);
}

// A size routine of the form (record) or (record, header).
template <auto Size>
auto sized()
{
    // Callers always pass a header, whichever form Size has. The test depends on the type of rec,
    // so only the matching branch is instantiated and a one-argument Size still compiles.
    return [](const auto *rec, const header *hdr) {
        if constexpr (std::is_invocable_v<decltype(Size), decltype(rec), const header *>)
            return Size(rec, hdr);
        else
            return Size(rec);
    };
}

// What a decoded string must read: a null string travels as the empty one.
inline std::string S(const char *s)
{
    // The comparisons apply this to both sides, so a null string sent and an empty one decoded
    // count as equal. It also means they cannot tell null from empty; the location comparison,
    // which needs that difference, tests the pointers itself.
    return s != nullptr ? s : "";
}

// ---- builders ----

inline wub_rusage usage(int seed)
{
    // The values are positional and follow the member order of the record. The seed makes
    // neighbouring records differ, so a mixed-up element is noticed: usage(1) starts with 2.5 and
    // 11 and has 5001 in fifth place, while the other four members are the same for every seed.
    return wub_rusage{1.5f + seed, 10 + seed, 2.25f, -1.0f, 5000 + seed, -1, 77};
}

// Unlike the other builders, this one starts from the library's own create function instead of
// zeroed memory, so fields not set here keep what that function gives them. The umask is octal:
// 022 is 18 in decimal.
inline dak_container_spec *activity(const char *s)
{
    dak_container_spec *a = dak_create_containerSpec();
    a->command = dup(s);
    a->workingDir = dup(s);
    a->umask = 022;
    a->controlWaitPeriod = 5;
    return a;
}

// The two slot limits differ, so a codec that swapped them would fail the comparison.
inline dak_allocreq *allocreq(const char *s)
{
    auto *r = make<dak_allocreq>();
    r->name = dup(s);
    r->consumer = dup(s);
    r->groupName = dup(s);
    r->resourceRequirement = dup(s);
    r->minslots = 1;
    r->maxslots = 4;
    r->flags = DAK_ALLOC_KEEP_BLOCKED;
    r->text1 = dup(s);
    r->text2 = dup(s);
    return r;
}

// subDemandCount is left at 0 and is still compared after decoding. dimensionCount has to match
// the number passed to names.
inline kiv_allocreq_md *mdRequest(const char *s)
{
    auto *r = make<kiv_allocreq_md>();
    r->name = dup(s);
    r->consumer = dup(s);
    r->resourcePlanName = dup(s);
    r->flags = KIV_ALLOC_SERVICE;
    r->maxUnitsPerHost = -1;
    r->dimensionCount = 2;
    r->dimensionNames = names(2, s);
    return r;
}

// Metrics travel only with a real plan name, so the plan name is fixed.
inline mds_properties *schedulingProperties(const char *s)
{
    auto *p = make<mds_properties>();
    p->resourcePlanName = dup("plan-a");
    p->metricCount = 1;
    p->metrics = slots({make<resource_metric>()});
    p->metrics[0]->metricName = dup(s);
    p->metrics[0]->metricValue = 2.5;
    return p;
}

// Without an activity the pointer stays null, which leads the comparison into the branch that
// expects null back instead of an allocated empty record.
inline wub_service_instance_def *instanceDef(const char *s, bool withActivity = true)
{
    auto *d = make<wub_service_instance_def>();
    d->hostType = dup(s);
    d->activity = withActivity ? activity(s) : nullptr;
    d->reserved = dup(s);
    d->logPath = dup(s);
    return d;
}

// The affinity lists have different lengths on purpose of coverage: one hard, two soft, no hard
// anti-affinity and one soft, so an empty list travels between filled ones. Version has a value
// here although the comparison expects null after decoding, which shows that it is left out.
inline wub_service_context *context(const char *s)
{
    auto *c = make<wub_service_context>();
    c->ServiceName = dup(s);
    c->Version = dup("1.1");
    c->Description = dup(s);
    c->Priority = 7;
    c->minInstances = 1;
    c->MinInstances = 1.0f;
    c->maxInstances = 4;
    c->MaxInstances = 50.0f;
    c->MaxInstancesFlags = WUB_INSTANCES_PERCENT;
    c->eslotSize = 8;
    c->MaxInstancesPerSlot = 2;
    c->MaxInstancesPerHost = 3;
    c->InstanceToSlotRatio = dup(s);
    c->NeedCredential = 1;
    c->AllocationSpecification = allocreq(s);
    c->instanceDefCount = 2;
    // One definition has an activity and the other has none, so a single context covers both
    // cases. The null slot after them is not part of instanceDefCount.
    c->instanceDefs = slots({instanceDef(s), instanceDef(s, false)}, true);
    c->Type = dup(s);
    c->affinityHardCount = 1;
    c->affinityHard = names(1, s);
    c->affinitySoftCount = 2;
    c->affinitySoft = names(2, s);
    c->antiAffinitySoftCount = 1;
    c->antiAffinitySoft = names(1, s);
    c->CollectUsage = 1;
    c->allocationRequestMd = mdRequest(s);
    c->MdsProperties = schedulingProperties(s);
    c->Impersonate = dup(s);
    return c;
}

// Fills a record in place because the dependency holds its conditions by value in one array.
// isServiceGroup is set to 1 while the comparison expects 0 back, so a codec that began to send it
// would be caught.
inline void condition(wub_service_depCondSrc *c, const char *s)
{
    c->name = dup(s);
    c->isServiceGroup = 1;
    c->satisfyCount = 1;
    c->satisfy = ints({3});
    c->keepCount = 2;
    c->keep = ints({8, 3});
    c->autoStart = 1;
}

// The same condition as a separate heap record, for use where it is not an element of a
// dependency's array.
inline wub_service_depCondSrc *depCondSrc(const char *s)
{
    auto *c = make<wub_service_depCondSrc>();
    condition(c, s);
    return c;
}

// Both dependency lists are filled so that one record codes every part; a read
// definition has at most one of them.
inline wub_service_policy *policy(const char *s)
{
    auto *p = make<wub_service_policy>();
    p->StartType = 1;
    p->MaxRestarts = 3;
    p->HeartbeatInterval = -1;
    p->MaxMissedHeartbeats = -1;
    p->HostFailoverInterval = 30;
    // The exit values here, the wait period and the fencing entry below are filled although the
    // comparison expects zeros for them on the decoded side. Left empty, they could not show that
    // the codec skips them.
    p->blockHostExitValueCount = 2;
    p->BlockHostExitValues = ints({3, 9});
    p->ServiceFailoverFencingrWaitPeriod = 10;
    auto *dep = make<wub_service_dependency>();
    dep->onStartCount = 2;
    dep->onStart = names(2, s);
    dep->conditionalCount = 2;
    // The conditions lie by value in one block, so they are cleared one by one but the block is
    // freed once.
    dep->conditional = static_cast<wub_service_depCondSrc *>(
        std::calloc(2, sizeof(wub_service_depCondSrc)));
    condition(&dep->conditional[0], s);
    condition(&dep->conditional[1], s);
    p->dependency = dep;
    auto *fence = make<wub_service_fencing_def>();
    fence->hostType = dup(s);
    fence->activity = activity(s);
    p->fencingCount = 1;
    p->ServiceFailoverFencing = slots({fence});
    return p;
}

inline wub_service_vip_settings *vipSettings(const char *s)
{
    auto *v = make<wub_service_vip_settings>();
    v->BaseVirtualIP = dup(s);
    v->Netmask = dup(s);
    return v;
}

inline wub_service_network_policy *networkPolicy(const char *s)
{
    auto *n = make<wub_service_network_policy>();
    n->vipSettings = vipSettings(s);
    return n;
}

// The seed tells the hosts of one allocation apart: seed 0 gives 2 slots and 0 decisions, seed 1
// gives 3 slots and 1 decision.
inline void hostInfo(wub_service_host_info *h, const char *s, int seed)
{
    h->hostName = dup(s);
    h->hostType = dup(s);
    h->slots = 2 + seed;
    h->decisionCount = seed;
}

// The hosts are held by value in one block and filled in place, whereas the blocked hosts are
// separate strings behind a pointer array.
inline wub_service_alloc_info *allocInfo(const char *s)
{
    auto *a = make<wub_service_alloc_info>();
    a->allocationId = dup(s);
    a->hostCount = 2;
    a->hosts = static_cast<wub_service_host_info *>(std::calloc(2, sizeof(wub_service_host_info)));
    hostInfo(&a->hosts[0], s, 0);
    hostInfo(&a->hosts[1], s, 1);
    a->blockedHostCount = 1;
    a->blockedHosts = names(1, s);
    return a;
}

// With seed 1 the index becomes 2, indexPerHost 1, and the usage values shift as well, so two
// instances in one array never look alike even when all their strings are equal.
inline void instanceInfo(wub_service_instance_info *i, const char *s, int seed)
{
    i->state = 2;
    i->containerId = dup(s);
    i->hostName = dup(s);
    i->index = 1 + seed;
    i->indexPerHost = seed;
    i->userInfo = dup(s);
    i->virtualIP = dup(s);
    i->rusage = usage(seed);
}

// This record holds its parts by value, while the builders return heap records, so each part is
// built separately and moved in. After moveInto the part's own pointer is dangling and must not be
// used again, which is why the policy is adjusted before it is moved.
inline wub_service_info *info(const char *s)
{
    auto *info = make<wub_service_info>();
    moveInto(&info->context, context(s));
    wub_service_policy *p = policy(s);
    wub_free_serviceFencingDef(p->ServiceFailoverFencing[0]);  // fencing never travels
    // The definition goes first, then the array that pointed to it. Pointer and count are both
    // reset, so a later clear of the whole record cannot reach the freed memory.
    std::free(p->ServiceFailoverFencing);
    p->ServiceFailoverFencing = nullptr;
    p->fencingCount = 0;
    moveInto(&info->policy, p);
    info->state = 3;
    moveInto(&info->allocInfo, allocInfo(s));
    info->definitionText = dup(s);
    info->instanceCount = 2;
    info->instances = static_cast<wub_service_instance_info *>(
        std::calloc(2, sizeof(wub_service_instance_info)));
    instanceInfo(&info->instances[0], s, 0);
    instanceInfo(&info->instances[1], s, 1);
    info->groupCount = 2;
    info->groups = names(2, s);
    moveInto(&info->networkPolicy, networkPolicy(s));
    info->rusage = usage(9);
    return info;
}

// Each element comes from its own call of info, so the two share no pointers and can be released
// independently.
inline wub_service_info_reply *infoReply(const char *s)
{
    auto *r = make<wub_service_info_reply>();
    r->count = 2;
    r->infos = static_cast<wub_service_info *>(std::calloc(2, sizeof(wub_service_info)));
    moveInto(&r->infos[0], info(s));
    moveInto(&r->infos[1], info(s));
    return r;
}

// The seed changes index, usage, pidStartTime and pid; the remaining numbers are fixed. Seed 1
// gives index 4 and pid 4243, so a test can tell the entries of a list apart.
inline wub_service_instance_info2 *instanceInfo2(const char *s, int seed = 0)
{
    auto *i = make<wub_service_instance_info2>();
    i->state = 9;
    i->containerId = dup(s);
    i->hostName = dup(s);
    i->index = 3 + seed;
    i->resourceGroup = dup(s);
    i->indexPerHost = 1;
    i->userInfo = dup(s);
    i->logPath = dup(s);
    i->virtualIP = dup(s);
    i->rusage = usage(seed);
    i->pidStartTime = 1700000000 + seed;
    i->pid = 4242 + seed;
    return i;
}

// Context, policy and allocation are held by pointer here, so the built records are stored
// directly and no moveInto is needed. The policy keeps its fencing entry, which the comparison
// expects to be missing after decoding.
inline wub_service_info2 *info2(const char *s, bool withNetworkPolicy = true)
{
    auto *info = make<wub_service_info2>();
    info->context = context(s);
    info->policy = policy(s);
    info->state = 8;
    info->allocInfo = allocInfo(s);
    info->definitionText = dup(s);
    info->instanceCount = 2;
    info->instances = slots({instanceInfo2(s, 0), instanceInfo2(s, 1)});
    info->totalInstances = 5;
    // The count must match the ten listed values. They add up to 5, the same as totalInstances,
    // while only two instances are attached, so a codec that confused the instance count with the
    // total would fail.
    info->stateCountCount = 10;
    info->stateCounts = ints({0, 1, 2, 0, 0, 0, 0, 1, 0, 1});
    info->networkPolicy = withNetworkPolicy ? networkPolicy(s) : nullptr;
    info->rusage = usage(4);
    return info;
}

// The second entry has no network policy, so one reply codes both the present and the absent form,
// and a decoder that lost its place after the absent one would misread what follows.
inline wub_service_info2_reply *info2Reply(const char *s)
{
    auto *r = make<wub_service_info2_reply>();
    r->count = 2;
    r->infos = slots({info2(s), info2(s, false)});
    return r;
}

// The mask 0x6 has two bits set, so a decoder that kept just one of them would be noticed.
inline wub_service_filter *filter(const char *s)
{
    auto *f = make<wub_service_filter>();
    f->operation = 26;
    f->serviceName = dup(s);
    f->instanceIndex = dup(s);
    f->stateMask = 0x6;
    f->hostName = dup(s);
    f->resourceGroup = dup(s);
    f->groupName = dup(s);
    return f;
}

// The old and the new state differ, so exchanging them on the wire cannot go unnoticed.
inline wub_service_statechange *statechange(const char *s)
{
    auto *c = make<wub_service_statechange>();
    c->serviceName = dup(s);
    c->previousState = 2;
    c->newState = 3;
    c->allocationId = dup(s);
    return c;
}

inline wub_service_instance_statechange *instanceStatechange(const char *s)
{
    auto *c = make<wub_service_instance_statechange>();
    c->serviceName = dup(s);
    c->index = 2;
    c->hostName = dup(s);
    c->previousState = 1;
    c->newState = 2;
    c->containerId = dup(s);
    c->errorText = dup(s);
    return c;
}

// All three strings are filled whatever operation the record is used for. The comparison then
// decides which of them should have arrived.
inline wub_service_instance_location *location(const char *s, int flags = WUB_LOCATION_STOP)
{
    auto *l = make<wub_service_instance_location>();
    l->hostName = dup(s);
    l->serviceName = dup(s);
    l->instanceIndex = dup(s);
    l->flags = flags;
    return l;
}

// The type selects the layout in which the locations travel, but the locations are built alike for
// every type. With WUB_CONTROL_MIGRATE, for instance, instanceIndex is set here and is expected to
// decode as null. Flags 1 and 4 keep the two entries distinguishable.
inline wub_service_instance_control_req *controlReq(const char *s, int type)
{
    auto *r = make<wub_service_instance_control_req>();
    r->operation = 24;
    r->count = 2;
    r->type = type;
    r->locations = slots({location(s, 1), location(s, 4)});
    return r;
}

// Only the minimum is marked as a percentage; MaxInstancesFlags stays 0, so the two flag fields
// cannot be exchanged unseen.
inline wub_config_service_req *configReq(const char *s)
{
    auto *r = make<wub_config_service_req>();
    r->serviceName = dup(s);
    r->maxInstances = 3;
    r->stopIndexCount = 2;
    r->stopIndexes = names(2, s);
    r->MaxInstances = 3.0f;
    r->minInstances = 1;
    r->MinInstances = 25.0f;
    r->MinInstancesFlags = WUB_INSTANCES_PERCENT;
    return r;
}

// The member count also serves as the usage seed, so groups of different sizes have different
// usage. With 0 members the list is null.
inline void groupInfo(wub_service_group_info *g, const char *s, int members)
{
    g->name = dup(s);
    g->description = dup(s);
    g->memberCount = members;
    g->members = names(members, s);
    g->rusage = usage(members);
}

inline wub_service_group_info *group(const char *s)
{
    auto *g = make<wub_service_group_info>();
    groupInfo(g, s, 3);
    return g;
}

// The second group has no members, which places an empty list at the end of an array element, with
// its usage still to be read after it.
inline wub_service_group_info_reply *groupReply(const char *s)
{
    auto *r = make<wub_service_group_info_reply>();
    r->count = 2;
    r->groups = static_cast<wub_service_group_info *>(
        std::calloc(2, sizeof(wub_service_group_info)));
    groupInfo(&r->groups[0], s, 2);
    groupInfo(&r->groups[1], s, 0);
    return r;
}

inline wub_srv_info_reply *srvInfoReply(const char *s)
{
    auto *r = make<wub_srv_info_reply>();
    r->count = 3;
    r->names = names(3, s);
    return r;
}

// One count covers both arrays, so names and results must have the same number of entries.
inline wub_service_group_exec_info *execInfo(const char *s)
{
    auto *e = make<wub_service_group_exec_info>();
    e->count = 2;
    e->names = names(2, s);
    e->results = ints({0, 6});
    return e;
}

inline wub_cleanup_activity_info *cleanupInfo(const char *s)
{
    auto *i = make<wub_cleanup_activity_info>();
    i->count = 2;
    i->containerIds = names(2, s);
    return i;
}

// ---- field-by-field comparisons (sent: the record encoded; got: the one decoded) ----

// One field of sent and got, named in the failure message; strings read null as empty.
#define SAME(field) EXPECT_EQ(got.field, sent.field) << #field
// Like SAME, this relies on the enclosing function calling its parameters sent and got. The field
// may be a path such as activity->command, whose text then appears in the failure message.
#define SAME_STR(field) EXPECT_EQ(S(got.field), S(sent.field)) << #field
// EXPECT_FLOAT_EQ accepts a difference of up to 4 units in the last place. As with the other two
// macros a mismatch does not end the function, so one run reports every differing field.
#define SAME_FLOAT(field) EXPECT_FLOAT_EQ(got.field, sent.field) << #field

// Declared up front: the array comparisons below call them.
inline void same(const wub_rusage &sent, const wub_rusage &got);
// The templates below see only overloads declared before them, because argument-dependent lookup
// searches the namespaces of the records and not this one. A new record that is to pass through
// sameRecords or samePointee needs its declaration in this list.
inline void same(const dak_allocreq &sent, const dak_allocreq &got);
inline void same(const kiv_allocreq_md &sent, const kiv_allocreq_md &got);
inline void same(const mds_properties &sent, const mds_properties &got);
inline void same(const wub_service_instance_def &sent, const wub_service_instance_def &got);
inline void same(const wub_service_context &sent, const wub_service_context &got);
inline void same(const wub_service_depCondSrc &sent, const wub_service_depCondSrc &got);
inline void same(const wub_service_policy &sent, const wub_service_policy &got);
inline void same(const wub_service_vip_settings &sent, const wub_service_vip_settings &got);
inline void same(const wub_service_network_policy &sent, const wub_service_network_policy &got);
inline void same(const wub_service_host_info &sent, const wub_service_host_info &got);
inline void same(const wub_service_alloc_info &sent, const wub_service_alloc_info &got);
inline void same(const wub_service_instance_info &sent, const wub_service_instance_info &got);
inline void same(const wub_service_info &sent, const wub_service_info &got);
inline void same(const wub_service_info_reply &sent, const wub_service_info_reply &got);
inline void same(const wub_service_instance_info2 &sent, const wub_service_instance_info2 &got);
inline void same(const wub_service_info2 &sent, const wub_service_info2 &got);
inline void same(const wub_service_info2_reply &sent, const wub_service_info2_reply &got);
inline void same(const wub_service_filter &sent, const wub_service_filter &got);
inline void same(const wub_service_statechange &sent, const wub_service_statechange &got);
inline void same(const wub_config_service_req &sent, const wub_config_service_req &got);
inline void same(const wub_service_group_info &sent, const wub_service_group_info &got);
inline void same(const wub_service_group_info_reply &sent, const wub_service_group_info_reply &got);
inline void same(const wub_srv_info_reply &sent, const wub_srv_info_reply &got);
inline void same(const wub_service_group_exec_info &sent, const wub_service_group_exec_info &got);
inline void same(const wub_cleanup_activity_info &sent, const wub_cleanup_activity_info &got);

// The records of two counted arrays, held by value or through pointers.
template <class T>
void sameRecords(int sentCount, const T *sent, int gotCount, const T *got)
{
    // The counts are asserted before the loop so that got is never indexed past its end. ASSERT_EQ
    // leaves only this function; the calling comparison goes on with its next field.
    ASSERT_EQ(gotCount, sentCount);
    for (int i = 0; i < sentCount; i++)
        same(sent[i], got[i]);
}

// Chosen for arrays of pointers because it is the more specialized template. Entries on both sides
// are dereferenced without a check, so the counted part of such an array must not contain null.
template <class T>
void sameRecords(int sentCount, T *const *sent, int gotCount, T *const *got)
{
    ASSERT_EQ(gotCount, sentCount);
    for (int i = 0; i < sentCount; i++)
        same(*sent[i], *got[i]);
}

// A list with no entries has to decode to a null pointer; an allocated empty array fails. Only the
// got pointer is tested, so the sent one may be anything when its count is 0.
inline void sameNames(int sentCount, char *const *sent, int gotCount, char *const *got)
{
    ASSERT_EQ(gotCount, sentCount);
    if (sentCount <= 0) {
        EXPECT_EQ(got, nullptr);
        return;
    }
    ASSERT_NE(got, nullptr);
    for (int i = 0; i < sentCount; i++)
        EXPECT_EQ(S(got[i]), S(sent[i])) << "name " << i;
}

// Follows the same rule as sameNames: null for an empty list, and a non-null pointer before any
// value is read.
inline void sameInts(int sentCount, const int *sent, int gotCount, const int *got)
{
    ASSERT_EQ(gotCount, sentCount);
    if (sentCount <= 0) {
        EXPECT_EQ(got, nullptr);
        return;
    }
    ASSERT_NE(got, nullptr);
    for (int i = 0; i < sentCount; i++)
        EXPECT_EQ(got[i], sent[i]) << "value " << i;
}

inline void same(const wub_rusage &sent, const wub_rusage &got)
{
    SAME_FLOAT(usageGauge1);
    SAME(usageLevel);
    SAME_FLOAT(usageGauge2);
    SAME_FLOAT(usageGauge3);
    SAME(usageTimeTotal);
    SAME(usageCounter1Total);
    SAME(usageCounter2Total);
}

// A record reached through a pointer decodes to an allocated one; a null pointer was
// sent as the zeroed record.
template <class T>
void samePointee(const T *sent, const T *got)
{
    // The decoded side must be allocated even when null was sent. The zeroed record then serves as
    // the expected value: a context without allocationRequestMd must come back with one whose
    // strings read as empty, whose numbers are 0 and whose name list is null.
    ASSERT_NE(got, nullptr);
    static const T zeroed{};
    same(sent != nullptr ? *sent : zeroed, *got);
}

inline void same(const dak_allocreq &sent, const dak_allocreq &got)
{
    SAME_STR(name);
    SAME_STR(consumer);
    SAME_STR(groupName);
    SAME_STR(resourceRequirement);
    SAME(minslots);
    SAME(maxslots);
    SAME(flags);
    SAME_STR(text1);
    SAME_STR(text2);
}

inline void same(const kiv_allocreq_md &sent, const kiv_allocreq_md &got)
{
    SAME_STR(name);
    SAME_STR(consumer);
    SAME_STR(resourcePlanName);
    SAME(flags);
    SAME(maxUnitsPerHost);
    SAME(subDemandCount);
    sameNames(sent.dimensionCount, sent.dimensionNames, got.dimensionCount, got.dimensionNames);
}

// The metric count is asserted first because the loop indexes both arrays with it. With 0 metrics
// neither array is touched, so a null array is accepted on both sides.
inline void same(const mds_properties &sent, const mds_properties &got)
{
    SAME_STR(resourcePlanName);
    ASSERT_EQ(got.metricCount, sent.metricCount);
    for (int i = 0; i < sent.metricCount; i++) {
        EXPECT_EQ(S(got.metrics[i]->metricName), S(sent.metrics[i]->metricName));
        EXPECT_DOUBLE_EQ(got.metrics[i]->metricValue, sent.metrics[i]->metricValue);
    }
}

inline void same(const wub_service_instance_def &sent, const wub_service_instance_def &got)
{
    SAME_STR(hostType);
    SAME_STR(reserved);
    SAME_STR(logPath);
    // An absent activity must stay absent, in contrast to the records compared through
    // samePointee. The return also keeps the lines below from dereferencing null.
    if (sent.activity == nullptr) {
        EXPECT_EQ(got.activity, nullptr);
        return;
    }
    ASSERT_NE(got.activity, nullptr);
    SAME_STR(activity->command);
    SAME_STR(activity->workingDir);
    SAME(activity->umask);
    SAME(activity->controlWaitPeriod);
}

inline void same(const wub_service_context &sent, const wub_service_context &got)
{
    SAME_STR(ServiceName);
    EXPECT_EQ(got.Version, nullptr) << "Version is not sent";
    SAME_STR(Description);
    SAME(Priority);
    SAME(minInstances);
    SAME_FLOAT(MinInstances);
    SAME(MinInstancesFlags);
    SAME(maxInstances);
    SAME_FLOAT(MaxInstances);
    SAME(MaxInstancesFlags);
    SAME(eslotSize);
    SAME(MaxInstancesPerSlot);
    SAME(MaxInstancesPerHost);
    SAME_STR(InstanceToSlotRatio);
    SAME(NeedCredential);
    // This member, allocationRequestMd and MdsProperties go through samePointee, so a null one is
    // expected back as an allocated zeroed record.
    samePointee(sent.AllocationSpecification, got.AllocationSpecification);
    ASSERT_EQ(got.instanceDefCount, sent.instanceDefCount);
    if (sent.instanceDefCount > 0) {
        ASSERT_NE(got.instanceDefs, nullptr);
        for (int i = 0; i < sent.instanceDefCount; i++)
            same(*sent.instanceDefs[i], *got.instanceDefs[i]);
        // The index is one past the last definition: with two definitions, slot 2 must exist and
        // be null. This is looked at only when there is at least one definition.
        EXPECT_EQ(got.instanceDefs[got.instanceDefCount], nullptr) << "ends with a null slot";
    }
    SAME_STR(Type);
    sameNames(sent.affinityHardCount, sent.affinityHard, got.affinityHardCount, got.affinityHard);
    sameNames(sent.affinitySoftCount, sent.affinitySoft, got.affinitySoftCount, got.affinitySoft);
    sameNames(sent.antiAffinityHardCount, sent.antiAffinityHard, got.antiAffinityHardCount,
              got.antiAffinityHard);
    sameNames(sent.antiAffinitySoftCount, sent.antiAffinitySoft, got.antiAffinitySoftCount,
              got.antiAffinitySoft);
    SAME(CollectUsage);
    samePointee(sent.allocationRequestMd, got.allocationRequestMd);
    samePointee(sent.MdsProperties, got.MdsProperties);
    SAME_STR(Impersonate);
}

inline void same(const wub_service_depCondSrc &sent, const wub_service_depCondSrc &got)
{
    SAME_STR(name);
    EXPECT_EQ(got.isServiceGroup, 0) << "isServiceGroup is not sent";
    sameInts(sent.satisfyCount, sent.satisfy, got.satisfyCount, got.satisfy);
    sameInts(sent.keepCount, sent.keep, got.keepCount, got.keep);
    SAME(autoStart);
}

inline void same(const wub_service_policy &sent, const wub_service_policy &got)
{
    SAME(StartType);
    SAME(MaxRestarts);
    SAME(HeartbeatInterval);
    SAME(MaxMissedHeartbeats);
    SAME(HostFailoverInterval);
    EXPECT_EQ(got.blockHostExitValueCount, 0) << "exit values are not sent";
    EXPECT_EQ(got.fencingCount, 0) << "fencing is not sent";
    EXPECT_EQ(got.ServiceFailoverFencingrWaitPeriod, 0);
    // A missing dependency decodes as null and not as a zeroed record, so samePointee would be
    // wrong here.
    if (sent.dependency == nullptr) {
        EXPECT_EQ(got.dependency, nullptr);
        return;
    }
    ASSERT_NE(got.dependency, nullptr);
    const wub_service_dependency &a = *sent.dependency;
    const wub_service_dependency &b = *got.dependency;
    sameNames(a.onStartCount, a.onStart, b.onStartCount, b.onStart);
    // The conditions are compared by value, one by one, after the counts are known to agree. With
    // no conditions the array pointers are not looked at.
    ASSERT_EQ(b.conditionalCount, a.conditionalCount);
    for (int i = 0; i < a.conditionalCount; i++)
        same(a.conditional[i], b.conditional[i]);
}

inline void same(const wub_service_vip_settings &sent, const wub_service_vip_settings &got)
{
    SAME_STR(BaseVirtualIP);
    SAME_STR(Netmask);
}

// The settings are optional: null has to come back as null, and present settings have to come back
// allocated.
inline void same(const wub_service_network_policy &sent, const wub_service_network_policy &got)
{
    if (sent.vipSettings == nullptr) {
        EXPECT_EQ(got.vipSettings, nullptr);
        return;
    }
    ASSERT_NE(got.vipSettings, nullptr);
    same(*sent.vipSettings, *got.vipSettings);
}

inline void same(const wub_service_host_info &sent, const wub_service_host_info &got)
{
    SAME_STR(hostName);
    SAME_STR(hostType);
    SAME(slots);
    SAME(decisionCount);
}

inline void same(const wub_service_alloc_info &sent, const wub_service_alloc_info &got)
{
    SAME_STR(allocationId);
    sameRecords(sent.hostCount, sent.hosts, got.hostCount, got.hosts);
    sameNames(sent.blockedHostCount, sent.blockedHosts, got.blockedHostCount, got.blockedHosts);
}

inline void same(const wub_service_instance_info &sent, const wub_service_instance_info &got)
{
    SAME(state);
    SAME_STR(containerId);
    SAME_STR(hostName);
    SAME(index);
    SAME(indexPerHost);
    SAME_STR(userInfo);
    SAME_STR(virtualIP);
    same(sent.rusage, got.rusage);
}

// The parts are by-value members, so they are compared directly and there is no null case to
// handle, unlike in wub_service_info2.
inline void same(const wub_service_info &sent, const wub_service_info &got)
{
    same(sent.context, got.context);
    same(sent.policy, got.policy);
    SAME(state);
    same(sent.allocInfo, got.allocInfo);
    SAME_STR(definitionText);
    sameRecords(sent.instanceCount, sent.instances, got.instanceCount, got.instances);
    sameNames(sent.groupCount, sent.groups, got.groupCount, got.groups);
    same(sent.networkPolicy, got.networkPolicy);
    same(sent.rusage, got.rusage);
}

inline void same(const wub_service_info_reply &sent, const wub_service_info_reply &got)
{
    sameRecords(sent.count, sent.infos, got.count, got.infos);
}

inline void same(const wub_service_instance_info2 &sent, const wub_service_instance_info2 &got)
{
    SAME(state);
    SAME_STR(containerId);
    SAME_STR(hostName);
    SAME(index);
    SAME_STR(resourceGroup);
    SAME(indexPerHost);
    SAME_STR(userInfo);
    SAME_STR(logPath);
    SAME_STR(virtualIP);
    same(sent.rusage, got.rusage);
    SAME(pidStartTime);
    SAME(pid);
}

inline void same(const wub_service_info2 &sent, const wub_service_info2 &got)
{
    samePointee(sent.context, got.context);
    samePointee(sent.policy, got.policy);
    SAME(state);
    samePointee(sent.allocInfo, got.allocInfo);
    SAME_STR(definitionText);
    sameRecords(sent.instanceCount, sent.instances, got.instanceCount, got.instances);
    SAME(totalInstances);
    sameInts(sent.stateCountCount, sent.stateCounts, got.stateCountCount, got.stateCounts);
    // The network policy keeps the difference between absent and empty, while context, policy and
    // allocInfo above decode to an allocated record even when they were null.
    if (sent.networkPolicy == nullptr) {
        EXPECT_EQ(got.networkPolicy, nullptr);
    } else {
        ASSERT_NE(got.networkPolicy, nullptr);
        same(*sent.networkPolicy, *got.networkPolicy);
    }
    same(sent.rusage, got.rusage);
}

inline void same(const wub_service_info2_reply &sent, const wub_service_info2_reply &got)
{
    sameRecords(sent.count, sent.infos, got.count, got.infos);
}

inline void same(const wub_service_filter &sent, const wub_service_filter &got)
{
    SAME(operation);
    SAME_STR(serviceName);
    SAME_STR(instanceIndex);
    SAME(stateMask);
    SAME_STR(hostName);
    SAME_STR(resourceGroup);
    SAME_STR(groupName);
}

inline void same(const wub_service_statechange &sent, const wub_service_statechange &got)
{
    SAME_STR(serviceName);
    SAME(previousState);
    SAME(newState);
    SAME_STR(allocationId);
}

inline void same(const wub_service_instance_statechange &sent,
                 const wub_service_instance_statechange &got)
{
    SAME_STR(serviceName);
    SAME(index);
    SAME_STR(hostName);
    SAME(previousState);
    SAME(newState);
    SAME_STR(containerId);
    SAME_STR(errorText);
}

// Which location fields each kind of operation 18 (or type of operation 24) carries.
struct LocationFields {
    // The order matters: the two functions below fill these members by position.
    bool host, service, index, flags;
};

// Kinds 1 and 4 share one layout. For kind 3 the result is service, index and flags, so a location
// sent with a host name must come back with a null hostName. An unlisted kind carries no field at
// all.
inline LocationFields fieldsOfKind(int kind)
{
    switch (kind) {
    case 0: return {true, false, false, true};
    case 1:
    case 4: return {true, true, false, true};
    case 2: return {false, true, false, false};
    case 3: return {false, true, true, true};
    default: return {false, false, false, false};
    }
}

// Migrate carries the same fields as kinds 1 and 4, and restart and stop the same as kind 3.
// Another type is expected to bring back locations with nothing in them.
inline LocationFields fieldsOfType(int type)
{
    switch (type) {
    case WUB_CONTROL_MIGRATE: return {true, true, false, true};
    case WUB_CONTROL_RESTART:
    case WUB_CONTROL_STOP: return {false, true, true, true};
    default: return {false, false, false, false};
    }
}

// Fields a layout does not carry decode as null and 0.
inline void same(const wub_service_instance_location &sent,
                 const wub_service_instance_location &got, LocationFields f)
{
    // The marker keeps null apart from the empty string, which S would merge. A null host name in
    // a layout that carries it must decode as an empty string, but in a layout that does not carry
    // it the pointer must really be null.
    EXPECT_EQ(got.hostName ? std::string(got.hostName) : "<null>",
              f.host ? S(sent.hostName) : "<null>");
    EXPECT_EQ(got.serviceName ? std::string(got.serviceName) : "<null>",
              f.service ? S(sent.serviceName) : "<null>");
    EXPECT_EQ(got.instanceIndex ? std::string(got.instanceIndex) : "<null>",
              f.index ? S(sent.instanceIndex) : "<null>");
    EXPECT_EQ(got.flags, f.flags ? sent.flags : 0);
}

inline void same(const wub_service_instance_control_req &sent,
                 const wub_service_instance_control_req &got)
{
    SAME(operation);
    SAME(type);
    ASSERT_EQ(got.count, sent.count);
    // The expected fields follow the type that was sent, so a wrongly decoded type is reported by
    // itself and does not change what the locations are measured against.
    for (int i = 0; i < sent.count; i++)
        same(*sent.locations[i], *got.locations[i], fieldsOfType(sent.type));
}

inline void same(const wub_config_service_req &sent, const wub_config_service_req &got)
{
    SAME_STR(serviceName);
    SAME(maxInstances);
    sameNames(sent.stopIndexCount, sent.stopIndexes, got.stopIndexCount, got.stopIndexes);
    SAME_FLOAT(MaxInstances);
    SAME(MaxInstancesFlags);
    SAME(minInstances);
    SAME_FLOAT(MinInstances);
    SAME(MinInstancesFlags);
}

inline void same(const wub_service_group_info &sent, const wub_service_group_info &got)
{
    SAME_STR(name);
    SAME_STR(description);
    sameNames(sent.memberCount, sent.members, got.memberCount, got.members);
    same(sent.rusage, got.rusage);
}

inline void same(const wub_service_group_info_reply &sent, const wub_service_group_info_reply &got)
{
    sameRecords(sent.count, sent.groups, got.count, got.groups);
}

inline void same(const wub_srv_info_reply &sent, const wub_srv_info_reply &got)
{
    sameNames(sent.count, sent.names, got.count, got.names);
}

// Both arrays are checked against the single count, so with a count of 0 names and results must
// both be null.
inline void same(const wub_service_group_exec_info &sent, const wub_service_group_exec_info &got)
{
    sameNames(sent.count, sent.names, got.count, got.names);
    sameInts(sent.count, sent.results, got.count, got.results);
}

inline void same(const wub_cleanup_activity_info &sent, const wub_cleanup_activity_info &got)
{
    sameNames(sent.count, sent.containerIds, got.count, got.containerIds);
}

// ---- operation 18 as one record, so that the generic checks can run it ----

struct KindLocation {
    int kind;
    wub_service_instance_location loc;
};

// A failed decode also forgets the kind it read, so the record comes back zeroed.
inline bool_t xdrKindLocation(XDR *xdrs, KindLocation *k, header *hdr)
{
    // The kind is passed by address because decoding writes it, and the value read decides which
    // location fields follow.
    bool_t ok = xdr_wub_service_instance_location(xdrs, &k->loc, &k->kind, hdr);
    // Suppose the kind was read as 3 and the input then ends: without the reset the 3 would remain
    // in a record that should be all zero. Encoding and freeing leave the kind alone, since there
    // it is the caller's own value.
    if (!ok && xdrs->x_op == XDR_DECODE)
        k->kind = 0;
    return ok;
}

// The size depends on the kind as well as on the strings, because each kind carries a different
// set of fields.
inline int sizeKindLocation(const KindLocation *k)
{
    return xdrsize_wub_service_instance_location(&k->loc, k->kind);
}

// The sent kind selects the expected fields, so a wrong decoded kind shows up as its own failure
// next to any differences in the location.
inline void same(const KindLocation &sent, const KindLocation &got)
{
    SAME(kind);
    same(sent.loc, got.loc, fieldsOfKind(sent.kind));
}

}  // namespace prototest
