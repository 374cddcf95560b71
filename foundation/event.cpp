/*
 * Keeps a live table of events, filters raised events by level and enabled flag, and hands those
 * that pass to plug-ins loaded from shared libraries. eventinit fills the table from the built-in
 * rows through event_init, then loads the listed plug-ins. event_trigger_msg formats and logs a
 * message, then passes it to event_trigger, which looks up the row and calls the plug-ins. The
 * table, threshold and plug-in array are unlocked globals, so set-up, triggering and event_fini
 * must not overlap between threads. Before set-up the table is empty and lookups by code or name
 * fail.
 */
#include "foundation/event.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/kivconf.h"
#include "foundation/libsyslog.h"

// Initialises by position, so the order must follow the fields of dak_event_t; desc goes in before
// args although the macro takes it last. The casts only fit literals into non-const fields: these
// strings must never be written or freed.
#define ROW(src, code, name, level, args, desc)                                        \
    {                                                                                  \
        const_cast<char *>(src), code, const_cast<char *>(name), level, 1,             \
            const_cast<char *>(desc), args                                             \
    }

extern "C" {

// Codes do not follow row positions (row 8 carries code 22), so rows are found by scanning for
// source and code, never by using the code as an index. event_init copies the rows, and run-time
// changes go to the copy.
const dak_event_t dakEventV[] = {
    ROW("kiv_dakkd", 0, "EVENT_SYS_CLS_OK_HOST", 3, 1, "When number of OK hosts in the cluster falls below threshold."),  // 0
    ROW("kiv_dakkd", 1, "EVENT_SYS_CLS_FAILOVER_HOST", 3, 1, "When number of available master failover hosts falls below threshold."),  // 1
    ROW("kiv_dakkd", 2, "EVENT_SYS_SLOT_UTL", 4, 2, "When slot utilization of a consumer falls below threshold."),  // 2
    ROW("kiv_dakkd", 3, "EVENT_SYS_SLOT_UNDER_ALLOCATION", 3, 2, "When the consumer cannot get what it owns when it has demand."),  // 3
    ROW("kiv_dakkd", 4, "EVENT_SYS_HOST_UNAVAIL", 4, 3, "When any host of the cluster becomes unavailable."),  // 4
    ROW("kiv_dakkd", 5, "EVENT_SYS_FAILOVER_RETRY", 4, 1, "When the failover retry happen for dakkd."),  // 5
    ROW("kiv_dakkd", 6, "EVENT_SYS_HOST_CLOSED", 4, 3, "When any host of the cluster become closed."),  // 6
    ROW("kiv_sc", 7, "EVENT_SYS_SVC_DOWN", 2, 2, "When a service goes down."),  // 7
    ROW("kiv_sc", 22, "EVENT_SYS_SVC_DOWN_ZEB", 2, 2, "When a service goes down."),  // 8
    ROW("kiv_sc", 10, "EVENT_SYS_SVC_INST_UP", 4, 4, "When a service instance is started or restarted."),  // 9
    ROW("kiv_sc", 9, "EVENT_SYS_SVC_INST_DOWN", 2, 4, "When a service goes down."),  // 10
    ROW("kiv_sc", 8, "EVENT_SYS_SVC_UP", 4, 2, "When a service is started or restarted."),  // 11
    ROW("kiv_sc", 23, "EVENT_SYS_SVC_UP_ZEB", 4, 2, "When a service is started or restarted."),  // 12
    ROW("kiv_sc", 20, "EVENT_SYS_SVC_INST_START_FAIL", 2, 5, "When a service instance cannot startup."),  // 13
    ROW("kiv_sc", 25, "EVENT_SYS_SVC_INST_START_FAIL_ZEB", 2, 5, "When a service instance cannot startup."),  // 14
    ROW("kiv_dakkd", 11, "EVENT_SYS_DAKKD_UP", 4, 2, "When the dakkd is started or restarted."),  // 15
    ROW("kiv_vux", 13, "EVENT_SYS_VUX_UP", 4, 2, "When the vux is started or restarted."),  // 16
    ROW("kiv_dakkd", 14, "EVENT_SYS_HOST_DEACTIVATED", 3, 3, "When any host of the cluster become inactive."),  // 17
    ROW("kiv_dakkd", 15, "EVENT_SYS_HOST_CLOSED_RECLAIM", 3, 3, "When any host of the cluster become closed_reclaim."),  // 18
    ROW("kiv_dakkd", 12, "EVENT_SYS_DAKKD_CFG_ERROR", 2, 0, "When configuration error prevents DAKKD from starting."),  // 19
    ROW("kiv_dakkd", 16, "EVENT_SYS_SLOT_UNDER_MINIMUM", 3, 4, "When allocated slots for a consumer is less than configured alert minimum."),  // 20
    ROW("kiv_vux", 17, "EVENT_SYS_VUX_ROOT_REX_DENIED", 2, 3, "When starting activity as root is denied."),  // 21
    ROW("kiv_sc", 18, "EVENT_SYS_SVC_INST_STOP", 4, 4, "When a service is stopped by admin."),  // 22
    ROW("kiv_sc", 19, "EVENT_SYS_SVC_FROZEN", 3, 2, "When a service is frozen."),  // 23
    ROW("kiv_sc", 24, "EVENT_SYS_SVC_FROZEN_ZEB", 3, 2, "When a service is frozen."),  // 24
    ROW("kiv_sc", 21, "EVENT_SYS_SVC_INST_FAILOVER_FAIL", 2, 4, "When a service instance fails to fail over."),  // 25
    ROW("kiv_sc", 26, "EVENT_SYS_SVC_INST_KILLED_BY_OOM_KILLER", 3, 4, "When a service instance finishes."),  // 26
    ROW("kiv_sc", 27, "EVENT_SYS_SVC_UNFROZEN", 4, 2, "When a service is unfrozen."),  // 27
    ROW("kiv_sc", 28, "EVENT_SYS_SVC_UNFROZEN_ZEB", 4, 2, "When a service is unfrozen."),  // 28
    ROW("kiv_sc", 29, "EVENT_SYS_SVC_INIT", 4, 2, "When a service is initialized."),  // 29
    ROW("kiv_sc", 30, "EVENT_SYS_SVC_INIT_ZEB", 4, 2, "When a service is initialized."),  // 30
    ROW("kiv_sc", 31, "EVENT_SYS_SVC_ALLOC", 4, 2, "When a service is being allocated."),  // 31
    ROW("kiv_sc", 32, "EVENT_SYS_SVC_ALLOC_ZEB", 4, 2, "When a service is being allocated."),  // 32
    ROW("kiv_sc", 33, "EVENT_SYS_SVC_DEALLOC", 4, 2, "When a service is being deallocated."),  // 33
    ROW("kiv_sc", 34, "EVENT_SYS_SVC_DEALLOC_ZEB", 4, 2, "When a service is being deallocated."),  // 34
    ROW("kiv_sc", 35, "EVENT_SYS_SVC_TENTATIVE", 4, 2, "When a service is in tentative state."),  // 35
    ROW("kiv_sc", 36, "EVENT_SYS_SVC_TENTATIVE_ZEB", 4, 2, "When a service is in tentative state."),  // 36
    ROW("kiv_sc", 37, "EVENT_SYS_SVC_REACHED_MAX_INS", 4, 2, "When a service has reached the maximum number of instance as set in the service profile."),  // 37
    ROW("kiv_sc", 38, "EVENT_SYS_SVC_REACHED_MAX_INS_ZEB", 4, 2, "When a service has reached the maximum number of instance as set in the service profile."),  // 38
    ROW("kiv_sc", 39, "EVENT_SYS_SVC_HOST_BLOCKED", 4, 3, "when a host is blocked for a service because of an exit code"),  // 39
    ROW("kiv_sc", 40, "EVENT_SYS_SVC_HOST_BLOCKED_ZEB", 4, 3, "when a host is blocked for a service because of an exit code"),  // 40
    ROW("kiv_sc", 41, "EVENT_SYS_SVC_HOST_BLOCKED_DEF", 4, 6, "when a host is blocked for a service because of host type can not be found in service definition for the host"),  // 41
    ROW("kiv_sc", 42, "EVENT_SYS_SVC_HOST_BLOCKED_DEF_ZEB", 4, 6, "when a host is blocked for a service because of host type can not be found in service definition for the host"),  // 42
    ROW("kiv_sc", 43, "EVENT_SYS_SVC_DEPEND_UNSAT", 4, 4, "when a service's state changes to a state that breaks the dependency condition as defined for the service it depends on"),  // 43
    ROW("kiv_sc", 44, "EVENT_SYS_SVC_DEPEND_SAT_ANTE", 4, 4, "when a service's state changes to a state that meets the dependency conditions as defined for the service it depends on"),  // 44
    ROW("kiv_sc", 45, "EVENT_SYS_SVC_DEPEND_SAT", 4, 2, "When the dependency conditions are satisfied for all of the antecedent services"),  // 45
    ROW("kiv_sc", 46, "EVENT_SYS_SVC_INST_DOCKER_DAEMON_DOWN", 2, 4, "When a Dockerized service instance finishes because Docker daemon is down."),  // 46
    ROW("kiv_dakkd", 47, "EVENT_SYS_USER_BLOCKED", 4, 2, "When a user is locked."),  // 47
};

const int dakEventC = sizeof dakEventV / sizeof dakEventV[0];

// Nonzero makes event_trigger_msg take its log level from the built-in rows instead of the live
// table; the message is logged either way.
int suppressEventLog = 0;

}  // extern "C"

