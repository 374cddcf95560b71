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

// Until the demand re-sending is built: the demand is not re-sent.
int updMDSubdemand(wub_service_t *)
{
    return 0;
}

}  // extern "C"
