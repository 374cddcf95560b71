// Access-control front ends of both families against the sample plug-in and its
// variants.
#include "channel/rbac.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/liberr.h"
#include "tests/support/support.h"

namespace {

// The tests load a plug-in and probe for it through this same path, so that dlopen finds the
// object the front end loaded.
std::string plugin(const std::string &stem)
{
    return std::string(KIV_BINARY_DIR) + "/plugins/" + stem + ".so";
}

// RTLD_NOLOAD gives a handle only when the library is already in the process, so the probe never
// loads anything itself. A handle obtained this way counts as a reference; without the dlclose the
// probe would keep the library loaded and spoil later checks.
bool isLoaded(const std::string &stem)
{
    void *h = dlopen(plugin(stem).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return false;
    dlclose(h);
    return true;
}

// A reference of the test's own to a loaded sample, so its recorded calls stay readable
// after the front end has let it go.
class Sample {
public:
    // Takes a reference but does not load: before a successful initialisation the handle is null.
    // Create it after init and test ok() before calling get().
    explicit Sample(const std::string &stem)
        : h_(dlopen(plugin(stem).c_str(), RTLD_NOW | RTLD_NOLOAD))
    {
    }
    // While this reference lives, the library stays mapped even after the front end finalises, so
    // a Sample must go out of scope before a test expects the plug-in to be unloaded.
    ~Sample()
    {
        if (h_ != nullptr)
            dlclose(h_);
    }
    // A copy would close the same handle a second time and drop a reference it never took.
    Sample(const Sample &) = delete;
    Sample &operator=(const Sample &) = delete;
    bool ok() const { return h_ != nullptr; }
    // Returns a reference to the plug-in's own variable, so writing through it changes the
    // plug-in's state. The symbol must exist, since the looked-up address is dereferenced
    // unchecked, and T must match its real type. For a text, callers ask for char and take the
    // address of the result.
    template <typename T>
    T &get(const char *name) const
    {
        return *static_cast<T *>(dlsym(h_, name));
    }
    int &lastSlot() const { return get<int>("rbac_sample_last_slot"); }
    // Treats the symbol as the start of an array; index 0 is the first argument of the recorded
    // call. The index is not checked.
    intptr_t arg(int i) const { return (&get<intptr_t>("rbac_sample_args"))[i]; }

private:
    void *h_;
};

std::vector<std::pair<int, std::string>> gLog;

// Has the variadic form that utils.log takes. vsnprintf bounds the text to 511 characters plus the
// terminator, so a longer message would be recorded cut short.
void captureLog(int level, const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    gLog.emplace_back(level, buf);
}

// One family seen through the same calls, so a behaviour both share is tested once.
struct Family {
    const char *name;
    const char *function;
    // Both families are called with the four arguments of the library family; the classic entry
    // ignores the last one.
    int (*init)(const char *path, const char *param, rbac_plugin_utils *utils, void *extra);
    int (*check)();
    int (*fini)();
    std::string sample;
    std::vector<std::string> refused;  // variants refused with 10
    std::string minimal;               // no finalisation, no data block, no optional slot
    std::string other;                 // the other family's plug-in: no entry point here
};

// RBAC_initialize takes three arguments, so a lambda without captures, which converts to a plain
// function pointer, drops the fourth.
const Family kClassic{
    "classic",
    "RBAC_initialize()",
    [](const char *p, const char *q, rbac_plugin_utils *u, void *) { return RBAC_initialize(p, q, u); },
    RBAC_checkInit,
    RBAC_finalize,
    "rbac_sample",
    {"rbac_sample_failinit", "rbac_sample_noisallowed"},
    "rbac_sample_minimal",
    "lib_rbac_sample",
};

const Family kLibrary{
    "library",
    "LIB_RBAC_initialize()",
    LIB_RBAC_initialize,
    LIB_RBAC_checkInit,
    LIB_RBAC_finalize,
    "lib_rbac_sample",
    {"lib_rbac_sample_failinit", "lib_rbac_sample_noroleadd", "lib_rbac_sample_noisallowed"},
    "lib_rbac_sample_minimal",
    "rbac_sample",
};

// Pointers to the two constants rather than copies, because a test tells the families apart by
// comparing addresses.
const Family *const kFamilies[] = {&kClassic, &kLibrary};

// The loaded plug-in is state of the whole process, and a failed ASSERT leaves a test before its
// own finalisation. TearDown therefore finalises both families; otherwise the next test's
// initialisation would return 0 but keep the old plug-in. With nothing loaded the calls do
// nothing.
struct Rbac : testing::Test {
    void SetUp() override { gLog.clear(); }
    void TearDown() override
    {
        RBAC_finalize();
        LIB_RBAC_finalize();
    }
};

// Every operation of both families, called with distinct arguments; the first is a
// text, as the sample reads it for a demanded code.
struct Op {
    const char *name;
    int slot;
    std::function<int(void *first)> call;
    std::vector<intptr_t> rest;  // the arguments after the first, as the plug-in sees them
};

// Their addresses serve as distinct pointer arguments, so swapped or dropped arguments show up.
// The values stored in them are not checked.
int gA, gB, gC;
intptr_t P(const void *p)
{
    return reinterpret_cast<intptr_t>(p);
}

// The last list of each row must repeat, in order, what the lambda passes after the first
// argument. For RBAC_getRbacRoles the call passes -7 and &gA, so the sample must have recorded -7
// at index 1 and the address of gA at index 2; the negative number also shows that the sign
// survives.
const std::vector<Op> kClassicOps = {
    {"RBAC_createRole", RBAC_SLOT_CREATEROLE, [](void *f) { return RBAC_createRole(f); }, {}},
    {"RBAC_modifyRole", RBAC_SLOT_MODIFYROLE, [](void *f) { return RBAC_modifyRole(f); }, {}},
    {"RBAC_deleteRole", RBAC_SLOT_DELETEROLE, [](void *f) { return RBAC_deleteRole(f); }, {}},
    {"RBAC_getPermissions", RBAC_SLOT_GETPERMISSIONS,
     [](void *f) { return RBAC_getPermissions(f, &gA); }, {P(&gA)}},
    {"RBAC_getUsers4Role", RBAC_SLOT_GETUSERS4ROLE,
     [](void *f) { return RBAC_getUsers4Role(f, &gB); }, {P(&gB)}},
    {"RBAC_getRbacRoles", RBAC_SLOT_GETRBACROLES,
     [](void *f) { return RBAC_getRbacRoles(f, -7, &gA); }, {-7, P(&gA)}},
    {"RBAC_assignUsers2Role", RBAC_SLOT_ASSIGNUSERS2ROLE,
     [](void *f) { return RBAC_assignUsers2Role(f, &gB, 3); }, {P(&gB), 3}},
    {"RBAC_unassignUsers4Role", RBAC_SLOT_UNASSIGNUSERS4ROLE,
     [](void *f) { return RBAC_unassignUsers4Role(f, &gC, 4); }, {P(&gC), 4}},
    {"RBAC_deleteUser", RBAC_SLOT_DELETEUSER, [](void *f) { return RBAC_deleteUser(f); }, {}},
    {"RBAC_deleteConsumer", RBAC_SLOT_DELETECONSUMER,
     [](void *f) { return RBAC_deleteConsumer(f); }, {}},
    {"RBAC_isAllowed", RBAC_SLOT_ISALLOWED,
     [](void *f) { return RBAC_isAllowed(f, &gA, &gB, &gC); }, {P(&gA), P(&gB), P(&gC)}},
};

// Same layout as the classic table. LIB_RBAC_isAllowed is the one operation here whose first
// argument needs a cast, as it takes a const char pointer instead of a void pointer.
const std::vector<Op> kLibraryOps = {
    {"LIB_RBAC_roleAdd", LIB_RBAC_SLOT_ROLEADD, [](void *f) { return LIB_RBAC_roleAdd(f, &gA); },
     {P(&gA)}},
    {"LIB_RBAC_roleModify", LIB_RBAC_SLOT_ROLEMODIFY,
     [](void *f) { return LIB_RBAC_roleModify(f, &gB); }, {P(&gB)}},
    {"LIB_RBAC_roleDel", LIB_RBAC_SLOT_ROLEDEL, [](void *f) { return LIB_RBAC_roleDel(f, -2); },
     {-2}},
    {"LIB_RBAC_getPermissions", LIB_RBAC_SLOT_GETPERMISSIONS,
     [](void *f) { return LIB_RBAC_getPermissions(f); }, {}},
    {"LIB_RBAC_getPermissions4User", LIB_RBAC_SLOT_GETPERMISSIONS4USER,
     [](void *f) { return LIB_RBAC_getPermissions4User(f, &gC); }, {P(&gC)}},
    {"LIB_RBAC_updateUserRole", LIB_RBAC_SLOT_UPDATEUSERROLE,
     [](void *f) { return LIB_RBAC_updateUserRole(f, &gA, &gB, &gC); },
     {P(&gA), P(&gB), P(&gC)}},
    {"LIB_RBAC_updateRolePermission", LIB_RBAC_SLOT_UPDATEROLEPERMISSION,
     [](void *f) { return LIB_RBAC_updateRolePermission(f, &gC, &gA); }, {P(&gC), P(&gA)}},
    {"LIB_RBAC_getRbacRoles", LIB_RBAC_SLOT_GETRBACROLES,
     [](void *f) { return LIB_RBAC_getRbacRoles(f, &gB); }, {P(&gB)}},
    {"LIB_RBAC_getRbacRoles4Users", LIB_RBAC_SLOT_GETRBACROLES4USERS,
     [](void *f) { return LIB_RBAC_getRbacRoles4Users(f, &gA, 5); }, {P(&gA), 5}},
    {"LIB_RBAC_getUsers4RbacRoles", LIB_RBAC_SLOT_GETUSERS4RBACROLES,
     [](void *f) { return LIB_RBAC_getUsers4RbacRoles(f, &gB, 6); }, {P(&gB), 6}},
    {"LIB_RBAC_deleteUser", LIB_RBAC_SLOT_DELETEUSER,
     [](void *f) { return LIB_RBAC_deleteUser(f); }, {}},
    {"LIB_RBAC_deleteConsumer", LIB_RBAC_SLOT_DELETECONSUMER,
     [](void *f) { return LIB_RBAC_deleteConsumer(f); }, {}},
    {"LIB_RBAC_isAllowed", LIB_RBAC_SLOT_ISALLOWED,
     [](void *f) { return LIB_RBAC_isAllowed(static_cast<const char *>(f), &gA, &gB, &gC); },
     {P(&gA), P(&gB), P(&gC)}},
    {"LIB_RBAC_getRoleIdByName", LIB_RBAC_SLOT_GETROLEIDBYNAME,
     [](void *f) { return LIB_RBAC_getRoleIdByName(f, &gC); }, {P(&gC)}},
};

// The operations take a non-const pointer while the tests pass string literals, so nothing may
// write through the result. A null pointer passes through unchanged.
void *text(const char *s)
{
    return const_cast<char *>(s);
}

}  // namespace

// A plain TEST without the fixture, since the mapping is checked with no plug-in loaded.
TEST(RbacErrors, MappingOfBothFamilies)
{
    struct Row {
        int code;
        int classic;
        int library;
        const char *text;  // of the library family's number
    };
    const char *failed = "Authorization libraray initialization failed";
    // Codes up to 19 give the same number in both families. From 25 to 32 the classic family falls
    // back to 114 while the library family has a number for each: code 25 gives 114 and 149. The
    // values 33 and -1 probe both sides of the known range.
    const Row rows[] = {
        {0, 0, 0, ""},
        {5, 2, 2, "Cannot allocate memory"},
        {6, 1, 1, "Bad arguments for APIs"},
        {13, 113, 113, "No such role"},
        {15, 112, 112, "The role is already defined"},
        {17, 51, 51, "No such user name in KIV database"},
        {18, 75, 75, "File operation failed"},
        {19, 30, 30, "No such consumer"},
        {25, 114, 149, "Role has been assigned to user"},
        {26, 114, 150, "Failed to update user role"},
        {27, 114, 151, "Failed to update role permission"},
        {28, 114, 152, "No such role for assignment"},
        {29, 114, 153, "Role <Cluster Admin> cannot be an assignable role"},
        {30, 114, 154, "Built-in roles cannot be modified or updated"},
        {31, 114, 45, "Not logged on"},
        {32, 114, 176, "Failed to generate ID for the role. Try again to create a new role"},
        // The front end's own failures and anything unknown.
        {1, 114, 114, failed},
        {2, 114, 114, failed},
        {3, 114, 114, failed},
        {9, 114, 114, failed},
        {10, 114, 114, failed},
        {16, 114, 114, failed},
        {33, 114, 114, failed},
        {-1, 114, 114, failed},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(RBAC_rbacErr2Dakerr(r.code), r.classic) << r.code;
        EXPECT_EQ(LIB_RBAC_rbacErr2Dakerr(r.code), r.library) << r.code;
        EXPECT_STREQ(dak_strerror(LIB_RBAC_rbacErr2Dakerr(r.code)), r.text) << r.code;
    }
}

TEST_F(Rbac, EveryOperationNeedsALoadedPlugin)
{
    std::vector<const Op *> all;
    for (const Op &op : kClassicOps)
        all.push_back(&op);
    for (const Op &op : kLibraryOps)
        all.push_back(&op);
    // Round 0 runs before anything was loaded, then loads and finalises both plug-ins; round 1
    // repeats the checks to show that finalising brings back the unloaded state. A slot left
    // behind would then point into an unmapped library.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(RBAC_checkInit(), 2);
        EXPECT_EQ(LIB_RBAC_checkInit(), 2);
        for (const Op *op : all)
            EXPECT_EQ(op->call(text("r1")), 2) << op->name << " round " << round;
        if (round == 0) {
            ASSERT_EQ(RBAC_initialize(plugin("rbac_sample").c_str(), nullptr, nullptr), 0);
            ASSERT_EQ(LIB_RBAC_initialize(plugin("lib_rbac_sample").c_str(), nullptr, nullptr,
                                          nullptr),
                      0);
            EXPECT_EQ(RBAC_checkInit(), 0);
            EXPECT_EQ(LIB_RBAC_checkInit(), 0);
            EXPECT_EQ(RBAC_finalize(), 0);
            EXPECT_EQ(LIB_RBAC_finalize(), 0);
        }
    }
    // Finalisation with nothing loaded does nothing.
    EXPECT_EQ(RBAC_finalize(), 0);
    EXPECT_EQ(LIB_RBAC_finalize(), 0);
}

