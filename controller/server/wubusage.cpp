// Usage reports of the controller's containers, kept per instance across container
// restarts, and the choice of the master-daemon handle for a service or container.
#include <cstring>

#include "controller/definitions/wubsd.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

extern "C" {

dak_handle_t *getDAKHandleFromSrv(wub_service_t *service)
{
    if (service == nullptr || wub == nullptr)
        return nullptr;
    return isMDService(service) ? wub->dakHandleMD : wub->dakHandle;
}

dak_handle_t *getDAKHandleFromVC(dak_container_t *container)
{
    if (container == nullptr || container->clientName == nullptr || wub == nullptr)
        return nullptr;
    return strcmp(container->clientName, "KIV_SERVICE_CONTROLLER_MD") == 0 ? wub->dakHandleMD : wub->dakHandle;
}

dak_handle_t *getDAKHandleFromSC(wub_container_t *holder)
{
    if (holder == nullptr)
        return nullptr;
    if (holder->instance != nullptr && holder->instance->service != nullptr)
        return getDAKHandleFromSrv(holder->instance->service);
    return getDAKHandleFromVC(holder->container);
}

}  // extern "C"
