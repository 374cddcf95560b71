// The smaller records of the client protocol: service groups and the group-query
// reply, the service names of a failed group enable or disable, the per-service
// results of the consumer requests and the cleanup containers of a removal. Codec
// and size conventions as in controller/wubproto.h.
#pragma once

#include "controller/wubproto.h"

extern "C" {

// One service group; also the body of the group changes 40, 42, 46 and 48 and, in a
// failed reply of those and of the deletion 44, the names at fault.
typedef struct wub_service_group_info {
    char *name;
    char *description;
    int memberCount;
    char **members;
    wub_rusage rusage;    // summed over the members; from version 9
} wub_service_group_info;

// Reply 39.
typedef struct wub_service_group_info_reply {
    int count;
    wub_service_group_info *groups;
} wub_service_group_info_reply;

// Replies 53 and 55 when they fail.
typedef struct wub_srv_info_reply {
    int count;
    char **names;
} wub_srv_info_reply;

// Replies 35 and 37: one controller error code per service acted on.
typedef struct wub_service_group_exec_info {
    int count;
    char **names;
    int *results;
} wub_service_group_exec_info;

// Reply 7: the cleanup containers the removal started.
typedef struct wub_cleanup_activity_info {
    int count;
    char **containerIds;
} wub_cleanup_activity_info;

// Decoding failures and the free direction clear the record; a failed encode leaves
// it as it was (the daemon's records share their strings with its groups).
bool_t xdr_wub_service_group_info(XDR *xdrs, wub_service_group_info *group, struct header *hdr);
bool_t xdr_wub_service_group_info_reply(XDR *xdrs, wub_service_group_info_reply *reply,
                                        struct header *hdr);
bool_t xdr_wub_srv_info_reply(XDR *xdrs, wub_srv_info_reply *reply);
bool_t xdr_wub_service_group_exec_info(XDR *xdrs, wub_service_group_exec_info *info);
bool_t xdr_wub_cleanup_activity_info(XDR *xdrs, wub_cleanup_activity_info *info);

// Bound of one wub_service_group_info (the usage record always counted).
int xdrsize_wub_srvgrp_info_reply(const wub_service_group_info *group);
// Bound of a wub_service_group_info_reply.
int xdrsize_wub_srvgrps_info_reply(const wub_service_group_info_reply *reply);
int xdrsize_wub_srv_info_reply(const wub_srv_info_reply *reply);
int xdrsize_cleanup_activity_info(const wub_cleanup_activity_info *info);
int xdrsize_wub_service_group_exec_info(const wub_service_group_exec_info *info);

// Destructors; null does nothing. The clear functions set the counts to 0.
void wub_clear_srvgrp_info(wub_service_group_info *group);  // usage back to unknown
void wub_free_srvgrp_info(wub_service_group_info *group);
void wub_clear_srvgrp_info_reply(wub_service_group_info_reply *reply);
void wub_free_srvgrp_info_reply(wub_service_group_info_reply *reply);
void wub_clear_srv_info_reply(wub_srv_info_reply *reply);
void wub_free_srv_info_reply(wub_srv_info_reply *reply);
void wub_clear_cleanup_activity_info(wub_cleanup_activity_info *info);
void wub_free_cleanup_activity_info(wub_cleanup_activity_info *info);
void wub_clear_service_group_exec_info(wub_service_group_exec_info *info);

}  // extern "C"
