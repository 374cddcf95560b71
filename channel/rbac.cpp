// Access-control plug-in front ends. The classic and the library family are one
// implementation: a family is its entry point, its slots and its state, and every
// operation is a forward through one template.
#include "channel/rbac.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// One loaded plug-in: the dlopen handle, an owned copy of its path and the table its entry point
// filled. Function slots point into the library, so they are usable only while the handle is open.
struct PluginRecord {
    char *path = nullptr;
    void *handle = nullptr;
    rbac_plugin_table table{};
};

PluginRecord current_plugin;
int initialized = 0;
PluginRecord rbac_plugin;
int lib_initialized = 0;

// Holds what differs between the families, so that initialize, finalize and forward are written
// once. Because rec and loaded are references, a change made through a Family lands in the globals
// above, which the checkInit functions read directly.
struct Family {
    const char *function;  // the name initialisation logs under
    const char *entry;
    PluginRecord &rec;
    int &loaded;
    int finalizeSlot;
    int firstSlot, lastSlot;  // the family's operation slots ...
    int optionalSlot;         // ... of which this one may stay empty (-1: none)
    bool library;             // the entry point takes extra; codes 25 to 32 map
};

Family classic{"RBAC_initialize()", "rbac_plugin_initialize", current_plugin, initialized,
               RBAC_SLOT_FINALIZE, RBAC_SLOT_CREATEROLE, RBAC_SLOT_ISALLOWED, -1, false};
Family library{"LIB_RBAC_initialize()", "lib_rbac_plugin_initialize", rbac_plugin,
               lib_initialized, LIB_RBAC_SLOT_FINALIZE, LIB_RBAC_SLOT_ROLEADD,
               LIB_RBAC_SLOT_GETROLEIDBYNAME, LIB_RBAC_SLOT_GETROLEIDBYNAME, true};

// Checked at load time, both ends of the range included, so that forward can call these slots
// without a null test.
bool tableComplete(const Family &f)
{
    for (int s = f.firstSlot; s <= f.lastSlot; ++s)
        if (s != f.optionalSlot && f.rec.table.slot[s] == nullptr)
            return false;
    return true;
}

// The table is cleared before dlclose so that no pointer into the closed library remains. The data
// slot is only zeroed here, so its block must be freed before this call.
void release(PluginRecord &rec)
{
    std::memset(&rec.table, 0, sizeof rec.table);
    std::free(rec.path);
    rec.path = nullptr;
    if (rec.handle != nullptr)
        dlclose(rec.handle);
    rec.handle = nullptr;
}

// The entry point's own form: the library family passes extra on.
int callEntry(const Family &f, void *sym, rbac_plugin_utils *utils, const char *param,
              void *extra)
{
    if (f.library)
        return reinterpret_cast<lib_rbac_plugin_entry>(sym)(utils, param, &f.rec.table, extra);
    return reinterpret_cast<rbac_plugin_entry>(sym)(utils, param, &f.rec.table);
}

// Each failing step undoes what the earlier ones set up, and the flag is set only after the table
// has passed its check. A call while loaded returns RBAC_OK without looking at its arguments, so a
// different path takes effect only after finalize.
int initialize(Family &f, const char *path, const char *param, rbac_plugin_utils *utils,
               void *extra)
{
    if (f.loaded == 1)
        return RBAC_OK;
    if (path == nullptr)
        return RBAC_EBADPATH;
    rbac_log_fn log = utils != nullptr ? utils->log : nullptr;
    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        // A missing file is reported through the return code alone; other stat errors are logged
        // as well.
        if (err != ENOENT && log != nullptr)
            log(4, "%s: authorization library <%s> lstat failed: <%d> (%m)", f.function, path,
                err);
        return RBAC_EBADPATH;
    }
    if (!S_ISREG(st.st_mode)) {
        if (log != nullptr)
            log(7, "%s: authorization library <%s> is not a regular file", f.function, path);
        return RBAC_EBADPATH;
    }
    if (param == nullptr)
        param = std::getenv("RBAC_PLUGIN_PARAM");
    // RTLD_NOW resolves the library's function symbols here, so an unresolved one gives RBAC_ELOAD
    // instead of failing in a later call.
    void *handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr)
        return RBAC_ELOAD;
    void *sym = dlsym(handle, f.entry);
    if (sym == nullptr) {
        dlclose(handle);
        return RBAC_ENOENTRY;
    }
    f.rec.handle = handle;
    f.rec.path = strdup(path);
    if (f.rec.path == nullptr) {
        release(f.rec);
        return RBAC_ENOMEM;
    }
    // Zeroed first so that a slot the entry point leaves alone reads as null in tableComplete, and
    // the free below gets null when no data block was set.
    std::memset(&f.rec.table, 0, sizeof f.rec.table);
    if (callEntry(f, sym, utils, param, extra) != 0 || !tableComplete(f)) {
        // A refused plug-in may have allocated its data block already: it goes too.
        std::free(f.rec.table.slot[RBAC_SLOT_DATA]);
        release(f.rec);
        return RBAC_EPLUGIN;
    }
    f.loaded = 1;
    return RBAC_OK;
}

