// The controller's runtime model: services, their instances, allocations, granted
// hosts, container holders and per-host statistics, with their look-ups, indices and
// destructors, the queued master-daemon message, and the requirement texts built
// from a service's affinity wishes. Everything here lives on the main thread only.
#pragma once

#include <vector>
#include <cstring>

#include <cstdint>
#include <ctime>

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "controller/wubdef.h"
#include "controller/wubproto.h"
#include "foundation/hash.h"
#include "foundation/link.h"
#include "foundation/list.h"
#include "foundation/set.h"
#include "wire/allocreq.h"
#include "wire/container.h"
#include "wire/md_alloc.h"

extern "C" {

// ---- States and events ----------------------------------------------------------

// Service states; the value indexes the state machine's handler table.
typedef enum wub_service_state {
    SERVICE_DEFINED = 0,
    SERVICE_INIT = 1,
    SERVICE_ALLOCATING = 2,
    SERVICE_STARTED = 3,
    SERVICE_DEALLOCATING = 4,
    SERVICE_ERROR = 5,
    SERVICE_HANG = 6,
    SERVICE_FROZEN = 7,
    SERVICE_TENTATIVE = 8,
} wub_service_state;

// Instance states; the value also indexes a service's sistatecount.
typedef enum wub_instance_state {
    INSTANCE_NULL = 0,
    INSTANCE_START = 1,
    INSTANCE_RUN = 2,
    INSTANCE_SUSPEND = 3,
    INSTANCE_FINISH = 4,
    INSTANCE_UNKNOWN = 5,
    INSTANCE_HANG = 6,
    INSTANCE_ERROR = 7,
    INSTANCE_HOLD = 8,
    INSTANCE_TENTATIVE = 9,
} wub_instance_state;

#define INSTANCE_MAX_STATE 10

// Events of the service state machine; 6 and 8 are unassigned and always refused.
typedef enum wub_service_event {
    EVENT_ENABLE = 1,
    EVENT_ALLOCATED = 2,
    EVENT_DISABLE = 3,
    EVENT_ERROR = 4,
    EVENT_REMOVE = 5,
    EVENT_INSTANCE_STATUS = 7,
    EVENT_FREEZE = 9,
    EVENT_UNFREEZE = 10,
} wub_service_event;

// wub_service_t.flags
#define SERVICE_STATUS_DISABLED 0x1
#define SERVICE_STATUS_REMOVING 0x2
#define SERVICE_STATUS_RECONFIG 0x4      // a dynamic reconfiguration is still to be applied
#define SERVICE_STATUS_NEEDRESTART 0x8

// wub_service_t.eventFlags
#define SERVICE_EVENT_WAS_ERROR 0x4      // the next STARTED raises the "started" event
#define SERVICE_EVENT_MIGRATING 0x8      // a host migration is pending

// wub_serviceInstance_t.flags
#define SI_FLAG_STOPPED 0x1              // stopped on request, not to be restarted
#define SI_FLAG_KILL 0x2                 // kill requested
#define SI_FLAG_ANNOUNCE 0x4             // raise the "started" event when it next runs
#define SI_FLAG_RELEASE_GONE 0x10        // stop and release when the container is gone
#define SI_FLAG_RELEASE 0x20             // delayed release
#define SI_FLAG_RELEASE_BLOCKED 0x40     // delayed release, slot given back blocked

// ---- Records ----------------------------------------------------------------------

struct wub_allocation_t;
struct wub_serviceInstance_t;
struct wub_container_t;

// A name on a list (the service groups that hold a service, members of a group).
typedef struct wub_service_name_t {
    struct wub_service_name_t *forw;
    struct wub_service_name_t *back;
    char *name;
} wub_service_name_t;

// A service group, linked on the context's serviceGroupList (first two members).
// Every list holds wub_service_name_t elements; everything is owned by the record.
typedef struct wub_srvgrp_t {
    struct wub_srvgrp_t *forw;
    struct wub_srvgrp_t *back;
    char *name;
    char *Description;                   // null when none
    list_t *ServiceList;                 // the members, in order
    hash_t *serviceHash;                 // member name -> (void *)1, same names as ServiceList
    list_t *dependentList;               // services whose conditional dependency names the group
} wub_srvgrp_t;

// An instance's resource usage: the real-time part, then the totals kept by the
// usage updates.
typedef struct wub_instance_rusage {
    wub_rusage usage;
    char *detail;                        // owned
    int64_t counter1;
    int64_t counter2;
    int64_t counter3;
} wub_instance_rusage;

// One loaded service definition. Registered services are owned by the context's
// service list (first two members) and found through its service hash.
typedef struct wub_service_t {
    struct wub_service_t *forw;
    struct wub_service_t *back;
    char *defFile;                        // null when the definition came as text
    wub_service_context *context;         // owned; its first field is the service name
    wub_service_policy *policy;           // owned
    wub_service_network_policy *networkPolicy;  // owned
    int state;                            // wub_service_state
    int flags;                            // SERVICE_STATUS_*
    // What the context, the policies and the definition text add to the service's
    // record in a reply of the query and of the filtered query; 0 until sized, and
    // again after definitionChanged.
    int definitionReplyBytes[2];
    struct wub_allocation_t *allocation;  // owned; null when none
    list_t *siList;                       // "service instances", owned
    int sistatecount[INSTANCE_MAX_STATE];
    set_t *indexSet;                      // bit i: instance index i+1 in use
    int nextFreeIndex;                    // lowest 0-based index that may be free
    time_t lastTerminateTime;
    dak_allocreq *activeAllocReq;         // owned
    char *xmlText;                        // owned (libxml2 string)
    hash_t *indexHash;                    // instances by "%d" index, values not owned
    int eventFlags;                       // SERVICE_EVENT_*
    hash_t *hostStats;                    // wub_hostStat_t by host name, owned
    time_t updateTime;
    time_t enableTime;
    link_t *cleanupHosts;                 // host-name texts, owned
    list_t *groupNames;                   // "service groups", wub_service_name_t, owned
    link_t *affinityHard;                 // target texts in definition order, owned
    link_t *affinitySoft;
    link_t *antiAffinityHard;
    link_t *antiAffinitySoft;
    int releasingCount;                   // instances with flag 0x20 or 0x40
    int isMD;                             // scheduled through the multi-dimensional interface
    int inRecovery;                       // its recovered allocation is not settled yet
} wub_service_t;

typedef struct wub_serviceInstance_t {
    struct wub_serviceInstance_t *forw;
    struct wub_serviceInstance_t *back;
    int state;                            // wub_instance_state
    wub_service_t *service;               // not owned
    char *host;
    struct wub_container_t *container;    // current container holder; null when none
    time_t assignTime;
    time_t beginUnknownTime;
    int seqno;                            // 1-based index, unique within the service
    char *vip;
    int indexPerHost;                     // 0 until given
    int lastError;
    time_t startTime;
    int restartCount;
    int flags;                            // SI_FLAG_*
    int toStop;
    char *rgroup;
    struct wub_container_t *fencingContainer;
    time_t fencingStartTime;
    char *userInfo;
    char *logPath;
    wub_instance_rusage rusage;
    char *decisionId;                     // null for classic services
    time_t containerStartTime;
    int containerPid;
} wub_serviceInstance_t;

typedef struct wub_allocation_t {
    char *allocId;
    hash_t *hosts;                        // wub_allocatedHost_t by host name, owned
    hash_t *releaseHosts;                 // pending releases (first field: host name)
    hash_t *blockedReleaseHosts;          // the same, given back blocked
    int allocatedSlots;
    hash_t *blockedHosts;                 // values the integer 1
    wub_service_t *service;               // owner, not owned
    int allocatedUnits;
    char *lastDecisionId;
} wub_allocation_t;

typedef struct wub_allocatedHost_t {
    char *name;
    char *type;                           // "unknown" when the host has no type
    int slots;
    int siDef;                            // activity definition index, -1 for none
    link_t *instances;                    // owned queue, instances not owned
    char *rgroup;
    int decisionCount;
    hash_t *decisions;                    // kiv_decision_md by decision id, owned
} wub_allocatedHost_t;

typedef struct wub_container_t {
    struct wub_container_t *forw;         // kill-list links while onKillList is 1
    struct wub_container_t *back;
    char *id;
    dak_container_t *container;           // owned
    wub_serviceInstance_t *instance;      // null for cleanup and detached holders
    int onKillList;
} wub_container_t;

typedef struct wub_hostStat_t {
    char *host;
    char *type;
    time_t lastStartTime;
    int cleanupState;
    time_t idleSince;
    time_t cleanupTime;
    char *cleanupContainerId;
    int blocked;
    int cleanupMark;
} wub_hostStat_t;

// A pending release entry of an allocation's release tables: its first field is the
// host name; the rest follows its writer.
typedef struct wub_releaseHost_t {
    char *host;
    int slots;                            // slots to give back; 0 gives the whole host
    hash_t *decisions;                    // decision ids to give back (values unused), owned;
                                          // null: the decisions the allocation holds there
} wub_releaseHost_t;

// A queued master-daemon event: the type is the event code (1..13), the payload the
// decoded record. The consumer frees the record after wub_free_message.
typedef struct wub_message_t {
    struct wub_message_t *forw;
    struct wub_message_t *back;
    int type;
    void *msg;
} wub_message_t;

// ---- Look-ups (null when nothing is found) ----------------------------------------

wub_service_t *getService(const char *name);
wub_service_t *getServiceByAllocID(const char *allocId);
wub_allocation_t *getAllocation(const char *allocId);
wub_container_t *getContainer(const char *id);

// ---- Registration and removal -------------------------------------------------------

// Registers a service in the service hash and in the service list, which stays in
// descending priority (a new service ahead of those of equal priority). 0, or -1
// without a context, service or name.
int addService(wub_service_t *service);
// Unregisters a service, gives its allocation back and frees it.
void cleanupService(wub_service_t *service);
// Detaches an instance from its service, host and containers and frees it.
void cleanupSI(wub_serviceInstance_t *instance);

// ---- Indices ----------------------------------------------------------------------

// The next instance index (1-based), the lowest free one; -1 without index set or list.
int newseqno(wub_service_t *service);
int newIndexPerHost(wub_allocatedHost_t *host);
int isIndexPerHostOccupied(wub_allocatedHost_t *host, wub_serviceInstance_t *instance);

// ---- Destructors (null does nothing; free functions return null, clear functions
// their argument) --------------------------------------------------------------------

wub_allocatedHost_t *wub_free_allocatedHost(wub_allocatedHost_t *host);
wub_releaseHost_t *wub_free_releaseHost(wub_releaseHost_t *entry);
wub_hostStat_t *wub_free_hostStat(wub_hostStat_t *stat);
wub_allocation_t *wub_clear_allocation(wub_allocation_t *allocation);
wub_allocation_t *wub_free_allocation(wub_allocation_t *allocation);
wub_container_t *wub_free_container(wub_container_t *holder);
wub_serviceInstance_t *wub_free_serviceInstance(wub_serviceInstance_t *instance);
// Frees a service with everything it owns, its allocation without telling the
// master; accepts a record that was never registered.
wub_service_t *wub_free_service(wub_service_t *service);
// Frees the payload of a queued message by its type; the message record stays.
wub_message_t *wub_free_message(wub_message_t *message);
// Frees a name element and its text.
void wub_free_service_name(wub_service_name_t *name);

// A copy of the request's four strings and integers, without demand list; null for
// null input or when memory runs out.
dak_allocreq *wub_dup_allocRequet(const dak_allocreq *request);

// Sets the real-time part of a usage record (the first four fields) to unknown.
wub_rusage *wub_clear_rusage_realtime_info(wub_rusage *usage);

// Puts KIV_SERVICE_CREDENTIAL=<credential> into every activity's environment of a
// service that needs the credential. 0, or -1 when memory runs out.
int updatecred(wub_service_t *service, const char *credential);

// ---- Service groups ---------------------------------------------------------------

// The registered service group of that name, or null.
wub_srvgrp_t *getServiceGroup(const char *name);

// ---- Requirement texts (static buffers: valid until the next call) -------------------

int expandAffinityTargetSize(const char *name, const char *sep, const char *prefix,
                             const char *suffix);
const char *expandAffinityTarget(const char *name, const char *sep, const char *prefix,
                                 const char *suffix);
// New texts (the caller frees them) or null.
char *affinityToClause(const char *keyword, const char *closing, link_t *targets);
char *affinityToOrder(link_t *preferred, link_t *avoided);
const char *resreqWithAffinity(wub_service_t *service);
const char *resreqWithConsume(const char *resreq, int *slots);
const char *resreqForService(wub_service_t *service);
int checkAffinity(const char *name, const char *host, int anti);
int checkServiceAffinity(wub_serviceInstance_t *instance);

// ---- Calls of the grant and release code (wubgrant.h) and of later work -----------

// Allocations: 0, -1, or -2 when the master refused for good.
int acquireAllocation(wub_service_t *service);
int releaseAllocation(wub_allocation_t *allocation, int isMD);
// Terminates every instance of the service and recounts them; 0, -1 for null.
int terminateSIList(wub_service_t *service);
int releaseInstance(wub_serviceInstance_t *instance, int type);
int stopServiceInstance(wub_serviceInstance_t *instance);
int startContainer(wub_serviceInstance_t *instance);
int getSiDef(wub_service_t *service, const char *hostType);
int simulateReleaseInstanceResult(wub_serviceInstance_t *instance, int flags, int exitValue);
// Cleanup commands and allocation bounds.
int hasDefinedCleanup(wub_service_t *service);
void startCleanupDirectly(wub_service_t *service);
// mode 1 caps the allocation at what the service holds, mode 2 restores its bounds;
// 0 or 52.
int adjustAllocation(wub_service_t *service, int mode);
int updateMetadata(wub_service_t *service);
// The periodic service check; its argument is returned unchanged.
int checkService(int arg);

// Service-director locations and host snapshots (subsystem 7).
int dns_upServiceInstance(wub_serviceInstance_t *instance, int add);
int dns_shutdownSDDNSServer(const char *host);
void host_stat_snapshot(void);

}  // extern "C"