#undef ROW

namespace kiv {

// Heap array owned here, with event_tblsize filled rows whose strings are owned too. Pointers
// handed out by the getters lead into it and die when event_init or event_fini clears it.
dak_event_t *event_table = nullptr;
int event_tblsize = 0;
char *appname = nullptr;
// Highest level number that event_trigger still delivers; a larger number means a less severe
// event.
int event_threshold = 3;
// The first nplugins slots are in use out of splugins allocated.
event_plugin_slot_t *plugins = nullptr;
int nplugins = 0;
int splugins = 0;

// event_getname4level uses the level as the index, so each entry must stay at the position equal
// to its level.
const level_name_t level_name_table[5] = {
    {0, "NULL"}, {1, "Critical"}, {2, "Error"}, {3, "Warning"}, {4, "Information"},
};

}  // namespace kiv

namespace {

using kiv::event_table;
using kiv::event_tblsize;
using kiv::nplugins;
using kiv::plugins;
using kiv::splugins;

constexpr int kMaxArgs = 32;
constexpr size_t kMessageSize = 16384;
constexpr size_t kPathMax = 1023;

// Adding or removing a built-in row breaks the build until this count is changed as well.
static_assert(sizeof dakEventV / sizeof dakEventV[0] == 48);

// Passed to each plug-in's initialiser. strdup is included because pluginclose releases the
// plug-in's name with free, so the name must come from the same allocator.
utility_funcs_t utility_funcs = {
    event_getname4code, event_getcode4name, event_getname4level, event_getlevel4name,
    strdup,
};

// Closes and unloads every loaded plug-in; the array is freed.
void unloadPlugins()
{
    for (int i = 0; i < nplugins; ++i) {
        // Close must run before dlclose, because the close function is code inside the library
        // being unmapped.
        pluginclose(&plugins[i].plugin);
        dlclose(plugins[i].handle);
        free(plugins[i].path);
    }
    free(plugins);
    plugins = nullptr;
    nplugins = 0;
    splugins = 0;
}

// Leaves a null table of size 0, so a repeated call does nothing and lookups simply miss.
void clearTable()
{
    for (int i = 0; i < event_tblsize; ++i)
        event_clearevent(&event_table[i]);
    free(event_table);
    event_table = nullptr;
    event_tblsize = 0;
}

// Maps a syslog mask name to an event threshold; null or an unlisted name gives 3, the same as
// LOG_WARNING.
int thresholdOfMask(const char *mask)
{
    if (mask != nullptr) {
        if (strcmp(mask, "LOG_INFO") == 0)
            return 4;
        if (strcmp(mask, "LOG_WARNING") == 0)
            return 3;
        if (strcmp(mask, "LOG_ERR") == 0)
            return 2;
    }
    return 3;
}

// Loads one entry of the plug-in list. Libraries come only from the configured
// directory: a name that could point elsewhere, or a path that would have to be cut,
// is not loaded.
int loadEntry(const char *directory, const std::string &name, const std::string &param)
{
    if (directory == nullptr || name.find('/') != std::string::npos)
        return 6;
    std::string path = std::string(directory) + "/" + name;
    // The length is checked before event_loadplugin appends ".so".
    if (path.size() > kPathMax)
        return 6;
    return event_loadplugin(path.c_str(), param.c_str());
}

}  // namespace