// The order matters: the plug-in's finalizer runs while its library and data block still exist,
// the block is freed while the slot still holds its address, and only then does release clear the
// table and close the library. With the flag back at 0, initialize can load again.
int finalize(Family &f)
{
    if (f.loaded != 1)
        return RBAC_OK;
    if (void *fini = f.rec.table.slot[f.finalizeSlot]; fini != nullptr)
        reinterpret_cast<rbac_fini_fn>(fini)();
    // The host releases this block with free(), so the plug-in must allocate it with malloc or a
    // relative.
    std::free(f.rec.table.slot[RBAC_SLOT_DATA]);
    release(f.rec);
    f.loaded = 0;
    return RBAC_OK;
}

// Calls slot s with the caller's arguments, of the same types and in the same order.
template <int S, typename... A>
int forward(const Family &f, A... args)
{
    if (f.loaded != 1)
        return RBAC_ENOTLOADED;
    using Fn = int (*)(A...);
    // The function type is built from the wrapper's argument types: RBAC_getRbacRoles passes void
    // *, int, void * and so calls an int (*)(void *, int, void *). Changing a wrapper's parameters
    // changes this call without a compile error, so they must match the plug-in's function.
    return reinterpret_cast<Fn>(f.rec.table.slot[S])(args...);
}

struct ErrRow {
    int code;
    int dakerr;
    bool libraryOnly;
};

constexpr std::array<ErrRow, 16> kErrMap{{
    {0, 0, false},
    {5, 2, false},
    {6, 1, false},
    {13, 113, false},
    {15, 112, false},
    {17, 51, false},
    {18, 75, false},
    {19, 30, false},
    {25, 149, true},
    {26, 150, true},
    {27, 151, true},
    {28, 152, true},
    {29, 153, true},
    {30, 154, true},
    {31, 45, true},
    {32, 176, true},
}};

// Anything without a row of its own, the front end's own failures included.
constexpr int kAuthLibFailed = 114;

// Code 25 gives 149 for the library family but 114 for the classic one, while 5 gives 2 for both.
// A code without a row, such as 7, gives 114.
constexpr int mapErr(int code, bool library)
{
    for (const ErrRow &r : kErrMap)
        if (r.code == code && (library || !r.libraryOnly))
            return r.dakerr;
    return kAuthLibFailed;
}

}  // namespace

