// Decision queries of both generations (operations 328 and 345) and the decision
// update request (349).
#pragma once

#include "wire/allocreply.h"
#include "wire/libxdr.h"
#include "wire/md_alloc.h"

extern "C" {

// One filter; what field selects on is the master daemon's enumeration. On the
// wire field goes first.
typedef struct kiv_decision_filter_spec {
    char *value;
    int field;
} kiv_decision_filter_spec;

// Decision information request of the newer interface (328).
typedef struct kiv_decisioninforeq_md {
    int filterCount;
    kiv_decision_filter_spec **filters;
} kiv_decisioninforeq_md;

// The same request of the classic interface (345).
typedef struct kiv_decisioninforeq {
    int filterCount;
    kiv_decision_filter_spec **filters;
} kiv_decisioninforeq;

// Reply 329: the texts travel bare, the decisions as elements.
typedef struct kiv_decision_info_reply {
    int textCount;
    char **texts;
    int decisionCount;
    kiv_decision_md **decisions;
} kiv_decision_info_reply;

// Reply 346: one host record per decision found.
typedef struct kiv_dak_decision_info_reply {
    int hostCount;
    kiv_host **hosts;
} kiv_dak_decision_info_reply;

// Decision update request (349); the reply has no body.
typedef struct kiv_updatedecisionreq {
    char *allocationId;
    char *decisionId;
    char *text3;
    char *text4;
    int number1;
    int number2;
} kiv_updatedecisionreq;

// Pointer form; an empty location encodes as field 0 and the empty string.
bool_t xdr_kiv_decision_filter_spec(XDR *xdrs, kiv_decision_filter_spec **filter,
                                    struct header *hdr);
// Freeing keeps filterCount; freeing a null classic request succeeds.
bool_t xdr_kiv_decisioninforeq_md(XDR *xdrs, kiv_decisioninforeq_md *req, struct header *hdr);
bool_t xdr_kiv_decisioninforeq(XDR *xdrs, kiv_decisioninforeq *req, struct header *hdr);
// Freeing sets both counts to 0.
bool_t xdr_kiv_decision_info_reply(XDR *xdrs, kiv_decision_info_reply *reply,
                                   struct header *hdr);
// Freeing keeps hostCount.
bool_t xdr_kiv_dak_decision_info_reply(XDR *xdrs, kiv_dak_decision_info_reply *reply,
                                       struct header *hdr);
// Freeing sets both numbers to 0; freeing a null request succeeds.
bool_t xdr_kiv_updatedecisionreq(XDR *xdrs, kiv_updatedecisionreq *req, struct header *hdr);

int xdrsize_kiv_decision_filter_spec(const kiv_decision_filter_spec *filter);
int xdrsize_kiv_decisioninforeq_md(const kiv_decisioninforeq_md *req);
int xdrsize_kiv_decisioninforeq(const kiv_decisioninforeq *req);
int xdrsize_kiv_decision_info_reply(const kiv_decision_info_reply *reply);
int xdrsize_kiv_dak_decision_info_reply(const kiv_dak_decision_info_reply *reply);
int xdrsize_kiv_updatedecisionreq(const kiv_updatedecisionreq *req);

}  // extern "C"
