// Client library of the controller's client protocol, for administration tools: the
// controller's address, connections (plain or TLS), the exchange of one request and
// its reply, logon and logoff through the security plug-in, one call per client
// request, and the subscription to pushed state-change notifications.
//
// Every call reports a failure through the process-wide wuberrno (controller/wuberr.h)
// with a code of the controller error table: -1 or null, with everything taken so far
// released. Reply records are the caller's, zeroed on entry; on success they hold the
// decoded reply, released with their clear functions (controller/wubproto.h,
// controller/wubgroup.h).
#pragma once

#include <openssl/ssl.h>
#include <pthread.h>

#include "channel/secplugin.h"
#include "controller/wubgroup.h"
#include "controller/wubproto.h"
#include "wire/libxdr.h"

extern "C" {

// The two notification callbacks of a subscription; either may be null. Each runs on
// the listener thread with a decoded record that the library clears afterwards.
typedef struct wub_notify_callbacks {
    void (*serviceStateChange)(wub_service_statechange *change);
    void (*instanceStateChange)(wub_service_instance_statechange *change);
} wub_notify_callbacks;

// One connection to the controller. A handle belongs to the thread that opened it,
// except that the listener of a subscription reads from it.
typedef struct wub_handle_t {
    int sock;                       // the connected socket, -1 when none
    pthread_t listener;             // the notification listener when listenerValid
    int listenerValid;
    pthread_mutex_t listenerMutex;  // the listener's reads and the two flags below
    int listenerMutexValid;
    int stopListening;              // set by wub_unsubscribe
    int listenerDone;               // set by the listener when it ends
    wub_notify_callbacks *callbacks;  // private copy
    int useTLS;
    SSL_CTX *tlsContext;
    SSL *tlsConnection;
    char *tlsParams;                // private copy of KIV_CLIENT_TS_PARAMS
    sec_ctx *secCtx;                // the client security context after a logon
} wub_handle_t;

// Who logs on. password and credential are secrets: the library never logs them and
// wipes every copy it makes. credential is in and out: a stored credential to log on
// with, replaced after a successful logon by the new one (or null), which the caller
// owns (and should wipe before freeing).
typedef struct wub_logon_info {
    char *user;
    char *password;
    char *credential;
} wub_logon_info;

// ---- Connection and logon ---------------------------------------------------------

// The controller's host and port: KIV_SC_HOST and KIV_SC_PORT when both are set, the
// port is above 0 and force is not 1; else the address last located in the master
// daemon's registry (unless forced); else the registry's "KIV_SERVICE_CONTROLLER"
// entry, whose description "url=<host>:<port>" is kept for later connections.
// 0 with *host a new string (the caller frees it), or -1: 9 for a null output, 12 when
// the master daemon cannot be opened, 8 for every other failed look-up.
// A set-id process takes no address from the environment.
int getWUBAddr(char **host, int *port, int force);

// Reads KIV_CONNECT_TIMEOUT and KIV_READ_TIMEOUT (seconds; absent or negative: 5 and
// 60) from kiv.conf in $KIV_ENVDIR, $KIV_CONFDIR or /etc (always /etc in a set-id
// process), environment variables overriding. 0, or -1 when the file cannot be read.
int getTimeoutConf(void);

// A connection to the controller, not logged on, through its proxy when one is
// configured and over TLS when KIV_TRANSPORT_SECURITY is "SSL". A refused first
// connect is retried once after a fresh registry look-up. Null with wuberrno set.
wub_handle_t *openwub(void);

// Writes the request (when given and length above 0), waits up to the read time-out
// for the reply, reads its header into *hdr and its body into a new buffer in *body
// (null when it has none; freed when body is null). 0 when the reply's operation is
// `expected`; the status word is the caller's to examine. -1 with 10 (socket, a body
// above 64 MiB, another operation), 11 (time-out), 3 (bad header) or 2.
int callwub_helper(wub_handle_t *h, char *request, int length, struct header *hdr, char **body,
                   int expected);

// openwub and callwub_helper; the connection goes to *handle when handle is given and
// the exchange succeeded, else it is closed. 0 or -1.
int callwub(char *request, int length, struct header *hdr, char **body, int expected,
            wub_handle_t **handle);

// openwub and a logon as user with password, or with the stored credential in
// *credential (credential may be null). With no user, password or credential, empty
// texts are offered. When the default plug-in cannot be loaded the connection is
// returned without logon. Null with wuberrno set.
wub_handle_t *wub_logon(const char *user, const char *password, char **credential);

// Logs a handle off (operation 14); 0 for null or a handle that is not logged on.
int wub_logoff(wub_handle_t *h);

// Releases the handle with its TLS connection, security context, callback copy and
// socket; null is ignored. A subscription is ended with wub_unsubscribe instead.
void closeHandle(wub_handle_t *h);

// Controller error code of a security failure reason: 2 gives 17, 3 gives 20, 5 gives
// 21, anything else 13.
int secreason2wube(int reason);

// The security callback of every logon entry: *text gets a new copy of data and *len
// its length; 1 for a null output, null data or no memory (outputs cleared), else 0.
int getstaticinput(int id, void *data, void *text, void *len);

// ---- Requests ----------------------------------------------------------------------
// 0 on success, -1 with wuberrno set. Missing required arguments give 1 before any
// connection is made. Logged-on calls log on with the logon record, send one request,
// log off and close.

int wub_createservice(const char *definition, wub_logon_info *logon);
int wub_updateservice(const char *definition, wub_logon_info *logon);
int wub_enableservice(const char *serviceName, wub_logon_info *logon);
int wub_disableservice(const char *serviceName, wub_logon_info *logon);
int wub_removeservice(const char *serviceName, wub_logon_info *logon);
// As wub_removeservice, with the cleanup containers the removal started.
int wub_removeservice2(const char *serviceName, wub_cleanup_activity_info *cleanup,
                       wub_logon_info *logon);
int wub_freezeservice(const char *serviceName, wub_logon_info *logon);
int wub_unfreezeservice(const char *serviceName, wub_logon_info *logon);
// Flags pairing migrate, unblock and stop give 28 before anything is sent.
int wub_controlinstance(wub_service_instance_location *location, wub_logon_info *logon);
int wub_controlinstance2(wub_service_instance_control_req *request, wub_logon_info *logon);
int wub_configService(wub_config_service_req *request, wub_logon_info *logon);

// Queries without logon; a null or empty name asks for every service.
int wub_queryservice(const char *serviceName, wub_service_info_reply *reply);
int wub_queryservice2(wub_service_filter *filter, int limit, wub_service_info2_reply *reply);
// The same, logged on when a logon record is given.
int wub_sec_queryservice(const char *serviceName, wub_service_info_reply *reply,
                         wub_logon_info *logon);
int wub_sec_queryservice_filter(wub_service_filter *filter, int limit,
                                wub_service_info2_reply *reply, wub_logon_info *logon);

int wub_enableConsumerService(const char *consumer, wub_logon_info *logon,
                              wub_service_group_exec_info *result);
int wub_disableConsumerService(const char *consumer, wub_logon_info *logon,
                               wub_service_group_exec_info *result);

// Group changes: a refusal with a body fills failure with the names at fault.
int wub_addservicegroup(wub_service_group_info *group, wub_service_group_info *failure,
                        wub_logon_info *logon);
int wub_modifyservicegroup(wub_service_group_info *group, wub_service_group_info *failure,
                           wub_logon_info *logon);
int wub_addservice2group(wub_service_group_info *group, wub_service_group_info *failure,
                         wub_logon_info *logon);
int wub_removeserviceingroup(wub_service_group_info *group, wub_service_group_info *failure,
                             wub_logon_info *logon);
int wub_deleteservicegroup(const char *groupName, wub_service_group_info *failure,
                           wub_logon_info *logon);
int wub_queryservicegroups(const char *groupName, wub_service_group_info_reply *reply,
                           wub_logon_info *logon);
// A refusal with a body fills names with the services at fault.
int wub_enableservicebygroup(const char *groupName, wub_logon_info *logon,
                             wub_srv_info_reply *names);
int wub_disableservicebygroup(const char *groupName, wub_logon_info *logon,
                              wub_srv_info_reply *names);
int wub_sec_queryservicebygroup(const char *groupName, wub_service_info_reply *reply,
                                wub_logon_info *logon);

// ---- Notifications -------------------------------------------------------------------

// Subscribes (operation 16, no logon) and starts the listener thread, which hands
// every pushed operation 20 and 21 to the callbacks. The handle, or null with
// wuberrno set (27 when the controller counts the connection as subscribed).
wub_handle_t *wub_subscribe(wub_notify_callbacks *callbacks);
// Stops the listener (within about a second) and releases the handle; null is ignored.
void wub_unsubscribe(wub_handle_t *h);
// -1 once the listener has ended (the connection broke or sent something that does
// not decode), else 0; 0 for null.
int wub_checknotification(wub_handle_t *h);

}  // extern "C"
