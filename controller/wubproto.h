// Records of the controller's client protocol on WUB_PORT, with their XDR codecs,
// size bounds and destructors, and the small routines beside them (state texts, the
// instance-to-slot ratio, the main loop's try-lock).
//
// Codecs: xdr_<record>(stream, record, header) returns 1 or 0 and takes its
// direction from the stream. Encode writes every field (senders write version 12);
// decode fills the caller's record, zeroed first, and reads a field only when the
// received header's version carries it; free releases the members as the record's
// clear function does. A failed decode releases what it decoded into the record
// (the caller still owns the record); a failed encode leaves the record as it was.
// Nested records travel as length-prefixed elements whose unread tail a decoder
// skips. Every peer count and length is bounded by the bytes left before anything
// is allocated. A null stream or record gives 0.
//
// Size bounds: xdrsize_<record>(record[, header]) is never below the encoded size
// for that header's version (every field when the header is null); 0 for a null
// record. A sender allocates the bound plus 28 for the message header.
//
// Ownership: a decoded record owns all its members. A record the daemon fills for a
// reply shares strings with the service model and is never passed to these
// destructors.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "controller/wubdef.h"
#include "wire/libxdr.h"

extern "C" {

// Resource usage of an instance, or its sum over a service or a service group.
// -1.0 and -1 mean unknown. The three totals travel as one 32-bit unit each,
// clamped to that range.
typedef struct wub_rusage {
    float usageGauge1;
    int usageLevel;
    float usageGauge2;
    float usageGauge3;
    int64_t usageTimeTotal;
    int64_t usageCounter1Total;
    int64_t usageCounter2Total;
} wub_rusage;

typedef struct wub_service_host_info {
    char *hostName;
    char *hostType;
    int slots;            // slots granted on the host
    int decisionCount;    // multi-dimensional decisions on the host; from version 10
} wub_service_host_info;

typedef struct wub_service_alloc_info {
    char *allocationId;
    int hostCount;
    wub_service_host_info *hosts;
    int blockedHostCount;
    char **blockedHosts;  // always written, read from version 3
} wub_service_alloc_info;

typedef struct wub_service_instance_info {
    int state;            // instance state, 0 NULL to 9 TENTATIVE
    char *containerId;    // empty when the instance has none
    char *hostName;
    int index;            // 1-based instance index within the service
    int indexPerHost;
    char *userInfo;
    char *virtualIP;
    wub_rusage rusage;
} wub_service_instance_info;

// One service of the service query (operations 8 and 50).
typedef struct wub_service_info {
    wub_service_context context;
    wub_service_policy policy;            // all zero when the service has none
    int state;
    wub_service_alloc_info allocInfo;     // all zero without allocation
    char *definitionText;
    int instanceCount;
    wub_service_instance_info *instances;  // oldest first
    int groupCount;
    char **groups;                        // service groups holding the service
    wub_service_network_policy networkPolicy;
    wub_rusage rusage;
} wub_service_info;

typedef struct wub_service_info_reply {
    int count;
    wub_service_info *infos;
} wub_service_info_reply;

typedef struct wub_service_instance_info2 {
    int state;
    char *containerId;
    char *hostName;
    int index;
    char *resourceGroup;
    int indexPerHost;
    char *userInfo;
    char *logPath;
    char *virtualIP;
    wub_rusage rusage;
    time_t pidStartTime;
    int pid;
} wub_service_instance_info2;

// One service of the filtered query (operation 26); parts held through pointers.
typedef struct wub_service_info2 {
    wub_service_context *context;
    wub_service_policy *policy;
    int state;
    wub_service_alloc_info *allocInfo;
    char *definitionText;
    int instanceCount;
    wub_service_instance_info2 **instances;  // those that passed the filter
    int totalInstances;
    int stateCountCount;
    int *stateCounts;                        // instances per instance state
    wub_service_network_policy *networkPolicy;  // null when none
    wub_rusage rusage;
} wub_service_info2;

typedef struct wub_service_info2_reply {
    int count;
    wub_service_info2 **infos;
} wub_service_info2_reply;

// The filter of operation 26. Empty strings match anything.
typedef struct wub_service_filter {
    int operation;        // carried, not interpreted
    char *serviceName;
    char *instanceIndex;  // decimal text
    int stateMask;        // bit n for instance state n; 0 for any
    char *hostName;
    char *resourceGroup;
    char *groupName;      // every service of this group
} wub_service_filter;

// Push of operation 20.
typedef struct wub_service_statechange {
    char *serviceName;
    int previousState;
    int newState;
    char *allocationId;   // empty without allocation
} wub_service_statechange;

// Push of operation 21.
typedef struct wub_service_instance_statechange {
    char *serviceName;
    int index;
    char *hostName;
    int previousState;
    int newState;
    char *containerId;
    char *errorText;      // library text of the last start error; empty when none
} wub_service_instance_statechange;

// Instance-location flags.
#define WUB_LOCATION_RESTART 0
#define WUB_LOCATION_MIGRATE 1
#define WUB_LOCATION_UNBLOCK 2
#define WUB_LOCATION_STOP 4

// One target of an instance-control request.
typedef struct wub_service_instance_location {
    char *hostName;
    char *serviceName;
    char *instanceIndex;  // decimal text
    int flags;
} wub_service_instance_location;

// Batch instance-control types.
#define WUB_CONTROL_RESTART 0
#define WUB_CONTROL_MIGRATE 1
#define WUB_CONTROL_STOP 2

// Body of operation 24.
typedef struct wub_service_instance_control_req {
    int operation;        // carried, not interpreted
    int count;
    int type;             // 0 restart, 1 migrate, 2 stop
    wub_service_instance_location **locations;
} wub_service_instance_control_req;

// Body of operation 32.
typedef struct wub_config_service_req {
    char *serviceName;
    int maxInstances;
    int stopIndexCount;
    char **stopIndexes;   // decimal texts of the instances to stop
    float MaxInstances;
    int MaxInstancesFlags;
    int minInstances;
    float MinInstances;
    int MinInstancesFlags;
} wub_config_service_req;

// Codecs of the service-definition records.
bool_t xdr_wub_service_context(XDR *xdrs, wub_service_context *ctx, struct header *hdr);
bool_t xdr_wub_service_instance_def(XDR *xdrs, wub_service_instance_def *def,
                                    struct header *hdr);
bool_t xdr_wub_service_policy(XDR *xdrs, wub_service_policy *policy, struct header *hdr);
bool_t xdr_wub_service_depCondSrc(XDR *xdrs, wub_service_depCondSrc *cond);
bool_t xdr_wub_service_network_policy(XDR *xdrs, wub_service_network_policy *np,
                                      struct header *hdr);
bool_t xdr_wub_service_vip_settings(XDR *xdrs, wub_service_vip_settings *vip);

// Codecs of the protocol's own records.
bool_t xdr_wub_rusage(XDR *xdrs, wub_rusage *usage, struct header *hdr);
bool_t xdr_wub_service_info(XDR *xdrs, wub_service_info *info, struct header *hdr);
bool_t xdr_wub_service_info_reply(XDR *xdrs, wub_service_info_reply *reply,
                                  struct header *hdr);
bool_t xdr_wub_service_alloc_info(XDR *xdrs, wub_service_alloc_info *alloc,
                                  struct header *hdr);
bool_t xdr_wub_service_host_info(XDR *xdrs, wub_service_host_info *host, struct header *hdr);
bool_t xdr_wub_service_instance_info(XDR *xdrs, wub_service_instance_info *inst,
                                     struct header *hdr);
bool_t xdr_wub_service_info2(XDR *xdrs, wub_service_info2 *info, struct header *hdr);
bool_t xdr_wub_service_info2_reply(XDR *xdrs, wub_service_info2_reply *reply,
                                   struct header *hdr);
bool_t xdr_wub_service_instance_info2(XDR *xdrs, wub_service_instance_info2 *inst,
                                      struct header *hdr);
bool_t xdr_wub_service_filter(XDR *xdrs, wub_service_filter *filter, struct header *hdr);
bool_t xdr_wub_service_statechange(XDR *xdrs, wub_service_statechange *change);
bool_t xdr_wub_service_instance_statechange(XDR *xdrs,
                                            wub_service_instance_statechange *change);
// Operation 18: the kind (coded first, 0 to 4) chooses the fields that follow; any
// other kind carries nothing more.
bool_t xdr_wub_service_instance_location(XDR *xdrs, wub_service_instance_location *loc,
                                         int *kind, struct header *hdr);
// One location of operation 24; the request's type chooses the fields and is not
// coded. A type other than 0 to 2 codes nothing.
bool_t xdr_wub_service_instance_location2(XDR *xdrs, wub_service_instance_location *loc,
                                          int type);
// A type other than 0 to 2 carries no locations: such a request decodes only with a
// count of 0 or less.
bool_t xdr_wub_service_instance_control_req(XDR *xdrs, wub_service_instance_control_req *req);
bool_t xdr_wub_config_service_req(XDR *xdrs, wub_config_service_req *req, struct header *hdr);

// Size bounds (see the top of this file).
int xdrsize_wub_service_context(const wub_service_context *ctx,
                                const struct header *hdr = nullptr);
int xdrsize_wub_service_instance_def(const wub_service_instance_def *def,
                                     const struct header *hdr = nullptr);
int xdrsize_wub_service_policy(const wub_service_policy *policy,
                               const struct header *hdr = nullptr);
int xdrsize_xdr_wub_service_depCondSrc(const wub_service_depCondSrc *cond);
int xdrsize_wub_service_network_policy(const wub_service_network_policy *np);
int xdrsize_wub_service_vip_settings(const wub_service_vip_settings *vip);
int xdrsize_wub_rusage(const wub_rusage *usage);
int xdrsize_wub_service_info(const wub_service_info *info, const struct header *hdr = nullptr);
int xdrsize_wub_service_info_reply(const wub_service_info_reply *reply,
                                   const struct header *hdr = nullptr);
int xdrsize_wub_service_alloc_info(const wub_service_alloc_info *alloc,
                                   const struct header *hdr = nullptr);
int xdrsize_wub_service_host_info(const wub_service_host_info *host,
                                  const struct header *hdr = nullptr);
int xdrsize_wub_service_instance_info(const wub_service_instance_info *inst,
                                      const struct header *hdr = nullptr);
int xdrsize_wub_service_info2(const wub_service_info2 *info,
                              const struct header *hdr = nullptr);
int xdrsize_wub_service_info2_reply(const wub_service_info2_reply *reply,
                                    const struct header *hdr = nullptr);
int xdrsize_wub_service_instance_info2(const wub_service_instance_info2 *inst,
                                       const struct header *hdr = nullptr);
int xdrsize_wub_service_filter(const wub_service_filter *filter,
                               const struct header *hdr = nullptr);
int xdrsize_wub_service_statechange(const wub_service_statechange *change);
int xdrsize_wub_service_instance_statechange(const wub_service_instance_statechange *change);
int xdrsize_wub_service_instance_location(const wub_service_instance_location *loc, int kind,
                                          const struct header *hdr = nullptr);
int xdrsize_wub_service_instance_location2(const wub_service_instance_location *loc, int type);
int xdrsize_wub_service_instance_control_req(const wub_service_instance_control_req *req);
int xdrsize_wub_config_service_req(const wub_config_service_req *req,
                                   const struct header *hdr = nullptr);

// Destructors: a clear function frees what the record owns and nulls the freed
// members (counts to 0); null does nothing.
void wub_clear_serviceInfo(wub_service_info *info);
void wub_clear_serviceInfoReply(wub_service_info_reply *reply);
void wub_clear_service_allocinfo(wub_service_alloc_info *alloc);
void wub_clear_service_hostinfo(wub_service_host_info *host);
void wub_clear_serviceInfo2(wub_service_info2 *info);
void wub_clear_serviceInfo2Reply(wub_service_info2_reply *reply);
void wub_clear_filterForServiceInfo(wub_service_filter *filter);
void wub_clear_service_statchange(wub_service_statechange *change);
void wub_clear_service_instance_statechange(wub_service_instance_statechange *change);
void wub_clear_service_instance_location(wub_service_instance_location *loc);
void wub_clear_service_instance_control_req(wub_service_instance_control_req *req);
void wub_clear_service_config_req(wub_config_service_req *req);
// Sets every field to its unknown value; returns its argument.
wub_rusage *wub_clear_rusage(wub_rusage *usage);

// Constant texts (never freed by the caller).
const char *servicestate2str(int state);            // 0 DEFINED .. 8 TENTATIVE
const char *sinstancestate2str(int state);          // 0 NULL .. 9 TENTATIVE
const char *servicestarttype2str(int type);         // 0 AUTOMATIC, 1 MANUAL
// 0 restart, 1 migrate, 2 stop; with bit 0x1 of pastTense their past participles.
const char *sinstanceop2str(int operation, int pastTense);

// Splits an InstanceToSlotRatio text "a:b" into *first and *second. A side that is
// not all decimal digits leaves its output (and, for the first, the second) as it
// was; a null or empty text, or one of 13 characters or more, changes nothing.
// Never sets a default: callers set their own first. Returns the text.
const char *parseRatio(const char *text, int *first, int *second);

// Takes the mutex without waiting: 0 when taken, else the thread library's result.
int wub_mutex_trylock(pthread_mutex_t *mutex);

}  // extern "C"
