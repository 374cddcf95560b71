// Stand-ins for the calls of the service model that later work builds: service
// groups, service-director locations and host snapshots. Each
// runs the test double installed in kiv::model::doubles when there is one; the
// periodic check runs only its enabling and dependency rows.
#include <cstring>

#include "controller/model/wubservice.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

extern "C" {

wub_srvgrp_t *getServiceGroup(const char *name)
{
    auto fn = kiv::model::doubles.getServiceGroup;
    return fn != nullptr && name != nullptr ? fn(name) : nullptr;
}

int hasDefinedCleanup(wub_service_t *service)
{
    if (service == nullptr || service->context == nullptr)
        return 0;
    const wub_service_context *ctx = service->context;
    for (int i = 0; i < ctx->instanceDefCount; i++) {
        const wub_service_instance_def *def = ctx->instanceDefs[i];
        if (def != nullptr && def->activity != nullptr && def->activity->cleanupCommand != nullptr
            && def->activity->cleanupCommand[0] != '\0')
            return 1;
    }
    return 0;
}

// The service director is off and host status files are not written yet.
int dns_upServiceInstance(wub_serviceInstance_t *, int)
{
    return 0;
}

int dns_shutdownSDDNSServer(const char *)
{
    return 0;
}

void host_stat_snapshot(void) {}

int checkService(int arg)
{
    if (wub == nullptr)
        return arg;
    list_t *l = wub->serviceList;
    auto *end = reinterpret_cast<wub_service_t *>(l);
    // The next service is taken first: handling one may free it.
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw), *next = s->forw; s != end;
         s = next, next = s->forw) {
        switch (s->state) {
        case SERVICE_DEFINED:
            if (s->flags & SERVICE_STATUS_REMOVING) {
                deleteService(s);
                continue;
            }
            if (!(s->flags & SERVICE_STATUS_DISABLED) && s->policy != nullptr
                && s->policy->StartType == 0)
                enableService(s);
            else if ((s->flags & SERVICE_STATUS_DISABLED) && (s->flags & SERVICE_STATUS_NEEDRESTART)) {
                dak_syslog(7, "checkService: SERVICE_STATUS_NEEDRESTART is set, enable service...");
                enableService(s);
            }
            break;
        case SERVICE_INIT:
            initService(s);
            break;
        default:
            break;
        }
        if (s->state == SERVICE_STARTED || s->state == SERVICE_ALLOCATING
            || s->state == SERVICE_TENTATIVE || s->state == SERVICE_FROZEN)
            keepService(s);
    }
    return arg;
}

}  // extern "C"
