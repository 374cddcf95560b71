// Topology plug-in front end. The cache maps each name space the plug-in listed at
// loading to a table of host -> location text, so each host is asked once.
#include "channel/topology.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/hash.h"

namespace {

// Loads a topology plug-in as a shared library and passes calls on to the function table it fills
// in. topology_initialize must succeed first; until then, and again after topology_finalize, the
// query functions return -2. Unless the mode is 1, topology_resolve goes through a two-level
// cache, name space to host to location text, and asks the plug-in only for hosts not yet held.
// The loaded library, its table and the cache are process-wide state, set up together and torn
// down together.
struct {
    char *path = nullptr;
    void *handle = nullptr;
    topology_plugin_table table{};
    int mode = 0;
} current_plugin;

int initialized = 0;
hash_t *loc_cache = nullptr;

// The location texts are the malloc'd strings the plug-in returned, so they are released with free
// along with their table.
void freeHostTable(void *t)
{
    hashfree(static_cast<hash_t *>(t), std::free);
}

void freeCache()
{
    if (loc_cache == nullptr)
        return;
    void *t;
    // Popping hands back each host table so that its texts can be freed too; the outer table is
    // empty by the time it is freed, hence the null free function.
    while ((t = hashpop(loc_cache)) != nullptr)
        freeHostTable(t);
    hashfree(loc_cache, nullptr);
    loc_cache = nullptr;
}

void freeTexts(char **texts, int n)
{
    if (texts == nullptr)
        return;
    for (int i = 0; i < n; ++i)
        std::free(texts[i]);
    std::free(texts);
}

// After dlclose the function pointers point into unmapped code, so the table is cleared. Anything
// that calls the plug-in must therefore run before this.
void unload()
{
    dlclose(current_plugin.handle);
    current_plugin.handle = nullptr;
    std::free(current_plugin.path);
    current_plugin.path = nullptr;
    std::memset(&current_plugin.table, 0, sizeof current_plugin.table);
}

// Returns count and an array of count texts that the caller owns, or -1. For hosts {a, null, b, b}
// with a cached, missing is {b, b} and k is 2; the second answer for b is freed, and the result is
// {text a, null, text b, text b} with return value 4.
int cachedResolve(const char *ns, const char **hosts, int count, char ***result)
{
    if (ns == nullptr || hosts == nullptr || count < 0)
        return -1;
    // Only name spaces listed at loading have a table, so another one fails here without the
    // plug-in being asked.
    auto *table = static_cast<hash_t *>(hashlookup(loc_cache, ns));
    if (table == nullptr)
        return -1;
    // At least one element is requested because calloc of zero may return null, which would look
    // like a lack of memory when count is 0.
    auto *missing = static_cast<const char **>(std::calloc(count > 0 ? count : 1, sizeof(char *)));
    if (missing == nullptr)
        return -1;
    int k = 0;
    for (int i = 0; i < count; ++i)
        if (hosts[i] != nullptr && hashlookup(table, hosts[i]) == nullptr)
            missing[k++] = hosts[i];
    if (k > 0) {
        char **answer = nullptr;
        int got = current_plugin.table.resolve(ns, missing, k, &answer);
        if (got != k) {
            std::free(missing);
            // The plug-in answered for got hosts; never read past what was asked.
            freeTexts(answer, got > 0 ? (got < k ? got : k) : 0);
            return -1;
        }
        for (int i = 0; i < k; ++i) {
            // The cache takes the first answer for a host; later ones (a host named
            // twice) are freed here, as are null texts, which are not cached.
            if (answer[i] != nullptr && hashlookup(table, missing[i]) == nullptr)
                hashinstall(table, missing[i], answer[i]);
            else
                std::free(answer[i]);
        }
        std::free(answer);
    }
    std::free(missing);
    auto **out = static_cast<char **>(std::calloc(count > 0 ? count : 1, sizeof(char *)));
    *result = out;
    if (out == nullptr)
        return -1;
    // The caller gets copies, since the cached texts can be freed by topology_invalidcache or
    // topology_finalize. A null entry marks a null host or one without a location.
    for (int i = 0; i < count; ++i) {
        const char *loc =
            hosts[i] != nullptr ? static_cast<const char *>(hashlookup(table, hosts[i])) : nullptr;
        out[i] = loc != nullptr ? strdup(loc) : nullptr;
    }
    return count;
}

}  // namespace

