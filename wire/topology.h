// Topology queries (operation 347, reply 348): filters, the request, and the reply's
// trees of flat node lists. Every record, string and array is separately allocated.
#pragma once

#include "wire/libxdr.h"

extern "C" {

// What the filter selects on is the master daemon's enumeration.
typedef struct kiv_topo_filter_spec {
    int field;
    char *value;
} kiv_topo_filter_spec;

typedef struct kiv_topo_req {
    int filterCount;
    kiv_topo_filter_spec **filters;
} kiv_topo_req;

typedef struct kiv_topo_node {
    char *text1;
    char *text2;
    char *text3;
} kiv_topo_node;

typedef struct kiv_topo_tree {
    char *text;
    int nodeCount;
    kiv_topo_node **nodes;
} kiv_topo_tree;

typedef struct kiv_topo_reply {
    int treeCount;
    kiv_topo_tree **trees;
} kiv_topo_reply;

// Pointer-form codecs. An empty location encodes as the zeroed record (a filter of
// field 0 and the empty string, a node of three empty strings, a tree of the empty
// string and no nodes) and stays empty.
bool_t xdr_kiv_topo_filter_spec(XDR *xdrs, kiv_topo_filter_spec **filter, struct header *hdr);
bool_t xdr_kiv_topo_node(XDR *xdrs, kiv_topo_node **node, struct header *hdr);
bool_t xdr_kiv_topo_tree(XDR *xdrs, kiv_topo_tree **tree, struct header *hdr);

// A null request encodes as an empty request and frees as nothing; decoding needs a
// record. Freeing leaves the counts as they were.
bool_t xdr_kiv_topo_req(XDR *xdrs, kiv_topo_req *req, struct header *hdr);
bool_t xdr_kiv_topo_reply(XDR *xdrs, kiv_topo_reply *reply, struct header *hdr);

int xdrsize_kiv_topo_filter_spec(const kiv_topo_filter_spec *filter);
int xdrsize_kiv_topo_req(const kiv_topo_req *req);
int xdrsize_kiv_topo_reply(const kiv_topo_reply *reply);

// Releases count trees with their nodes, and the array; nothing for count <= 0 or a
// null array.
void kiv_clear_topo_trees(int count, kiv_topo_tree **trees);
// Releases the request's filters and nulls its array; the record and filterCount
// stay with the owner.
void kiv_free_toporeq(kiv_topo_req *req);

}  // extern "C"
