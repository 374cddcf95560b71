#include "controller/model/wubservice.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/xmlmemory.h>

#include "controller/server/wub.h"
#include "controller/wubkit.h"

namespace {

int byPriority(void *e, void *p, void *)
{
    int a = static_cast<wub_service_t *>(e)->context->Priority;
    int b = static_cast<wub_service_t *>(p)->context->Priority;
    return (a > b) - (a < b);
}

// Replaces the entry named exactly KIV_SERVICE_CREDENTIAL (the last entry moves into
// its place and the new one goes to the end), or appends one.
bool putCredential(dak_container_spec *spec, const std::string &entry)
{
    static const char name[] = "KIV_SERVICE_CREDENTIAL=";
    char *copy = strdup(entry.c_str());
    if (copy == nullptr)
        return false;
    for (int i = 0; i < spec->envNum; i++) {
        if (spec->env[i] == nullptr || std::strncmp(spec->env[i], name, sizeof name - 1) != 0)
            continue;
        // The old credential is wiped before it is freed.
        explicit_bzero(spec->env[i], std::strlen(spec->env[i]));
        std::free(spec->env[i]);
        spec->env[i] = spec->env[spec->envNum - 1];
        spec->env[spec->envNum - 1] = copy;
        return true;
    }
    if (kiv::wub::appendPointer(&spec->envNum, &spec->env, copy))
        return true;
    std::free(copy);
    return false;
}

void freeQueue(link_t **q)
{
    freeLink(*q, nullptr);
    *q = nullptr;
}

}  // namespace

extern "C" {

int addService(wub_service_t *service)
{
    if (wub == nullptr || service == nullptr || service->context == nullptr
        || service->context->ServiceName == nullptr)
        return -1;
    hashinstall(wub->services, service->context->ServiceName, service);
    listinsertsort(wub->serviceList, service, nullptr, byPriority);
    return 0;
}

wub_service_t *getService(const char *name)
{
    if (wub == nullptr || name == nullptr)
        return nullptr;
    return static_cast<wub_service_t *>(hashlookup(wub->services, name));
}

int updatecred(wub_service_t *service, const char *credential)
{
    if (service == nullptr || credential == nullptr || service->context == nullptr
        || !service->context->NeedCredential)
        return 0;
    std::string entry = std::string("KIV_SERVICE_CREDENTIAL=") + credential;
    wub_service_context *ctx = service->context;
    int rc = 0;
    for (int i = 0; i < ctx->instanceDefCount && rc == 0; i++) {
        wub_service_instance_def *def = ctx->instanceDefs[i];
        if (def != nullptr && def->activity != nullptr && !putCredential(def->activity, entry))
            rc = -1;
    }
    explicit_bzero(entry.data(), entry.size());
    return rc;
}

void wub_free_service(wub_service_t *service)
{
    if (service == nullptr)
        return;
    std::free(service->defFile);
    wub_free_serviceContext(service->context);
    wub_free_servicePolicy(service->policy);
    wub_free_serviceNetworkPolicy(service->networkPolicy);
    listfree(service->siList, nullptr);
    delset(service->indexSet);
    if (service->xmlText != nullptr)
        xmlFree(service->xmlText);
    hashreffree(service->indexHash);
    hashfree(service->hostStats, nullptr);
    freeQueue(&service->cleanupHosts);
    listfree(service->groupNames, nullptr);
    freeQueue(&service->affinityHard);
    freeQueue(&service->affinitySoft);
    freeQueue(&service->antiAffinityHard);
    freeQueue(&service->antiAffinitySoft);
    std::free(service);
}

}  // extern "C"