TEST_F(Rbac, EachOperationReachesItsSlotUnchanged)
{
    struct Case {
        const Family *family;
        const std::vector<Op> *ops;
    };
    for (const Case &c : {Case{&kClassic, &kClassicOps}, Case{&kLibrary, &kLibraryOps}}) {
        ASSERT_EQ(c.family->init(plugin(c.family->sample).c_str(), nullptr, nullptr, nullptr), 0);
        // Must follow the initialisation, because the constructor only finds a library that is
        // already loaded. The plug-ins are left to TearDown, so both are loaded during the second
        // pass.
        Sample s(c.family->sample);
        ASSERT_TRUE(s.ok());
        for (const Op &op : *c.ops) {
            // The sample returns the number written in this text, here 25. The same pointer is
            // compared with the recorded argument below, so the address matters as well as the
            // content.
            const char *first = "code=25";
            // Clears the slot recorded by the previous operation, so that a call which never
            // reaches the plug-in cannot pass on an old value.
            s.lastSlot() = -1;
            int rc = op.call(text(first));
            EXPECT_EQ(s.lastSlot(), op.slot) << op.name;
            EXPECT_EQ(s.arg(0), P(first)) << op.name;
            for (size_t i = 0; i < op.rest.size(); ++i)
                EXPECT_EQ(s.arg(static_cast<int>(i) + 1), op.rest[i]) << op.name << " arg " << i;
            // The plug-in's code comes back as it is; isAllowed decides instead.
            bool decides = op.slot == RBAC_SLOT_ISALLOWED || op.slot == LIB_RBAC_SLOT_ISALLOWED;
            EXPECT_EQ(rc, decides ? 0 : 25) << op.name;
            if (!decides) {
                // An ordinary text gives 0, which shows that the 25 above came from the plug-in's
                // answer to this call and not from a fixed result.
                EXPECT_EQ(op.call(text("r1")), 0) << op.name;
            }
        }
    }
}

