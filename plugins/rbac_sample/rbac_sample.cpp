// A sample access-control plug-in, built once per family: with RBAC_SAMPLE_LIB it
// exports lib_rbac_plugin_initialize, else rbac_plugin_initialize.
//
// The parameter names a rules file: lines "<user> <action>", each allowing that user
// the action ("*" allows every action); "#" starts a comment. Its text is kept as the
// slot-0 data block, which the front end frees. Without a parameter there are no
// rules; a file that cannot be read fails the entry point.
//
// isAllowed(user, action, object, allowed) stores 1 in *allowed when a rule admits
// the user, else 0; null and empty users are always denied. Every other operation
// succeeds, unless its first argument is the text "code=N" with N from 13 to 32: it
// then returns N. Each call records its slot and its arguments in the exported
// rbac_sample_* variables, so a test can see what reached the plug-in.
//
// Build variants: RBAC_SAMPLE_EMPTY=n[,m...] leaves those slots empty (slot 0: no data
// block, and so no rules); RBAC_SAMPLE_FAIL_INIT fails the entry point after it has set
// up its data block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "channel/rbac.h"

extern "C" {
int rbac_sample_last_slot = -1;
intptr_t rbac_sample_args[4];
int rbac_sample_finalized = 0;
int rbac_sample_param_null = 0;
char rbac_sample_param[256];
void *rbac_sample_utils = nullptr;
void *rbac_sample_extra = nullptr;
}

