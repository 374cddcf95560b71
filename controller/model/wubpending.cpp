// Stand-ins for the calls of the service model that later work builds: the
// periodic check runs only its enabling and dependency rows and the start of the
// director's DNS server.
#include <cstring>

#include "controller/model/wubservice.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubyod.h"
#include "foundation/libsyslog.h"

extern "C" {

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

namespace {

// While the director's own DNS service runs and publishing is off, the director is
// started on the host of its first instance; after the fifth failure it is not tried
// again until the DNS service stops.
void startDirectorDns(wub_service_t *s)
{
    static int failures = 0;
    if (s->state != SERVICE_STARTED || wub->yodDnsState != 0 || s->context == nullptr
        || s->context->ServiceName == nullptr || std::strcmp(s->context->ServiceName, "ServiceDirector") != 0)
        return;
    auto *first = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
    if (first == reinterpret_cast<wub_serviceInstance_t *>(s->siList) || first->host == nullptr)
        return;
    if (dns_startupSDDNSServer(first->host) == 0) {
        failures = 0;
    } else if (++failures >= 5) {
        failures = 0;
        wub->yodDnsState = -1;
    }
}

}  // namespace

extern "C" {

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
        startDirectorDns(s);
        if (s->state == SERVICE_STARTED || s->state == SERVICE_ALLOCATING
            || s->state == SERVICE_TENTATIVE || s->state == SERVICE_FROZEN)
            keepService(s);
    }
    return arg;
}

}  // extern "C"
