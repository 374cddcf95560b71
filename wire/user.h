// Classic cluster user accounts, roles, permissions and authorisation questions.
#pragma once

#include "wire/libxdr.h"

extern "C" {

// One user account. number1 travels from peer version 6, detail5 and number2 from 9.
typedef struct dak_user {
    char *userName;
    char *detail1;
    char *detail2;
    char *detail3;
    char *detail4;
    int number1;
    char *detail5;
    int number2;
} dak_user;

// The user list (reply 83): count users held in place, each as an element.
typedef struct dak_userinfo_reply {
    int count;
    dak_user *users;
} dak_userinfo_reply;

typedef struct dak_role {
    int roleType;
    char *roleName;
} dak_role;

// A permission; on the wire the texts go in the order permText2, permText1,
// permText3.
typedef struct dak_permission {
    int permFlags;
    char *permText1;
    char *permText2;
    char *permText3;
} dak_permission;

typedef struct dak_rbac_role {
    char *roleText1;
    char *roleText2;
    int permissionCount;
    dak_permission *permissions;
} dak_rbac_role;

typedef struct dak_permissioninfo_reply {
    int count;
    dak_permission *permissions;
} dak_permissioninfo_reply;

typedef struct dak_rbacroleinfo_reply {
    int count;
    dak_rbac_role *roles;
} dak_rbacroleinfo_reply;

// Authorisation question (start of request 231): whose rights are asked.
typedef struct dak_rbacreq {
    char *userName;
    char *rbacText;
} dak_rbacreq;

// A list of user names.
typedef struct dak_userlist_t {
    int count;
    char **names;
} dak_userlist_t;

// Carried by no operation; only its size bound has content and its codec fails.
typedef struct dak_rolelist_reply {
    int count;
    dak_role *roles;
} dak_rolelist_reply;

// Has no content: its size bound is 0 and its codec fails.
typedef struct dak_userlist_reply {
    int count;
} dak_userlist_reply;

bool_t xdr_dak_user(XDR *xdrs, dak_user *user, struct header *hdr);
bool_t xdr_dak_userinfo_reply(XDR *xdrs, dak_userinfo_reply *reply, struct header *hdr);
bool_t xdr_dak_role(XDR *xdrs, dak_role *role, struct header *hdr);
bool_t xdr_dak_permission(XDR *xdrs, dak_permission *perm, struct header *hdr);
bool_t xdr_dak_rbac_role(XDR *xdrs, dak_rbac_role *role, struct header *hdr);
bool_t xdr_dak_permissioninfo_reply(XDR *xdrs, dak_permissioninfo_reply *reply,
                                    struct header *hdr);
bool_t xdr_dak_rbacroleinfo_reply(XDR *xdrs, dak_rbacroleinfo_reply *reply, struct header *hdr);
bool_t xdr_dak_rbacreq(XDR *xdrs, dak_rbacreq *req, struct header *hdr);
bool_t xdr_dak_userlist_t(XDR *xdrs, dak_userlist_t *list, struct header *hdr);
bool_t xdr_dak_rolelist_reply(XDR *xdrs, dak_rolelist_reply *reply, struct header *hdr);
bool_t xdr_dak_userlist_reply(XDR *xdrs, dak_userlist_reply *reply, struct header *hdr);

int xdrsize_dak_user(const dak_user *user);
int xdrsize_dak_userinfo_reply(const dak_userinfo_reply *reply);
int xdrsize_dak_role(const dak_role *role);
int xdrsize_dak_permission(const dak_permission *perm);
int xdrsize_dak_rbac_role(const dak_rbac_role *role);
int xdrsize_dak_permissioninfo_reply(const dak_permissioninfo_reply *reply);
int xdrsize_dak_rbacroleinfo_reply(const dak_rbacroleinfo_reply *reply);
int xdrsize_dak_rbacreq(const dak_rbacreq *req);
int xdrsize_dak_userlist_t(const dak_userlist_t *list);
int xdrsize_dak_rolelist_reply(const dak_rolelist_reply *reply);
int xdrsize_dak_userlist_reply(const dak_userlist_reply *reply);

// Clear functions: free what the record owns, null the pointers, return the record
// (null for null). Numbers that are not counts keep their values unless noted.
dak_user *dak_clear_user(dak_user *user);
dak_userinfo_reply *dak_clear_userInfoReply(dak_userinfo_reply *reply);
dak_role *dak_clear_role(dak_role *role);                    // roleType becomes 0
dak_permission *dak_clear_permission(dak_permission *perm);  // permFlags becomes 0
dak_rbacreq *dak_clear_rbacreq(dak_rbacreq *req);
dak_rbac_role *dak_clear_rbac_role(dak_rbac_role *role);
dak_permissioninfo_reply *dak_clear_permissionInfoReply(dak_permissioninfo_reply *reply);
dak_rbacroleinfo_reply *dak_clear_rbacroleInfoReply(dak_rbacroleinfo_reply *reply);
dak_userlist_t *dak_clear_userlist(dak_userlist_t *list);

// Release the array of n user records that dak_userlist hands out (each cleared
// with dak_clear_user), or of n roles (each cleared with dak_clear_role), and null
// the caller's pointer. Nothing happens for a null address or array or n <= 0.
// Return the address.
dak_user **dak_free_user_array(dak_user **users, int n);
dak_role **dak_free_role_array(dak_role **roles, int n);

}  // extern "C"
