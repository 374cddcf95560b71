// Stand-ins until the process-identity and task-list modules land: the user-id switch
// through a platform call the caller picks, and the release of the task tables.
#pragma once

#include <sys/types.h>

extern "C" {

// The platform call qrmSetXUid makes, passed by address: setuid, seteuid or setreuid.
typedef void (*qrmXUidFunc)(void);

// Calls the setter: setuid with the real id, seteuid with the effective id, setreuid
// with both; its result (errno passed through). Any other function: 0, nothing changed.
// The first and fourth arguments are not consulted.
int qrmSetXUid(int unused, uid_t realId, uid_t effectiveId, int unused2, qrmXUidFunc setter);

// Releases the task tables; there are none yet, so nothing is released. 0.
int cleanupTaskTabs(void);

}
