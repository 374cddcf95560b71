// Resource plans: storing a plan or consumer tree under a path, deleting a plan,
// fetching a plan as XML text, as the names of its consumable resources or in
// slots; and the share-by-use table a multi-dimensional demand carries.
#pragma once

#include <libxml/tree.h>

#include "client/dak_internal.h"
#include "wire/consumer.h"
#include "wire/md.h"
#include "wire/resplan.h"
#include "wire/slotinfo.h"

// Namespace of the resource-plan documents of the master daemon (a setting of this
// build, kept in this one place), bound to the prefix "kiv" in queries.
#define KIV_NS_RESOURCE_PLAN "urn:kiv:schema:resource-plan"

extern "C" {

// A parsed plan: the text of each ConsumableResource element, in document order.
typedef struct kiv_resplan_info {
    char *name;
    int count;
    char **resources;
} kiv_resplan_info_t;

// A path must begin with "/"; a longer one ending in "/" loses that character in
// the caller's buffer before it is sent.
int dak_setresourceplan(dak_handle_t *h, char *path, char *document);
// The flag travels as 1 when the argument is 1, else as 0.
int kiv_setresourceplan(dak_handle_t *h, char *path, char *document, int flag);
int kiv_setresourceplan_md(dak_handle_t *h, dak_setcsmtree *req);
int kiv_delresourceplan_md(dak_handle_t *h, kiv_del_resplan_req *req);
// 0 with the plan as a new XML text in *text.
int kiv_getresourceplan(dak_handle_t *h, kiv_resplanreq *req, char **text);
// As kiv_getresourceplan, with the request's second int sent as 0.
int dak_getresourceplan(dak_handle_t *h, kiv_resplanreq *req, char **text);
// 0 with a new parsed plan in *info (released with kiv_free_resplan_info, then
// free). -1 with *info null: a failed fetch (its error number), or a plan that
// does not parse or has no or an empty ConsumableResource (error number unchanged).
int kiv_getresourceplan2(dak_handle_t *h, kiv_resplanreq *req, kiv_resplan_info_t **info);
// Frees the members (the record stays the caller's); 0, also for null.
int kiv_free_resplan_info(kiv_resplan_info_t *info);
// 0 with the reply's text (a new string) in *text.
int dak_getResPlanInSlots(dak_handle_t *h, dak_resplan_inslots_req *req, char **text);

// The share-by-use table of n share ratios, or null (n below 1, no memory).
kiv_alloc_share_by_use_table *convertSubRatioToShareUseTable(kiv_sub_ratio **ratios, int n);

}  // extern "C"

namespace kiv {

// Fills count and resources of info from a plan document; 0, or -1 (no
// ConsumableResource, an empty one, no memory) with nothing left in info.
int parseResPlan(xmlDocPtr doc, kiv_resplan_info_t *info);
// Sort order of share-by-use entries: larger thresholds first.
int firstIntCmp(const void *a, const void *b);

}  // namespace kiv
