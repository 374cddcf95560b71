// Classic allocation replies and grants, allocations as the master holds them, and
// reclaims that take slots back.
#pragma once

#include "wire/allocreq.h"
#include "wire/hosts.h"
#include "wire/libxdr.h"
#include "wire/linger.h"

extern "C" {

// A grant of hosts and slots (pushed event 27, reply 9). hosts[i] and hostAttrs[i]
// describe the same host; everything pointed to belongs to the record.
typedef struct allocreply {
    char *allocId;
    char *text1;
    int hostCount;
    dak_host *hosts;
    dak_hostattr *hostAttrs;
    char *text2;
    int lingerCount;
    dak_linger **lingers;
} allocreply;

// An allocation the master holds for the client. The extended form differs only in
// how its request travels.
typedef struct dak_allocation {
    char *allocId;
    dak_allocreq *request;
    int hostCount;
    dak_host *hosts;
    dak_hostattr *hostAttrs;
    int blockedHostCount;
    char **blockedHosts;
    char *text1;
    char *text2;
} dak_allocation;

typedef dak_allocation dak_allocation_ext;

typedef struct dak_allocation_info_reply {
    int allocationCount;
    dak_allocation *allocations;
} dak_allocation_info_reply;

typedef dak_allocation_info_reply dak_allocation_info_reply_ext;

// One allocation's slots taken back; of each host only hostName and slots travel.
// reclaimScope 1 takes the whole allocation back.
typedef struct reclaim {
    char *allocId;
    char *text1;
    int hostCount;
    dak_host *hosts;
    int reclaimScope;
} reclaim;

// A reclaim with a list of names; always a separately allocated record.
typedef struct reclaim_ext {
    char *allocId;
    char *text1;
    int hostCount;
    dak_host *hosts;
    int reclaimScope;
    int nameCount;
    char **names;
} reclaim_ext;

typedef struct dak_reclaim_info_reply {
    int reclaimCount;
    reclaim *reclaims;
    int *reclaimValues;
} dak_reclaim_info_reply;

typedef struct dak_reclaim_ext_info_reply {
    int reclaimCount;
    reclaim_ext **reclaims;
    int *reclaimValues;
} dak_reclaim_ext_info_reply;

// Pushed reclaim (event 26).
typedef struct dak_allocreclaim {
    int reclaimCount;
    reclaim *reclaims;
    char *clientName;
    int reclaimType;
} dak_allocreclaim;

// Pushed reclaim to a handle that registered with operation 129.
typedef struct dak_allocreclaim_ext {
    int reclaimCount;
    reclaim_ext **reclaims;
    char *clientName;
    int reclaimType;
} dak_allocreclaim_ext;

// Host entry of the decision information reply (pointer form).
typedef struct kiv_host {
    char *hostName;
    int slots;
    char *extra1;
    char *extra2;
    char *extra3;
    char *extra4;
} kiv_host;

bool_t xdr_allocreply(XDR *xdrs, allocreply *reply, struct header *hdr);
int xdrsize_dak_allocreply(const allocreply *reply);
allocreply *xdr_allocreply_a(XDR *xdrs, struct header *hdr);

bool_t xdr_dak_allocation(XDR *xdrs, dak_allocation *allocation, struct header *hdr);
int xdrsize_dak_allocation(const dak_allocation *allocation);
bool_t xdr_dak_allocation_ext(XDR *xdrs, dak_allocation_ext *allocation, struct header *hdr);
int xdrsize_dak_allocation_ext(const dak_allocation_ext *allocation);

bool_t xdr_dak_allocation_info_reply(XDR *xdrs, dak_allocation_info_reply *reply,
                                     struct header *hdr);
int xdrsize_dak_allocation_info_reply(const dak_allocation_info_reply *reply);
bool_t xdr_dak_allocation_info_reply_ext(XDR *xdrs, dak_allocation_info_reply_ext *reply,
                                         struct header *hdr);
int xdrsize_dak_allocation_info_reply_ext(const dak_allocation_info_reply_ext *reply);

bool_t xdr_reclaim(XDR *xdrs, reclaim *r, struct header *hdr);
int xdrsize_dak_reclaim(const reclaim *r);
bool_t xdr_reclaim_ext(XDR *xdrs, reclaim_ext *r, struct header *hdr);
int xdrsize_dak_reclaim_ext(const reclaim_ext *r);

bool_t xdr_dak_reclaim_info_reply(XDR *xdrs, dak_reclaim_info_reply *reply, struct header *hdr);
int xdrsize_dak_reclaim_info_reply(const dak_reclaim_info_reply *reply);
bool_t xdr_dak_reclaim_ext_info_reply(XDR *xdrs, dak_reclaim_ext_info_reply *reply,
                                      struct header *hdr);
int xdrsize_dak_reclaim_ext_info_reply(const dak_reclaim_ext_info_reply *reply);

bool_t xdr_dak_allocreclaim(XDR *xdrs, dak_allocreclaim *r, struct header *hdr);
int xdrsize_dak_allocreclaim(const dak_allocreclaim *r);
dak_allocreclaim *xdr_allocreclaim_a(XDR *xdrs, struct header *hdr);
bool_t xdr_dak_allocreclaim_ext(XDR *xdrs, dak_allocreclaim_ext *r, struct header *hdr);
int xdrsize_dak_allocreclaim_ext(const dak_allocreclaim_ext *r);
dak_allocreclaim_ext *xdr_allocreclaim_ext_a(XDR *xdrs, struct header *hdr);

bool_t xdr_kiv_host(XDR *xdrs, kiv_host **host, struct header *hdr);
int xdrsize_kiv_host(const kiv_host *host);

// Clear functions keep the record and return it (null gives null).
dak_allocation *dak_clear_allocation(dak_allocation *allocation);
dak_allocation_info_reply *dak_clear_allocationInfoReply(dak_allocation_info_reply *reply);
dak_reclaim_info_reply *dak_clear_reclaimInfoReply(dak_reclaim_info_reply *reply);
dak_reclaim_ext_info_reply *dak_clear_reclaimextInfoReply(dak_reclaim_ext_info_reply *reply);
reclaim *dak_clear_reclaim(reclaim *r);
// Releases the members and, unlike the other clears, the record itself.
void dak_clear_reclaim_ext(reclaim_ext *r);

// Clears count allocations, frees the array and nulls *array.
void dak_free_allocation_array(dak_allocation **array, int count);

// Release a decoded event record with everything it owns, then the record.
void dak_free_allocreply(allocreply *reply);
void dak_free_allocreclaim(dak_allocreclaim *r);
void dak_free_allocreclaim_ext(dak_allocreclaim_ext *r);

}  // extern "C"
