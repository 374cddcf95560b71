// The smaller records of the master daemon's administrative calls: debug settings, a
// start-up request, the resources available to a consumer, parameter lists, host
// activation, client metadata and the cluster administrators. (The consumer reply
// of the same family lives with the consumer records.)
#pragma once

#include "wire/libxdr.h"

extern "C" {

// One debug object: a class ("alloc", "container", "debug_consumer", "debug_user",
// "debug_host") and the object of that class ("all" for every one).
typedef struct dak_debugobj {
    char *objectClass;
    char *objectName;
} dak_debugobj;

// Request to change the master's debug settings (operation 96); coded in pointer
// form. On the wire the texts go in the order text2, text1, text3.
typedef struct dak_debugreq {
    int kind;
    char *text1;
    int value1;
    int value2;
    char *text2;
    char *text3;
    int objectCount;
    dak_debugobj *objects;
} dak_debugreq;

// Name and value pairs (operations 125 and 208): entry i of both arrays is one pair.
typedef struct dak_params {
    int paramCount;
    char **paramNames;
    char **paramValues;
} dak_params;

// Request to activate a host (operation 127).
typedef struct dak_activatehostreq {
    char *hostName;
    int value1;
    int value2;
    char *text;
} dak_activatehostreq;

// What the master says is available to a consumer (reply 124): four ints whose
// meaning is the master's.
typedef struct dak_get_avail_resources_for_consumer_reply {
    int value1;
    int value2;
    int value3;
    int value4;
} dak_get_avail_resources_for_consumer_reply;

// One metadata item; the controller keys its items by allocation id.
typedef struct dak_metadata_info {
    char *key;
    char *value;
} dak_metadata_info;

// Metadata request (211 stores the items, 213 asks for the keys' values).
typedef struct dak_metadata_req {
    int kind;
    int itemCount;
    dak_metadata_info *items;
} dak_metadata_req;

typedef struct dak_metadata_reply {
    int itemCount;
    dak_metadata_info *items;
} dak_metadata_reply;

// The cluster administrators (reply 216).
typedef struct dak_cluster_admin_info_reply {
    int value;
    int adminCount;
    char **adminNames;
} dak_cluster_admin_info_reply;

bool_t xdr_dak_debugobj(XDR *xdrs, dak_debugobj *obj, struct header *hdr);
// Pointer form: decode stores a new record in *req only when it succeeds.
bool_t xdr_dak_debugreq(XDR *xdrs, dak_debugreq **req, struct header *hdr);
bool_t xdr_dak_startupreq(XDR *xdrs, char **text);
bool_t xdr_dak_get_avail_resources_for_consumer_req(XDR *xdrs, char **first, char **second,
                                                    struct header *hdr);
// The four ints in order; decode zeroes the record first. 0 for a null record.
bool_t xdr_dak_get_avail_resources_for_consumer_reply(XDR *xdrs,
                                                      dak_get_avail_resources_for_consumer_reply *reply);
bool_t xdr_dak_params(XDR *xdrs, dak_params *list, struct header *hdr);
bool_t xdr_dak_activatehostreq(XDR *xdrs, dak_activatehostreq *req);
bool_t xdr_dak_metadata_info(XDR *xdrs, dak_metadata_info *item, struct header *hdr);
bool_t xdr_dak_metadata_req(XDR *xdrs, dak_metadata_req *req, struct header *hdr);
bool_t xdr_dak_metadata_reply(XDR *xdrs, dak_metadata_reply *reply, struct header *hdr);
bool_t xdr_dak_cluster_admin_info_reply(XDR *xdrs, dak_cluster_admin_info_reply *reply,
                                        struct header *hdr);

// 0 for a null consumer, else the bound of the two strings (8 for a null second).
int xdrsize_dak_get_avail_resources_for_consumer_req(const char *consumer, const char *second);
int xdrsize_dak_debugobj(const dak_debugobj *obj);
int xdrsize_dak_debugreq(const dak_debugreq *req);
int xdrsize_dak_activatehostreq(const dak_activatehostreq *req);
int xdrsize_dak_metadata_info(const dak_metadata_info *item);
int xdrsize_dak_metadata_req(const dak_metadata_req *req);
int xdrsize_dak_metadata_reply(const dak_metadata_reply *reply);
int xdrsize_dak_cluster_admin_info_reply(const dak_cluster_admin_info_reply *reply);

// Resets kind to 1 and both values to 0, frees the texts and the objects; count 0.
dak_debugreq *dak_clear_debugreq(dak_debugreq *req);
// Frees hostName and text and sets value2 to 0; value1 keeps its value.
dak_activatehostreq *dak_clear_activatehostreq(dak_activatehostreq *req);
dak_metadata_info *dak_clear_metadata_info(dak_metadata_info *item);
// The next three free their array but keep their count: encoding the record again
// fails until the count is reset.
dak_metadata_req *dak_clear_metadata_req(dak_metadata_req *req);
dak_metadata_reply *dak_clear_metadata_reply(dak_metadata_reply *reply);
dak_cluster_admin_info_reply *dak_clear_cluster_admin_info_reply(
    dak_cluster_admin_info_reply *reply);

}  // extern "C"
