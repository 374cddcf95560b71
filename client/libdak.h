// Master-daemon client library: process-wide switches, the helpers every request
// builder shares, the handle with its configuration and master selection, the
// request/reply primitive and the query and administration requests.
//
// Every call that fails returns -1 or null and leaves the library error number
// (dak_errno, foundation/liberr.h) set; the texts are dak_strerror's.
#pragma once

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include "foundation/liberr.h"
#include "foundation/libstate.h"
#include "wire/admin.h"
#include "wire/events.h"
#include "wire/hostgroup.h"
#include "wire/libxdr.h"
#include "wire/register.h"
#include "wire/slotinfo.h"
#include "wire/user.h"

extern "C" {

// ---- Library configuration -------------------------------------------------------

// The connection settings a handle is opened with. Allocated zeroed; owned by the
// handle once dak_open2 took it.
typedef struct dak_libconf {
    char *masterList;    // blank-separated master host names, never empty
    int port;            // above 0
    int connectTimeout;  // seconds allowed for one TCP connect
    int readTimeout;     // seconds allowed for a reply, the TLS hand-shake, idle keep-alive
    int tls;             // 1: the connection runs TLS
    char *tlsParams;     // TLS parameter text, or null
    int ipv6;            // 1: IPv6 support switched on
} dak_libconf_t;

// Options of dak_open; the caller's record, read only.
typedef struct dak_openopts {
    char *confPath;  // configuration file to read, or null
    int flags;       // kept with the handle, read by nobody
} dak_openopts_t;

// A new configuration from kiv.conf (confPath when given, else kiv.conf in
// $KIV_ENVDIR, else in $KIV_CONFDIR, else the reader's default); environment
// variables override the file. Null with error 42 for a missing or empty master
// list, a missing or non-positive port, a transport security other than "SSL" or a
// missing or non-positive TLS port; 2 when memory runs out.
dak_libconf_t *dak_libconf(const char *confPath);
void dak_free_libconf(dak_libconf_t *conf);

// The value of one kiv.conf key as a new string (free it with dak_free_string).
// The file is confPath, else kiv.conf in $KIV_ENVDIR, $KIV_CONFDIR or /etc; an
// environment variable of the same name overrides it. Null with error 1 for a null
// key, 48 when the key has no value.
char *dak_getconfparam(const char *key, const char *confPath);

// Free *p and null it; a null address or pointer is ignored.
void dak_free_string(char **p);
void dak_free_double(double **p);

// ---- Handles ---------------------------------------------------------------------

// One connection to a master daemon; opaque to callers.
typedef struct dak_handle dak_handle_t;

// A pushed event of the master daemon: an event code and its record (owned by the
// event). Codes 1 to 13 are pushed by the master, 14 to 17 made by the library.
typedef struct dak_message {
    int code;
    void *content;
} dak_message_t;

// A connected handle to a master of the configured master list, or null with the
// error number set (42 configuration, 2 memory, 26 socket, 25 no master answers,
// or the TLS layer's number).
dak_handle_t *dak_open(const dak_openopts_t *options);
// As dak_open with count master records given instead of kiv.conf: the first record
// that opens wins; null with error 1 for bad records, else the last attempt's error.
dak_handle_t *dak_openbyname(int count, const dak_libconf_t *masters);
// Builds and connects a handle with conf, which it takes over (also on failure).
dak_handle_t *dak_open2(dak_libconf_t *conf);
// Logs off, stops the receiving thread and frees the handle; null is ignored.
void dak_close(dak_handle_t *h);
// Creates the handle's per-thread batching key once. 0, or -1 with error 117.
int dak_usetls(dak_handle_t *h);

// Address list of a host name through the client's name service, set up on the
// first call from KIV_CONFDIR and KIV_PREFERRED_IP_MASK. Free it with
// kivns_freeaddrinfo. Null when the name does not resolve.
struct addrinfo *dak_getAddrinfoByName(const char *name);

// Fills the 256-byte buffer sa with the first address of name. With no (or an
// empty) name the buffer gets the loopback address of the preferred family. 0, or
// -1 for a null buffer or a given name that does not resolve.
int gethostaddrex(struct sockaddr *sa, const char *name);
// The first IPv4 address of name in network order; 127.0.0.1 when it does not
// resolve.
unsigned int gethostaddr(const char *name, const char *masks);

// The proxy look-ups of the name service, forwarded unchanged: 0 with the proxy
// host (borrowed, or null for none) and port, or -1 with a new error text; the last
// error text as a new string (or null).
int kivns_getProxy_wrapper(const char *host, int port, char **proxyHost, int *proxyPort,
                           char **errText);
void kivns_getProxyLastError_wrapper(char **text);

// Ends the logon of a handle; 0 for a handle that is not logged on.
int dak_logoff(dak_handle_t *h);

// ---- Request/reply primitive ----------------------------------------------------

// Writes the encoded request (header and body, or none) and reads messages until
// the reply of operation `expected`, queueing pushed events met on the way. The
// reply's header goes to *hdr and its body to *body (freed when body is null).
// The body length, or -1 with the error number set (64 in recovery, 26 socket, 27
// time-out, 3 bad header, 13 oversized body, or the status of an error reply 110).
// The caller still tests hdr->status.
int calldakkd(dak_handle_t *h, char *request, int length, struct header *hdr, char **body,
              int expected);

// ---- Query and administration requests ------------------------------------------

// Stores the release word of the protocol (dak_header_version); 0.
int dak_initialize_int(int version);

// What dak_getHostInfo asks for: hosts satisfying requirement ("" for every host),
// restricted to hostNames (null-terminated; null or empty for no restriction).
typedef struct dak_hostquery {
    char *requirement;
    char **hostNames;
} dak_hostquery;

dakname *dak_uname(dak_handle_t *h);
int dak_halt(dak_handle_t *h);
int dak_reboot(dak_handle_t *h);
hostgroup *dak_hostgroups(dak_handle_t *h, int *count);
char *dak_trees(dak_handle_t *h);
char *dak_allocations(dak_handle_t *h);
char *dak_vmstat(dak_handle_t *h);
clients *dak_clients(dak_handle_t *h, int *count);
int dak_getlogonuser4win(dak_handle_t *h, dak_logon_user4win_req *request,
                         dak_logon_user4win_reply *reply);
int dak_getHostInfo(dak_handle_t *h, dak_hostquery *query, dak_hostinfo **hosts,
                    char ***attrNames);
int dak_getHostSummary(dak_handle_t *h, dak_hostsummary *summary);
int dak_getMasterHostList(dak_handle_t *h, dak_masterlist *list);
int dak_getDefinedHostType(dak_handle_t *h, dak_hosttypes *types);
int dak_removeclient(dak_handle_t *h, const char *clientName);
// The registered clients named clientName (null asks for ""): their number with the
// records in *result (the caller clears each with dak_clear_clientinfo and frees the
// array), or -1 with the error number set.
int dak_locate(dak_handle_t *h, const char *clientName, dak_clientinfo **result);
int dak_unblock4alloc(dak_handle_t *h, const char *allocId, char **hostNames);
int dak_block4alloc(dak_handle_t *h, int option, const char *allocId, int count,
                    char **hostNames);
int dak_verifyconsumerpath(dak_handle_t *h, const char *path, const char *second);
int dak_verifyresreq(dak_handle_t *h, const char *requirement);
int dak_checkHostInResreq(dak_handle_t *h, const char *requirement);
int dak_getdistance(dak_handle_t *h, dak_distancereq *request, double **distances);
int dak_gethostgroupinfo(dak_handle_t *h, kiv_hostgroupreq_t *request,
                         dak_hostgroupinfo **groups);
int dak_setmasterlist(dak_handle_t *h, char **hostNames);
int dak_debug(dak_handle_t *h, dak_debugreq *request);
int dak_gettimeintervals(dak_handle_t *h, const char *name, char **out);

// Permission answers of one user for n objects (1: allowed), in order. 0 with the
// error number 0, or -1 (3 when the reply does not decode).
int dak_isallowed_array(dak_handle_t *h, dak_rbacreq *auth, int n, char **objects, const char *permission,
                        int *answers);

}  // extern "C"
