/*
 * Releases the service-definition records. A clear function frees what a record owns and keeps the
 * record, and a free function also frees the record itself. Containers call the functions of their
 * parts, so releasing a policy goes through its dependency and from there to the conditional
 * entries. Arrays of pointers go through freeRecords, arrays held by value through clearRecords.
 */
#include "controller/wubdef.h"

#include <cstdlib>
#include <cstring>

#include "controller/wubkit.h"
#include "wire/codecparts.h"
#include "wire/mdkit.h"
#include "wire/recordkit.h"

namespace {

using kiv::freeString;
using kiv::wub::clearIntList;
using kiv::wub::clearStringList;

void clearFencingDef(wub_service_fencing_def *def)
{
    freeString(&def->hostType);
    dak_free_containerSpec(def->activity);
    // Fencing records are cleared both singly and as items of a policy's list; the null keeps a
    // cleared record from holding a freed pointer.
    def->activity = nullptr;
}

}  // namespace

namespace kiv {

void clearDepCondSrc(wub_service_depCondSrc *cond)
{
    if (cond == nullptr)
        return;
    freeString(&cond->name);
    clearIntList(&cond->satisfyCount, &cond->satisfy);
    clearIntList(&cond->keepCount, &cond->keep);
}

void clearInstanceDef(wub_service_instance_def *def)
{
    if (def == nullptr)
        return;
    clearStrings(def, &wub_service_instance_def::hostType, &wub_service_instance_def::reserved,
                 &wub_service_instance_def::logPath);
    dak_free_containerSpec(def->activity);
    // Zeroing also drops the activity pointer just freed, so a second clear finds no stale
    // pointer.
    parts::zero(def);
}

}  // namespace kiv

extern "C" {

void wub_clear_serviceContext(wub_service_context *ctx)
{
    if (ctx == nullptr)
        return;
    kiv::clearStrings(ctx, &wub_service_context::ServiceName, &wub_service_context::Version,
                      &wub_service_context::Description, &wub_service_context::Type,
                      &wub_service_context::InstanceToSlotRatio,
                      &wub_service_context::Impersonate);
    dak_free_allocreq(ctx->AllocationSpecification);
    kiv_free_allocreq_md(ctx->allocationRequestMd, 1);
    // instanceDefCount leaves out the null slot that closes the array.
    kiv::freeRecords(&ctx->instanceDefCount, &ctx->instanceDefs, kiv::clearInstanceDef);
    clearStringList(&ctx->affinityHardCount, &ctx->affinityHard);
    clearStringList(&ctx->affinitySoftCount, &ctx->affinitySoft);
    clearStringList(&ctx->antiAffinityHardCount, &ctx->antiAffinityHard);
    clearStringList(&ctx->antiAffinitySoftCount, &ctx->antiAffinitySoft);
    if (ctx->MdsProperties != nullptr) {
        // The scheduling properties have no free function of their own: their codec's
        // free direction releases the plan name and the metrics.
        kiv::releaseMembers<xdr_mds_properties>(ctx->MdsProperties);
        std::free(ctx->MdsProperties);
    }
    // Must come last: the calls above still read the counts and pointers, and some of them leave a
    // freed pointer in place, as for AllocationSpecification.
    kiv::parts::zero(ctx);
}

void wub_free_serviceContext(wub_service_context *ctx)
{
    kiv::wub::freeRecord(ctx, wub_clear_serviceContext);
}

void wub_free_serviceInstanceDef(wub_service_instance_def *def)
{
    kiv::wub::freeRecord(def, kiv::clearInstanceDef);
}

void wub_free_serviceFencingDef(wub_service_fencing_def *def)
{
    kiv::wub::freeRecord(def, clearFencingDef);
}

void wub_free_serviceDependency(wub_service_dependency *dep)
{
    if (dep == nullptr)
        return;
    clearStringList(&dep->onStartCount, &dep->onStart);
    // The conditional entries lie in one block, so their members are released entry by entry and
    // the block is freed once.
    kiv::wub::clearRecords(&dep->conditionalCount, &dep->conditional, kiv::clearDepCondSrc);
    std::free(dep);
}

void wub_clear_servicePolicy(wub_service_policy *policy)
{
    if (policy == nullptr)
        return;
    // Fencing definitions are not released here, and the zeroing below drops their pointer and
    // count. An owner of some must free them first, as wub_free_servicePolicy does.
    wub_free_serviceDependency(policy->dependency);
    std::free(policy->BlockHostExitValues);
    kiv::parts::zero(policy);
}

void wub_free_servicePolicy(wub_service_policy *policy)
{
    if (policy == nullptr)
        return;
    // Has to precede the clear, which zeroes fencingCount and the array pointer and would leave
    // the definitions unreachable.
    kiv::freeRecords(&policy->fencingCount, &policy->ServiceFailoverFencing,
                          clearFencingDef);
    wub_clear_servicePolicy(policy);
    std::free(policy);
}

void wub_free_serviceVipSettings(wub_service_vip_settings *vip)
{
    kiv::wub::freeRecord(vip, [](wub_service_vip_settings *v) {
        kiv::clearStrings(v, &wub_service_vip_settings::BaseVirtualIP,
                          &wub_service_vip_settings::Netmask);
    });
}

void wub_clear_serviceNetworkPolicy(wub_service_network_policy *np)
{
    if (np == nullptr)
        return;
    wub_free_serviceVipSettings(np->vipSettings);
    // The record lives on after a clear, so a later clear or free must find null here.
    np->vipSettings = nullptr;
}

void wub_free_serviceNetworkPolicy(wub_service_network_policy *np)
{
    kiv::wub::freeRecord(np, wub_clear_serviceNetworkPolicy);
}

}  // extern "C"
