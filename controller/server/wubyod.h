// The service director: the plug-in host that loads the director's plug-ins from
// kivsd_conf.xml and runs each operation through all of them in load order, and the
// client that queues location updates for one update thread.
#pragma once

#include "controller/model/wubservice.h"
#include "controller/server/yod_plugin.h"

extern "C" {

// ---- Plug-in host (result codes 0..13, texts by yod_strerror) ------------------------

#define YOD_MAX_PLUGINS 10

int yod_initialize(const char *pluginDir, const char *configFile);
int yod_finalize(void);
int yod_startup(const char *host);
int yod_shutdown(const char *host);
int yod_update_service(yod_update_request *request);
int yod_query_service(void *a, void *b);
void *yod_malloc(size_t size);
void yod_free(void **block);
const char *yod_strerror(int code);

// ---- Director client ----------------------------------------------------------------

// Loads the plug-ins and starts the update thread; always 0 (a director that cannot
// start only turns publishing off).
int yod_init(const char *pluginDir, const char *configFile);
int dns_upServiceInstance(wub_serviceInstance_t *instance, int operation);
int dns_upService(wub_service_t *service, int operation);
int dns_startupSDDNSServer(const char *host);
int dns_shutdownSDDNSServer(const char *host);
// Queues a request (null is ignored); 0, or -1 with the request still the caller's.
int addUpdateRequest(yod_update_request *request);
void freeUpdateRequest(yod_update_request *request);
void *updateServiceThread(void *queue);

}  // extern "C"

namespace kiv::server {

// Stops the update thread and unloads the plug-ins (tests start again afterwards).
void stopDirector();

// At daemon exit: tells the update thread to stop and joins it when it ends within
// a second, else lets it go; the plug-ins stay loaded.
void leaveDirector();

}  // namespace kiv::server