TEST_F(Rbac, IsAllowedFollowsTheRulesFile)
{
    kivtest::TempDir dir;
    // Besides two rules the file holds a comment line, a trailing comment and an empty line. Alice
    // may submit but not kill, the star lets bob kill, and the user "who" is denied although the
    // word stands in the comment line.
    std::string rules = dir.write("rules", "# who may do what\nalice submit\nbob *  # all\n\n");
    ASSERT_EQ(RBAC_initialize(plugin("rbac_sample").c_str(), rules.c_str(), nullptr), 0);
    ASSERT_EQ(LIB_RBAC_initialize(plugin("lib_rbac_sample").c_str(), rules.c_str(), nullptr,
                                  nullptr),
              0);
    Sample lib("lib_rbac_sample");
    ASSERT_TRUE(lib.ok());
    struct Case {
        const char *user;
        const char *action;
        int allowed;
    };
    const Case cases[] = {
        {"alice", "submit", 1}, {"alice", "kill", 0}, {"bob", "kill", 1},
        {"who", "submit", 0},   {"", "submit", 0},    {nullptr, "submit", 0},
    };
    for (const Case &c : cases) {
        // Starting at -1, which is neither allowed nor denied, reveals a call that leaves the
        // result unwritten.
        int classic = -1, library = -1;
        // A denial is not an error: the call returns 0 either way and the decision comes back
        // through the last pointer.
        EXPECT_EQ(RBAC_isAllowed(text(c.user), text(c.action), nullptr, &classic), 0);
        EXPECT_EQ(classic, c.allowed) << (c.user ? c.user : "(null)") << " " << c.action;
        lib.lastSlot() = -1;
        EXPECT_EQ(LIB_RBAC_isAllowed(c.user, text(c.action), nullptr, &library), 0);
        EXPECT_EQ(library, c.allowed) << (c.user ? c.user : "(null)") << " " << c.action;
        // The plug-in decides for every user, null included.
        EXPECT_EQ(lib.lastSlot(), LIB_RBAC_SLOT_ISALLOWED);
    }
}

