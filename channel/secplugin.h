// The security plug-in framework. Security work (authentication exchanges, data
// protection, credentials, user and group administration) is done by plug-ins:
// shared libraries loaded at run time, each of which fills an operation table. The
// framework loads them into ten process-wide slots (slot 0 the default plug-in,
// slots 1 to 9 named ones, selected by their file name), keeps reference counts,
// creates contexts on them and forwards every sec_* call to the plug-in.
//
// Every call returns a result code (0 success, texts from sec_get_errmsg) and
// writes no log. The framework takes no lock: callers serialise loading and
// finalising, and use one context from one thread at a time.
#pragma once

#include <cstddef>

extern "C" {

// Result codes shared by the framework and the plug-ins.
#define SEC_OK 0
#define SEC_GENERIC 1
#define SEC_NO_DEFAULT 2
#define SEC_DLERROR 3
#define SEC_NOT_IMPLEMENTED 4
#define SEC_ANONYMOUS 5
#define SEC_NOT_AUTHENTICATED 6
#define SEC_NOMEM 7
#define SEC_BAD_ARGS 8
#define SEC_AUTH_OK 9
#define SEC_CLIENT_ABORT 10
#define SEC_AUTH_FAILED 11
#define SEC_CONTINUE 12
#define SEC_NO_ENTRY 13
#define SEC_INIT_FAILED 14
#define SEC_ALREADY_INITIALIZED 15
#define SEC_NAME_TOO_LONG 16
#define SEC_NO_CONTEXT_KEY 17
#define SEC_CRED_EXPIRED 18
#define SEC_NO_SUCH_USER 19
#define SEC_TOO_MANY_PLUGINS 20
#define SEC_NO_SUCH_PLUGIN 21
#define SEC_TOKEN_EXPIRED 22
#define SEC_BAD_PARAM 23
#define SEC_BLOCKED 25

// Interface version the framework hands to sec_plugin_initialize_ext.
#define SEC_INTERFACE_VERSION 2

// One entry of a callback list; a list ends with the first entry whose id is 0.
// The function is called as func(id, data, first, second) and returns 0 on success.
typedef struct sec_callback {
    int id;
    int (*func)(int id, void *data, void *first, void *second);
    void *data;
} sec_callback;

struct sec_plugin_table;

// One security context: the state of one exchange or administration use.
typedef struct sec_ctx {
    void *plugindata;              // the plug-in's; through sec_ctx_{get,set}plugindata
    sec_callback *callbacks;       // own copy of the caller's list, terminator included
    struct sec_plugin_table *ops;  // table of the plug-in the context was made on
} sec_ctx;

// The operation table a plug-in's entry point fills: 35 pointer-sized slots.
// Slot 25 holds the interface version as an int at the start of its slot.
typedef struct sec_plugin_table {
    char *name;                                   // 0: freed by the framework
    int (*close)(void);                           // 1
    int (*client_initialize)(sec_ctx *ctx);       // 2
    int (*client_start)(sec_ctx *ctx, char **token, int *len);  // 3
    int (*client_step)(sec_ctx *ctx, char *in, int inLen, char **token, int *len);  // 4
    int (*client_finalize)(sec_ctx *ctx);         // 5
    int (*server_initialize)(sec_ctx *ctx);       // 6
    int (*server_start)(sec_ctx *ctx, char *in, int inLen, char **token, int *len);  // 7
    int (*server_step)(sec_ctx *ctx, char *in, int inLen, char **token, int *len);   // 8
    int (*server_finalize)(sec_ctx *ctx);         // 9
    int (*local_username)(sec_ctx *ctx, char **name);   // 10
    int (*remote_username)(sec_ctx *ctx, char **name);  // 11
    int (*encrypt)(sec_ctx *ctx, char *data, int len, char **out, int *outLen);  // 12
    int (*decrypt)(sec_ctx *ctx, char *data, int len, char **out, int *outLen);  // 13
    int (*sign)(sec_ctx *ctx, char *data, int len, char **sig, int *sigLen);     // 14
    int (*verify)(sec_ctx *ctx, char *data, int len, char *sig, int sigLen);     // 15
    int (*get_cred)(sec_ctx *ctx, char **cred, int *len);  // 16
    int (*set_cred)(sec_ctx *ctx, char *cred, int len);    // 17
    int (*save_cred)(sec_ctx *ctx);                        // 18
    int (*read_cred)(sec_ctx *ctx);                        // 19
    int (*remove_cred)(sec_ctx *ctx);                      // 20
    int (*clear_cred)(sec_ctx *ctx);                       // 21
    int (*failreason)(sec_ctx *ctx, int *reason);          // 22
    int (*get_users)(sec_ctx *ctx, void *a, int n, void *b, void *c);  // 23
    int (*is_user)(sec_ctx *ctx, void *a);                 // 24
    union {                                                // 25
        int version;
        void *versionSlot_;
    };
    int (*add_user)(sec_ctx *ctx, void *a);                // 26
    int (*del_user)(sec_ctx *ctx, void *a);                // 27
    int (*modify_user)(sec_ctx *ctx, void *a);             // 28
    int (*is_group)(sec_ctx *ctx, void *a);                // 29
    int (*is_groupmember)(sec_ctx *ctx, void *a, void *b);             // 30
    int (*group_getusers)(sec_ctx *ctx, void *a, void *b, void *c);    // 31
    int (*user_getgroups)(sec_ctx *ctx, void *a, void *b, void *c);    // 32
    int (*get_groups)(sec_ctx *ctx, void *a, int n, void *b, void *c); // 33
    int (*authtokentype)(sec_ctx *ctx, int *result);                   // 34
} sec_plugin_table;

// The utilities handed to a plug-in's entry point. The table itself lives only for
// the call; a plug-in copies the entries it needs. Whatever a plug-in hands back
// for others to free is allocated through these allocator entries.
typedef struct sec_plugin_utils {
    void *(*calloc)(size_t n, size_t size);
    void *(*malloc)(size_t size);
    void (*free)(void *p);
    void *(*realloc)(void *p, size_t size);
    char *(*strdup)(const char *s);
    int (*callcallback)(sec_callback *cbs, int id, void *first, void *second);
    int (*getplugindata)(sec_ctx *ctx, void **data);
    int (*getcallbacks)(sec_ctx *ctx, sec_callback **cbs);
    int (*setplugindata)(sec_ctx *ctx, void *data);
} sec_plugin_utils;

// Entry points a plug-in library exports (the new form is looked up first).
typedef int (*sec_plugin_initialize_ext_t)(int version, sec_plugin_utils *utils, char *param,
                                           sec_plugin_table *table);
typedef int (*sec_plugin_initialize_t)(sec_plugin_utils *utils, char *param,
                                       sec_plugin_table *table);

// One loaded plug-in.
typedef struct sec_plugin {
    int refcount;            // 1 when created
    char *filename;          // owned: the path after its last "/"
    void *handle;            // the library; null until the plug-in is accepted
    sec_plugin_table table;  // zeroed when created
} sec_plugin;

// Loading and unloading. A null name takes SEC_PLUGIN_NAME (a name there holding
// "/" is refused with 1), a null parameter SEC_PLUGIN_PARAM. A name without "/" is
// loaded only from the plug-in directory (KIV_LIBDIR, kiv::pluginFile); one with "/"
// from that path. A library that cannot be loaded gives 3.
int sec_initialize(const char *name, const char *param);
// Loads a named plug-in and stores a copy of its file name (the caller frees it).
int sec_initialize2(const char *name, const char *param, char **fileName);
int sec_finalize(void);
// Releases the plug-in with that file name, frees the string and clears *fileName.
int sec_finalize2(char **fileName);

// Contexts of authentication exchanges.
int sec_client_initialize(sec_ctx **ctx, sec_callback *callbacks);
int sec_server_initialize(sec_ctx **ctx, sec_callback *callbacks);
int sec_client_initialize2(sec_ctx **ctx, sec_callback *callbacks, const char *fileName);
int sec_server_initialize2(sec_ctx **ctx, sec_callback *callbacks, const char *fileName);
int sec_client_start(sec_ctx *ctx, char **token, int *len);
int sec_client_step(sec_ctx *ctx, char *in, int inLen, char **token, int *len);
int sec_server_start(sec_ctx *ctx, char *in, int inLen, char **token, int *len);
int sec_server_step(sec_ctx *ctx, char *in, int inLen, char **token, int *len);
int sec_client_finalize(sec_ctx **ctx);
int sec_server_finalize(sec_ctx **ctx);

// Per-context operations. The name of sec_local_username is the caller's to free;
// the name of sec_remote_username stays the plug-in's while the context lives.
int sec_local_username(sec_ctx *ctx, char **name);
int sec_remote_username(sec_ctx *ctx, char **name);
int sec_encrypt(sec_ctx *ctx, char *data, int len, char **out, int *outLen);
int sec_decrypt(sec_ctx *ctx, char *data, int len, char **out, int *outLen);
int sec_sign(sec_ctx *ctx, char *data, int len, char **sig, int *sigLen);
int sec_verify(sec_ctx *ctx, char *data, int len, char *sig, int sigLen);
int sec_get_cred(sec_ctx *ctx, char **cred, int *len);
int sec_set_cred(sec_ctx *ctx, char *cred, int len);
int sec_save_cred(sec_ctx *ctx);
int sec_read_cred(sec_ctx *ctx);
int sec_remove_cred(sec_ctx *ctx);
int sec_clear_cred(sec_ctx *ctx);
int sec_failreason(sec_ctx *ctx, int *reason);
int sec_authtokentype(sec_ctx *ctx, int *result);
int sec_crypt_isimpl(sec_ctx *ctx);
int sec_sign_isimpl(sec_ctx *ctx);

// Administration. No call releases an administration context.
int sec_admin_initialize(sec_ctx **ctx, sec_callback *callbacks);
int sec_admin_initialize2(sec_ctx **ctx, sec_callback *callbacks, const char *fileName);
int sec_get_users(sec_ctx *ctx, void *a, int n, void *b, void *c);
int sec_is_user(sec_ctx *ctx, void *a);
int sec_add_user(sec_ctx *ctx, void *a);
int sec_del_user(sec_ctx *ctx, void *a);
int sec_modify_user(sec_ctx *ctx, void *a);
int sec_is_group(sec_ctx *ctx, void *a);
int sec_is_groupmember(sec_ctx *ctx, void *a, void *b);
int sec_group_getusers(sec_ctx *ctx, void *a, void *b, void *c);
int sec_user_getgroups(sec_ctx *ctx, void *a, void *b, void *c);
int sec_get_groups(sec_ctx *ctx, void *a, int n, void *b, void *c);
// Capability bits: 1 user look-up, 2 user administration, 4 groups.
int sec_capabilities(sec_ctx *ctx, char **name, int *capabilities);

// Utilities. sec_free takes the address of a buffer pointer.
void *sec_free(void *bufferAddress);
void *sec_malloc(size_t size);
// Writes the text of a result code into buffer (at least 114 bytes; for code 3
// the loader's text with its prefix). Other codes leave the buffer unchanged.
int sec_get_errmsg(int code, char *buffer);
int sec_callcallback(sec_callback *callbacks, int id, void *first, void *second);
int sec_ctx_getplugindata(sec_ctx *ctx, void **data);
int sec_ctx_getcallbacks(sec_ctx *ctx, sec_callback **callbacks);
int sec_ctx_setplugindata(sec_ctx *ctx, void *data);

}  // extern "C"

static_assert(sizeof(sec_plugin_table) == 35 * sizeof(void *), "35 pointer-sized slots");

namespace kiv {

// Number of plug-ins inserted and not finalised; -1 while the slots are not set up.
int secPluginCount();
// Reference count of the record in slot 0 (-1 when empty) or of the first record
// with that file name (-1 when none).
int secDefaultRefs();
int secPluginRefs(const char *fileName);

}  // namespace kiv
