// Access-control records: roles with their permission-name lists, permission
// definitions, role assignments, the permissions assigned to a user, role-update
// errors, role-permission updates, role base information, the user of a role query,
// and user groups with their members.
//
// A list record owns its array and every item it points to; items travel as
// elements. No field depends on the peer version.
#pragma once

#include "wire/libxdr.h"

extern "C" {

// Permission names: count owned strings, bare on the wire.
typedef struct kiv_rbac_permlist {
    int count;
    char **names;
} kiv_rbac_permlist;

// The names or texts of the entries a role update did not apply.
typedef struct kiv_rbac_update_error {
    int count;
    char **names;
} kiv_rbac_update_error;

// Wire: roleStr1, roleStr2, roleStr3, roleValue, roleStr4, roleStr5, the list.
typedef struct kiv_rbac_role {
    char *roleStr1;
    char *roleStr2;
    char *roleStr3;
    int roleValue;
    char *roleStr4;
    kiv_rbac_permlist *permList;
    char *roleStr5;
} kiv_rbac_role;

// Wire: permStr1, permStr2, permStr5, permStr6, permStr7, permStr4, permStr3.
typedef struct kiv_rbac_permission {
    char *permStr1;
    char *permStr2;
    char *permStr3;
    char *permStr4;
    char *permStr5;
    char *permStr6;
    char *permStr7;
} kiv_rbac_permission;

// Wire: assignStr1, assignValue, assignee, roleName, assignStr2.
typedef struct kiv_rbac_role_assignment {
    char *assignee;
    char *roleName;
    char *assignStr1;
    int assignValue;
    char *assignStr2;
} kiv_rbac_role_assignment;

// Wire: permissionName, assignedStr, consumers.
typedef struct kiv_rbac_assignedpermission {
    char *permissionName;
    char *consumers;  // the consumers on which the user holds the permission
    char *assignedStr;
} kiv_rbac_assignedpermission;

// Wire: roleStr, the list, rolePermStr.
typedef struct kiv_rbac_role_permission {
    char *roleStr;
    kiv_rbac_permlist *permList;
    char *rolePermStr;
} kiv_rbac_role_permission;

typedef struct kiv_rbac_role_baseinfo {
    char *baseStr1;
    char *baseStr2;
    char *baseStr3;
    char *baseStr4;
} kiv_rbac_role_baseinfo;

// The user of a permission or role query (request 278 and others).
typedef struct kiv_rbac_user {
    char *userName;
    int userValue;
} kiv_rbac_user;

typedef struct kiv_usergroup_member {
    char *memberName;
    int memberValue;
} kiv_usergroup_member;

// Members travel bare: name and value each.
typedef struct kiv_usergroup_member_list {
    int count;
    kiv_usergroup_member **members;
} kiv_usergroup_member_list;

// Wire: groupName, groupStr, groupValue, the member list.
typedef struct kiv_user_group {
    char *groupName;
    int groupValue;
    char *groupStr;
    kiv_usergroup_member_list *members;
} kiv_user_group;

typedef struct kiv_rbac_roles {
    int count;
    kiv_rbac_role **roles;
} kiv_rbac_roles;

typedef struct kiv_rbac_permissions {
    int count;
    kiv_rbac_permission **permissions;
} kiv_rbac_permissions;

typedef struct kiv_rbac_role_assignments {
    int count;
    kiv_rbac_role_assignment **assignments;
} kiv_rbac_role_assignments;

typedef struct kiv_rbac_assignedpermissions {
    int count;
    kiv_rbac_assignedpermission **permissions;
} kiv_rbac_assignedpermissions;

typedef struct kiv_rbac_role_permissions {
    int count;
    kiv_rbac_role_permission **entries;
} kiv_rbac_role_permissions;

typedef struct kiv_user_groups {
    int count;
    kiv_user_group **groups;
} kiv_user_groups;

bool_t xdr_kiv_rbac_roles(XDR *xdrs, kiv_rbac_roles *list, struct header *hdr);
bool_t xdr_kiv_rbac_role(XDR *xdrs, kiv_rbac_role *role, struct header *hdr);
// A null list encodes as count 0; decoding or freeing a null list fails.
bool_t xdr_kiv_rbac_permlist(XDR *xdrs, kiv_rbac_permlist *list, struct header *hdr);
bool_t xdr_kiv_rbac_permissions(XDR *xdrs, kiv_rbac_permissions *list, struct header *hdr);
bool_t xdr_kiv_rbac_permission(XDR *xdrs, kiv_rbac_permission *perm, struct header *hdr);
bool_t xdr_kiv_rbac_role_assignments(XDR *xdrs, kiv_rbac_role_assignments *list,
                                     struct header *hdr);
bool_t xdr_kiv_rbac_role_assignment(XDR *xdrs, kiv_rbac_role_assignment *a,
                                    struct header *hdr);
bool_t xdr_kiv_rbac_assignedpermissions(XDR *xdrs, kiv_rbac_assignedpermissions *list,
                                        struct header *hdr);
bool_t xdr_kiv_rbac_assignedpermission(XDR *xdrs, kiv_rbac_assignedpermission *p,
                                       struct header *hdr);
bool_t xdr_kiv_rbac_update_error(XDR *xdrs, kiv_rbac_update_error *err, struct header *hdr);
bool_t xdr_kiv_rbac_role_permissions(XDR *xdrs, kiv_rbac_role_permissions *list,
                                     struct header *hdr);
bool_t xdr_kiv_rbac_role_permission(XDR *xdrs, kiv_rbac_role_permission *rp,
                                    struct header *hdr);
bool_t xdr_kiv_rbac_role_baseinfo(XDR *xdrs, kiv_rbac_role_baseinfo *info, struct header *hdr);
bool_t xdr_kiv_rbac_user(XDR *xdrs, kiv_rbac_user *user, struct header *hdr);
bool_t xdr_kiv_user_groups(XDR *xdrs, kiv_user_groups *list, struct header *hdr);
// Encoding a group without its member list fails.
bool_t xdr_kiv_user_group(XDR *xdrs, kiv_user_group *group, struct header *hdr);
bool_t xdr_kiv_usergroup_member_list(XDR *xdrs, kiv_usergroup_member_list *list,
                                     struct header *hdr);

// Size bounds; 0 for a null record except the permission list (4, sent as count 0).
int xdrsize_kiv_rbac_roles(const kiv_rbac_roles *list);
int xdrsize_kiv_rbac_role(const kiv_rbac_role *role);
int xdrsize_kiv_rbac_permlist(const kiv_rbac_permlist *list);
int xdrsize_kiv_rbac_permissions(const kiv_rbac_permissions *list);
int xdrsize_kiv_rbac_permission(const kiv_rbac_permission *perm);
int xdrsize_kiv_rbac_role_assignments(const kiv_rbac_role_assignments *list);
int xdrsize_kiv_rbac_role_assignment(const kiv_rbac_role_assignment *a);
int xdrsize_kiv_rbac_assignedpermissions(const kiv_rbac_assignedpermissions *list);
int xdrsize_kiv_assignedpermission(const kiv_rbac_assignedpermission *p);
int xdrsize_kiv_rbac_update_error(const kiv_rbac_update_error *err);
int xdrsize_kiv_rbac_role_permissions(const kiv_rbac_role_permissions *list);
int xdrsize_kiv_rbac_role_permission(const kiv_rbac_role_permission *rp);
int xdrsize_kiv_rbac_role_baseinfo(const kiv_rbac_role_baseinfo *info);
int xdrsize_kiv_rbac_user(const kiv_rbac_user *user);
int xdrsize_kiv_user_groups(const kiv_user_groups *list);
int xdrsize_kiv_user_group(const kiv_user_group *group);
int xdrsize_kiv_usergroup_member_list(const kiv_usergroup_member_list *list);

// Clear functions: free what the record owns (nested list records included), null
// the pointers, set counts to 0; other numbers keep their values. Return the record,
// or null for null.
kiv_rbac_permlist *kiv_clear_permlist(kiv_rbac_permlist *list);
kiv_rbac_update_error *kiv_clear_rbac_update_error(kiv_rbac_update_error *err);
kiv_rbac_roles *kiv_clear_rbac_roles(kiv_rbac_roles *list);
kiv_rbac_permissions *kiv_clear_rbac_permissions(kiv_rbac_permissions *list);
kiv_rbac_role_assignments *kiv_clear_rbac_role_assignments(kiv_rbac_role_assignments *list);
kiv_rbac_assignedpermissions *kiv_clear_rbac_assignedpermissions(
    kiv_rbac_assignedpermissions *list);
kiv_rbac_role_permissions *kiv_clear_rbac_role_permissions(kiv_rbac_role_permissions *list);
kiv_user_groups *kiv_clear_user_groups(kiv_user_groups *list);
kiv_rbac_role *kiv_clear_rbac_role(kiv_rbac_role *role);
kiv_rbac_permission *kiv_clear_rbac_permission(kiv_rbac_permission *perm);
kiv_rbac_role_assignment *kiv_clear_rbac_role_assignment(kiv_rbac_role_assignment *a);
kiv_rbac_assignedpermission *kiv_clear_rbac_assignedpermission(kiv_rbac_assignedpermission *p);
kiv_rbac_role_permission *kiv_clear_rbac_role_permission(kiv_rbac_role_permission *rp);
kiv_rbac_role_baseinfo *kiv_clear_rbac_role_baseinfo(kiv_rbac_role_baseinfo *info);
kiv_rbac_user *kiv_clear_rbac_user(kiv_rbac_user *user);
kiv_user_group *kiv_clear_user_group(kiv_user_group *group);
kiv_usergroup_member_list *kiv_clear_user_group_member_list(kiv_usergroup_member_list *list);

}  // extern "C"
