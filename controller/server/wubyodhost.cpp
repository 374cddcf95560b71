// The service-director plug-in host: reads kivsd_conf.xml, loads up to ten plug-ins
// from the plug-in directory (never by a bare-name search, never a name holding "/"),
// and runs each operation through every loaded plug-in in load order. No locks: the
// director client serialises every call that reaches a plug-in.
#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/server/wubyod.h"

namespace {

// One loaded plug-in. The strings and the handle belong to the slot, and an all-null slot is an
// empty one that can be released without effect.
struct yod_plugin {
    char *name;
    void *handle;
    char *param;
    yod_plugin_ops ops;
};

// The first pluginCount slots are in use, in load order.
yod_plugin plugins[YOD_MAX_PLUGINS];
int pluginCount = 0;
// Set only after every configured plug-in has loaded; until then the operations answer 2.
int initialized = 0;

// Plug-ins receive a pointer to this table, so it has to live as long as they stay loaded.
yod_plugin_utils utils = {std::calloc, std::malloc, std::free, std::realloc, strdup};

// Indexed by result code, 0 to 13, so the order of the texts is fixed and a new one goes at the
// end.
const char *const yod_errlist[] = {
    "",
    "Generic failure",
    "Not initialized, please call yod_initialize() first",
    "Fail to load dynamic library",
    "API is not implemented",
    "Cannot allocate memory",
    "Bad arguments for APIs",
    "Plugin doesn't have correct entry point",
    "Plugin initialization function failed",
    "Already initialized",
    "Bad configuration file",
    "DNS resolver or server failed",
    "Service director is disabled",
    "Corporation DNS server is disabled",
};
constexpr int kPathMax = 1024;

void releasePlugin(yod_plugin &p)
{
    std::free(p.name);
    std::free(p.param);
    if (p.ops.data != nullptr)
        utils.free(p.ops.data);
    if (p.handle != nullptr)
        dlclose(p.handle);
    // Emptying the slot keeps a second release from freeing the same pointers.
    p = yod_plugin{};
}

void releaseAll()
{
    for (int i = 0; i < pluginCount; i++)
        releasePlugin(plugins[i]);
    pluginCount = 0;
}

bool badName(const char *name)
{
    return name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr;
}

// Fills the slots from the configuration file. After an error the slots filled so far stay as they
// are, and yod_initialize releases them. A valid file without YOD_PLUGIN elements gives 0 and an
// unchanged count.
int loadYODConf(const char *configFile)
{
    if (configFile == nullptr)
        return 6;
    xmlDocPtr doc = xmlReadFile(configFile, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return 10;
    int rc = 0;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "ServiceDirectorConfiguration") != 0)
        rc = 10;
    for (xmlNodePtr n = root != nullptr ? root->children : nullptr; rc == 0 && n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "YOD_PLUGIN") != 0)
            continue;
        // The text is a copy that must be freed, and it is not trimmed: blanks inside the element
        // become part of the library name.
        xmlChar *text = xmlNodeGetContent(n);
        // A name is a base name in the plug-in directory: a path could load any library.
        if (text == nullptr || badName(reinterpret_cast<char *>(text))) {
            xmlFree(text);
            rc = 10;
            break;
        }
        // Counted before the copies are made, so a slot with a failed copy is released too.
        yod_plugin &p = plugins[pluginCount++];
        p.name = strdup(reinterpret_cast<char *>(text));
        xmlFree(text);
        if (xmlChar *param = xmlGetProp(n, BAD_CAST "param")) {
            p.param = strdup(reinterpret_cast<char *>(param));
            xmlFree(param);
        }
        if (p.name == nullptr)
            rc = 5;
        // Elements after the tenth are ignored without an error.
        if (pluginCount == YOD_MAX_PLUGINS)
            break;
    }
    xmlFreeDoc(doc);
    return rc;
}

