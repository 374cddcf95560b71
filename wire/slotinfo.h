// Host distances, the slot information of host groups, a consumer's allocation
// information by host group, the slots of a resource plan, the target host of a
// decision migration and the host extension record.
#pragma once

#include "wire/libxdr.h"

extern "C" {

// Two hosts whose distance is asked (pointer form).
typedef struct dak_hostpair {
    char *host1;
    char *host2;
} dak_hostpair;

// Distance request (operation 229): the pairs travel as elements.
typedef struct dak_distancereq {
    char *text;
    int pairCount;
    dak_hostpair **pairs;
} dak_distancereq;

// Slot-information request for a host group (operation 227).
typedef struct dak_hostslotinfo4group_req {
    char *groupName;
    int hostCount;
    char **hostNames;
    int value;
} dak_hostslotinfo4group_req;

// One host's slots inside the slot records below.
typedef struct dak_hostslotinfo {
    char *hostName;
    int value1;
    int value2;
} dak_hostslotinfo;

// Slot-information reply (228).
typedef struct dak_hostslotinfo4group_reply {
    int value;
    int entryCount;
    dak_hostslotinfo *entries;
} dak_hostslotinfo4group_reply;

// The slots of one host group.
typedef struct dak_hostslotinfo4group {
    char *groupName;
    int entryCount;
    dak_hostslotinfo *entries;
} dak_hostslotinfo4group;

// Slot-information reply, second form (234).
typedef struct dak_hostslotinfo4group2_reply {
    int value;
    int groupCount;
    dak_hostslotinfo4group *groups;
} dak_hostslotinfo4group2_reply;

// Consumer allocation-information request (operation 235).
typedef struct dak_consumerhostallocinfo_req {
    char *consumerName;
    int value;
} dak_consumerhostallocinfo_req;

// One host-group entry of a consumer's allocation information.
typedef struct dak_hostgroupslotinfo {
    char *text1;
    char *text2;
    int value;
} dak_hostgroupslotinfo;

typedef struct dak_consumerhostallocinfo {
    char *consumerName;
    int entryCount;
    dak_hostgroupslotinfo *entries;
} dak_consumerhostallocinfo;

// Consumer allocation-information reply (236).
typedef struct dak_consumerhostallocinfo_reply {
    int recordCount;
    dak_consumerhostallocinfo *records;
} dak_consumerhostallocinfo_reply;

// Request for the slots of a resource plan (operation 273).
typedef struct dak_resplan_inslots_req {
    int value;
    char *text;
} dak_resplan_inslots_req;

// Host extension: text travels only when present is not 0; an empty text decodes
// as null.
typedef struct dak_host_extend {
    int present;
    char *text;
} dak_host_extend;

bool_t xdr_dak_hostpair(XDR *xdrs, dak_hostpair **pair, struct header *hdr);
bool_t xdr_dak_distancereq(XDR *xdrs, dak_distancereq *req, struct header *hdr);
bool_t xdr_dak_hostslotinfo4group_req(XDR *xdrs, dak_hostslotinfo4group_req *req,
                                      struct header *hdr);
bool_t xdr_dak_hostslotinfo4group_reply(XDR *xdrs, dak_hostslotinfo4group_reply *reply);
bool_t xdr_dak_hostslotinfo4group(XDR *xdrs, dak_hostslotinfo4group *group);
bool_t xdr_dak_hostslotinfo4group2_reply(XDR *xdrs, dak_hostslotinfo4group2_reply *reply);
bool_t xdr_dak_consumerhostallocinfo_req(XDR *xdrs, dak_consumerhostallocinfo_req *req);
bool_t xdr_dak_hostgroupslotinfo(XDR *xdrs, dak_hostgroupslotinfo *entry);
bool_t xdr_dak_consumerhostallocinfo(XDR *xdrs, dak_consumerhostallocinfo *info);
bool_t xdr_dak_consumerhostallocinfo_reply(XDR *xdrs, dak_consumerhostallocinfo_reply *reply);
bool_t xdr_dak_resplan_inslots_req(XDR *xdrs, dak_resplan_inslots_req *req);
bool_t xdr_dak_host_extend(XDR *xdrs, dak_host_extend *ext, struct header *hdr);

// The target host of reply 270 as a new string the caller frees, or null.
char *xdr_targethost_a(XDR *xdrs, struct header *hdr);

int xdrsize_dak_hostpair(const dak_hostpair *pair);
int xdrsize_dak_distancereq(const dak_distancereq *req);
int xdrsize_dak_hostslotinfo4group_req(const dak_hostslotinfo4group_req *req);
int xdrsize_dak_hostslotinfo4group_reply(const dak_hostslotinfo4group_reply *reply);
int xdrsize_dak_hostslotinfo4group(const dak_hostslotinfo4group *group);
int xdrsize_dak_hostslotinfo4group2_reply(const dak_hostslotinfo4group2_reply *reply);
int xdrsize_dak_consumerhostallocinfo_req(const dak_consumerhostallocinfo_req *req);
int xdrsize_dak_hostgroupslotinfo(const dak_hostgroupslotinfo *entry);
int xdrsize_dak_consumerhostallocinfo(const dak_consumerhostallocinfo *info);
int xdrsize_dak_consumerhostallocinfo_reply(const dak_consumerhostallocinfo_reply *reply);
int xdrsize_dak_resplan_inslots_req(const dak_resplan_inslots_req *req);

// Release functions; each returns its argument and does nothing for null. Freed
// pointers become null.
// Each host name and the host array; entryCount 0.
dak_hostslotinfo4group_reply *dak_clear_hostslotinfo4groupReply(
    dak_hostslotinfo4group_reply *reply);
// The group name, each host name and the host array; entryCount keeps its value.
dak_hostslotinfo4group *dak_clear_hostslotinfo4group(dak_hostslotinfo4group *group);
// Each group (as above) and the group array; groupCount keeps its value.
dak_hostslotinfo4group2_reply *dak_clear_hostslotinfo4group2_reply(
    dak_hostslotinfo4group2_reply *reply);
dak_consumerhostallocinfo_req *dak_clear_consumerhostallocinfo_req(
    dak_consumerhostallocinfo_req *req);
// The consumer name, both strings of each entry and the entry array.
dak_consumerhostallocinfo *dak_clear_consumerhostallocinfo(dak_consumerhostallocinfo *info);
// Each record (as above) and the record array.
dak_consumerhostallocinfo_reply *dak_clear_consumerhostallocinfo_reply(
    dak_consumerhostallocinfo_reply *reply);

}  // extern "C"