extern "C" {

// Returns 0 on success or when already loaded, -1 for an unusable path, -3 when loading fails, -7
// without the entry point, -5 without memory for the path, and -8 when the plug-in refuses or
// cannot list its name spaces.
int topology_initialize(const char *path, const char *param, topology_plugin_utils *utils,
                        int mode)
{
    if (initialized == 1)
        return 0;
    if (path == nullptr)
        return -1;
    topology_log_fn log = utils != nullptr ? utils->log : nullptr;
    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        // A missing library is reported by the return value alone; only other stat failures are
        // logged.
        if (err != ENOENT && log != nullptr)
            log(4, "%s: Topology library <%s> lstat failed: <%d> (%m)", "topology_initialize()",
                path, err);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        if (log != nullptr)
            log(7, "%s: Topology library <%s> is not a regular file", "topology_initialize()",
                path);
        return -1;
    }
    if (param == nullptr)
        param = std::getenv("TOPOLOGY_PLUGIN_PARAM");
    void *handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr) {
        if (log != nullptr)
            log(3, "%s: Failed to load topology library due to %s", "topology_initialize()",
                dlerror());
        return -3;
    }
    auto entry = reinterpret_cast<topology_plugin_entry>(dlsym(handle, "topology_plugin_initialize"));
    if (entry == nullptr) {
        dlclose(handle);
        return -7;
    }
    current_plugin.handle = handle;
    current_plugin.path = strdup(path);
    if (current_plugin.path == nullptr) {
        unload();
        return -5;
    }
    // Cleared first so that a function the plug-in leaves out stays null, which the checks here
    // and in the query functions rely on.
    std::memset(&current_plugin.table, 0, sizeof current_plugin.table);
    int rc = entry(utils, param, &current_plugin.table);
    if (rc != 0 || current_plugin.table.resolve == nullptr || current_plugin.table.getns == nullptr) {
        // A refused plug-in may have set up its data block already: it goes too.
        std::free(current_plugin.table.data);
        unload();
        return -8;
    }
    loc_cache = hashmake(7);
    char **names = nullptr;
    int n = current_plugin.table.getns(&names);
    if (n < 0) {
        std::free(current_plugin.table.data);
        freeCache();
        unload();
        return -8;
    }
    for (int i = 0; i < n; ++i) {
        // A name space listed twice keeps its first table.
        if (names[i] != nullptr && hashlookup(loc_cache, names[i]) == nullptr)
            hashinstall(loc_cache, names[i], hashmake(101));
        std::free(names[i]);
    }
    std::free(names);
    current_plugin.mode = mode;
    // Set last, so a failed load leaves the state uninitialized and can be tried again.
    initialized = 1;
    return 0;
}

int topology_finalize(void)
{
    if (initialized != 1)
        return 0;
    // The plug-in's own finalize runs while its data block and code still exist; the data is freed
    // next and the library unloaded after that.
    if (current_plugin.table.finalize != nullptr)
        current_plugin.table.finalize();
    std::free(current_plugin.table.data);
    unload();
    freeCache();
    initialized = 0;
    return 0;
}

int topology_resolve(const char *ns, const char **hosts, int count, char ***result)
{
    if (initialized != 1)
        return -2;
    // Mode 1 bypasses the cache: arguments, result and return value are then entirely the
    // plug-in's.
    if (current_plugin.mode == 1)
        return current_plugin.table.resolve(ns, hosts, count, result);
    return cachedResolve(ns, hosts, count, result);
}

int topology_getns(char ***names)
{
    if (initialized != 1)
        return -2;
    return current_plugin.table.getns(names);
}

int topology_getdefaultns(char **out)
{
    // Cleared before any check, so the caller sees null on -2 and also when the plug-in offers no
    // default, which returns 0.
    if (out != nullptr)
        *out = nullptr;
    if (initialized != 1)
        return -2;
    if (out == nullptr)
        return -6;
    if (current_plugin.table.getdefaultns == nullptr)
        return 0;
    return current_plugin.table.getdefaultns(out);
}

int topology_getmaxsearch(void *a)
{
    if (initialized != 1)
        return -2;
    return current_plugin.table.getmaxsearch != nullptr ? current_plugin.table.getmaxsearch(a) : 0;
}

int topology_get_L1_nodes(void *a, void *b, void *c, void *d)
{
    if (initialized != 1)
        return -2;
    return current_plugin.table.get_L1_nodes != nullptr
               ? current_plugin.table.get_L1_nodes(a, b, c, d)
               : 0;
}

int topology_get_lvl_conf(void *a, void *b)
{
    if (initialized != 1)
        return -2;
    return current_plugin.table.get_lvl_conf != nullptr ? current_plugin.table.get_lvl_conf(a, b)
                                                        : 0;
}

// Drops the host from every name space, so the next cached resolve asks the plug-in again. In mode
// 1 the host tables stay empty and this changes nothing.
int topology_invalidcache(const char *host)
{
    if (initialized != 1)
        return -2;
    if (host == nullptr || loc_cache == nullptr)
        return 0;
    hash_walk_t w;
    hashwalkstart(loc_cache, &w);
    void *t;
    // The walk is over the outer table while removal happens in the inner ones, so the walked
    // table is not altered.
    while ((t = hashwalk(&w)) != nullptr) {
        void *loc = hashrm(static_cast<hash_t *>(t), host);
        std::free(loc);
    }
    hashwalkend(&w);
    return 0;
}

}
