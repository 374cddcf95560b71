// What the master pushes to a multi-dimensional client (grants 312, reclaims 315,
// recovery replies 316, unit update replies 325) with their allocating decoders; the
// recovery information a client holds after registering or sends on reconnecting
// (332); the container transfer request (330); and the decision record request.
#pragma once

#include "wire/container.h"
#include "wire/libxdr.h"
#include "wire/md_alloc.h"

extern "C" {

typedef struct kiv_allocreclaim_md {
    int decisionCount;
    kiv_decision_md **decisions;
    char *clientName;
    int reclaimType;
} kiv_allocreclaim_md;

typedef struct kiv_transcontainerreq_md {
    char *containerId;
    char *target;
} kiv_transcontainerreq_md;

// On the wire: the decision, requestId, then status.
typedef struct kiv_unitupdatereply_md {
    kiv_decision_md *decision;
    int status;  // 0: the update was applied
    char *requestId;
} kiv_unitupdatereply_md;

typedef struct kiv_recoveryinfo_md {
    int allocationCount;
    kiv_allocation_md **allocations;
    int containerCount;
    dak_container_t **containers;
    int reclaimCount;
    kiv_reclaim_md **reclaims;
} kiv_recoveryinfo_md;

typedef struct kiv_recoveryreply_md {
    int allocationCount;
    kiv_allocreply_md **allocations;
} kiv_recoveryreply_md;

typedef struct decision_rec {
    char *text1;
    char *text2;
    char *text3;
    char *text4;
} decision_rec;

typedef struct decision_rec_req {
    int number;
    char *text;
    time_t time;
    int recordCount;
    decision_rec **records;
} decision_rec_req;

// Record form: decode clears the record first; free releases the members and zeroes
// the counts; the record stays with its owner.
bool_t xdr_kiv_allocreclaim_md(XDR *xdrs, kiv_allocreclaim_md *reclaim, struct header *hdr);
bool_t xdr_kiv_transcontainerreq_md(XDR *xdrs, kiv_transcontainerreq_md *req,
                                    struct header *hdr);
bool_t xdr_kiv_unitupdatereply_md(XDR *xdrs, kiv_unitupdatereply_md *reply, struct header *hdr);
bool_t xdr_kiv_recoveryinfo_md(XDR *xdrs, kiv_recoveryinfo_md *info, struct header *hdr);
bool_t xdr_kiv_recoveryreply_md(XDR *xdrs, kiv_recoveryreply_md *reply, struct header *hdr);
bool_t xdr_decision_rec_req(XDR *xdrs, decision_rec_req *req, struct header *hdr);
// Pointer form.
bool_t xdr_decision_rec(XDR *xdrs, decision_rec **rec, struct header *hdr);

// Decoders of pushed events: a new record, or null with nothing left allocated. The
// caller releases it with the record's release function below.
kiv_allocreply_md *xdr_allocreply_md_a(XDR *xdrs, struct header *hdr);
kiv_allocreclaim_md *xdr_allocreclaim_md_a(XDR *xdrs, struct header *hdr);
kiv_unitupdatereply_md *xdr_unitupdatereply_md_a(XDR *xdrs, struct header *hdr);
kiv_recoveryreply_md *xdr_recoveryreply_md_a(XDR *xdrs, struct header *hdr);

int xdrsize_kiv_allocreclaim_md(const kiv_allocreclaim_md *reclaim);
int xdrsize_kiv_transcontainerreq_md(const kiv_transcontainerreq_md *req);
int xdrsize_kiv_unitupdatereply_md(const kiv_unitupdatereply_md *reply);
int xdrsize_kiv_recoveryinfo_md(const kiv_recoveryinfo_md *info);
int xdrsize_kiv_recoveryreply_md(const kiv_recoveryreply_md *reply);
int xdrsize_decision_rec(const decision_rec *rec);
int xdrsize_decision_rec_req(const decision_rec_req *req);

// Release functions of the client library: everything the record owns and the
// record. Each does nothing for null and returns null (the record is gone).
kiv_allocreclaim_md *kiv_free_allocreclaim_md(kiv_allocreclaim_md *reclaim);
kiv_unitupdatereply_md *kiv_free_unitupdatereply_md(kiv_unitupdatereply_md *reply);
kiv_recoveryreply_md *kiv_free_recoveryreply_md(kiv_recoveryreply_md *reply);
// The allocations, each container as dak_free_container does, the reclaims.
kiv_recoveryinfo_md *kiv_free_recoveryinfo_md(kiv_recoveryinfo_md *info);

}  // extern "C"