namespace kiv::model {

// How many services have left the service list; a pass that handled one service
// learns from it, without walking the list, whether any service went.
extern unsigned long serviceRemovals;

// The services of the service list in list order, as a table: read again from the
// list after a service joined or left it (counted by addService and serviceRemovals)
// or when its length or ends no longer match. A walk of the list loads one record
// after the other from memory; the table lets a pass over thousands of services read
// ahead. Valid until the list changes.
const std::vector<wub_service_t *> &servicesInOrder();

// To be called whenever a service joins or leaves the service list or its
// dependency conditions are replaced: the state setter keeps an index of the
// dependents of each service, rebuilt on its next use.
void dependentsChanged();

// To be called whenever a service's context, policies or definition text are
// replaced or change in size: the query replies size them again on their next use.
void definitionChanged(wub_service_t *service);

// A text for log lines: empty for a missing one.
inline const char *orEmpty(const char *s)
{
    return s != nullptr ? s : "";
}

// A malloc'ed copy, null for null.
inline char *copyOf(const char *s)
{
    return s != nullptr ? strdup(s) : nullptr;
}

// The service's name for log lines and texts; empty when it has none.
inline const char *nameOf(const wub_service_t *s)
{
    return s->context != nullptr && s->context->ServiceName != nullptr ? s->context->ServiceName : "";
}

// Replaceable targets of calls, for tests of their callers: null runs the real call
// (the allocation and termination calls) or the stand-in (the others). Tests
// install recording doubles here.
struct Doubles {
    int (*acquireAllocation)(wub_service_t *) = nullptr;
    int (*releaseAllocation)(wub_allocation_t *, int) = nullptr;
    int (*terminateSIList)(wub_service_t *) = nullptr;
    int (*adjustAllocation)(wub_service_t *, int) = nullptr;
    void (*startCleanupDirectly)(wub_service_t *) = nullptr;
    // The surplus-instance stopper, replaced in tests of its callers.
    int (*stopInstance)(wub_service_t *, int *, int) = nullptr;
};
extern Doubles doubles;

// The element's text as an integer with C base prefixes, kept to 32 bits; -1 when
// there is no text or number, or it does not fit 64 bits.
int getXMLInt(xmlDocPtr doc, xmlNodePtr node);
// The result of an XPath query with one registered namespace prefix when its node
// set is not empty (the caller frees it), else null.
xmlXPathObjectPtr xpathGetNodeSet(xmlDocPtr doc, const char *expr, const char *prefix,
                                  const char *uri);

}  // namespace kiv::model
