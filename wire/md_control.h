// Requests that query and change multi-dimensional allocations once made: the
// allocation information request (317) with its filter, freeing an allocation (319),
// asking for more units (321), changing the unit of one decision (323) and giving
// decisions back (326).
#pragma once

#include "wire/libxdr.h"
#include "wire/md.h"
#include "wire/md_linger.h"

extern "C" {

typedef struct kiv_allocation_filter_spec {
    int field;  // enum: the property the filter selects on
    char *value;
} kiv_allocation_filter_spec;

typedef struct kiv_allocinforeq_md {
    kiv_allocation_filter_spec *filter;  // null: no filtering
} kiv_allocinforeq_md;

typedef struct kiv_allocfreereq_md {
    char *allocId;
} kiv_allocfreereq_md;

typedef struct kiv_reallocreq_md {
    char *allocId;
    int number1;
    int number2;
    int number3;
    char *lastDecisionId;
    int subDemandCount;
    kiv_alloc_sub_demand_md **subDemands;
} kiv_reallocreq_md;

// The unit travels last although it sits before the strings here.
typedef struct kiv_updateunitreq_md {
    char *allocId;
    char *decisionId;
    int number1;
    int number2;
    kiv_unit_md *unit;
    char *text1;
    char *requestId;  // the time of building in whole seconds, as "%d"
} kiv_updateunitreq_md;

typedef struct kiv_releasereq_md {
    char *allocId;
    int number1;
    int decisionIdCount;
    char **decisionIds;
    int textCount;
    char **texts;
    int lingerCount;  // lingers travel with peers of version 11 and later
    kiv_linger_md **lingers;
} kiv_releasereq_md;

// Pointer form; a null filter encodes as field 0 and an empty value.
bool_t xdr_kiv_allocation_filter_spec(XDR *xdrs, kiv_allocation_filter_spec **filter,
                                      struct header *hdr);
// Record form; the requests stay with their owners.
bool_t xdr_kiv_allocinforeq_md(XDR *xdrs, kiv_allocinforeq_md *req, struct header *hdr);
bool_t xdr_kiv_allocfreereq_md(XDR *xdrs, kiv_allocfreereq_md *req, struct header *hdr);
bool_t xdr_kiv_reallocreq_md(XDR *xdrs, kiv_reallocreq_md *req, struct header *hdr);
bool_t xdr_kiv_updateunitreq_md(XDR *xdrs, kiv_updateunitreq_md *req, struct header *hdr);
bool_t xdr_kiv_releasereq_md(XDR *xdrs, kiv_releasereq_md *req, struct header *hdr);

int xdrsize_kiv_allocation_filter_spec(const kiv_allocation_filter_spec *filter);
int xdrsize_kiv_allocinforeq_md(const kiv_allocinforeq_md *req);
int xdrsize_kiv_allocfreereq_md(const kiv_allocfreereq_md *req);
int xdrsize_kiv_reallocreq_md(const kiv_reallocreq_md *req);
int xdrsize_kiv_updateunitreq_md(const kiv_updateunitreq_md *req);
int xdrsize_kiv_releasereq_md(const kiv_releasereq_md *req);

}  // extern "C"
