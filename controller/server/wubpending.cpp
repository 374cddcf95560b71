// The daemon's globals shared with the service model, and stand-ins for the daemon
// calls that its main loop and event handlers bring later.
#include "controller/server/wub.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/libsyslog.h"

extern "C" {

hash_t *notifyChanTab = nullptr;
int eventType = WUB_EVENT_ALL;
link_t *chunkLink = nullptr;
link_t *chunkschedLink = nullptr;
int loadExeUserEnv = 0;
int loadBashrc = 0;
int stopContainerImmediately = 0;

wub_container_t *addToDelList(wub_container_t *holder)
{
    if (holder != nullptr && !holder->onKillList && wub != nullptr && wub->delcontainer != nullptr) {
        holder->onKillList = 1;
        listpush(wub->delcontainer, holder);
    }
    return holder;
}

wub_container_t *removeFromDelList(wub_container_t *holder)
{
    if (holder != nullptr && holder->onKillList && wub != nullptr && wub->delcontainer != nullptr) {
        holder->onKillList = 0;
        listrm(wub->delcontainer, holder);
    }
    return holder;
}

// The handle of the service's kind: multi-dimensional or classic.
dak_handle_t *getDAKHandleFromSrv(wub_service_t *service)
{
    if (service == nullptr || wub == nullptr)
        return nullptr;
    return service->isMD ? wub->dakHandleMD : wub->dakHandle;
}

// Only recorded until the event handlers can process a made-up container end.
int simulateReleaseInstanceResult(wub_serviceInstance_t *instance, int flags, int exitValue)
{
    kiv::server::simulatedReleases().push_back({instance, flags, exitValue});
    return 0;
}

int releaseDecisions(wub_service_t *, wub_allocatedHost_t *, link_t *)
{
    dak_syslog(3, "releaseDecisions: releasing decisions is not available yet");
    return -1;
}

int releaseUselessSlotsByHost(wub_service_t *, wub_allocatedHost_t *)
{
    return 0;
}

}  // extern "C"

namespace kiv::server {

void *gcalloc(size_t n, size_t size)
{
    void *p = std::calloc(n, size);
    if (p == nullptr) {
        std::fprintf(stderr,
                     "gcalloc: calloc failed! The number of members to be allocated from memory is %u. "
                     "The size of each member is %u byte(s).\n",
                     static_cast<unsigned>(n), static_cast<unsigned>(size));
        std::exit(-1);
    }
    return p;
}

std::vector<SimulatedRelease> &simulatedReleases()
{
    static std::vector<SimulatedRelease> v;
    return v;
}

}  // namespace kiv::server
