#include "controller/wubdef.h"

#include <cstdlib>
#include <cstring>

#include "wire/codecparts.h"
#include "wire/mdkit.h"
#include "wire/recordkit.h"

namespace {

using kiv::freeString;
using kiv::freeStringArray;

// Frees a counted string list and sets its count to 0.
void clearStringList(int *count, char ***names)
{
    freeStringArray(names, *count);
    *count = 0;
}

}  // namespace

namespace kiv {

void clearDepCondSrc(wub_service_depCondSrc *cond)
{
    if (cond == nullptr)
        return;
    freeString(&cond->name);
    std::free(cond->satisfy);
    std::free(cond->keep);
    cond->satisfy = nullptr;
    cond->keep = nullptr;
    cond->satisfyCount = 0;
    cond->keepCount = 0;
}

void clearInstanceDef(wub_service_instance_def *def)
{
    if (def == nullptr)
        return;
    clearStrings(def, &wub_service_instance_def::hostType, &wub_service_instance_def::reserved,
                 &wub_service_instance_def::logPath);
    dak_free_containerSpec(def->activity);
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
    if (ctx->instanceDefs != nullptr) {
        for (int i = 0; i < ctx->instanceDefCount; i++)
            wub_free_serviceInstanceDef(ctx->instanceDefs[i]);
        std::free(ctx->instanceDefs);
    }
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
    kiv::parts::zero(ctx);
}

void wub_free_serviceContext(wub_service_context *ctx)
{
    if (ctx == nullptr)
        return;
    wub_clear_serviceContext(ctx);
    std::free(ctx);
}

void wub_free_serviceInstanceDef(wub_service_instance_def *def)
{
    if (def == nullptr)
        return;
    kiv::clearInstanceDef(def);
    std::free(def);
}

void wub_free_serviceFencingDef(wub_service_fencing_def *def)
{
    if (def == nullptr)
        return;
    freeString(&def->hostType);
    dak_free_containerSpec(def->activity);
    std::free(def);
}

void wub_free_serviceDependency(wub_service_dependency *dep)
{
    if (dep == nullptr)
        return;
    clearStringList(&dep->onStartCount, &dep->onStart);
    if (dep->conditional != nullptr) {
        for (int i = 0; i < dep->conditionalCount; i++)
            kiv::clearDepCondSrc(&dep->conditional[i]);
        std::free(dep->conditional);
    }
    std::free(dep);
}

void wub_clear_servicePolicy(wub_service_policy *policy)
{
    if (policy == nullptr)
        return;
    wub_free_serviceDependency(policy->dependency);
    std::free(policy->BlockHostExitValues);
    kiv::parts::zero(policy);
}

void wub_free_servicePolicy(wub_service_policy *policy)
{
    if (policy == nullptr)
        return;
    if (policy->ServiceFailoverFencing != nullptr) {
        for (int i = 0; i < policy->fencingCount; i++)
            wub_free_serviceFencingDef(policy->ServiceFailoverFencing[i]);
        std::free(policy->ServiceFailoverFencing);
    }
    wub_clear_servicePolicy(policy);
    std::free(policy);
}

void wub_free_serviceVipSettings(wub_service_vip_settings *vip)
{
    if (vip == nullptr)
        return;
    kiv::clearStrings(vip, &wub_service_vip_settings::BaseVirtualIP,
                      &wub_service_vip_settings::Netmask);
    std::free(vip);
}

void wub_clear_serviceNetworkPolicy(wub_service_network_policy *np)
{
    if (np == nullptr)
        return;
    wub_free_serviceVipSettings(np->vipSettings);
    np->vipSettings = nullptr;
}

void wub_free_serviceNetworkPolicy(wub_service_network_policy *np)
{
    if (np == nullptr)
        return;
    wub_clear_serviceNetworkPolicy(np);
    std::free(np);
}

}  // extern "C"