extern "C" {

int RBAC_initialize(const char *path, const char *param, rbac_plugin_utils *utils)
{
    return initialize(classic, path, param, utils, nullptr);
}

int LIB_RBAC_initialize(const char *path, const char *param, rbac_plugin_utils *utils,
                        void *extra)
{
    return initialize(library, path, param, utils, extra);
}

int RBAC_checkInit(void)
{
    return initialized == 1 ? RBAC_OK : RBAC_ENOTLOADED;
}

int LIB_RBAC_checkInit(void)
{
    return lib_initialized == 1 ? RBAC_OK : RBAC_ENOTLOADED;
}

int RBAC_finalize(void)
{
    return finalize(classic);
}

int LIB_RBAC_finalize(void)
{
    return finalize(library);
}

// This and the following operations return the plug-in's own code unmapped; RBAC_rbacErr2Dakerr or
// its library counterpart translates it.
int RBAC_createRole(void *a)
{
    return forward<RBAC_SLOT_CREATEROLE>(classic, a);
}

int RBAC_modifyRole(void *a)
{
    return forward<RBAC_SLOT_MODIFYROLE>(classic, a);
}

int RBAC_deleteRole(void *a)
{
    return forward<RBAC_SLOT_DELETEROLE>(classic, a);
}

int RBAC_getPermissions(void *a, void *b)
{
    return forward<RBAC_SLOT_GETPERMISSIONS>(classic, a, b);
}

int RBAC_getUsers4Role(void *a, void *b)
{
    return forward<RBAC_SLOT_GETUSERS4ROLE>(classic, a, b);
}

int RBAC_getRbacRoles(void *a, int n, void *b)
{
    return forward<RBAC_SLOT_GETRBACROLES>(classic, a, n, b);
}

int RBAC_assignUsers2Role(void *a, void *b, int n)
{
    return forward<RBAC_SLOT_ASSIGNUSERS2ROLE>(classic, a, b, n);
}

int RBAC_unassignUsers4Role(void *a, void *b, int n)
{
    return forward<RBAC_SLOT_UNASSIGNUSERS4ROLE>(classic, a, b, n);
}

int RBAC_deleteUser(void *a)
{
    return forward<RBAC_SLOT_DELETEUSER>(classic, a);
}

int RBAC_deleteConsumer(void *a)
{
    return forward<RBAC_SLOT_DELETECONSUMER>(classic, a);
}

int RBAC_isAllowed(void *a, void *b, void *c, void *d)
{
    return forward<RBAC_SLOT_ISALLOWED>(classic, a, b, c, d);
}

int LIB_RBAC_roleAdd(void *a, void *b)
{
    return forward<LIB_RBAC_SLOT_ROLEADD>(library, a, b);
}

int LIB_RBAC_roleModify(void *a, void *b)
{
    return forward<LIB_RBAC_SLOT_ROLEMODIFY>(library, a, b);
}

int LIB_RBAC_roleDel(void *a, int n)
{
    return forward<LIB_RBAC_SLOT_ROLEDEL>(library, a, n);
}

int LIB_RBAC_getPermissions(void *a)
{
    return forward<LIB_RBAC_SLOT_GETPERMISSIONS>(library, a);
}

int LIB_RBAC_getPermissions4User(void *a, void *b)
{
    return forward<LIB_RBAC_SLOT_GETPERMISSIONS4USER>(library, a, b);
}

int LIB_RBAC_updateUserRole(void *a, void *b, void *c, void *d)
{
    return forward<LIB_RBAC_SLOT_UPDATEUSERROLE>(library, a, b, c, d);
}

int LIB_RBAC_updateRolePermission(void *a, void *b, void *c)
{
    return forward<LIB_RBAC_SLOT_UPDATEROLEPERMISSION>(library, a, b, c);
}

int LIB_RBAC_getRbacRoles(void *a, void *b)
{
    return forward<LIB_RBAC_SLOT_GETRBACROLES>(library, a, b);
}

int LIB_RBAC_getRbacRoles4Users(void *a, void *b, int n)
{
    return forward<LIB_RBAC_SLOT_GETRBACROLES4USERS>(library, a, b, n);
}

int LIB_RBAC_getUsers4RbacRoles(void *a, void *b, int n)
{
    return forward<LIB_RBAC_SLOT_GETUSERS4RBACROLES>(library, a, b, n);
}

int LIB_RBAC_deleteUser(void *a)
{
    return forward<LIB_RBAC_SLOT_DELETEUSER>(library, a);
}

int LIB_RBAC_deleteConsumer(void *a)
{
    return forward<LIB_RBAC_SLOT_DELETECONSUMER>(library, a);
}

int LIB_RBAC_isAllowed(const char *user, void *a, void *b, int *allowed)
{
    return forward<LIB_RBAC_SLOT_ISALLOWED>(library, user, a, b, allowed);
}

int LIB_RBAC_getRoleIdByName(void *a, void *b)
{
    // A library loaded without this optional slot gives RBAC_ENOENTRY, while an unloaded family
    // falls through to forward and gives RBAC_ENOTLOADED.
    if (lib_initialized == 1 && rbac_plugin.table.slot[LIB_RBAC_SLOT_GETROLEIDBYNAME] == nullptr)
        return RBAC_ENOENTRY;
    return forward<LIB_RBAC_SLOT_GETROLEIDBYNAME>(library, a, b);
}

int RBAC_rbacErr2Dakerr(int code)
{
    return mapErr(code, false);
}

// Includes the libraryOnly rows, so codes 25 to 32 get results of their own here.
int LIB_RBAC_rbacErr2Dakerr(int code)
{
    return mapErr(code, true);
}

}
