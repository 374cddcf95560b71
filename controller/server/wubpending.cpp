// The daemon's globals shared with the service model, and stand-ins for the daemon
// calls that later work brings.
#include "controller/server/wub.h"

#include <string>
#include <vector>

#include "controller/model/wubsm.h"
#include "foundation/libsyslog.h"

extern "C" {

hash_t *notifyChanTab = nullptr;
int eventType = WUB_EVENT_ALL;
link_t *chunkLink = nullptr;
link_t *chunkschedLink = nullptr;
int loadExeUserEnv = 0;
int loadBashrc = 0;
int stopContainerImmediately = 0;

int releaseDecisions(wub_service_t *, wub_allocatedHost_t *, link_t *)
{
    dak_syslog(3, "releaseDecisions: releasing decisions is not available yet");
    return -1;
}

int releaseUselessSlotsByHost(wub_service_t *, wub_allocatedHost_t *)
{
    return 0;
}

// Until the run-time limits and the demand re-sending are built: lowering the
// maximum by one is refused, and the demand is not re-sent.
int adjustServiceMaxByOne(wub_service_t *, wub_serviceInstance_t *)
{
    dak_syslog(3, "adjustServiceMaxByOne: lowering the maximum is not available yet");
    return 35;
}

int updMDSubdemand(wub_service_t *)
{
    return 0;
}

}  // extern "C"
