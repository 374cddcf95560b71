// Debug dump of the controller's runtime model to the daemon log (level 3 from
// dump_wub); each routine does nothing for a null record.
#pragma once

#include "controller/server/wub.h"

extern "C" {

void handleDebug(void);
void dump_wub(wub_t *ctx);
void dump_service(int level, wub_service_t *service);
void dump_container(int level, wub_container_t *container);
void dump_instance(int level, wub_serviceInstance_t *instance);
void dump_alloc(int level, wub_allocation_t *allocation);

}  // extern "C"
