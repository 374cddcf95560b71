// The classic allocation request with its resource demands, preferred hosts and
// topology policies.
#pragma once

#include "wire/libxdr.h"
#include "wire/linger.h"

extern "C" {

// Request flags.
#define DAK_ALLOC_DEMANDS 0x8         // demandCount and the demands are on the wire
#define DAK_ALLOC_SUPERVISOR 0x10     // the controller's own supervisor allocation
#define DAK_ALLOC_PREFER_HOSTS 0x20   // the demands carry preferred hosts
#define DAK_ALLOC_KEEP_BLOCKED 0x40   // keep the blocked-host list

// Context flags a request hands to its demand codec in the header's flags word.
#define DAK_DEMAND_CTX_PREFER_HOSTS 0x1
#define DAK_DEMAND_CTX_LINGER_TAGS 0x2
#define DAK_DEMAND_CTX_TEXT4 0x4

// A preferred host of a demand.
typedef struct dak_alloc_prefer_host {
    char *hostName;
    int number1;
    int number2;
} dak_alloc_prefer_host;

// A topology level.
typedef struct kiv_topo {
    char *text1;
    char *text2;
    int number1;
    int number2;
} kiv_topo;

// A topology policy; owns its level.
typedef struct kiv_topo_policy {
    int number1;
    int number2;
    kiv_topo *topo;
} kiv_topo_policy;

// A topology policy between demands; owns its strings and its policy.
typedef struct kiv_inter_sub_demand_policy {
    int stringCount;
    char **strings;
    kiv_topo_policy *policy;
} kiv_inter_sub_demand_policy;

// A resource demand (pointer form); owns everything it points to.
typedef struct dak_alloc_sub_demand {
    char *name;
    int policyCount;
    kiv_topo_policy **policies;
    char *text1;
    int number1;
    int slots;
    char *text2;
    char *text3;
    int number2;
    int preferHostCount;
    dak_alloc_prefer_host **preferHosts;
    int lingerTagCount;
    dak_lingertag **lingerTags;
    char *text4;
} dak_alloc_sub_demand;

// The allocation request, coded in a plain and in an extended form (which adds the
// inter-demand policies). Owns everything it points to.
typedef struct dak_allocreq {
    char *name;
    char *consumer;
    char *groupName;
    char *resourceRequirement;
    int minslots;
    int maxslots;
    int flags;
    int number;
    int demandCount;
    dak_alloc_sub_demand **demands;
    int policyCount;
    kiv_inter_sub_demand_policy **policies;
    char *text1;
    char *text2;
} dak_allocreq;

typedef dak_allocreq dak_allocreq_ext;

bool_t xdr_dak_allocreq(XDR *xdrs, dak_allocreq *req, struct header *hdr);
// The body of the allocation request, operation 8.
bool_t xdr_dak_allocreq_ext(XDR *xdrs, dak_allocreq *req, struct header *hdr);

// Demand forms: current (what every request sends), oldest, and oldest with
// preferred hosts. The current form reads the context flags of the header.
bool_t xdr_dak_alloc_sub_demand_new(XDR *xdrs, dak_alloc_sub_demand **demand,
                                    struct header *hdr);
bool_t xdr_dak_alloc_sub_demand(XDR *xdrs, dak_alloc_sub_demand **demand, struct header *hdr);
bool_t xdr_dak_alloc_sub_demand_ext(XDR *xdrs, dak_alloc_sub_demand **demand,
                                    struct header *hdr);
bool_t xdr_dak_alloc_prefer_host(XDR *xdrs, dak_alloc_prefer_host **host, struct header *hdr);

// Encoding an empty slot of these three sends a zeroed record.
bool_t xdr_kiv_topo(XDR *xdrs, kiv_topo **topo, struct header *hdr);
bool_t xdr_kiv_topo_policy(XDR *xdrs, kiv_topo_policy **policy, struct header *hdr);
bool_t xdr_kiv_inter_sub_demand_policy(XDR *xdrs, kiv_inter_sub_demand_policy **policy,
                                       struct header *hdr);

int xdrsize_dak_allocreq(const dak_allocreq *req);
int xdrsize_dak_allocreq_ext(const dak_allocreq *req);
int xdrsize_dak_alloc_sub_demand(const dak_alloc_sub_demand *demand);
int xdrsize_dak_alloc_sub_demand_ext(const dak_alloc_sub_demand *demand);
int xdrsize_dak_alloc_prefer_host(const dak_alloc_prefer_host *host);
int xdrsize_kiv_topo(const kiv_topo *topo);
int xdrsize_kiv_topo_policy(const kiv_topo_policy *policy);
int xdrsize_kiv_inter_sub_demand_policy(const kiv_inter_sub_demand_policy *policy);

// Releases a request with everything it owns, then the record; null does nothing.
void dak_free_allocreq(dak_allocreq *req);

}  // extern "C"

namespace kiv {

// The demand context of a request: the demands carry linger tags and their last
// string from peer version 6.
inline int demandContext(const header *hdr)
{
    return hdr != nullptr && hdr->version >= 6
        ? DAK_DEMAND_CTX_LINGER_TAGS | DAK_DEMAND_CTX_TEXT4
        : 0;
}

// Releases the members of a request (any form) and zeroes it; keeps the record.
void releaseAllocreq(dak_allocreq *req);

}  // namespace kiv