// The codes separate the stages of loading: 1 for a path that is null, missing or not a regular
// file, 3 for a file that cannot be loaded as a library, 9 for a missing entry point and 10 when
// the plug-in is loaded but refused.
TEST_F(Rbac, LoadingRefusals)
{
    kivtest::TempDir dir;
    std::string file = dir.write("plain", "x");
    std::string junk = dir.write("junk.so", "not a library");
    for (const Family *f : kFamilies) {
        SCOPED_TRACE(f->name);
        rbac_plugin_utils utils{};
        utils.log = captureLog;
        struct Case {
            std::string path;
            int want;
            int logLevel;  // -1: nothing logged
            std::string logLine;
        };
        // A file that is simply absent is refused silently, whereas using a regular file as a
        // directory makes lstat fail with error 20 and is logged at level 4. A directory given as
        // the library is logged at level 7.
        std::vector<Case> cases = {
            {dir.file("missing.so"), 1, -1, ""},
            {file + "/sub.so", 1, 4,
             std::string(f->function) + ": authorization library <" + file +
                 "/sub.so> lstat failed: <20> (Not a directory)"},
            {dir.path(), 1, 7,
             std::string(f->function) + ": authorization library <" + dir.path() +
                 "> is not a regular file"},
            {junk, 3, -1, ""},
            {plugin(f->other), 9, -1, ""},
        };
        for (const std::string &v : f->refused)
            cases.push_back({plugin(v), 10, -1, ""});
        EXPECT_EQ(f->init(nullptr, nullptr, &utils, nullptr), 1);
        for (const Case &c : cases) {
            gLog.clear();
            EXPECT_EQ(f->init(c.path.c_str(), nullptr, &utils, nullptr), c.want) << c.path;
            if (c.logLevel < 0) {
                EXPECT_TRUE(gLog.empty()) << c.path;
            } else {
                // ASSERT rather than EXPECT, because the next lines index the first entry and an
                // empty log has none.
                ASSERT_EQ(gLog.size(), 1u) << c.path;
                EXPECT_EQ(gLog[0].first, c.logLevel);
                EXPECT_EQ(gLog[0].second, c.logLine);
            }
            EXPECT_EQ(f->check(), 2) << "nothing kept: " << c.path;
        }
        // Refused plug-ins were unloaded (and their data blocks freed, or ASan says so).
        for (const std::string &v : f->refused)
            EXPECT_FALSE(isLoaded(v)) << v;
        EXPECT_FALSE(isLoaded(f->other));
        // Without a log function the same refusals log nothing and fail alike.
        EXPECT_EQ(f->init(dir.path().c_str(), nullptr, nullptr, nullptr), 1);
        // A rules file the sample cannot read fails its entry point.
        EXPECT_EQ(f->init(plugin(f->sample).c_str(), dir.file("norules").c_str(), &utils,
                          nullptr),
                  10);
        EXPECT_FALSE(isLoaded(f->sample));
        // A correct library loads afterwards.
        EXPECT_EQ(f->init(plugin(f->sample).c_str(), nullptr, &utils, nullptr), 0);
        EXPECT_EQ(f->check(), 0);
        EXPECT_EQ(f->fini(), 0);
    }
}

