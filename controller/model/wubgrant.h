// Allocations and grants, instance creation and container start, instance release
// and termination, the instance environment and the container limits taken from
// the multi-dimensional scheduler. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "client/dakalloc.h"
#include "client/dakcontainer.h"
#include "client/dakmd.h"
#include "client/dakmeta.h"
#include "client/dakresplan.h"
#include "client/libdak.h"
#include "controller/model/wubservice.h"
#include "wire/hostgroup.h"
#include "wire/register.h"

extern "C" {

// Release types of releaseHost (0: every slot or decision, plain).
#define HOST_RELEASE_BLOCKED 1  // every slot, with the blocked flag
#define HOST_RELEASE_SLOT 2     // one slot (classic services only)
#define HOST_RELEASE_ALL 3      // every slot or decision

// ---- Allocations and grants ----------------------------------------------------

// One free request for the allocation on the handle of its kind. 0 or the library's
// result.
int free_alloc(const char *allocId, int isMD);
// Host records from a classic grant entry, as an empty multi-dimensional stub, or for
// a decision with its attributes; null when memory runs out.
wub_allocatedHost_t *newAllocatedHost(dak_host *host, dak_hostattr *attrs);
wub_allocatedHost_t *newAllocatedHostStub_md(const char *hostName);
wub_allocatedHost_t *newAllocatedHost_md(wub_allocation_t *allocation, kiv_decision_md *decision,
                                         dak_hostattr *attrs);
// 1 when no further instance may go on the host, else 0.
int beyondMaxInstancesPerHost(wub_service_t *service, const char *hostName, int instancesPerSlot,
                              int slotsPerInstance);
void releaseUselessSlots(wub_service_t *service);
int releaseSIDecision(wub_serviceInstance_t *instance, wub_allocatedHost_t *host);

// ---- Instances and containers -------------------------------------------------

int getFencingDef(wub_service_t *service, const char *hostType);
// 0 started or queued, -1 failure, -2 the host was given back.
int acquireInstance(wub_service_t *service, wub_allocatedHost_t *host, const char *decisionId,
                    int keepUsage);
// "%d.%d.%d.%d" of an address in host order; the caller frees it.
char *binaryIpToFractional(unsigned int address);

// Kills the running cleanup containers of the service; returns the service.
wub_service_t *terminateCleanupContainer(wub_service_t *service);

// ---- Instance environment ------------------------------------------------------

int addEnv(const char *name, const char *value, dak_container_spec *spec);
int addIntEnv(const char *name, int number, dak_container_spec *spec);
int addEnv4ServiceName(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4SiHost(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4SiSeqno(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4SiIndexPerHost(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4SiResourceGroup(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4VirtualIP(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4InstanceProcess(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4SiReasonNotification(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4LoadExeUserEnv(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4LoadBashrc(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4Si(dak_container_spec *spec, wub_serviceInstance_t *instance);
// The removal functions return the container record they were given (null for null).
dak_container_spec *delEnv4ServiceName(dak_container_spec *spec);
dak_container_spec *delEnv4SiHost(dak_container_spec *spec);
dak_container_spec *delEnv4InstanceProcess(dak_container_spec *spec);
dak_container_spec *delEnv4SiSeqno(dak_container_spec *spec);
dak_container_spec *delEnv4SiIndexPerHost(dak_container_spec *spec);
dak_container_spec *delEnv4SiResourceGroup(dak_container_spec *spec);
dak_container_spec *delEnv4SiReasonNotification(dak_container_spec *spec);
dak_container_spec *delEnv4VirtualIP(dak_container_spec *spec);
dak_container_spec *delEnv4LoadExeUserEnv(dak_container_spec *spec);
dak_container_spec *delEnv4LoadBashrc(dak_container_spec *spec);
dak_container_spec *delEnv4Si(dak_container_spec *spec);
int addEnv4SiEnv(dak_container_spec *spec, wub_serviceInstance_t *instance);
dak_container_spec *delEnv4SiEnv(dak_container_spec *spec, wub_serviceInstance_t *instance);
int addEnv4Fencing(dak_container_spec *spec, wub_serviceInstance_t *instance);
dak_container_spec *delEnv4Fencing(dak_container_spec *spec, wub_serviceInstance_t *instance);

// A new copy of the service name of the first "${SERVICE_<name>_LOCATION(S)}" in
// text, or null; *plural is set only when a name is found.
char *wub_parseSERVICE_Name_LOCATION(const char *text, int *plural);
// 0, or -1 when an antecedent service is missing or has no instance.
int substituteServiceLocation4Si(dak_container_spec *spec, wub_serviceInstance_t *instance);
// Writes the substituted entry into out (WUB_LOCATION_BUFFER bytes).
#define WUB_LOCATION_BUFFER 1024
int wub_substituteEnvValueWithSILocation(const char *entry, wub_service_t *service, int plural,
                                         int self, char *out);

// ---- Limits from the multi-dimensional scheduler -------------------------------

int getContainerLimitFromMDS(wub_serviceInstance_t *instance, dak_cgroups *cgroup);
void wub_clear_container_rusage(wub_instance_rusage *usage);

}  // extern "C"

namespace kiv::model {

// The master-daemon calls of this module, replaceable by tests; the library's own
// functions by default.
struct MasterCalls {
    int (*alloc)(dak_handle_t *, dak_allocreq *, char **) = dak_alloc;
    int (*allocMd)(dak_handle_t *, kiv_allocreq_md *, char **) = kiv_alloc_md;
    int (*allocfree)(dak_handle_t *, char **) = dak_allocfree;
    int (*allocfreeMd)(dak_handle_t *, char **) = kiv_allocfree_md;
    int (*release)(dak_handle_t *, dak_releasereq *) = dak_release;
    int (*releaseMd)(dak_handle_t *, kiv_releasereq_md *) = kiv_release_md;
    int (*realloc)(dak_handle_t *, dak_reallocreq *) = dak_realloc;
    int (*reallocMd)(dak_handle_t *, kiv_reallocreq_md *) = kiv_realloc_md;
    int (*startContainer)(dak_handle_t *, dak_container_start_req *, char **) = dak_startcontainer;
    int (*signalContainer)(dak_handle_t *, dak_container_signal_req *) = dak_signalcontainer;
    int (*startChunk)(dak_handle_t *) = dak_startchunk;
    int (*endChunk)(dak_handle_t *, dak_chunkret_t ***, int *) = dak_endchunk;
    int (*containerInfo)(dak_handle_t *, dak_container_info_reply *) = dak_containerinfo;
    int (*getAllocInfoMd)(dak_handle_t *, kiv_allocinforeq_md *, kiv_allocation_md ***) = kiv_getallocinfo_md;
    int (*getResourcePlan)(dak_handle_t *, kiv_resplanreq *, char **) = kiv_getresourceplan;
    int (*getHostGroupInfo)(dak_handle_t *, kiv_hostgroupreq_t *, dak_hostgroupinfo **) = dak_gethostgroupinfo;
    int (*getHostInfo)(dak_handle_t *, dak_hostquery *, dak_hostinfo **, char ***) = dak_getHostInfo;
    int (*getHostSummary)(dak_handle_t *, dak_hostsummary *) = dak_getHostSummary;
    int (*getRpiGroupInfoMd)(dak_handle_t *, kiv_rpigroupinforeq_md_t *, kiv_rpi_group ***) = kiv_getrpigroupinfo_md;
    // The daemon's event handlers and instance control.
    int (*setMetadata)(dak_handle_t *, dak_metadata_req *) = dak_setmetadata;
    // Recovery.
    int (*getMetadata)(dak_handle_t *, dak_metadata_req *, dak_metadata_reply *) = dak_getmetadata;
    // Instance control and the periodic checks.
    int (*unblock4alloc)(dak_handle_t *, const char *, char **) = dak_unblock4alloc;
};
extern MasterCalls master;

// The holder taken out of the container hash and the kill list, then freed.
void dropHolder(wub_container_t *holder);

// A new holder of the instance's container (state START, tagged with the client of
// the service's handle) installed in the container hash under the id; a holder
// already there is logged under fn's name, detached and freed. The caller makes it
// the instance's container or fencing container. Null when memory runs out.
wub_container_t *installHolder(const char *fn, wub_serviceInstance_t *instance, const char *containerId,
                               const char *decisionId);

// Cleanup commands: the container name "cleanup-<service><host>"; the activity for
// a host type when it has a cleanup command, else null; and the start of that
// command on the host under the supervisor allocation. startCleanupCommand returns
// -1 (logged) when no specification could be made; else 0, with the new container
// id in *id, or null in *id when the start failed (logged).
std::string cleanupName(wub_service_t *service, const char *host);
dak_container_spec *cleanupActivity(wub_service_t *service, const char *hostType);
int startCleanupCommand(const char *fn, wub_service_t *service, const char *host, const dak_container_spec *activity,
                        char **id);

// A host snapshot, timed at level 6 when the library's timing level is above 1.
void snapshotHosts();
// Runs a snapshot writer, timed as above and logged under name.
void timedSnapshot(void (*write)(), const char *name);

// A copy of a host's instance queue, for walks that release instances (and so
// change the queue).
std::vector<wub_serviceInstance_t *> instancesOf(wub_allocatedHost_t *host);
// The hosts of an allocation in the order of its host table (empty for none), for
// walks that may drop hosts.
std::vector<wub_allocatedHost_t *> hostsOf(wub_allocation_t *allocation);
// The ids of a host's decisions (the keys of its decision table).
std::vector<std::string> decisionIds(wub_allocatedHost_t *host);

}  // namespace kiv::model
