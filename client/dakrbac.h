// Role-based access control: the working kiv_ calls and the retired dak_ role calls,
// which answer 204 ("The API has not been supported") without contacting the master.
#pragma once

#include "client/libdak.h"
#include "wire/acl.h"
#include "wire/user.h"

extern "C" {

// Retired: -1 with error 204 whatever the arguments (none is read), nothing sent.
int dak_getroles4user(dak_handle_t *h, const char *userName, dak_role **roles);
int dak_getusers4role(dak_handle_t *h, const char *roleName, dak_userlist_t *users);
int dak_addroleuser(dak_handle_t *h, const char *roleName, dak_userlist_t *users);
int dak_delroleuser(dak_handle_t *h, const char *roleName, dak_userlist_t *users);
int dak_isallowed(dak_handle_t *h, dak_rbacreq *auth, const char *object, const char *permission);
int dak_roledel(dak_handle_t *h, const char *roleName);
int dak_getpermissions(dak_handle_t *h, dak_permissioninfo_reply *reply);
int dak_getusers4rbacrole(dak_handle_t *h, const char *roleName, dak_userlist_t *users);
int dak_roleadd(dak_handle_t *h, dak_rbac_role *role);
int dak_rolemodify(dak_handle_t *h, dak_rbac_role *role);
int dak_roleaddmodify(dak_handle_t *h, dak_rbac_role *role, int add);
int dak_getrbacroles(dak_handle_t *h, const char *name, dak_rbacroleinfo_reply *reply);
int dak_getrbacroles4user(dak_handle_t *h, const char *name, dak_rbacroleinfo_reply *reply);
int dak_getrbacrolesinfo(dak_handle_t *h, const char *name, dak_rbacroleinfo_reply *reply, int forUser);
int dak_assignusers2rbacrole(dak_handle_t *h, const char *roleName, dak_userlist_t *users, const char *consumer);
int dak_unassignusers4rbacrole(dak_handle_t *h, const char *roleName, dak_userlist_t *users,
                               const char *consumer);
int dak_adddelrbacroleuser(dak_handle_t *h, const char *roleName, dak_userlist_t *users, int add,
                           const char *consumer);

// The working calls. A failed exchange gives 25, a non-zero status becomes the error
// number; both -1. Optional strings travel as "" and optional records as empty ones;
// a null output record fails the decoding with 3. List results are the decoded
// count, the list the caller's (cleared with its kiv_clear_ function).

// Request 280: 1 when allowed (error 0), else the answer with error 44.
int kiv_isallowed(dak_handle_t *h, const char *first, const char *second, const char *third);
// Requests 284 and 286: a role and its permissions. 0 with error 0.
int kiv_roleadd(dak_handle_t *h, kiv_rbac_role_baseinfo *role, kiv_rbac_permlist *perms);
int kiv_rolemodify(dak_handle_t *h, kiv_rbac_role_baseinfo *role, kiv_rbac_permlist *perms);
// Request 288. 0 with error 0.
int kiv_roledel(dak_handle_t *h, const char *roleName, int option);
// Request 276.
int kiv_getpermissions(dak_handle_t *h, kiv_rbac_permissions *perms);
// Request 290.
int kiv_getrbacroles(dak_handle_t *h, const char *name, kiv_rbac_roles *roles);
// Request 294 (variant 0) or 308, both answered under 295.
int kiv_getusers4rbacroles(dak_handle_t *h, const char *name, kiv_rbac_role_assignments *assignments, int variant);
// Request 292 (variant 0) or 306, both answered under 293.
int kiv_getrbacroles4users(dak_handle_t *h, kiv_rbac_user *user, kiv_rbac_role_assignments *assignments,
                           int variant);
// Request 278.
int kiv_getpermissions4user(dak_handle_t *h, kiv_rbac_user *user, kiv_rbac_assignedpermissions *perms);
// Request 300: additions, then removals (at least one given; every element needs
// its first string). 0, or -1; on status 150 ("Failed to update user role") the
// entries not applied are decoded into *errors as on success.
int kiv_updateuserrole(dak_handle_t *h, kiv_rbac_role_assignments *additions, kiv_rbac_role_assignments *removals,
                       kiv_rbac_update_error *errors);
int kiv_adduserrole(dak_handle_t *h, kiv_rbac_role_assignments *additions, kiv_rbac_update_error *errors);
int kiv_deleteuserrole(dak_handle_t *h, kiv_rbac_role_assignments *removals, kiv_rbac_update_error *errors);
// Request 302, as kiv_updateuserrole with the partial-failure status 151.
int kiv_updaterolepermission(dak_handle_t *h, kiv_rbac_role_permissions *additions,
                             kiv_rbac_role_permissions *removals, kiv_rbac_update_error *errors);
// Request 304: *roleId receives the reply's string (the caller's). 0.
int kiv_getroleidbyname(dak_handle_t *h, const char *name, char **roleId);
// Request 351.
int kiv_getusergroups(dak_handle_t *h, const char *name, kiv_user_groups *groups);

}  // extern "C"