TEST_F(Rbac, LifecycleKeepsTheFirstPluginAndUnloadsOnce)
{
    kivtest::TempDir dir;
    std::string link = dir.file("linked.so");
    // lstat on a link describes the link itself and not its target, so this checks that a path
    // which is not directly a regular file is accepted when it leads to one.
    ASSERT_EQ(symlink(plugin("rbac_sample").c_str(), link.c_str()), 0);
    std::string rules = dir.write("rules", "alice *\n");
    int extra = 0;
    for (const Family *f : kFamilies) {
        SCOPED_TRACE(f->name);
        // The plug-in keeps the address of this object, which is compared below, so it has to
        // outlive the finalisation in the block that follows.
        rbac_plugin_utils utils{};
        {
            // Loaded through a link; a second initialisation keeps the first plug-in.
            std::string path = f == &kClassic ? link : plugin(f->sample);
            ASSERT_EQ(f->init(path.c_str(), rules.c_str(), &utils, &extra), 0);
            // Returns 0 although the minimal plug-in is not taken; the next check and the recorded
            // parameter confirm that the first one is still in place.
            EXPECT_EQ(f->init(plugin(f->minimal).c_str(), nullptr, nullptr, nullptr), 0);
            EXPECT_FALSE(isLoaded(f->minimal));
            // Taken before finalising so that the counter can be read after the front end has let
            // the library go. The classic plug-in was loaded through the link, yet dlopen finds it
            // under its real path because it is the same file.
            Sample s(f->sample);
            ASSERT_TRUE(s.ok());
            EXPECT_EQ(std::string(&s.get<char>("rbac_sample_param")), rules);
            EXPECT_EQ(s.get<void *>("rbac_sample_utils"), &utils);
            // The classic entry drops the extra argument, so there is nothing to compare for that
            // family.
            if (f == &kLibrary) {
                EXPECT_EQ(s.get<void *>("rbac_sample_extra"), &extra);
            }
            EXPECT_EQ(f->fini(), 0);
            EXPECT_EQ(s.get<int>("rbac_sample_finalized"), 1);
            // A second finalisation also returns 0 but must not reach the plug-in again: the
            // counter stays at 1.
            EXPECT_EQ(f->fini(), 0);
            EXPECT_EQ(s.get<int>("rbac_sample_finalized"), 1);
        }
        // Holds only because the Sample ended with the block above; its reference would otherwise
        // keep the library mapped.
        EXPECT_FALSE(isLoaded(f->sample)) << "unloaded once finalised";

        // Without a finalisation slot and a data block it still loads and unloads.
        ASSERT_EQ(f->init(plugin(f->minimal).c_str(), nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(f->fini(), 0);
        EXPECT_FALSE(isLoaded(f->minimal));
    }
}

TEST_F(Rbac, ParameterComesFromTheEnvironmentWhenNull)
{
    kivtest::TempDir dir;
    std::string rules = dir.write("rules", "alice *\n");
    std::string own = dir.write("own", "bob *\n");
    kivtest::EnvGuard env;
    for (const Family *f : kFamilies) {
        SCOPED_TRACE(f->name);
        env.unset("RBAC_PLUGIN_PARAM");
        ASSERT_EQ(f->init(plugin(f->sample).c_str(), nullptr, nullptr, nullptr), 0);
        {
            // The block releases this reference before the finalisation, so the library is really
            // unloaded and the next load starts with fresh variables.
            Sample s(f->sample);
            EXPECT_EQ(s.get<int>("rbac_sample_param_null"), 1);
        }
        // Needed between the steps: while a plug-in is loaded, another initialisation keeps it and
        // the new parameter would never arrive.
        f->fini();
        env.set("RBAC_PLUGIN_PARAM", rules);
        ASSERT_EQ(f->init(plugin(f->sample).c_str(), nullptr, nullptr, nullptr), 0);
        {
            Sample s(f->sample);
            EXPECT_EQ(s.get<int>("rbac_sample_param_null"), 0);
            EXPECT_EQ(std::string(&s.get<char>("rbac_sample_param")), rules);
        }
        f->fini();
        // A given parameter wins over the environment.
        ASSERT_EQ(f->init(plugin(f->sample).c_str(), own.c_str(), nullptr, nullptr), 0);
        {
            Sample s(f->sample);
            // The variable still names the alice rules at this point, so finding the bob file
            // proves that the argument was preferred.
            EXPECT_EQ(std::string(&s.get<char>("rbac_sample_param")), own);
        }
        f->fini();
    }
}

TEST_F(Rbac, LibraryFamilyOptionalSlots)
{
    // Slots 13 and 27 may stay empty; the front end then never calls slot 27.
    ASSERT_EQ(LIB_RBAC_initialize(plugin("lib_rbac_sample_minimal").c_str(), nullptr, nullptr,
                                  nullptr),
              0);
    Sample s("lib_rbac_sample_minimal");
    ASSERT_TRUE(s.ok());
    s.lastSlot() = -1;
    // The 9 comes from the front end itself, as the unchanged -1 on the next line shows; the call
    // to roleAdd after it proves that the recording works in this plug-in.
    EXPECT_EQ(LIB_RBAC_getRoleIdByName(text("r1"), &gA), 9);
    EXPECT_EQ(s.lastSlot(), -1);
    EXPECT_EQ(LIB_RBAC_roleAdd(text("r1"), &gA), 0);
    EXPECT_EQ(s.lastSlot(), LIB_RBAC_SLOT_ROLEADD);
    // The two families stand side by side: a classic plug-in comes and goes alone.
    ASSERT_EQ(RBAC_initialize(plugin("rbac_sample").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(RBAC_finalize(), 0);
    EXPECT_EQ(LIB_RBAC_checkInit(), 0);
    // Getting 32 back, and not the 2 of an unloaded family, shows that the library plug-in still
    // answers after the classic one was finalised.
    EXPECT_EQ(LIB_RBAC_roleDel(text("code=32"), 1), 32);
}
