// Service-definition records: what a service definition becomes once read. The
// definition context holds the allocation requests and the instance definitions,
// the control policy its dependencies and fencing definitions, the network policy
// its virtual-IP settings.
//
// Every record is allocated zeroed, strings are private copies (null when absent)
// and a record owns everything it points to. The client-protocol codecs of these
// records are in controller/wubproto.h.
#pragma once

#include "wire/allocreq.h"
#include "wire/containerspec.h"
#include "wire/md.h"
#include "wire/md_alloc.h"

extern "C" {

// MinInstancesFlags / MaxInstancesFlags bits.
#define WUB_INSTANCES_PERCENT 0x1     // the value is a percentage
#define WUB_INSTANCES_BAD_SUFFIX 0x100  // something other than "%" followed the number

// One ActivityDescription: the activity to run on hosts of one type.
typedef struct wub_service_instance_def {
    char *hostType;                  // "all" for every host type
    dak_container_spec *activity;
    char *reserved;                  // carried by the client protocol, never read from a file
    char *logPath;                   // at most 1024 characters
} wub_service_instance_def;

typedef struct wub_service_context {
    char *ServiceName;
    char *Version;                   // "1.0", "1.1" or "1.2"; never sent
    char *Description;
    int Priority;
    int minInstances;                // effective minimum, computed from MinInstances
    float MinInstances;              // as written: a count or a percentage
    int MinInstancesFlags;
    int maxInstances;                // effective maximum
    float MaxInstances;
    int MaxInstancesFlags;
    int eslotSize;                   // slots of the resource group, the base of percentages
    int MaxInstancesPerSlot;
    int MaxInstancesPerHost;
    char *InstanceToSlotRatio;       // "N:1" or "1:M" as written
    int NeedCredential;
    dak_allocreq *AllocationSpecification;
    int instanceDefCount;
    wub_service_instance_def **instanceDefs;  // followed by one null slot
    char *Type;
    int affinityHardCount;
    char **affinityHard;
    int affinitySoftCount;
    char **affinitySoft;
    int antiAffinityHardCount;
    char **antiAffinityHard;
    int antiAffinitySoftCount;
    char **antiAffinitySoft;
    int CollectUsage;                // -1 unset, 0 FALSE, 1 TRUE
    kiv_allocreq_md *allocationRequestMd;
    mds_properties *MdsProperties;
    char *Impersonate;
} wub_service_context;

// One conditional dependency on an antecedent service or service group.
typedef struct wub_service_depCondSrc {
    char *name;
    int isServiceGroup;              // never sent
    int satisfyCount;
    int *satisfy;                    // service states in which the dependency is satisfied
    int keepCount;
    int *keep;                       // service states in which the dependent keeps running
    int autoStart;
} wub_service_depCondSrc;

// At most one of the two lists is non-empty.
typedef struct wub_service_dependency {
    int onStartCount;
    char **onStart;                  // services that must be started first
    int conditionalCount;
    wub_service_depCondSrc *conditional;  // held by value
} wub_service_dependency;

typedef struct wub_service_fencing_def {
    char *hostType;
    dak_container_spec *activity;    // the fencing command
} wub_service_fencing_def;

typedef struct wub_service_policy {
    int StartType;                   // 0 AUTOMATIC, 1 MANUAL, -1 empty or unknown
    wub_service_dependency *dependency;
    int MaxRestarts;
    int blockHostExitValueCount;
    int *BlockHostExitValues;
    int HeartbeatInterval;
    int MaxMissedHeartbeats;
    int HostFailoverInterval;
    int fencingCount;
    wub_service_fencing_def **ServiceFailoverFencing;
    int ServiceFailoverFencingrWaitPeriod;
} wub_service_policy;

typedef struct wub_service_vip_settings {
    char *BaseVirtualIP;
    char *Netmask;
} wub_service_vip_settings;

typedef struct wub_service_network_policy {
    wub_service_vip_settings *vipSettings;
} wub_service_network_policy;

// Destructors. A clear function frees what the record owns, nulls the freed members
// and keeps the record; a free function also frees the record. All accept null.

// Frees the strings, both allocation requests, the instance definitions, the
// affinity lists and the scheduling properties, then zeroes the record.
void wub_clear_serviceContext(wub_service_context *ctx);
void wub_free_serviceContext(wub_service_context *ctx);

void wub_free_serviceInstanceDef(wub_service_instance_def *def);
void wub_free_serviceFencingDef(wub_service_fencing_def *def);

// Frees the dependency and the exit values and zeroes the record. Fencing
// definitions never travel and are left to wub_free_servicePolicy.
void wub_clear_servicePolicy(wub_service_policy *policy);
void wub_free_servicePolicy(wub_service_policy *policy);

void wub_free_serviceDependency(wub_service_dependency *dep);

void wub_free_serviceVipSettings(wub_service_vip_settings *vip);
// Frees the settings and nulls vipSettings.
void wub_clear_serviceNetworkPolicy(wub_service_network_policy *np);
void wub_free_serviceNetworkPolicy(wub_service_network_policy *np);

}  // extern "C"

namespace kiv {

// Frees the strings and state lists of one conditional entry (held by value).
void clearDepCondSrc(wub_service_depCondSrc *cond);
// Frees the members of an instance definition and zeroes it; keeps the record.
void clearInstanceDef(wub_service_instance_def *def);

}  // namespace kiv
