// Stand-ins for the calls of the service model that later work builds: service
// groups. Each runs the test double installed in kiv::model::doubles when there is
// one.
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

}  // extern "C"