extern "C" {

// Returns the number of plug-ins loaded, or -1 when the table cannot be set up, -2 without memory
// and -3 when no plug-in loaded. After -2 or -3 the event table is still in place, so lookups and
// logging work.
int eventinit(const char *directory, const char *pluginList, const char *maskName)
{
    // A null list returns before anything is touched, so an earlier table and its plug-ins stay as
    // they were.
    if (pluginList == nullptr)
        return 0;
    if (event_init("kiv", dakEventC, dakEventV, thresholdOfMask(maskName)) != 0)
        return -1;
    char *list = strdup(pluginList);
    if (list == nullptr)
        return -2;
    int loaded = 0;
    const char *p = list;
    // Entries have the form name[parameter] with nothing between them: "ab[x]cd[y]" gives ab with
    // x, then cd with y. A blank after "]" would become part of the next name. Text without a
    // complete bracket pair ends the loop.
    for (;;) {
        const char *lb = strchr(p, '[');
        if (lb == nullptr)
            break;
        const char *rb = strchr(lb + 1, ']');
        if (rb == nullptr)
            break;
        std::string name(p, lb);
        std::string param(lb + 1, rb);
        // A failed entry is skipped and the rest are still tried, so two successes out of three
        // return 2.
        if (loadEntry(directory, name, param) == 0)
            ++loaded;
        p = rb + 1;
    }
    free(list);
    return loaded > 0 ? loaded : -3;
}

// Returns 0, 1 without memory or 2 for bad arguments. Plug-ins go before the table, so their close
// functions can still look up events through utility_funcs.
int event_init(const char *appName, int count, const dak_event_t *rows, int threshold)
{
    // A second set-up must not forget plug-ins that are still loaded.
    unloadPlugins();
    clearTable();

    char *name = strdup(appName != nullptr ? appName : "");
    if (name == nullptr)
        return 1;
    free(kiv::appname);
    kiv::appname = name;
    // 0 selects the default of 3. Name and threshold are already replaced when the row arguments
    // are checked, so a return of 2 leaves the new values with an empty table.
    kiv::event_threshold = threshold == 0 ? 3 : threshold;

    if (count < 0 || (count > 0 && rows == nullptr))
        return 2;
    // At least one element is requested because calloc of zero may return null, which would look
    // like lack of memory.
    event_table = static_cast<dak_event_t *>(calloc(count > 0 ? count : 1, sizeof(dak_event_t)));
    if (event_table == nullptr)
        return 1;
    for (int i = 0; i < count; ++i) {
        int rc = event_copyevent(&event_table[i], &rows[i]);
        if (rc != 0) {
            // Only the rows before i own strings. If row 5 fails, the size becomes 5 and
            // clearTable frees rows 0 to 4.
            event_tblsize = i;
            clearTable();
            return rc;
        }
    }
    event_tblsize = count;
    return 0;
}

// Builds the copy in a local record and assigns it at the end, so target is untouched on failure.
// Strings already in target are not freed; clear it first.
int event_copyevent(dak_event_t *target, const dak_event_t *row)
{
    if (target == nullptr || row == nullptr || row->source == nullptr || row->name == nullptr)
        return 2;
    dak_event_t e = *row;
    e.source = strdup(row->source);
    e.name = strdup(row->name);
    e.description = row->description != nullptr ? strdup(row->description) : nullptr;
    if (e.source == nullptr || e.name == nullptr ||
        (row->description != nullptr && e.description == nullptr)) {
        // Each pointer in e is by now a fresh copy or null, so this cannot free the caller's
        // strings.
        event_clearevent(&e);
        return 1;
    }
    *target = e;
    return 0;
}

// Only for records whose strings came from malloc, such as those made by event_copyevent. Zeroing
// afterwards makes a second call harmless.
void event_clearevent(dak_event_t *row)
{
    if (row == nullptr)
        return;
    free(row->source);
    free(row->name);
    free(row->description);
    memset(row, 0, sizeof *row);
}

// Returns 0, 1 no memory, 2 null path, 6 library not found or not loadable, 7 no entry point, 8 no
// plug-in name, 9 initialiser failed or no trigger, 11 name already loaded.
int event_loadplugin(const char *path, const char *parameter)
{
    if (path == nullptr)
        return 2;
    // A bare name comes from the plug-in directory, never from the loader's search.
    std::string file = kiv::pluginFile(path);
    if (file.empty())
        return 6;
    file += ".so";
    // RTLD_NOW resolves symbols at load time, so a library with an undefined function fails here
    // rather than in the middle of an event.
    void *handle = dlopen(file.c_str(), RTLD_NOW);
    if (handle == nullptr)
        return 6;
    auto init = reinterpret_cast<event_plugin_initialize_t>(
        dlsym(handle, "event_plugin_initialize"));
    if (init == nullptr) {
        dlclose(handle);
        return 7;
    }

    // Starts zeroed so that pluginclose can handle a record that a failing initialiser filled only
    // in part.
    event_plugin_t rec = {};
    int rc = 0;
    if (init(&utility_funcs, parameter, &rec) != 0)
        rc = 9;
    else if (rec.name == nullptr)
        rc = 8;
    else if (rec.trigger == nullptr)
        rc = 9;
    // Duplicates are judged by the name the plug-in reports, not by its path, so the check has to
    // wait until the initialiser has run.
    for (int i = 0; rc == 0 && i < nplugins; ++i)
        if (strcmp(plugins[i].plugin.name, rec.name) == 0)
            rc = 11;
    // Grows ten slots at a time: the first load finds 0 == 0 and allocates 10, the eleventh makes
    // it 20. If realloc fails, the old array and its plug-ins remain valid.
    if (rc == 0 && nplugins == splugins) {
        auto *grown = static_cast<event_plugin_slot_t *>(
            realloc(plugins, (splugins + 10) * sizeof(event_plugin_slot_t)));
        if (grown == nullptr) {
            rc = 1;
        } else {
            plugins = grown;
            splugins += 10;
        }
    }
    char *copy = nullptr;
    if (rc == 0 && (copy = strdup(file.c_str())) == nullptr)
        rc = 1;
    // Everything that can fail comes before this point, so a failed load never leaves a
    // half-filled slot in plugins.
    if (rc != 0) {
        pluginclose(&rec);
        dlclose(handle);
        return rc;
    }
    plugins[nplugins].path = copy;
    plugins[nplugins].handle = handle;
    plugins[nplugins].plugin = rec;
    ++nplugins;
    return 0;
}

// Calls the plug-in's own close function, if set, before freeing its name. Clearing the fields
// keeps a second call from closing or freeing again.
void pluginclose(event_plugin_t *record)
{
    if (record == nullptr)
        return;
    if (record->close != nullptr)
        record->close();
    record->close = nullptr;
    record->trigger = nullptr;
    free(record->name);
    record->name = nullptr;
}

// The application name and the threshold survive; only plug-ins and table are released.
int event_fini(void)
{
    unloadPlugins();
    clearTable();
    return 0;
}

// Returns 3 for an unknown event, otherwise 0, also when the event is filtered out. The variable
// arguments must be pointers, since each is read as void *.
int event_trigger(const char *source, int code, int argc, ...)
{
    int idx = event_getidx4code(source, code);
    if (idx < 0)
        return 3;
    const dak_event_t &e = event_table[idx];
    // With threshold 3, levels 2 and 3 pass and level 4 is dropped.
    if (!e.enabled || e.level > kiv::event_threshold)
        return 0;
    void *args[kMaxArgs] = {};
    // A negative count becomes 0 and arguments past the 32nd are ignored, which keeps the loop
    // inside args.
    int n = argc < 0 ? 0 : (argc > kMaxArgs ? kMaxArgs : argc);
    va_list ap;
    va_start(ap, argc);
    for (int i = 0; i < n; ++i)
        args[i] = va_arg(ap, void *);
    va_end(ap);
    // Plug-ins run in load order. The args array lives on this stack frame, so a plug-in must not
    // keep its address after returning.
    for (int i = 0; i < nplugins; ++i)
        plugins[i].plugin.trigger(source, code, e.name, e.level, n, args);
    return 0;
}

// Logs first and triggers afterwards, so a disabled event or one above the threshold still reaches
// the log. The result is that of event_trigger.
int event_trigger_msg(const char *source, int code, const char *format, ...)
{
    char msg[kMessageSize];
    msg[0] = '\0';
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        // Text beyond 16383 characters is cut; a null format gives an empty message.
        vsnprintf(msg, kMessageSize, format, ap);
        va_end(ap);
    }

    int idx = event_getidx4code(source, code);
    // Stays 0 for an event not in the table, which event2loglevel turns into log level 4.
    int eventLevel = 0;
    int logLevel;
    if (suppressEventLog) {
        logLevel = getLogLevel(source, code);
    } else {
        if (idx >= 0)
            eventLevel = event_table[idx].level;
        logLevel = event2loglevel(eventLevel);
    }
    // Reached when a level lies outside 0 to 4 or, with suppressEventLog set, when the built-in
    // rows lack the event. The message is then logged at 4 rather than lost.
    if (logLevel < 0) {
        dak_syslog(7, "Can't find consistent log level with event level");
        dak_syslog(4, "%s", msg);
    } else {
        dak_syslog(logLevel, "%s", msg);
    }
    dak_syslog(7, "code=%d, code levlel=%d,staus=%d, event_getthreshold =%d ", code, eventLevel,
               idx >= 0 ? event_table[idx].enabled : 0, event_getthreshold());

    return event_trigger(source, code, 1, msg);
}

