// The runtime service record, as far as the definition reader fills it, and its
// registration in the controller context. The service model completes the record
// (instances, allocation, counters) and its destructor.
#pragma once

#include <cstdint>

#include "controller/wubdef.h"
#include "foundation/hash.h"
#include "foundation/link.h"
#include "foundation/list.h"
#include "foundation/set.h"

extern "C" {

// One loaded service definition. The first two members make it an element of the
// context's service list, which owns it once it is registered.
typedef struct wub_service_t {
    struct wub_service_t *forw;
    struct wub_service_t *back;
    char *defFile;                        // path of the definition file
    wub_service_context *context;         // owned; its first field is the service name
    wub_service_policy *policy;           // owned; null without ControlPolicy
    wub_service_network_policy *networkPolicy;  // owned; null without NetworkPolicy
    int state;                            // 0 DEFINED .. 8 TENTATIVE
    list_t *siList;                       // "service instances"
    set_t *indexSet;                      // bit i: instance index i+1 in use
    char *xmlText;                        // the definition as XML text (libxml2 string)
    hash_t *indexHash;                    // instances by index text, values not owned
    hash_t *hostStats;                    // host statistics by host name
    int64_t updateTime;                   // last definition update; 0 at load
    link_t *cleanupHosts;                 // host names with a pending cleanup command
    list_t *groupNames;                   // "service groups" holding the service
    link_t *affinityHard;                 // affinity targets in definition order;
    link_t *affinitySoft;                 // made only with AffinityRequirements
    link_t *antiAffinityHard;
    link_t *antiAffinitySoft;
    int isMD;                             // scheduled through the multi-dimensional interface
} wub_service_t;

// Registers a service in the context's service table and in the service list, which
// is kept in descending priority (a new service behind those of equal priority).
// 0, or -1 without a context or service.
int addService(wub_service_t *service);

// The registered service of that name; null for an unknown or null name.
wub_service_t *getService(const char *name);

// Frees a runtime service with everything it owns; accepts a record that was never
// registered (it is not taken out of the context's tables). Null does nothing.
void wub_free_service(wub_service_t *service);

// Puts "KIV_SERVICE_CREDENTIAL=<credential>" into the environment of every activity
// of a service whose definition needs the credential, replacing the entry of that
// name or appending one. 0 (also for a null argument or a service without
// NeedCredential), or -1 when memory runs out.
int updatecred(wub_service_t *service, const char *credential);

}  // extern "C"