namespace {

const char *gRules = nullptr;

template <typename T>
intptr_t word(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<intptr_t>(v);
    else
        return static_cast<intptr_t>(v);
}

template <typename... A>
void record(int slot, A... args)
{
    rbac_sample_last_slot = slot;
    std::memset(rbac_sample_args, 0, sizeof rbac_sample_args);
    int i = 0;
    ((rbac_sample_args[i++] = word(args)), ...);
}

int demanded(const void *first)
{
    const char *text = static_cast<const char *>(first);
    if (text == nullptr || std::strncmp(text, "code=", 5) != 0)
        return 0;
    int n = std::atoi(text + 5);
    return n >= 13 && n <= 32 ? n : 0;
}

template <int S, typename... A>
int op(void *first, A... rest)
{
    record(S, first, rest...);
    return demanded(first);
}

bool ruleAdmits(const char *user, const char *action)
{
    if (user == nullptr || *user == '\0' || gRules == nullptr)
        return false;
    const char *p = gRules;
    while (*p != '\0') {
        const char *end = std::strchr(p, '\n');
        std::string line(p, end != nullptr ? end - p : std::strlen(p));
        p = end != nullptr ? end + 1 : p + line.size();
        line = line.substr(0, line.find('#'));
        char u[128], a[128];
        if (std::sscanf(line.c_str(), "%127s %127s", u, a) != 2)
            continue;
        if (std::strcmp(u, user) == 0 &&
            (std::strcmp(a, "*") == 0 || (action != nullptr && std::strcmp(a, action) == 0)))
            return true;
    }
    return false;
}

int decide(const char *user, const void *action, int *allowed)
{
    if (allowed == nullptr)
        return RBAC_EBADARGS;
    *allowed = ruleAdmits(user, static_cast<const char *>(action)) ? 1 : 0;
    return 0;
}

[[maybe_unused]] int classicIsAllowed(void *user, void *action, void *object, void *allowed)
{
    record(RBAC_SLOT_ISALLOWED, user, action, object, allowed);
    return decide(static_cast<const char *>(user), action, static_cast<int *>(allowed));
}

[[maybe_unused]] int libIsAllowed(const char *user, void *action, void *object, int *allowed)
{
    record(LIB_RBAC_SLOT_ISALLOWED, user, action, object, allowed);
    return decide(user, action, allowed);
}

void finalize(void)
{
    ++rbac_sample_finalized;
    gRules = nullptr;
}

// The rules file's text, in a block of the C allocator; "" without a file.
char *readRules(const char *path)
{
    if (path == nullptr)
        return strdup("");
    FILE *fp = std::fopen(path, "r");
    if (fp == nullptr)
        return nullptr;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    std::fclose(fp);
    return strdup(text.c_str());
}

template <int S, typename... A>
void put(rbac_plugin_table *t)
{
    int (*fn)(void *, A...) = op<S, A...>;
    t->slot[S] = reinterpret_cast<void *>(fn);
}

[[maybe_unused]] void fillClassic(rbac_plugin_table *t)
{
    t->slot[RBAC_SLOT_FINALIZE] = reinterpret_cast<void *>(finalize);
    put<RBAC_SLOT_CREATEROLE>(t);
    put<RBAC_SLOT_MODIFYROLE>(t);
    put<RBAC_SLOT_DELETEROLE>(t);
    put<RBAC_SLOT_GETPERMISSIONS, void *>(t);
    put<RBAC_SLOT_GETUSERS4ROLE, void *>(t);
    put<RBAC_SLOT_GETRBACROLES, int, void *>(t);
    put<RBAC_SLOT_ASSIGNUSERS2ROLE, void *, int>(t);
    put<RBAC_SLOT_UNASSIGNUSERS4ROLE, void *, int>(t);
    put<RBAC_SLOT_DELETEUSER>(t);
    put<RBAC_SLOT_DELETECONSUMER>(t);
    t->slot[RBAC_SLOT_ISALLOWED] = reinterpret_cast<void *>(classicIsAllowed);
}

[[maybe_unused]] void fillLibrary(rbac_plugin_table *t)
{
    t->slot[LIB_RBAC_SLOT_FINALIZE] = reinterpret_cast<void *>(finalize);
    put<LIB_RBAC_SLOT_ROLEADD, void *>(t);
    put<LIB_RBAC_SLOT_ROLEMODIFY, void *>(t);
    put<LIB_RBAC_SLOT_ROLEDEL, int>(t);
    put<LIB_RBAC_SLOT_GETPERMISSIONS>(t);
    put<LIB_RBAC_SLOT_GETPERMISSIONS4USER, void *>(t);
    put<LIB_RBAC_SLOT_UPDATEUSERROLE, void *, void *, void *>(t);
    put<LIB_RBAC_SLOT_UPDATEROLEPERMISSION, void *, void *>(t);
    put<LIB_RBAC_SLOT_GETRBACROLES, void *>(t);
    put<LIB_RBAC_SLOT_GETRBACROLES4USERS, void *, int>(t);
    put<LIB_RBAC_SLOT_GETUSERS4RBACROLES, void *, int>(t);
    put<LIB_RBAC_SLOT_DELETEUSER>(t);
    put<LIB_RBAC_SLOT_DELETECONSUMER>(t);
    t->slot[LIB_RBAC_SLOT_ISALLOWED] = reinterpret_cast<void *>(libIsAllowed);
    put<LIB_RBAC_SLOT_GETROLEIDBYNAME, void *>(t);
}

int setUp(rbac_plugin_utils *utils, const char *param, rbac_plugin_table *table)
{
    rbac_sample_last_slot = -1;
    rbac_sample_finalized = 0;
    rbac_sample_utils = utils;
    rbac_sample_param_null = param == nullptr;
    std::snprintf(rbac_sample_param, sizeof rbac_sample_param, "%s", param ? param : "");
    char *rules = readRules(param);
    if (rules == nullptr)
        return RBAC_EFILE;
    table->slot[RBAC_SLOT_DATA] = rules;
    gRules = rules;
#ifdef RBAC_SAMPLE_FAIL_INIT
    return 1;
#else
#ifdef RBAC_SAMPLE_LIB
    fillLibrary(table);
#else
    fillClassic(table);
#endif
#ifdef RBAC_SAMPLE_EMPTY
    for (int s : {RBAC_SAMPLE_EMPTY}) {
        if (s == RBAC_SLOT_DATA) {
            std::free(rules);
            gRules = nullptr;
        }
        table->slot[s] = nullptr;
    }
#endif
    return 0;
#endif
}

}  // namespace

#ifdef RBAC_SAMPLE_LIB
extern "C" int lib_rbac_plugin_initialize(rbac_plugin_utils *utils, const char *param,
                                          rbac_plugin_table *table, void *extra)
{
    rbac_sample_extra = extra;
    return setUp(utils, param, table);
}
#else
extern "C" int rbac_plugin_initialize(rbac_plugin_utils *utils, const char *param,
                                      rbac_plugin_table *table)
{
    return setUp(utils, param, table);
}
#endif
