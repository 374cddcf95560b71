// Consumer trees, resource-plan texts and consumer properties: the records with which
// a client reads and replaces the consumer tree and resource plans of the master
// daemon and adds, changes and reads the properties of one consumer.
#pragma once

#include "wire/libxdr.h"

extern "C" {

// Consumer-tree request (operation 67). sortConsumers travels from peer version 9.
typedef struct dak_consumertreereq {
    int selector;
    int sortConsumers;
} dak_consumertreereq;

// Consumer request (operation 225).
typedef struct dak_consumerreq {
    int selector;
} dak_consumerreq;

// Resource-plan request, older form. schedulerName travels from peer version 7,
// option from 9.
typedef struct dak_resplanreq {
    char *planName;
    char *schedulerName;
    int option;
} dak_resplanreq;

// Resource-plan request, newer form (operation 343); option2 travels with option.
typedef struct kiv_resplanreq {
    char *planName;
    char *schedulerName;
    int option;
    int option2;
} kiv_resplanreq;

// The consumer tree or a resource plan as one XML text; its codec takes the address
// of the text pointer.
typedef struct dak_csmtree_reply {
    char *text;
} dak_csmtree_reply;

// Request to replace the consumer tree or a resource plan below a consumer, older
// form (operation 104). auxText and auxValue travel from peer version 9.
typedef struct dak_setcsmtree {
    char *consumerPath;
    char *text;
    char *auxText;
    int auxValue;
} dak_setcsmtree;

// Newer form (operation 341); auxValue2 travels with auxValue.
typedef struct kiv_setcsmtree {
    char *consumerPath;
    char *text;
    char *auxText;
    int auxValue;
    int auxValue2;
} kiv_setcsmtree;

// Properties of one consumer. The record owns every string and array; each list is
// count owned strings. text2 travels from peer version 7, list4 and list5 from 10.
typedef struct dak_consumer_prop {
    char *consumerName;
    int list1Count;
    char **list1;
    int list2Count;
    char **list2;
    int list3Count;
    char **list3;
    char *text1;
    int value1;
    int value2;
    char *text2;
    int list4Count;
    char **list4;
    int list5Count;
    char **list5;
} dak_consumer_prop;

// Four further numbers of a consumer; owns nothing.
typedef struct dak_consumer_additional_prop {
    int extra1;
    int extra2;
    int extra3;
    int extra4;
} dak_consumer_additional_prop;

// Consumer properties followed by the additional numbers (owned record).
typedef struct dak_consumer_prop_ext {
    dak_consumer_prop prop;
    dak_consumer_additional_prop *additional;
} dak_consumer_prop_ext;

// The consumer reply (operation 226): value travels before propCount.
typedef struct dak_consumer_reply {
    int propCount;
    dak_consumer_prop_ext *props;
    int value;
} dak_consumer_reply;

bool_t xdr_dak_consumertreereq(XDR *xdrs, dak_consumertreereq *req, struct header *hdr);
bool_t xdr_dak_consumerreq(XDR *xdrs, dak_consumerreq *req, struct header *hdr);
bool_t xdr_dak_resplanreq(XDR *xdrs, dak_resplanreq *req, struct header *hdr);
bool_t xdr_kiv_resplanreq(XDR *xdrs, kiv_resplanreq *req, struct header *hdr);
bool_t xdr_dak_csmtree_reply(XDR *xdrs, char **text);
bool_t xdr_dak_setcsmtree(XDR *xdrs, dak_setcsmtree *req, struct header *hdr);
bool_t xdr_kiv_setcsmtree(XDR *xdrs, kiv_setcsmtree *req, struct header *hdr);
bool_t xdr_dak_consumer_prop(XDR *xdrs, dak_consumer_prop *prop, struct header *hdr);
bool_t xdr_dak_consumer_prop_ext(XDR *xdrs, dak_consumer_prop_ext *prop, struct header *hdr);
bool_t xdr_dak_consumer_additional_prop(XDR *xdrs, dak_consumer_additional_prop *add);
bool_t xdr_dak_consumer_reply(XDR *xdrs, dak_consumer_reply *reply, struct header *hdr);

// Size bounds; the consumer-tree and consumer requests give 8 and 4 even for null.
int xdrsize_dak_consumertreereq(const dak_consumertreereq *req);
int xdrsize_dak_consumerreq(const dak_consumerreq *req);
int xdrsize_dak_resplanreq(const dak_resplanreq *req);
int xdrsize_kiv_resplanreq(const kiv_resplanreq *req);
int xdrsize_dak_set_consumertree_req(const dak_setcsmtree *req);
int xdrsize_kiv_set_consumertree_req(const kiv_setcsmtree *req);
int xdrsize_dak_consumer_prop(const dak_consumer_prop *prop);
int xdrsize_dak_consumer_prop_ext(const dak_consumer_prop_ext *prop);
int xdrsize_dak_consumer_reply(const dak_consumer_reply *reply);

// Frees the name, the five lists (counts 0) and both texts; the values stay.
dak_consumer_prop *dak_clear_consumerprop(dak_consumer_prop *prop);
// dak_clear_consumerprop, then frees the additional record.
dak_consumer_prop_ext *dak_clear_consumerprop_ext(dak_consumer_prop_ext *prop);
// Clears each of the propCount entries and frees the array; propCount keeps its
// value (encoding the reply afterwards fails until the count is reset).
dak_consumer_reply *dak_clear_consumer_reply(dak_consumer_reply *reply);

}  // extern "C"
