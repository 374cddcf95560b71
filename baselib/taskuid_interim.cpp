// Stand-ins until the process-identity and task-list modules land.
#include "baselib/taskuid_interim.h"

#include <unistd.h>

extern "C" {

int qrmSetXUid(int, uid_t realId, uid_t effectiveId, int, qrmXUidFunc setter)
{
    // The setter is recognised by its address and the platform function is then called by name,
    // because a call through the cast pointer type would not match its signature.
    if (setter == reinterpret_cast<qrmXUidFunc>(&setuid))
        return setuid(realId);
    if (setter == reinterpret_cast<qrmXUidFunc>(&seteuid))
        return seteuid(effectiveId);
    if (setter == reinterpret_cast<qrmXUidFunc>(&setreuid))
        return setreuid(realId, effectiveId);
    return 0;
}

int cleanupTaskTabs(void) { return 0; }

}
