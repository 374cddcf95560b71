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
#include "client/dakevent.h"
#include "client/libdak.h"
#include "controller/model/wubservice.h"
#include "wire/allocreply.h"
#include "wire/events.h"
#include "wire/hosts.h"
#include "wire/md_events.h"
#include "wire/register.h"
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
// A zeroed array of n elements of size bytes; ends the daemon when memory runs out
// (K4).
void *gcalloc(size_t n, size_t size);
int handleServiceFailoverFencingResult(wub_serviceInstance_t *instance, containerstatechg *change);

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
int checkContainer(int arg);
int checkServiceCred(int arg);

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

// The -C run: builds the context from dir (its kivsc_conf.xml) and loads the
// definitions of dir/services. Returns the process exit status: 0 when the
// configuration and every definition passed, else 1.
int checkConf(char *dir);

}  // extern "C"

namespace kiv::server {

// Empties the XML error buffer before a parse.
void clearXmlErrors();

// What the stand-in of simulateReleaseInstanceResult was handed, in call order, until
// the event handlers process a made-up container end (K4).
struct SimulatedRelease {
    wub_serviceInstance_t *instance;
    int flags;
    int exitValue;
};
std::vector<SimulatedRelease> &simulatedReleases();

}  // namespace kiv::server
