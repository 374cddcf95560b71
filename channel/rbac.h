// Access-control plug-in front ends: two families of entry points, the classic
// RBAC_* and the library LIB_RBAC_*, each loading at most one plug-in per process,
// checking the operation table it fills and forwarding every operation to it. The
// front end does no access-control work itself and takes no lock: initialisation and
// finalisation must not run concurrently with each other or with the family's
// operations.
#pragma once

extern "C" {

typedef void (*rbac_log_fn)(int level, const char *format, ...);

// The caller's utilities, handed to the plug-in's entry point unchanged; the front end
// itself uses only the log function (null: nothing is logged). The reserved members
// belong to the plug-in interface.
typedef struct rbac_plugin_utils {
    void *reserved[5];
    rbac_log_fn log;
} rbac_plugin_utils;

// Result codes of the front ends and the plug-ins, one code space.
enum {
    RBAC_OK = 0,
    RBAC_EBADPATH = 1,
    RBAC_ENOTLOADED = 2,
    RBAC_ELOAD = 3,
    RBAC_ENOMEM = 5,
    RBAC_EBADARGS = 6,
    RBAC_ENOENTRY = 9,
    RBAC_EPLUGIN = 10,
    RBAC_ENOROLE = 13,
    RBAC_EROLEEXISTS = 15,
    RBAC_ENOUSER = 17,
    RBAC_EFILE = 18,
    RBAC_ENOCONSUMER = 19,
    RBAC_EROLEASSIGNED = 25,
    RBAC_EUPDATEUSERROLE = 26,
    RBAC_EUPDATEROLEPERM = 27,
    RBAC_ENOASSIGNROLE = 28,
    RBAC_EADMINASSIGN = 29,
    RBAC_EBUILTINROLE = 30,
    RBAC_ENOTLOGGEDON = 31,
    RBAC_ENOROLEID = 32,
};

// The operation table the plug-in's entry point fills: 28 pointer-sized slots, all
// zero when the entry point is called. Slot 0 is an optional data block the plug-in
// allocates with malloc and the front end frees; the others hold function pointers of
// the types below. Slots 1 to 12 serve the classic family, 13 to 27 the library family.
#define RBAC_TABLE_SLOTS 28
typedef struct rbac_plugin_table {
    void *slot[RBAC_TABLE_SLOTS];
} rbac_plugin_table;

enum {
    RBAC_SLOT_DATA = 0,
    // Classic family.
    RBAC_SLOT_FINALIZE = 1,  // optional
    RBAC_SLOT_CREATEROLE = 2,
    RBAC_SLOT_MODIFYROLE = 3,
    RBAC_SLOT_DELETEROLE = 4,
    RBAC_SLOT_GETPERMISSIONS = 5,
    RBAC_SLOT_GETUSERS4ROLE = 6,
    RBAC_SLOT_GETRBACROLES = 7,
    RBAC_SLOT_ASSIGNUSERS2ROLE = 8,
    RBAC_SLOT_UNASSIGNUSERS4ROLE = 9,
    RBAC_SLOT_DELETEUSER = 10,
    RBAC_SLOT_DELETECONSUMER = 11,
    RBAC_SLOT_ISALLOWED = 12,
    // Library family.
    LIB_RBAC_SLOT_FINALIZE = 13,  // optional
    LIB_RBAC_SLOT_ROLEADD = 14,
    LIB_RBAC_SLOT_ROLEMODIFY = 15,
    LIB_RBAC_SLOT_ROLEDEL = 16,
    LIB_RBAC_SLOT_GETPERMISSIONS = 17,
    LIB_RBAC_SLOT_GETPERMISSIONS4USER = 18,
    LIB_RBAC_SLOT_UPDATEUSERROLE = 19,
    LIB_RBAC_SLOT_UPDATEROLEPERMISSION = 20,
    LIB_RBAC_SLOT_GETRBACROLES = 21,
    LIB_RBAC_SLOT_GETRBACROLES4USERS = 22,
    LIB_RBAC_SLOT_GETUSERS4RBACROLES = 23,
    LIB_RBAC_SLOT_DELETEUSER = 24,
    LIB_RBAC_SLOT_DELETECONSUMER = 25,
    LIB_RBAC_SLOT_ISALLOWED = 26,
    LIB_RBAC_SLOT_GETROLEIDBYNAME = 27,  // optional
};

// Slot function types, named by their arguments (p pointer-sized, i 32-bit int).
typedef void (*rbac_fini_fn)(void);
typedef int (*rbac_p_fn)(void *);
typedef int (*rbac_pp_fn)(void *, void *);
typedef int (*rbac_pi_fn)(void *, int);
typedef int (*rbac_pip_fn)(void *, int, void *);
typedef int (*rbac_ppi_fn)(void *, void *, int);
typedef int (*rbac_ppp_fn)(void *, void *, void *);
typedef int (*rbac_pppp_fn)(void *, void *, void *, void *);
// LIB_RBAC_isAllowed: user name, two pointer-sized arguments, and where the plug-in
// stores 1 when the action is allowed.
typedef int (*lib_rbac_isallowed_fn)(const char *, void *, void *, int *);

// The two entry points a plug-in exports, one per family.
typedef int (*rbac_plugin_entry)(rbac_plugin_utils *utils, const char *param,
                                 rbac_plugin_table *table);
typedef int (*lib_rbac_plugin_entry)(rbac_plugin_utils *utils, const char *param,
                                     rbac_plugin_table *table, void *extra);

// Loads the plug-in at path (followed through links; it must be a regular file). A
// null param takes RBAC_PLUGIN_PARAM from the environment. While a plug-in is loaded
// a further call returns 0 and keeps it. Result: 0, or 1, 3, 5, 9, 10.
int RBAC_initialize(const char *path, const char *param, rbac_plugin_utils *utils);
int LIB_RBAC_initialize(const char *path, const char *param, rbac_plugin_utils *utils,
                        void *extra);
// 0 while the family has a plug-in loaded, else 2.
int RBAC_checkInit(void);
int LIB_RBAC_checkInit(void);
// Unloads the family's plug-in (calling its finalisation first); always 0.
int RBAC_finalize(void);
int LIB_RBAC_finalize(void);

// Operations: 2 when the family has no plug-in loaded, else the plug-in's result.
int RBAC_createRole(void *a);
int RBAC_modifyRole(void *a);
int RBAC_deleteRole(void *a);
int RBAC_getPermissions(void *a, void *b);
int RBAC_getUsers4Role(void *a, void *b);
int RBAC_getRbacRoles(void *a, int n, void *b);
int RBAC_assignUsers2Role(void *a, void *b, int n);
int RBAC_unassignUsers4Role(void *a, void *b, int n);
int RBAC_deleteUser(void *a);
int RBAC_deleteConsumer(void *a);
int RBAC_isAllowed(void *a, void *b, void *c, void *d);

int LIB_RBAC_roleAdd(void *a, void *b);
int LIB_RBAC_roleModify(void *a, void *b);
int LIB_RBAC_roleDel(void *a, int n);
int LIB_RBAC_getPermissions(void *a);
int LIB_RBAC_getPermissions4User(void *a, void *b);
int LIB_RBAC_updateUserRole(void *a, void *b, void *c, void *d);
int LIB_RBAC_updateRolePermission(void *a, void *b, void *c);
int LIB_RBAC_getRbacRoles(void *a, void *b);
int LIB_RBAC_getRbacRoles4Users(void *a, void *b, int n);
int LIB_RBAC_getUsers4RbacRoles(void *a, void *b, int n);
int LIB_RBAC_deleteUser(void *a);
int LIB_RBAC_deleteConsumer(void *a);
int LIB_RBAC_isAllowed(const char *user, void *a, void *b, int *allowed);
// Optional in the plug-in: 9 (the library lacks it) when the loaded plug-in left its
// slot empty.
int LIB_RBAC_getRoleIdByName(void *a, void *b);

// The library error number (dak_errno) for a result code; 114 for any code without a
// number of its own. The library family also knows codes 25 to 32.
int RBAC_rbacErr2Dakerr(int code);
int LIB_RBAC_rbacErr2Dakerr(int code);

}