// Loads one library and runs its entry point. On failure the handle stays in the slot for the
// caller to close.
int loadPlugin(yod_plugin &p, const char *pluginDir, const char *configFile)
{
    if (pluginDir == nullptr || pluginDir[0] == '\0')
        return 3;
    char path[kPathMax];
    // snprintf returns the length it needed, so 1024 or more means that the path was cut. The
    // longest accepted path has 1023 characters.
    if (std::snprintf(path, sizeof path, "%s/%s.so", pluginDir, p.name) >= kPathMax)
        return 3;
    // RTLD_NOW makes a library with unresolved symbols fail here instead of in the middle of a
    // later call.
    p.handle = dlopen(path, RTLD_NOW);
    if (p.handle == nullptr)
        return 3;
    auto entry = reinterpret_cast<yod_plugin_initialize_fn>(dlsym(p.handle, "yod_plugin_initialize"));
    if (entry == nullptr)
        return 7;
    std::string param;
    if (p.param != nullptr) {
        // The parameter file is taken from the configuration file's directory:
        // "/conf/kivsd_conf.xml" with "a.ini" gives "/conf/a.ini". If the configuration path has
        // no slash, the parameter is used as it stands.
        const char *slash = std::strrchr(configFile, '/');
        if (slash != nullptr)
            param.assign(configFile, static_cast<size_t>(slash - configFile + 1));
        param += p.param;
        if (param.size() >= static_cast<size_t>(kPathMax))
            return 6;
    }
    p.ops = yod_plugin_ops{};
    // The path string is local to this function, so a plug-in that needs it after the call has to
    // copy it.
    int rc = entry(&utils, p.param != nullptr ? param.c_str() : nullptr, &p.ops);
    // finalize and query_service may stay null; their callers test for that.
    if (rc != 0 || p.ops.startup == nullptr || p.ops.shutdown == nullptr || p.ops.update_service == nullptr)
        return 8;
    return 0;
}

// Runs op through the plug-ins in order; the first nonzero result stops it.
template <class Op>
int everyPlugin(Op op)
{
    if (!initialized)
        return 2;
    // A retried request starts again at the first plug-in, so if the second of two refused it, the
    // first receives it once more.
    for (int i = 0; i < pluginCount; i++)
        if (int rc = op(plugins[i].ops); rc != 0)
            return rc;
    return 0;
}

}  // namespace

extern "C" {

int yod_initialize(const char *pluginDir, const char *configFile)
{
    // A repeated call succeeds without looking at its arguments.
    if (initialized)
        return 0;
    if (configFile == nullptr)
        return 6;
    for (yod_plugin &p : plugins)
        p = yod_plugin{};
    pluginCount = 0;
    int rc = loadYODConf(configFile);
    // The environment is consulted only when the file was read correctly and names no plug-in; a
    // missing or malformed file ends with 10.
    if (rc == 0 && pluginCount == 0) {
        const char *name = std::getenv("YOD_PLUGIN_NAME");
        if (name == nullptr)
            return 12;
        if (badName(name))
            return 10;
        const char *param = std::getenv("YOD_PLUGIN_PARAM");
        yod_plugin &p = plugins[pluginCount++];
        p.name = strdup(name);
        p.param = param != nullptr ? strdup(param) : nullptr;
        if (p.name == nullptr)
            rc = 5;
    }
    for (int i = 0; rc == 0 && i < pluginCount; i++)
        rc = loadPlugin(plugins[i], pluginDir, configFile);
    // All or nothing: one plug-in that fails to load unloads the others as well.
    if (rc != 0) {
        releaseAll();
        return rc;
    }
    initialized = 1;
    return 0;
}

int yod_finalize(void)
{
    if (!initialized)
        return 0;
    // Every finalize runs before the first library is closed, while all the plug-in code is still
    // mapped.
    for (int i = 0; i < pluginCount; i++)
        if (plugins[i].ops.finalize != nullptr)
            plugins[i].ops.finalize();
    releaseAll();
    initialized = 0;
    return 0;
}

int yod_startup(const char *host)
{
    return everyPlugin([host](yod_plugin_ops &o) { return o.startup(host); });
}

int yod_shutdown(const char *host)
{
    return everyPlugin([host](yod_plugin_ops &o) { return o.shutdown(host); });
}

int yod_update_service(yod_update_request *request)
{
    return everyPlugin([request](yod_plugin_ops &o) { return o.update_service(request); });
}

int yod_query_service(void *a, void *b)
{
    if (a == nullptr || b == nullptr)
        return 6;
    if (!initialized)
        return 2;
    // Unlike the other operations, a query goes on after a failure and ends at the first success.
    // Results 11 and 0 give 0, results 11 and 1 give 1, and 4 remains if no plug-in offers
    // queries.
    int rc = 4;
    for (int i = 0; i < pluginCount; i++) {
        if (plugins[i].ops.query_service == nullptr)
            continue;
        rc = plugins[i].ops.query_service(a, b);
        if (rc == 0)
            return 0;
    }
    return rc;
}

void *yod_malloc(size_t size)
{
    return std::malloc(size);
}

void yod_free(void **block)
{
    if (block == nullptr || *block == nullptr)
        return;
    // The caller's pointer is cleared after the free, so a second call with it does nothing.
    std::free(*block);
    *block = nullptr;
}

const char *yod_strerror(int code)
{
    // The limit comes from the table itself: with 14 texts, code 13 is the last one accepted.
    if (code < 0 || code >= static_cast<int>(sizeof yod_errlist / sizeof yod_errlist[0]))
        return "Unknown KIV service director error";
    return yod_errlist[code];
}

}  // extern "C"
