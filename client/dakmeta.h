// Client metadata, the cluster administrators, lingering containers of both
// generations, the slots of host groups and consumers, and the host-name comparison
// with wildcards.
#pragma once

#include "client/dak_internal.h"
#include "wire/admin.h"
#include "wire/linger.h"
#include "wire/md_linger.h"
#include "wire/register.h"
#include "wire/slotinfo.h"

extern "C" {

int dak_setmetadata(dak_handle_t *h, dak_metadata_req *req);
// Fills reply (the caller clears it) with the stored values of the request's keys.
int dak_getmetadata(dak_handle_t *h, dak_metadata_req *req, dak_metadata_reply *reply);
int dak_getClusterAdmins(dak_handle_t *h, int option, dak_cluster_admin_info_reply *reply);

// A new array of *count lingering groups (empty, not null, when there are none);
// each released with dak_free_lingerinfo, the array with free.
dak_lingerinfo **dak_lingers(dak_handle_t *h, int *count);
// A new array of *groups records, the reply's strings in *strings (*stringCount of
// them). Null with *groups 0 when the master reports no group.
dak_lingerinfo_md **dak_lingers_md(dak_handle_t *h, kiv_linger_viewreq_md *req, int *groups, int *stringCount,
                                   char ***strings);
// Action 1, 2 or 3 and at least one of the two name lists.
int dak_linger_control(dak_handle_t *h, struct dak_linger_control *control);
int dak_linger_kill_md(dak_handle_t *h, dak_linger_killreq_md *req);

int dak_gethostslotinfo4group(dak_handle_t *h, dak_hostslotinfo4group_req *req, dak_hostslotinfo4group_reply *reply);
int dak_gethostslotinfo4group2(dak_handle_t *h, int option, dak_hostslotinfo4group2_reply *reply);
int dak_getconsumergroupallocinfo(dak_handle_t *h, dak_consumerhostallocinfo_req *req,
                                  dak_consumerhostallocinfo_reply *reply);

// 1 when name equals pattern up to the shorter length and both end or have a dot
// there, or when a pattern with "*" or "?" matches it; else 0.
int equalhostfuzzycmp(int caseSensitive, const char *name, const char *pattern);

}  // extern "C"
