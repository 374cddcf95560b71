// The daemon's globals shared with the service model, and stand-ins for the daemon
// calls that later work brings: slot and decision bookkeeping of ended instances,
// cleanup results, and putting instances on hold.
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

// Until slots and decisions of ended instances are given back, the ended instance
// only leaves the counts and is freed.
int checkReleaseToKiv(wub_serviceInstance_t *instance, int)
{
    if (instance == nullptr || instance->service == nullptr)
        return -1;
    wub_service_t *s = instance->service;
    int state = instance->state;
    cleanupSI(instance);
    checkServiceInstances(s, nullptr, state);
    return 0;
}

int checkReleaseToKivMDS(wub_serviceInstance_t *instance, int flag)
{
    return checkReleaseToKiv(instance, flag);
}

// Cleanup commands are not run yet: the container's end only frees its record,
// which the container state handler does.
void handleCleanupExecutionResult(wub_container_t *, containerstatechg *) {}

// Until instances can be held, the named ones are stopped.
int killSI(const char *serviceName, hash_t *instances)
{
    static const char fn[] = "killSI()";
    wub_service_t *s = getService(serviceName);
    if (s == nullptr) {
        dak_syslog(3, "%s: BAD service name <%s>", fn, serviceName != nullptr ? serviceName : "");
        return 6;
    }
    if (s->state == SERVICE_DEALLOCATING) {
        dak_syslog(3, "%s: service <%s> is in DEALLOCATING state", fn, kiv::model::nameOf(s));
        return 7;
    }
    if (instances == nullptr || s->siList == nullptr)
        return 0;
    std::vector<wub_serviceInstance_t *> chosen;
    list_t *l = s->siList;
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(l->back); si != reinterpret_cast<wub_serviceInstance_t *>(l);
         si = si->back)
        if (hashlookup(instances, std::to_string(si->seqno).c_str()) != nullptr)
            chosen.push_back(si);
    for (wub_serviceInstance_t *si : chosen) {
        int old = si->state;
        stopServiceInstance(si);
        checkServiceInstances(s, si, old);
    }
    return 0;
}

}  // extern "C"
