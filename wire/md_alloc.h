// Multi-dimensional allocations: the allocation request (310) and the registration
// record of reply 314; the decisions that grant units on hosts, the allocation reply
// (311 and the pushed grant 312), the allocations a registered client holds, the
// reclaims and the two information replies.
#pragma once

#include "wire/libxdr.h"
#include "wire/md.h"
#include "wire/md_linger.h"

extern "C" {

// Allocation flags.
#define KIV_ALLOC_KEEP_BLOCKED_HOSTS 0x40  // keep the allocation's blocked-host list
#define KIV_ALLOC_SERVICE 0x800           // set by the controller on service allocations

// Operation 310; also nested in every allocation. Owns everything it points to.
typedef struct kiv_allocreq_md {
    char *name;
    char *consumer;
    char *resourcePlanName;
    int flags;
    int maxUnitsPerHost;  // -1: no limit
    int number1;
    int number2;
    int subDemandCount;
    kiv_alloc_sub_demand_md **subDemands;
    int dimensionCount;
    char **dimensionNames;  // the order in which every unit lists its values
    kiv_reqattr_md *reqAttr;  // may be null
} kiv_allocreq_md;

// The client library's table of event callbacks; defined by the client library.
struct dak_callbacks;

// First element of reply 314; the wire form of the classic registration request.
// callbacks never travels and is left alone by the codec.
typedef struct kiv_registerreq {
    char *name;
    char *description;
    struct dak_callbacks *callbacks;
    int flags;
    int minutes;
} kiv_registerreq;

// One unit granted on one host.
typedef struct kiv_decision_md {
    char *decisionId;
    char *allocId;
    char *text1;
    int number1;
    char *hostName;
    char *text2;
    char *text3;
    kiv_unit_md *unit;
    int textCount;
    char **texts;
    int number2;
    int number3;
    kiv_linger_md *linger;  // travels with peers of version 11 and later; may be null
} kiv_decision_md;

typedef struct kiv_allocreply_md {
    char *allocId;
    char *text1;
    char *clientName;
    int decisionCount;
    kiv_decision_md **decisions;
    int hostAttrCount;
    kiv_hostattr_md **hostAttrs;  // one list per distinct decision host
    int textCount;
    char **texts;
} kiv_allocreply_md;

typedef struct kiv_allocation_md {
    char *allocId;
    kiv_allocreq_md *request;  // a null request travels as an empty one
    int decisionCount;
    kiv_decision_md **decisions;
    int hostAttrCount;
    kiv_hostattr_md **hostAttrs;
    int textCount;
    char **texts;
    char *text1;
    char *text2;
} kiv_allocation_md;

typedef struct kiv_allocation_md_info_reply {
    int allocationCount;
    kiv_allocation_md **allocations;
} kiv_allocation_md_info_reply;

typedef struct kiv_reclaim_md {
    char *text1;
    int number1;
    int decisionCount;
    kiv_decision_md **decisions;
} kiv_reclaim_md;

typedef struct kiv_reclaim_md_info_reply {
    int reclaimCount;
    kiv_reclaim_md **reclaims;
} kiv_reclaim_md_info_reply;

// Record form; the free direction releases the members and zeroes the record, which
// stays with its owner. A null reqAttr encodes as a count of 0; decode always
// allocates one.
bool_t xdr_kiv_allocreq_md(XDR *xdrs, kiv_allocreq_md *req, struct header *hdr);
// Record form; decode does not clear the record, so callbacks keeps its value.
bool_t xdr_kiv_registerreq(XDR *xdrs, kiv_registerreq *reg, struct header *hdr);

// Pointer form. A null decision encodes as an empty one; the other records need one.
bool_t xdr_kiv_decision_md(XDR *xdrs, kiv_decision_md **decision, struct header *hdr);
bool_t xdr_kiv_allocreply_md(XDR *xdrs, kiv_allocreply_md **reply, struct header *hdr);
bool_t xdr_kiv_allocation_md(XDR *xdrs, kiv_allocation_md **allocation, struct header *hdr);
bool_t xdr_kiv_reclaim_md(XDR *xdrs, kiv_reclaim_md **reclaim, struct header *hdr);
// Record form; the records stay with their owners.
bool_t xdr_kiv_allocation_md_info_reply(XDR *xdrs, kiv_allocation_md_info_reply *reply,
                                        struct header *hdr);
bool_t xdr_kiv_reclaim_md_info_reply(XDR *xdrs, kiv_reclaim_md_info_reply *reply,
                                     struct header *hdr);

int xdrsize_kiv_allocreq_md(const kiv_allocreq_md *req);
int xdrsize_kiv_registerreq(const kiv_registerreq *reg);
// A null decision is bounded as the empty decision it is sent as.
int xdrsize_kiv_decision_md(const kiv_decision_md *decision);
int xdrsize_kiv_allocreply_md(const kiv_allocreply_md *reply);
int xdrsize_kiv_allocation_md(const kiv_allocation_md *allocation);
int xdrsize_kiv_allocation_md_info_reply(const kiv_allocation_md_info_reply *reply);
int xdrsize_kiv_reclaim_md(const kiv_reclaim_md *reclaim);
int xdrsize_kiv_reclaim_md_info_reply(const kiv_reclaim_md_info_reply *reply);

// Release functions of the client library. Each does nothing for null and returns
// null (the record is gone), so that a caller may write p = kiv_free_...(p).

// With members: the strings, the demands (kiv_free_subdemand_md), the requested
// attributes and the dimension names; always the record.
kiv_allocreq_md *kiv_free_allocreq_md(kiv_allocreq_md *req, int withMembers);
// Everything the decision owns, its lingering group included, and the decision.
kiv_decision_md *kiv_free_decision_md(kiv_decision_md *decision);
// Each of the n decisions and the array; nothing when null or n is 0 or less.
kiv_decision_md **kiv_free_decision_array_md(kiv_decision_md **decisions, int n);
kiv_allocreply_md *kiv_free_allocreply_md(kiv_allocreply_md *reply);
// Everything the allocation owns (the request with members) and the allocation.
kiv_allocation_md *kiv_free_allocation_md(kiv_allocation_md *allocation);
// Each of the n allocations and the array; nothing when the array is null.
kiv_allocation_md **kiv_free_allocation_md_array(kiv_allocation_md **allocations, int n);
kiv_reclaim_md *kiv_free_reclaim_md(kiv_reclaim_md *reclaim);
// Each of the n reclaims and the array; nothing when the array is null.
kiv_reclaim_md **kiv_free_reclaim_md_array(kiv_reclaim_md **reclaims, int n);

}  // extern "C"