// Levels 1 to 4 (critical, error, warning, information) become the syslog priorities 2, 3, 4 and
// 6; level 0 counts as a warning. Other values give -1.
int event2loglevel(int eventLevel)
{
    static constexpr int logLevels[5] = {4, 2, 3, 4, 6};
    return eventLevel >= 0 && eventLevel < 5 ? logLevels[eventLevel] : -1;
}

// Reads the built-in rows, so it works before event_init and does not see changes made by
// event_setlevel4code.
int getLogLevel(const char *source, int code)
{
    if (source == nullptr)
        return -1;
    for (int i = 0; i < dakEventC; ++i)
        if (dakEventV[i].code == code && strcmp(dakEventV[i].source, source) == 0)
            return event2loglevel(dakEventV[i].level);
    return -1;
}

// Both source and code must match. The index, or -1 when nothing matches, holds only until the
// table is rebuilt.
int event_getidx4code(const char *source, int code)
{
    if (source == nullptr)
        return -1;
    for (int i = 0; i < event_tblsize; ++i)
        if (event_table[i].code == code && strcmp(event_table[i].source, source) == 0)
            return i;
    return -1;
}

int event_getidx4name(const char *name)
{
    if (name == nullptr)
        return -1;
    for (int i = 0; i < event_tblsize; ++i)
        if (strcmp(event_table[i].name, name) == 0)
            return i;
    return -1;
}

