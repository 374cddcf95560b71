// The multi-dimensional allocation interface: opening, changing, freeing and
// releasing allocations granted as decisions, changing a decision's unit,
// transferring a container, updating a decision, and the queries of allocations,
// decisions, resource plans, resource plug-in groups and the topology. The calls
// that change allocations refuse a handle not registered as a multi-dimensional
// client (192).
#pragma once

#include "client/dak_internal.h"
#include "wire/decision.h"
#include "wire/md_alloc.h"
#include "wire/md_control.h"
#include "wire/md_events.h"
#include "wire/resplan.h"
#include "wire/topology.h"

extern "C" {

// 0 with a copy of the new allocation id in *allocId. A null request name becomes a
// new empty string in the caller's record, which the caller frees with it. Every
// demand with share ratios travels with its share-by-use table; afterwards no
// demand of the request holds one.
int kiv_alloc_md(dak_handle_t *h, kiv_allocreq_md *req, char **allocId);
int kiv_realloc_md(dak_handle_t *h, kiv_reallocreq_md *req);
// Sends a copy of the update under a request id of its own (the caller's requestId
// is not read); a copy of that id goes to *requestId when given. The copy stays
// pending until the master's unit-update reply carrying the id is delivered.
int kiv_updateallocunit_md(dak_handle_t *h, kiv_updateunitreq_md *update, char **requestId);
int kiv_release_md(dak_handle_t *h, kiv_releasereq_md *req);
int kiv_allocfree_md(dak_handle_t *h, char **allocId);
int kiv_transfercontainer(dak_handle_t *h, kiv_transcontainerreq_md *req);
int kiv_update_decision(dak_handle_t *h, kiv_updatedecisionreq *req);

// Queries: the number found with the array handed to the caller (0 for
// kiv_getdecisioninfo_md, which fills the caller's record), error number 0; or -1.
int kiv_getallocinfo_md(dak_handle_t *h, kiv_allocinforeq_md *req, kiv_allocation_md ***allocations);
int kiv_getdecisioninfo_md(dak_handle_t *h, kiv_decisioninforeq_md *req, kiv_decision_info_reply *reply);
int kiv_getrpigroupinfo_md(dak_handle_t *h, kiv_rpigroupinforeq_md_t *req, kiv_rpi_group ***groups);
int kiv_getresplans(dak_handle_t *h, kiv_resplansinforeq *req, kiv_resource_plan ***plans);
int kiv_getdecisioninfo(dak_handle_t *h, kiv_decisioninforeq *req, kiv_host ***hosts);
int kiv_topo_get_trees(dak_handle_t *h, kiv_topo_req *req, kiv_topo_tree ***trees);

// putenv of a "name=value" text that must stay valid; putenv's result.
int dak_setenv(char *text);

// A new unit-update request with copies of the update's fields and a fresh request
// id; null with error 2 when memory runs out.
kiv_updateunitreq_md *kivConvertAllocUnitUpdateReqMD(const kiv_updateunitreq_md *update);

}  // extern "C"

namespace kiv {

// Request ids of unit updates: the current second, or one more than the last id
// given when that is not larger, so no two updates of the process share one.
int nextUnitUpdateId();

}  // namespace kiv
