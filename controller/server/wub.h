// The controller context: every setting, handle and service table of the daemon in
// one record, reached through the global `wub`. Built once by newWUB, never freed;
// null until newWUB returns, so early code (wubexit above all) tests it first.
#pragma once

#include <pthread.h>
#include <rpc/xdr.h>
#include <sys/types.h>

#include <atomic>
#include <vector>

#include "channel/channel.h"
#include "client/dakcontainer.h"
#include "client/dakevent.h"
#include "client/libdak.h"
#include "controller/model/wubservice.h"
#include "wire/admin.h"
#include "wire/allocreply.h"
#include "wire/events.h"
#include "wire/hosts.h"
#include "wire/md_alloc.h"
#include "wire/md_events.h"
#include "wire/register.h"
#include "wire/usage.h"
#include "foundation/hash.h"
#include "foundation/kivconf.h"
#include "foundation/link.h"
#include "foundation/list.h"

extern "C" {

typedef struct wub_t {
    int WUB_PORT;                    // client-protocol port; 0 or negative is fatal
    char *confDir;                   // not owned; holds kivsc_conf.xml and services/
    char *tmpDir;
    char *WUB_WORKDIR;               // null: no status files, no lock file
    char *WUB_LOGDIR;
    char *WUB_LOG_MASK;
    int WUB_CHECK_INTERVAL;          // seconds
    int transportSecurity;
    char *WUB_TS_PARAMS;
    int WUB_LOG_MAX_SIZE;
    int WUB_LOG_MAX_ROTATE;
    int WUB_AUDIT_MAX_SIZE;
    int WUB_AUDIT_MAX_ROTATE;
    int resourceUpdatePeriod;        // seconds
    int WUB_HOLD_SLOT_FOR_JOB_CONTROLLER;
    int WUB_CONNECTIONS_PER_LOOP;
    int WUB_SERVICE_INSTANCE_START_TIME;  // seconds
    char *serviceCredential;
    char *clusterName;
    int listenSocket;
    char *hostName;
    char *hostType;
    dak_handle_t *dakHandle;         // classic master-daemon handle
    hash_t *services;                // wub_service_t by name, not owned
    list_t *serviceList;             // "service", descending priority; owns the services
    hash_t *allocations;
    hash_t *containers;
    list_t *delcontainer;
    list_t *events;                  // guarded by eventMutex
    hash_t *serviceGroups;
    list_t *serviceGroupList;
    pthread_mutex_t eventMutex;
    int lastContainerCheck;
    char *secPluginDir;
    char *secPluginName;
    char *secPluginConf;
    char *yodLibDir;
    char *yodConfFile;
    int yodEnabled;
    int yodDnsState;
    link_t *yodQueue;
    pthread_mutex_t yodQueueMutex;
    pthread_mutex_t yodPluginMutex;
    pthread_t yodThread;
    int yodStop;
    int WUB_AUDIT_LOG;
    int chunkSize;
    char *supervisorAllocId;
    char *eventPlugin;
    char *mibsDir;
    int snmpPort;
    int WUB_SERVICE_START_FAIL_RETRY;
    char *dockerNetworkPlugin;
    dak_handle_t *dakHandleMD;       // multi-dimensional master-daemon handle
    int mdsRecoveryPending;
    time_t mdsRecoveryStart;
} wub_t;

extern wub_t *wub;

// A new context for the configuration directory with its tables made and
// kivsc_conf.xml read; null when memory runs out. A bad configuration file ends the
// process (cause 101).
wub_t *newWUB(char *confDir);

// Stores confDir, sets the numeric defaults and reads the configuration file;
// returns only on success (a failed reading ends the process with cause 101).
void config_init(wub_t *ctx, char *confDir);

// The cluster configuration keys the daemon reads from kiv.conf: 22 rows and a
// null row, filled by initkivenv.
#define WUB_KEY_COUNT 22
extern struct kivconf_param keys[WUB_KEY_COUNT + 1];

// The value of the key row named exactly so; null for no such row or no value.
char *get_key(const char *name);

// The XML library's generic error callback: appends each message to
// xmlErrorBuffer. Readers clear the buffer and xmlErrorPos before a parse and quote
// the buffer in their error lines.
#define WUB_XML_ERROR_BUFFER_SIZE 4096
extern char xmlErrorBuffer[WUB_XML_ERROR_BUFFER_SIZE];
extern int xmlErrorPos;
void xmlErrorFunc(void *ctx, const char *fmt, ...);

// Ends the daemon with an exit cause (a signal number 1 to 99, or 101 to 108): logs
// the cause line, closes the port and both master-daemon handles, and exits with
// status 1 for 101, 102 and unknown causes, else 0. Never returns.
[[noreturn]] void wubexit(int cause);

// ---- Daemon globals the service model shares -----------------------------------

// Client channels subscribed to state-change notifications (values are channels);
// null until the first subscription.
extern hash_t *notifyChanTab;
// Event mode from KIV_SERVICE_EVENT_TYPE: 0 EVENT_ALL, 1 EVENT_FAILURE.
#define WUB_EVENT_ALL 0
#define WUB_EVENT_FAILURE 1
extern int eventType;
// Objects and decision ids whose request waits in the open request batch, matched
// in order with its results; empty whenever no batch is open.
extern link_t *chunkLink;
extern link_t *chunkschedLink;
// KIV_EXPORT_OS_USER_ENV: 0 none, 1 append, 2 prepend; KIV_LOAD_BASHRC_SRC: 0 or 1.
extern int loadExeUserEnv;
extern int loadBashrc;
// Set after a dynamic reconfiguration: the next kill pass runs at once.
extern int stopContainerImmediately;

// ---- Calls of the daemon used by the service model ----------------------------
// Each is defined by the issue named beside it; until then by a stand-in.

// Asks the main loop to write an instance snapshot (K3).
void setNeedSnapshot(int need);
// Gives the listed hosts back and empties the table; kind 0 normal, 2 blocked (K3).
int dorelease(const char *allocId, hash_t *hosts, int kind, int isMD);
// Kill list (K4): marks and appends / unmarks and unlinks; both return the holder.
wub_container_t *addToDelList(wub_container_t *holder);
wub_container_t *removeFromDelList(wub_container_t *holder);
// Handles (K4).
dak_handle_t *getDAKHandleFromSrv(wub_service_t *service);
dak_handle_t *getDAKHandleFromSC(wub_container_t *holder);
dak_handle_t *getDAKHandleFromVC(dak_container_t *container);
// Instance and host handling of the daemon (K4).
int releaseDecisions(wub_service_t *service, wub_allocatedHost_t *host, link_t *decisionIds);
int releaseUselessSlotsByHost(wub_service_t *service, wub_allocatedHost_t *host);
int killSI(const char *serviceName, hash_t *instances);
int stopSIFromHostMd(const char *decisionId, wub_allocatedHost_t *host);
int stopInstance(wub_service_t *service, int *count, int mode);
int adjustMaxResByMaxInstanceForMDS(wub_service_t *service, int maxInstances);
int adjustMaxResByMaxInstanceForSBS(wub_service_t *service, int maxInstances);
int updMDSubdemand(wub_service_t *service);
// Rebuilds the service's cleanup-host list from the hosts that match its
// requirement now (host information records, host name first); -1 for no service.
int prepareCleanup4Srv(wub_service_t *service, int count, dak_hostinfo *hosts);
int handleServiceFailoverFencingResult(wub_serviceInstance_t *instance, containerstatechg *change);

// Surplus release and instance limits (K6).
// Gives back n slots of one host (flags 1); the counts are put back when the master
// refuses. The library's result.
int releaseHostSlot(wub_service_t *service, wub_allocatedHost_t *host, int n);
// Stops one instance for good and lowers the service's maximum by one, in the
// definition file too: 0, -1 (no service or context), 35 (maximum below 2), 23 (file
// not written) or 9 (not renamed); on 23 and 9 nothing changed.
int adjustServiceMaxByOne(wub_service_t *service, wub_serviceInstance_t *instance);

// ---- Calls of the daemon into the service model ----------------------------------

// Grants and instances (controller/model/wubgrant.h has the rest of them);
// The host stored under name, or under a name that equalhost takes for it; its key
// is copied into nameOut (at most min(nameOutSize, 1024) bytes, always ended).
wub_allocatedHost_t *getHostFromHashTab(hash_t *hosts, const char *name, char *nameOut, int nameOutSize);
int addResource2Alloc(wub_allocation_t *allocation, dak_host *host, dak_hostattr *attrs);
int addResource2Alloc_md(wub_allocation_t *allocation, kiv_decision_md *decision, dak_hostattr *attrs);
int addDecToHostMD(wub_allocation_t *allocation, wub_allocatedHost_t *host, kiv_decision_md *decision);
int updateHostAttr(wub_allocatedHost_t *host, dak_hostattr *attrs);
int reclaimResource2Alloc(wub_allocation_t *allocation, dak_host *host);
int createKIVContainerHolder(wub_serviceInstance_t *instance, const char *containerId, const char *decisionId);
int terminateContainer(dak_handle_t *handle, const char *containerId, int flags);
int delayReleaseInstance(wub_serviceInstance_t *instance, int flags, int exitValue);
int releaseHostInstance(wub_service_t *service, wub_allocatedHost_t *host);
int delayReleaseHostInstance(wub_service_t *service, wub_allocatedHost_t *host, int kind, int flag);
int releaseHost(wub_service_t *service, wub_allocatedHost_t *host, int type);
int stopInstances(wub_service_t *service, int mode);
int updateHostStateFromSI(wub_serviceInstance_t *instance);
// Dynamic reconfiguration. previousRequest is the request in force before the
// change in the service's own form: dak_allocreq for a slot service,
// kiv_allocreq_md for a multi-dimensional one; null counts as an unchanged
// requirement. markedOnly 1 stops only the instances marked toStop.
int adjustDynamicReconfig(wub_service_t *service, const void *previousRequest, int markedOnly);
int getExpectedServiceMaxInstance(wub_service_t *service);
int getExpectedHostMaxInstanceNum(wub_service_t *service, wub_allocatedHost_t *host);
int adjustHostInstance(wub_service_t *service, wub_allocatedHost_t *host, int *adjusted);
int getNumReleasingInstance(link_t *instances);
int terminateSIByHostInfo(wub_service_t *service, int count, dak_hostinfo *hosts);
int reallocMDRes(wub_service_t *service, int units, const char *resreq);
int updateMinMaxInstances(wub_service_t *service, float max, int maxFlags, float min, int minFlags);
// Logon, recovery and the housekeeping passes (K3, M2).
int logondak(wub_t *ctx);
// Recovery from the registration replies of the classic client (each reply may be
// null; 0) and of the multi-dimensional one (0, -1 for null info); the end of the
// multi-dimensional recovery callbacks settles its services (0).
int recovery(dak_allocation_info_reply *allocs, dak_container_info_reply *containers,
             dak_reclaim_info_reply *reclaims);
int recovery_md(kiv_recoveryinfo_md *info);
int handleRecoverEndEventMD(void);
// 1 when the multi-dimensional recovery under way gave the decision back for a
// reclaim the registration listed, else 0: its replay starts nothing.
int decisionGivenBackInRecovery(const char *decisionId);
int checkContainer(int arg);
int checkServiceCred(int arg);
// The periodic checks of one service (M4): the instance check with the results of
// its start batch (recount set to 1 when hosts were given back), the fencing start
// (0 started, -1 no definition or a failure, -2 the host was out of reach), the
// termination retry, the end of a host migration and the idle-host cleanup; and the
// log-off of both handles (0, 1 when one log-off failed, -1 without a handle).
void checkSI(wub_service_t *service);
void handleStartSIResult(wub_service_t *service, int code, dak_chunkret_t **rets, int count, int *recount);
int startFencing(wub_serviceInstance_t *instance);
void checkSITerminate(wub_service_t *service);
void handleHAErrorMigrate(wub_service_t *service);
void checkCleanupReadyOrTimeout(wub_service_t *service);
int logoffdak(wub_t *ctx);

// ---- Start-up, main loop and exit -----------------------------------------------

// Process-wide switches of the start-up: debug (2 under -2), the IPv6 switch and the
// audit log's permission inheritance.
extern int debug;
extern int enableIPv6;
extern int auditLogInherit;
// A pending exit cause (0 none): 106 from the SIGTERM and SIGINT handler, 105 from
// the lost-connection callback; read once per main-loop pass. Lock-free, so that a
// signal handler and another thread may store into it.
extern std::atomic<int> exitFlagbySig;
// Set through setNeedSnapshot; the main loop clears it and writes the snapshot.
extern int needSnapshot;
// Log-on contexts of the client connections by the decimal text of their socket;
// made by security_init.
extern hash_t *sectab;

// Builds the context from confDir, opens the log, the client port and both
// master-daemon handles, registers and loads the definitions. 0; every failure ends
// the process.
int wub_init(char *confDir);
// The main loop; never returns.
[[noreturn]] void wub_mainloop(void);
void houseKeeping(void);
void checkDakkdAlive(void);
void upd_EslotSize_Ins(void);
void handleDeath(int sig);
void signal_init(void);
// Loads the security plug-in from dir (a name holding "/" is refused); 0 or -1.
int security_init(const char *dir, const char *name, const char *conf);
int opendak(wub_t *ctx);
int registerdak(wub_t *ctx);
int registerdak_md(wub_t *ctx);

// ---- Client connections -----------------------------------------------------------

int nioinit(wub_t *ctx);
// Serves the channels of one poll pass.
void donio(list_t *ready);
int processCSMsg(chanRecord *chan);
int enqueueheader2(chanRecord *chan, struct header *hdr);
void sockdown_(chanRecord *chan);
int isValidOpCode(struct header *hdr);
// Connection-level requests: log-on (12), log-off (14), subscription (16).
void do_logon(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_logoff(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_subNotification(XDR *xdrs, chanRecord *chan, struct header *hdr);

// ---- Master-daemon event queue ----------------------------------------------------

int callback_addResource(allocreply *grant);
int callback_reclaimForce(dak_allocreclaim *reclaim);
int callback_containerStateChg(containerstatechg *change);
int callback_hostStateChg(hoststatechange *change);
int callback_connectionLost(char *clientName);
int callback_containerUserInfoUpdate(containerUserInfoUpdate *update);
int callback_containerUsageUpdate(containerUsageUpdate *update);
int callback_allocUnitUpdateMDS(kiv_unitupdatereply_md *reply);
int callback_addResourceMDS(kiv_allocreply_md *grant);
int callback_reclaimForceMDS(kiv_allocreclaim_md *reclaim);
int callback_recoverMDS(kiv_recoveryreply_md *reply);
// Drains the event queue, then gives back held hosts.
void dodakkd(void);
// Runs one queued message: 1 to be run again, 0 done, -1 a type without handler.
int processDAKMsg(wub_message_t *message);

// ---- Permissions, audit and the request handlers of one service ------------------

// 1 when KIV_RBAC_COMPATIBILITY is "Y" (any case): every KIV_SERVICE_VIEW check is
// then allowed without asking the master. Set by initRBAC.
extern int rbacCompatibilityEnabled;
void initRBAC(void);
// The user of the channel's completed log-on, owned by its security context; null
// when the channel has not logged on.
char *getuser(chanRecord *chan);
// Checks one permission for the services given (or, for a null array or count below
// 1, every service of serviceList) with one request to the master; allowed gets one
// slot per service. 0 when at least one is allowed, else 15, 105, 129 or 145.
int checkRbacPermission(chanRecord *chan, wub_service_t **services, int count, const char *permission,
                        int *allowed);
// The consumers on which the user holds the permission, as the master lists them
// (the caller frees *out); 0 or 129.
int getConsumerList4Permission(const char *user, const char *permission, char **out);
int isClusterAdmin(const char *user);
// 0 when the master knows the user, else -1.
int checkUser(const char *name);
// The impersonation check of a definition: 0, 198, 199, 201, 202 or a check's code.
int checkImpersonate(chanRecord *chan, wub_service_t *service);
int wub_compare_consumer(const char *a, const char *b);
// The audit record of a service enabled (enable 1) or disabled with the status.
void do_audit(const char *user, wub_service_t *service, int enable, int status);
// Whether the channel's user holds a permission on no object in particular: 0 with
// *allowed set, 15 or 105.
int checkSrvgrpPermission(chanRecord *chan, const char *permission, int *allowed);

// Dependency trees and the cross-references of services and service groups.
int checkPermissionInDependencyTree(chanRecord *chan, wub_service_t *service, int *allowed);
int checkPermission4ServiceGroupInDependencyTree(chanRecord *chan, const char *groupName, int *allowed);
int autoStartInDependencyTree(wub_service_t *service);
int autoStart4ServiceGroupInDependencyTree(const char *groupName);
// isDepended and handleDependencyOnGroup are declared with the event handlers.
int addSgInfotoSrv(wub_service_t *service, const char *groupName);
int rmSgInfofromSrv(wub_service_t *service, const char *groupName);
int updateSrvgrp4Srv(int operation, const char *serviceName, const char *groupName);
int addDependentSrv2Srvgrp(const char *serviceName, wub_srvgrp_t *group);
int rmDependentSrv4Srvgrp(const char *serviceName, wub_srvgrp_t *group);

// Enable (2), disable (4), freeze (28), unfreeze (30); the queries 8, 26 and 50.
void do_enableService(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_disableService(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_freezeService(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_unfreezeService(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_queryService(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_queryService2(XDR *xdrs, chanRecord *chan, struct header *hdr);
int checkPermission_fillServiceInfoReply(wub_service_info_reply *reply, const char *serviceName,
                                         chanRecord *chan, int *status);
int checkPermission_fillServiceInfo2Reply(wub_service_info2_reply *reply, wub_service_filter *filter,
                                          chanRecord *chan, int limit, int *status);
int fillServiceInfo(wub_service_t *service, wub_service_info *info);
int fillServiceInfo2(wub_service_t *service, wub_service_info2 *info, wub_service_filter *filter, int limit);
int fillAllocInfo4Service(wub_allocation_t *allocation, wub_service_alloc_info *info);
int fillServiceGroupInfo(wub_service_t *service, wub_service_info *info);
wub_service_instance_info2 *createServiceInstanceInfo2(wub_serviceInstance_t *instance);
int matchServiceInstanceState(int mask, int state);
wub_rusage *updateUsageFromSrv(wub_rusage *usage, wub_service_t *service);

// ---- Master-daemon event handlers: grants, container changes, usage --------------
// Each returns 1 when its message must be run again (a batch filled up), 0 when done
// and -1 for a message that cannot be used.

int do_addResource(allocreply *grant);
int do_addResource_md(kiv_allocreply_md *grant);
// The outcome of one start batch: endResult is dak_endchunk's result.
void handleStartContainerResults(wub_service_t *service, int endResult, dak_chunkret_t **rets, int count);
// Settles an instance whose container ended after a release, stop or hold; the
// caller frees the container record. 0.
int handleSignalResp(wub_serviceInstance_t *instance, int flag);
// flag: non-zero drops an allocated host left without slots or decisions.
int do_containerStateChange(containerstatechg *change, int flag);
int do_containerUserInfoChange(containerUserInfoUpdate *update);
void siExitWithSpecifiedValue(wub_service_t *service, wub_serviceInstance_t *instance, int exitValue);
int isExitWithSpecifiedValue(int exitValue, wub_service_policy *policy);
int findEnvVar(dak_container_spec *activity, const char *entry);
int countSelectHost(dak_allocreq *request);
// A new text with the first "${HOSTNAME}" of url replaced by host, or null.
char *wub_sub_HOSTNAME_in_defaultURL(const char *url, const char *host);
int deleteServiceFromMonitor(wub_service_t *service);
// From the dependency trees: 1 when another service depends on service (the first
// in priority order through *dependent), else 0; and the groups' dependents kept
// in step (operation 0 adds the service, 1 removes it).
int isDepended(wub_service_t *service, wub_service_t **dependent);
int handleDependencyOnGroup(wub_service_t *service, int operation);
int do_containerUsageUpdate(containerUsageUpdate *update);
void fillSIUsage(dak_container_rusage_rpt *report);
void updateSIUsage(wub_serviceInstance_t *instance, const char *containerId, dak_container_rusage *usage);
// Fills entry with the allocation id and the held-instances text (both owned by the
// entry afterwards). 0, or -1 without allocation or when memory runs out (the entry
// is left empty then, and nothing must be stored).
int constructMetadata(wub_service_t *service, dak_metadata_info *entry);
// Release checks of an ended instance that carried a release mark (flag as above).
int checkReleaseToKiv(wub_serviceInstance_t *instance, int flag);
int checkReleaseToKivMDS(wub_serviceInstance_t *instance, int flag);
void handleCleanupExecutionResult(wub_container_t *holder, containerstatechg *change);

// ---- Reclaims, recovery replays, instance control and cleanup ends ---------------

// Queue event types 2, 11 and 12: 1 when the message must be run again (a batch
// filled up), 0 when done, -1 when nothing could be done.
int do_reclaimResource(dak_allocreclaim *reclaim);
int do_reclaimResource_md(kiv_allocreclaim_md *reclaim);
int do_recoverResource_md(kiv_recoveryreply_md *reply);
// Stops the instances of one reclaimed decision of kind 1; 0, or -1 when the
// decision or its host is not the allocation's.
int handleReclaimResourceMD(kiv_decision_md *decision, wub_allocation_t *allocation);
// Instance control: operations 18 and 24.
void do_controlInstance(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_controlInstance2(XDR *xdrs, chanRecord *chan, struct header *hdr);
// 0, 1 for an empty name, 6 for an unknown service, 59 while an instance-error
// migration holds a host blocked and the migrate bit is set.
int checkHAErrorMigrateConflict(const char *serviceName, int flags);
// The audit object text of an operation-24 restart or stop (the caller frees it).
int buildSIInfo(wub_service_instance_control_req *request, hash_t *indexes, char **text);
// The stop, restart and migrate routines; 0 or a controller error code.
int stopSIOfService(const char *serviceName, const char *index, int flags, int kind);
int stopSIOnHost(const char *host, const char *serviceName, int flags, int kind);
int removeBhostFromSalloc(const char *serviceName, const char *host, int flags);
int migrateHost(wub_service_instance_control_req *request);
int stopSI4Service(const char *serviceName, hash_t *indexes);
int hasHoldSI4Host(wub_allocatedHost_t *host);
int hasUnknownSI4Host(wub_allocatedHost_t *host);
int isAllowMigrate4Host(wub_allocatedHost_t *host);

// The -C run: builds the context from dir (its kivsc_conf.xml) and loads the
// definitions of dir/services. Returns the process exit status: 0 when the
// configuration and every definition passed, else 1.
int checkConf(char *dir);

}  // extern "C"

namespace kiv::server {

// Empties the XML error buffer before a parse.
void clearXmlErrors();
// Points the XML library's messages of the calling thread at xmlErrorBuffer (the
// daemon's main thread, first thing in main): each as its line and column and the
// library's words, never with the input's text around the error.
void captureXmlErrors();

// The handlers' allocation: a zeroed array of n elements of size bytes (both above
// 0); when memory runs out the daemon ends with status 1, so null never comes back.
void *gcalloc(size_t n, size_t size);
// A copy made with gcalloc; null for null.
char *gstrdup(const char *text);

}  // namespace kiv::server