int event_getthreshold(void)
{
    return kiv::event_threshold;
}

// Stores the value as given: unlike in event_init, 0 is not replaced by 3 and stops levels 1 to 4.
int event_setthreshold(int threshold)
{
    kiv::event_threshold = threshold;
    return threshold;
}

// Returns 2 for a null output address and 3 for an unknown event, leaving the output unset, as do
// the other getters by code.
int event_getstatus4code(const char *source, int code, int *enabled)
{
    if (enabled == nullptr)
        return 2;
    int i = event_getidx4code(source, code);
    if (i < 0)
        return 3;
    *enabled = event_table[i].enabled;
    return 0;
}

// Changes the live row only; the next event_init restores the flag from the rows it is given.
int event_setstatus4code(const char *source, int code, int enabled)
{
    int i = event_getidx4code(source, code);
    if (i < 0)
        return 3;
    event_table[i].enabled = enabled;
    return 0;
}

int event_getlevel4code(const char *source, int code, int *level)
{
    if (level == nullptr)
        return 2;
    int i = event_getidx4code(source, code);
    if (i < 0)
        return 3;
    *level = event_table[i].level;
    return 0;
}

// The level is not range-checked; it affects both the threshold test and the log level of later
// events.
int event_setlevel4code(const char *source, int code, int level)
{
    int i = event_getidx4code(source, code);
    if (i < 0)
        return 3;
    event_table[i].level = level;
    return 0;
}

