// Resource plans of the multi-dimensional generation and the resource plug-in groups
// of a plan: the plan list request (335), the group list request (337), the plan
// delete request (339), the plan and group records and their replies.
#pragma once

#include "wire/libxdr.h"
#include "wire/md.h"

extern "C" {

typedef struct kiv_resplan_filter_spec {
    int field;  // enum: what the filter selects on
    char *value;
} kiv_resplan_filter_spec;

// Field 1 selects the groups of the resource plan named by value.
#define KIV_RPI_GROUP_FILTER_PLAN 1

typedef struct kiv_rpi_group_filter_spec {
    int field;
    char *value;
} kiv_rpi_group_filter_spec;

typedef struct kiv_resplansinforeq {
    kiv_resplan_filter_spec *filter;
} kiv_resplansinforeq;

// The filter location is the first field, so the request's address is also the
// filter codec's argument.
typedef struct kiv_rpigroupinforeq_md_t {
    kiv_rpi_group_filter_spec *filter;
    char *consumer;
} kiv_rpigroupinforeq_md_t;

typedef struct kiv_del_resplan_req {
    char *planName;
} kiv_del_resplan_req;

typedef struct kiv_resource_plan {
    char *text1;
    char *text2;
    char *text3;
    char *text4;
} kiv_resource_plan;

typedef struct kiv_resplan_info_reply {
    int planCount;
    kiv_resource_plan **plans;
} kiv_resplan_info_reply;

// text2 and number1 travel with peers of version 10 and later. The three attribute
// arrays have attributeCount entries each.
typedef struct kiv_rpi_group {
    char *name;
    char *text2;
    int number1;
    char *text3;
    int stringCount;
    char **strings;
    char *text4;
    char *text5;
    char *text6;
    int attributeCount;
    char **attributeNames;
    kiv_value **attributeFirstValues;
    kiv_value **attributeSecondValues;
    int number2;
    int number3;
} kiv_rpi_group;

typedef struct kiv_rpi_group_info_reply {
    int groupCount;
    kiv_rpi_group **groups;
} kiv_rpi_group_info_reply;

// Pointer form; a null filter encodes as field 0 and an empty value.
bool_t xdr_kiv_resplan_filter_spec(XDR *xdrs, kiv_resplan_filter_spec **filter,
                                   struct header *hdr);
bool_t xdr_kiv_rpi_group_filter_spec(XDR *xdrs, kiv_rpi_group_filter_spec **filter,
                                     struct header *hdr);
// Pointer form.
bool_t xdr_kiv_resource_plan(XDR *xdrs, kiv_resource_plan **plan, struct header *hdr);
bool_t xdr_kiv_rpi_group(XDR *xdrs, kiv_rpi_group **group, struct header *hdr);
// Record form; the records stay with their owners. Freeing a null group request,
// group reply or delete request succeeds.
bool_t xdr_kiv_resplansinforeq(XDR *xdrs, kiv_resplansinforeq *req, struct header *hdr);
bool_t xdr_kiv_rpigroupinforeq_md(XDR *xdrs, kiv_rpigroupinforeq_md_t *req, struct header *hdr);
bool_t xdr_kiv_del_resplan_req(XDR *xdrs, kiv_del_resplan_req *req, struct header *hdr);
bool_t xdr_kiv_resplan_info_reply(XDR *xdrs, kiv_resplan_info_reply *reply, struct header *hdr);
bool_t xdr_kiv_rpi_group_info_reply(XDR *xdrs, kiv_rpi_group_info_reply *reply,
                                    struct header *hdr);

int xdrsize_kiv_resplan_filter_spec(const kiv_resplan_filter_spec *filter);
int xdrsize_kiv_rpi_group_filter_spec(const kiv_rpi_group_filter_spec *filter);
int xdrsize_kiv_resplansinforeq(const kiv_resplansinforeq *req);
int xdrsize_kiv_rpigroupinforeq_md(const kiv_rpigroupinforeq_md_t *req);
int xdrsize_kiv_del_resplan_req(const kiv_del_resplan_req *req);
int xdrsize_kiv_resource_plan(const kiv_resource_plan *plan);
int xdrsize_kiv_resplan_info_reply(const kiv_resplan_info_reply *reply);
int xdrsize_kiv_rpi_group(const kiv_rpi_group *group);
int xdrsize_kiv_rpi_group_info_reply(const kiv_rpi_group_info_reply *reply);

// Release functions of the client library. Each does nothing for null and returns
// null (the record is gone), so that a caller may write p = kiv_free_...(p).
kiv_resource_plan *kiv_free_resource_plan(kiv_resource_plan *plan);
// Each of the n plans, then the array; nothing when the array is null or n is 0.
kiv_resource_plan **kiv_free_resource_plan_array(kiv_resource_plan **plans, int n);
kiv_rpi_group *kiv_free_rpi_group(kiv_rpi_group *group);
// Each of the n groups, then the array; nothing when null or n is 0 or less.
kiv_rpi_group **kiv_free_rpi_group_array(kiv_rpi_group **groups, int n);

}  // extern "C"
