// Topology plug-in front end: loads one topology plug-in per process, checks its
// operation table, resolves host locations through a per-name-space cache and
// forwards the other questions. Calls must be serialised by the caller.
#pragma once

#include <cstdarg>

extern "C" {

typedef void (*topology_log_fn)(int level, const char *format, ...);

// The caller's utilities, handed to the plug-in unchanged; the front end itself uses
// only the log function (null: nothing is logged).
typedef struct topology_plugin_utils {
    void *reserved[5];
    topology_log_fn log;
} topology_plugin_utils;

// Result codes.
enum {
    TOPOLOGY_OK = 0,
    TOPOLOGY_EBADPATH = -1,   // also a cached resolution that failed
    TOPOLOGY_ENOTLOADED = -2,
    TOPOLOGY_ELOAD = -3,
    TOPOLOGY_ENOMEM = -5,
    TOPOLOGY_ENOOUT = -6,
    TOPOLOGY_ENOENTRY = -7,
    TOPOLOGY_EPLUGIN = -8,
};

// The plug-in's operation table, filled by its entry point
// topology_plugin_initialize(utils, param, table).
typedef struct topology_plugin_table {
    void *data;                                                    // freed at finalisation
    void (*finalize)(void);
    int (*resolve)(const char *ns, const char **hosts, int count, char ***locations);
    int (*getns)(char ***names);
    int (*getdefaultns)(char **ns);
    int (*getmaxsearch)(void *a);
    int (*get_L1_nodes)(void *a, void *b, void *c, void *d);
    int (*get_lvl_conf)(void *a, void *b);
} topology_plugin_table;

typedef int (*topology_plugin_entry)(topology_plugin_utils *utils, const char *param,
                                     topology_plugin_table *table);

// Mode 1 resolves every call through the plug-in; any other caches per name space.
int topology_initialize(const char *path, const char *param, topology_plugin_utils *utils,
                        int mode);
int topology_finalize(void);
// A new array of count new location texts in the order of hosts, stored through result;
// returns count, or a negative code.
int topology_resolve(const char *ns, const char **hosts, int count, char ***result);
int topology_getns(char ***names);
int topology_getdefaultns(char **out);
int topology_getmaxsearch(void *a);
int topology_get_L1_nodes(void *a, void *b, void *c, void *d);
int topology_get_lvl_conf(void *a, void *b);
int topology_invalidcache(const char *host);

}