// The name is the table's own string, not a copy: do not free it, and duplicate it if it must
// outlive the table.
int event_getname4code(const char *source, int code, const char **name)
{
    if (name == nullptr)
        return 2;
    int i = event_getidx4code(source, code);
    if (i < 0)
        return 3;
    *name = event_table[i].name;
    return 0;
}

// Can succeed with a null description, since event_copyevent accepts rows without one.
int event_getdesc4code(const char *source, int code, const char **description)
{
    if (description == nullptr)
        return 2;
    int i = event_getidx4code(source, code);
    if (i < 0)
        return 3;
    *description = event_table[i].description;
    return 0;
}

// Gives the source along with the code because the other lookups need the pair. The source string
// stays owned by the table.
int event_getcode4name(const char *name, const char **source, int *code)
{
    if (source == nullptr || code == nullptr)
        return 2;
    int i = event_getidx4name(name);
    if (i < 0)
        return 5;
    *source = event_table[i].source;
    *code = event_table[i].code;
    return 0;
}

int event_getname4level(int level, const char **name)
{
    if (name == nullptr)
        return 2;
    if (level < 0 || level >= 5)
        return 4;
    *name = kiv::level_name_table[level].name;
    return 0;
}

// The comparison is case-sensitive: "Error" gives 2, while "error" or a null name returns 5 and
// leaves the level unset.
int event_getlevel4name(const char *name, int *level)
{
    if (level == nullptr)
        return 2;
    if (name != nullptr)
        for (const kiv::level_name_t &l : kiv::level_name_table)
            if (strcmp(l.name, name) == 0) {
                *level = l.level;
                return 0;
            }
    return 5;
}

}  // extern "C"
