// Changing a classic allocation: the reallocation request (new slot limits, new
// demands) and the release request (hosts or slots given back, lingering groups
// handed over).
#pragma once

#include "wire/allocreq.h"
#include "wire/hosts.h"
#include "wire/libxdr.h"
#include "wire/linger.h"

extern "C" {

// Reallocation flags (besides DAK_ALLOC_DEMANDS).
#define DAK_REALLOC_BY_MASTER 0x2        // decided by dakkd
#define DAK_REALLOC_DEMAND_ELEMENTS 0x10  // the demands are elements with preferred hosts
#define DAK_REALLOC_NEW_RESREQ 0x100     // resourceRequirement holds a new requirement

// Release flag (besides DAK_ALLOC_DEMANDS): the client library does not report the
// release to its own event queue.
#define DAK_RELEASE_NO_EVENT 0x20

// Operation 45. Owns everything it points to. The string list never travels (it is
// gated on a header version no peer sends).
typedef struct dak_reallocreq {
    char *allocId;
    int minslots;
    int maxslots;
    int flags;
    int demandCount;
    dak_alloc_sub_demand **demands;
    char *resourceRequirement;
    char *text3;
    char *text2;
    int stringCount;
    char **strings;
} dak_reallocreq;

// Operation 47. Owns everything it points to.
typedef struct dak_releasereq {
    char *allocId;
    int hostCount;
    dak_host *hosts;
    int flags;
    int demandCount;
    dak_alloc_sub_demand **demands;
    int lingerCount;
    dak_linger **lingers;
} dak_releasereq;

// Both return 0 for a null stream or request.
bool_t xdr_dak_reallocreq(XDR *xdrs, dak_reallocreq *req, struct header *hdr);
bool_t xdr_dak_releasereq(XDR *xdrs, dak_releasereq *req, struct header *hdr);

int xdrsize_dak_reallocreq(const dak_reallocreq *req);
int xdrsize_dak_releasereq(const dak_releasereq *req);

}  // extern "C"
