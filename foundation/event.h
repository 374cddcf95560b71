// Events: the built-in table of the cluster's notable happenings (source, code, name,
// level, enabled flag, description, argument count), kept in a running copy whose
// levels and switches can change at run time; every raised event is written to the
// daemon log and handed to the event plug-ins loaded from the configured directory.
// No lock is taken: events are set up, raised and ended on one thread.
#pragma once

extern "C" {

// One row of the event table. The running copy owns its strings.
typedef struct dak_event_t {
    char *source;
    int code;
    char *name;
    int level;          // 0 NULL, 1 Critical, 2 Error, 3 Warning, 4 Information
    int enabled;        // non-zero: enabled
    char *description;  // may be null
    int arguments;      // number of arguments the event's message carries
} dak_event_t;

// The built-in table: dakEventC rows, all enabled; look-ups return the first match.
extern const dak_event_t dakEventV[];
extern const int dakEventC;

// Set by the controller when its configuration asks for it: the log level of a raised
// event then comes from the built-in table instead of the running copy.
extern int suppressEventLog;

// Filled by a plug-in at loading. The name is allocated with the copy operation of the
// utility table and freed when the plug-in is closed; plug-in names are unique.
typedef struct event_plugin_t {
    char *name;
    int (*trigger)(const char *source, int code, const char *name, int level, int argc,
                   void **argv);
    void (*close)(void);
} event_plugin_t;

// One loaded plug-in.
typedef struct event_plugin_slot_t {
    char *path;  // library path ending in ".so" (owned)
    void *handle;
    event_plugin_t plugin;
} event_plugin_slot_t;

// The utilities handed to every plug-in, in this order.
typedef struct utility_funcs_t {
    int (*getname4code)(const char *source, int code, const char **name);
    int (*getcode4name)(const char *name, const char **source, int *code);
    int (*getname4level)(int level, const char **name);
    int (*getlevel4name)(const char *name, int *level);
    char *(*copy)(const char *s);
} utility_funcs_t;

// The entry point every event plug-in library exports as event_plugin_initialize:
// 0 on success, with the zeroed record filled.
typedef int (*event_plugin_initialize_t)(utility_funcs_t *utils, const char *parameter,
                                         event_plugin_t *record);

// Result codes: 0 success, 1 no memory, 2 missing argument or a row without source or
// name, 3 no such event, 4 level outside the level table, 5 no event or level of that
// name, 6 the library cannot be loaded, 7 it has no event_plugin_initialize, 8 the
// plug-in gave no name, 9 its initialisation failed or it gave no trigger, 11 a plug-in
// of the same name is loaded already.

// Builds the table and loads the plug-ins of pluginList ("name[parameter]" entries
// one after another) from directory; the mask names the threshold ("LOG_INFO",
// "LOG_WARNING", "LOG_ERR"). The number loaded; 0 for a missing list (nothing done);
// -1 when the table cannot be built, -2 when the list cannot be copied, -3 when no
// plug-in was loaded. A name holding "/" is never loaded, nor anything without a
// directory.
int eventinit(const char *directory, const char *pluginList, const char *maskName);
// Closes and unloads any loaded plug-ins, then copies count rows into a new running
// table. 0, 1 (no memory) or 2 (a bad row; the table is left empty).
int event_init(const char *appName, int count, const dak_event_t *rows, int threshold);
int event_copyevent(dak_event_t *target, const dak_event_t *row);
void event_clearevent(dak_event_t *row);
// Loads path + ".so" as a plug-in with the given parameter; a result code above. A
// path without "/" is a name looked up in the plug-in directory only (kiv::pluginFile).
int event_loadplugin(const char *path, const char *parameter);
// Calls the record's close operation, forgets its operations and frees its name.
void pluginclose(event_plugin_t *record);
// Closes and unloads every plug-in, then frees the running table. 0.
int event_fini(void);

// Passes an event with argc pointer-sized arguments (at most 32 are taken) to every
// plug-in when it is enabled and its level is at or under the threshold. 3 for an
// unknown event, else 0.
int event_trigger(const char *source, int code, int argc, ...);
// Logs the formatted message (at most 16384 bytes) at the event's log level and passes
// it to the plug-ins as their single argument; event_trigger's result.
int event_trigger_msg(const char *source, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Daemon-log level of an event level, or -1.
int event2loglevel(int eventLevel);
// Daemon-log level of an event as the built-in table defines it, or -1.
int getLogLevel(const char *source, int code);

// Row index of the first row with this code and source / this name; -1 when none.
int event_getidx4code(const char *source, int code);
int event_getidx4name(const char *name);

int event_getthreshold(void);
int event_setthreshold(int threshold);
int event_getstatus4code(const char *source, int code, int *enabled);
int event_setstatus4code(const char *source, int code, int enabled);
int event_getlevel4code(const char *source, int code, int *level);
int event_setlevel4code(const char *source, int code, int level);
// The name and description belong to the table.
int event_getname4code(const char *source, int code, const char **name);
int event_getdesc4code(const char *source, int code, const char **description);
int event_getcode4name(const char *name, const char **source, int *code);
int event_getname4level(int level, const char **name);
int event_getlevel4name(const char *name, int *level);

}

namespace kiv {

// Module state, reachable for tests.
extern dak_event_t *event_table;
extern int event_tblsize;
extern char *appname;
extern int event_threshold;
extern event_plugin_slot_t *plugins;
extern int nplugins;
extern int splugins;

struct level_name_t {
    int level;
    const char *name;
};
extern const level_name_t level_name_table[5];

}  // namespace kiv
