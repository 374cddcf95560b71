/*
 * Takes plug-ins through their whole life behind the sec_* calls: loaded into the default slot or
 * a named one, used by client, server and admin contexts, and unloaded again. A PluginDir supplies
 * a test plug-in under a chosen file name, and a parameter string such as "entry=5" or
 * "finalize=6" steers its behaviour. The slots belong to the process, so a test that loads a
 * plug-in must also finalize it, or later tests start with a slot taken; a secPluginCount() of -1
 * means that none is. Two contexts are kept in globals past the end of their slot to show that a
 * context alone keeps its plug-in usable.
 */
#include "channel/secplugin.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/channel/sec_support.h"
#include "tests/support/support.h"

using sectest::PluginDir;

namespace {

// One load attempt: the test plug-in, the parameter string handed over (null for none) and the
// code that both load functions must return for it.
struct LoadCase {
    const char *variant;
    const char *param;
    int expected;
};

// Every way a load can fail leaves nothing loaded behind.
TEST(SecLoad, FailuresGiveTheirCodesAndLeaveNoTrace)
{
    // The two "entry=" rows differ only in the number, yet 23 reaches the caller as SEC_BAD_PARAM
    // while 5 turns into SEC_INIT_FAILED: a bad parameter keeps its own code.
    const LoadCase cases[] = {
        {"sec_test_noentry", nullptr, SEC_NO_ENTRY},
        {"sec_test", "entry=23", SEC_BAD_PARAM},
        {"sec_test", "entry=5", SEC_INIT_FAILED},
        {"sec_test_nostep", nullptr, SEC_INIT_FAILED},
        {"sec_test_version0", nullptr, SEC_INIT_FAILED},
        {"sec_test", "unknown=1", SEC_BAD_PARAM},
    };
    PluginDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + (c.param ? c.param : "(null)"));
        std::string path = dir.addTest(c.variant, std::string(c.variant) + ".so");
        EXPECT_EQ(sec_initialize(path.c_str(), c.param), c.expected);
        // The count of an empty framework is -1, not 0. A default left behind here would make the
        // next row's sec_initialize return SEC_OK, because a second default load only adds a
        // reference.
        EXPECT_EQ(kiv::secPluginCount(), -1);
        char *file = nullptr;
        EXPECT_EQ(sec_initialize2(path.c_str(), c.param, &file), c.expected);
        // After a failed load the caller must hold no name, as there is nothing to pass to
        // sec_finalize2 or to free.
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(kiv::secPluginCount(), -1);
    }
}

TEST(SecLoad, MissingLibraryGivesTheLoaderText)
{
    PluginDir dir;
    // No addTest call goes with this path, so the directory exists but the file does not.
    std::string path = dir.dir().file("absent.so");
    EXPECT_EQ(sec_initialize(path.c_str(), nullptr), SEC_DLERROR);
    // The loader's message carries a file path and is not bound to the 114 bytes that hold the
    // fixed texts, so the buffer is much larger.
    char buf[4096] = {};
    EXPECT_EQ(sec_get_errmsg(SEC_DLERROR, buf), 0);
    std::string text(buf);
    // With a start position of 0, rfind can match only at index 0, which makes this a prefix test:
    // 0 if the text begins this way, npos otherwise.
    EXPECT_EQ(text.rfind("dlerror() : ", 0), 0u) << text;
    EXPECT_NE(text.find("absent.so"), std::string::npos) << text;
}

TEST(SecLoad, NameAndParameterFromTheEnvironment)
{
    kivtest::EnvGuard env;
    // Both variables are cleared first so that values from the shell that runs the tests cannot
    // decide the results.
    env.unset("SEC_PLUGIN_NAME");
    env.unset("SEC_PLUGIN_PARAM");
    EXPECT_EQ(sec_initialize(nullptr, nullptr), SEC_GENERIC);
    char *file = nullptr;
    EXPECT_EQ(sec_initialize2(nullptr, nullptr, &file), SEC_GENERIC);
    EXPECT_EQ(kiv::secPluginCount(), -1);

    // A name from the environment never names a path.
    PluginDir dir;
    std::string path = dir.addTest("sec_test", "sec_test.so");
    // The same path loads without trouble below when it is passed as an argument, so the refusal
    // here comes from its source, the environment, and not from the file.
    env.set("SEC_PLUGIN_NAME", path);
    EXPECT_EQ(sec_initialize(nullptr, nullptr), SEC_GENERIC);
    EXPECT_EQ(kiv::secPluginCount(), -1);

    // The parameter falls back to SEC_PLUGIN_PARAM.
    env.set("SEC_PLUGIN_PARAM", "entry=23");
    // A failing value comes first because it proves that the variable reached the plug-in:
    // "entry=23" gives the same code here as when it is passed directly.
    EXPECT_EQ(sec_initialize(path.c_str(), nullptr), SEC_BAD_PARAM);
    env.set("SEC_PLUGIN_PARAM", "rounds=1");
    EXPECT_EQ(sec_initialize(path.c_str(), nullptr), SEC_OK);
    EXPECT_EQ(sec_finalize(), SEC_OK);
    EXPECT_EQ(kiv::secPluginCount(), -1);
}

// Run only by the test below, in a process that the system loader started with a
// search path of its own: loads the default plug-in named by SEC_PLUGIN_NAME.
TEST(SecLoadProbe, DefaultPluginFromTheEnvironment)
{
    // In an ordinary run of all tests this body is skipped, since the settings it depends on are
    // passed by the parent test when it starts the probe.
    if (!kivtest::inProbe("SecLoadProbe.DefaultPluginFromTheEnvironment"))
        GTEST_SKIP() << "a probe of SecLoad.BareNameIsNeverSearchedOnTheLoaderPath";
    int rc = sec_initialize(nullptr, nullptr);
    char text[4096] = {};
    sec_get_errmsg(rc, text);
    // The parent test searches the output for this line, so its wording is a contract between the
    // two: "probe rc=3 text=" and "probe rc=0 " are matched literally.
    std::printf("probe rc=%d text=%s\n", rc, text);
    // Also reached after a failed load, which does no harm: finalizing an empty default slot
    // returns SEC_OK.
    sec_finalize();
}

TEST(SecLoad, BareNameIsNeverSearchedOnTheLoaderPath)
{
    PluginDir onPath;
    onPath.addTest("sec_test", "sec_probe.so");
    // Starts out empty, while the directory on the loader's path already holds sec_probe.so. A
    // load that succeeds in the first run could therefore only have used the loader's own search.
    PluginDir libdir;
    kivtest::TempDir confDir;  // no kiv.conf of the machine takes part
    confDir.write("kiv.conf", "\n");
    auto probe = [&] {
        std::string out;
        // The dynamic loader takes LD_LIBRARY_PATH from the environment at program start, so
        // setting it in this process would prove nothing; the test program is started again
        // instead.
        int st = kivtest::runProbe(kivtest::selfExe(), "SecLoadProbe.DefaultPluginFromTheEnvironment",
                                   {"LD_LIBRARY_PATH=" + onPath.dir().path(),
                                    "KIV_LIBDIR=" + libdir.dir().path(),
                                    "KIV_ENVDIR=" + confDir.path(), "SEC_PLUGIN_NAME=sec_probe.so"},
                                   &out);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
        return out;
    };
    // Only on the loader's path: not loaded, and the text names the file tried.
    std::string out = probe();
    // The full path in the message shows that the bare name was joined to the KIV_LIBDIR directory
    // before the loader saw it.
    EXPECT_NE(out.find("probe rc=3 text=dlerror() : " + libdir.dir().file("sec_probe.so")),
              std::string::npos)
        << out;
    // A copy in the plug-in directory is what loads.
    libdir.addTest("sec_test", "sec_probe.so");
    out = probe();
    EXPECT_NE(out.find("probe rc=0 "), std::string::npos) << out;
}

TEST(SecLoad, BareNameOfACallerComesFromThePluginDirectoryOfKivConf)
{
    kivtest::EnvGuard env;
    // With KIV_LIBDIR gone from the environment, the plug-in directory has to come from the
    // kiv.conf that KIV_ENVDIR points to.
    env.unset("KIV_LIBDIR");
    env.unset("KIV_CONFDIR");
    PluginDir lib;
    lib.addTest("sec_test", "sec_conf.so");
    kivtest::TempDir confDir;
    confDir.write("kiv.conf", "KIV_LIBDIR=" + lib.dir().path() + "\n");
    env.set("KIV_ENVDIR", confDir.path());
    char *file = nullptr;
    ASSERT_EQ(sec_initialize2("sec_conf.so", nullptr, &file), SEC_OK);
    EXPECT_STREQ(file, "sec_conf.so");
    EXPECT_EQ(sec_finalize2(&file), SEC_OK);

    // Without a plug-in directory a bare name is looked for nowhere.
    confDir.write("kiv.conf", "KIV_EVENT_MASK=LOG_ERR\n");
    EXPECT_EQ(sec_initialize("sec_conf.so", nullptr), SEC_DLERROR);
    char text[4096] = {};
    sec_get_errmsg(SEC_DLERROR, text);
    EXPECT_NE(std::string(text).find("sec_conf.so: no plug-in directory (KIV_LIBDIR)"),
              std::string::npos)
        << text;
    EXPECT_EQ(kiv::secPluginCount(), -1);
}

TEST(SecLoad, TenthNamedPluginIsRefusedAndTheNineStay)
{
    PluginDir dir;
    std::vector<char *> files;
    for (int i = 1; i <= 9; i++) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        // Every copy needs a file name of its own, because the name is the key of a slot: loading
        // "p1.so" twice would add a reference to one slot instead of filling a second.
        std::string path = dir.addTest("sec_test", "p" + std::to_string(i) + ".so");
#pragma GCC diagnostic pop
        char *file = nullptr;
        ASSERT_EQ(sec_initialize2(path.c_str(), nullptr, &file), SEC_OK);
        files.push_back(file);
    }
    std::string tenth = dir.addTest("sec_test", "p10.so");
    char *file = nullptr;
    // The refusal must not disturb what is loaded: no name is handed out and the count stays at 9.
    EXPECT_EQ(sec_initialize2(tenth.c_str(), nullptr, &file), SEC_TOO_MANY_PLUGINS);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(kiv::secPluginCount(), 9);
    for (int i = 0; i < 9; i++) {
        sec_ctx *ctx = nullptr;
        EXPECT_EQ(sec_client_initialize2(&ctx, nullptr, files[i]), SEC_OK) << files[i];
        EXPECT_EQ(sec_client_finalize(&ctx), SEC_OK);
        // The context took a reference and gave it back when it was finalized, which leaves the
        // one from the load.
        EXPECT_EQ(kiv::secPluginRefs(files[i]), 1);
    }
    // The default slot is separate from the nine.
    EXPECT_EQ(sec_initialize(tenth.c_str(), nullptr), SEC_OK);
    EXPECT_EQ(kiv::secPluginCount(), 10);
    EXPECT_EQ(sec_finalize(), SEC_OK);
    // Iterates by reference because sec_finalize2 sets the pointer it is given to null, and that
    // is checked in the vector itself.
    for (auto &f : files) {
        EXPECT_EQ(sec_finalize2(&f), SEC_OK);
        EXPECT_EQ(f, nullptr);
    }
    EXPECT_EQ(kiv::secPluginCount(), -1);
}

// Set by the next test and never finalized: its reference to named.so outlasts the slot.
sec_ctx *keptNamedContext;

TEST(SecLoad, NamedPluginIsSelectedByItsFileName)
{
    PluginDir dir;
    std::string path = dir.addTest("sec_test", "named.so");
    char *file = nullptr;
    ASSERT_EQ(sec_initialize2(path.c_str(), nullptr, &file), SEC_OK);
    EXPECT_STREQ(file, "named.so");

    sec_ctx *ctx = nullptr;
    // The key is the bare file name, so even the path that was used for loading finds nothing. A
    // null name is a different error, SEC_GENERIC, and does not fall back to the default slot.
    EXPECT_EQ(sec_client_initialize2(&ctx, nullptr, path.c_str()), SEC_NO_SUCH_PLUGIN);
    EXPECT_EQ(sec_client_initialize2(&ctx, nullptr, nullptr), SEC_GENERIC);
    EXPECT_EQ(sec_server_initialize2(&ctx, nullptr, nullptr), SEC_GENERIC);
    EXPECT_EQ(sec_client_initialize2(nullptr, nullptr, file), SEC_BAD_ARGS);
    // A named load leaves the default slot empty, so the call without a name has no plug-in to
    // use.
    EXPECT_EQ(sec_client_initialize(&ctx, nullptr), SEC_NO_DEFAULT);

    // The file name reuses the loaded plug-in without loading anything.
    char *again = nullptr;
    EXPECT_EQ(sec_initialize2("named.so", nullptr, &again), SEC_OK);
    EXPECT_STREQ(again, "named.so");
    // Two loads of the same name give two references but still one slot, hence a count of 1 below.
    EXPECT_EQ(kiv::secPluginRefs("named.so"), 2);
    EXPECT_EQ(kiv::secPluginCount(), 1);

    EXPECT_EQ(sec_client_initialize2(&ctx, nullptr, file), SEC_OK);
    EXPECT_EQ(sec_client_finalize(&ctx), SEC_OK);
    // A context that outlives the slot (kept to the end of the process).
    ASSERT_EQ(sec_client_initialize2(&keptNamedContext, nullptr, file), SEC_OK);

    // A name that matches no slot is left untouched and stays the caller's to free; only a
    // successful sec_finalize2 takes the string and clears the pointer.
    char *wrong = strdup("other.so");
    EXPECT_EQ(sec_finalize2(&wrong), SEC_NO_SUCH_PLUGIN);
    EXPECT_STREQ(wrong, "other.so");
    free(wrong);

    // One call empties the slot although the name was loaded twice: sec_finalize2 does not have to
    // be paired with each sec_initialize2.
    EXPECT_EQ(sec_finalize2(&again), SEC_OK);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(kiv::secPluginCount(), -1);
    // The remaining reference keeps the record, no longer found by name.
    EXPECT_EQ(kiv::secPluginRefs("named.so"), -1);
    // This caller still holds its own copy of the name, but the slot is gone. The call fails and
    // leaves the string alone, so it is freed here.
    EXPECT_EQ(sec_finalize2(&file), SEC_NO_SUCH_PLUGIN);
    free(file);
    char *token = nullptr;
    int len = 0;
    // Starting an exchange runs plug-in code, which works only if the library is still in memory
    // after its slot was emptied.
    EXPECT_EQ(sec_client_start(keptNamedContext, &token, &len), SEC_CONTINUE);
    sec_free(&token);
}

// Contexts made before the default slot was emptied keep their plug-in.
sec_ctx *keptContext;

TEST(SecLoad, SecondDefaultKeepsTheFirstAndFinalizeEmptiesTheSlot)
{
    PluginDir dir;
    std::string first = dir.addTest("sec_test", "first.so");
    std::string second = dir.addTest("sec_test_oldform", "second.so");
    ASSERT_EQ(sec_initialize(first.c_str(), nullptr), SEC_OK);
    // With sec_test, "entry=23" fails a load with SEC_BAD_PARAM. SEC_OK here goes with the checks
    // below: the references rise to 2, the count stays 1, and the context reports the name of the
    // first plug-in.
    EXPECT_EQ(sec_initialize(second.c_str(), "entry=23"), SEC_OK);
    EXPECT_EQ(kiv::secDefaultRefs(), 2);
    EXPECT_EQ(kiv::secPluginCount(), 1);

    ASSERT_EQ(sec_client_initialize(&keptContext, nullptr), SEC_OK);
    char *name = nullptr;
    // Starts at -1 so that the expected 0 can only have been written by the call.
    int caps = -1;
    EXPECT_EQ(sec_capabilities(keptContext, &name, &caps), SEC_OK);
    EXPECT_STREQ(name, "sec_test");
    EXPECT_EQ(caps, 0);
    free(name);

    // A single sec_finalize is enough even after two loads and with a context still open; from
    // then on the slot reads as empty, with -1 for its references.
    EXPECT_EQ(sec_finalize(), SEC_OK);
    EXPECT_EQ(kiv::secDefaultRefs(), -1);
    EXPECT_EQ(kiv::secPluginCount(), -1);
    sec_ctx *none = nullptr;
    EXPECT_EQ(sec_client_initialize(&none, nullptr), SEC_NO_DEFAULT);
    // Emptying an already empty default slot is no error, whereas sec_finalize2 answers an unknown
    // name with SEC_NO_SUCH_PLUGIN.
    EXPECT_EQ(sec_finalize(), SEC_OK);

    // The plug-in is still loaded for the context made on it.
    char *token = nullptr;
    int len = 0;
    EXPECT_EQ(sec_client_start(keptContext, &token, &len), SEC_CONTINUE);
    // The token is compared by its returned length, so the check does not depend on a terminating
    // NUL.
    EXPECT_EQ(std::string(token, len), "client-token-1");
    sec_free(&token);
}

TEST(SecLoad, OldFormPluginGetsVersionOneAndBlockedAdministration)
{
    PluginDir dir;
    std::string path = dir.addTest("sec_test_oldform", "old.so");
    ASSERT_EQ(sec_initialize(path.c_str(), nullptr), SEC_OK);
    sec_ctx *admin = nullptr;
    ASSERT_EQ(sec_admin_initialize(&admin, nullptr), SEC_OK);
    EXPECT_EQ(admin->ops->version, 1);
    int caps = 0;
    EXPECT_EQ(sec_capabilities(admin, nullptr, &caps), SEC_OK);
    // 1 | 2 is 3, where the sec_test plug-in reports 0 in the test above. The null name argument
    // is accepted when only the capabilities are wanted.
    EXPECT_EQ(caps, 1 | 2);
    char user[] = "u";
    // Three outcomes are told apart below: asking about a user succeeds, the calls that would
    // change users are refused with SEC_BLOCKED, and the group calls report SEC_NOT_IMPLEMENTED.
    EXPECT_EQ(sec_is_user(admin, user), SEC_OK);
    EXPECT_EQ(sec_add_user(admin, user), SEC_BLOCKED);
    EXPECT_EQ(sec_del_user(admin, user), SEC_BLOCKED);
    EXPECT_EQ(sec_modify_user(admin, user), SEC_BLOCKED);
    EXPECT_EQ(sec_is_group(admin, user), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_is_groupmember(admin, user, user), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_get_groups(admin, user, 0, user, user), SEC_NOT_IMPLEMENTED);
    // The admin context is released by hand. The callback list is a separate allocation reached
    // through the context, so it has to go first.
    free(admin->callbacks);
    free(admin);
    EXPECT_EQ(sec_finalize(), SEC_OK);
}

// Number of times countingValue has run. Set to 0 before a sequence of calls is counted.
int calls;

// Hands its id and data back through first and second, so that a test can tell which list entry
// was dispatched. Both must be valid pointers, and data must be a C string: "fail" makes the
// callback return 7, other strings 0.
int countingValue(int id, void *data, void *first, void *second)
{
    calls++;
    *static_cast<int *>(first) = id;
    *static_cast<void **>(second) = data;
    return std::strcmp(static_cast<const char *>(data), "fail") == 0 ? 7 : 0;
}

TEST(SecCallbacks, ListIsCopiedWithItsTerminatorAndDispatchedById)
{
    PluginDir dir;
    std::string path = dir.addTest("sec_test", "cb.so");
    ASSERT_EQ(sec_initialize(path.c_str(), nullptr), SEC_OK);
    char one[] = "one", fail[] = "fail";
    // The entry with id 4 stands behind the terminator on purpose: a search that ran past id 0
    // would find it and raise the call count.
    sec_callback list[] = {{1, countingValue, one}, {2, countingValue, fail}, {0, nullptr, nullptr},
                           {4, countingValue, one}};
    sec_ctx *ctx = nullptr;
    ASSERT_EQ(sec_server_initialize(&ctx, list), SEC_OK);
    sec_callback *copy = nullptr;
    ASSERT_EQ(sec_ctx_getcallbacks(ctx, &copy), SEC_OK);
    ASSERT_NE(copy, list);
    EXPECT_EQ(copy[0].id, 1);
    // Only the entries are copied, not what data points to, so the caller's strings must live as
    // long as the context uses them.
    EXPECT_EQ(copy[0].data, one);
    EXPECT_EQ(copy[1].id, 2);
    EXPECT_EQ(copy[2].id, 0);
    EXPECT_EQ(copy[2].func, nullptr);

    calls = 0;
    int id = 0;
    void *data = nullptr;
    EXPECT_EQ(sec_callcallback(copy, 1, &id, &data), SEC_OK);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(data, one);
    // The callback did run and returned 7; the caller sees SEC_GENERIC in place of that value, and
    // the count of 2 confirms the call.
    EXPECT_EQ(sec_callcallback(copy, 2, &id, &data), SEC_GENERIC);
    EXPECT_EQ(calls, 2);
    // Nothing past the terminator is reached.
    EXPECT_EQ(sec_callcallback(copy, 3, &id, &data), SEC_GENERIC);
    EXPECT_EQ(sec_callcallback(copy, 4, &id, &data), SEC_GENERIC);
    EXPECT_EQ(sec_callcallback(nullptr, 1, &id, &data), SEC_GENERIC);
    EXPECT_EQ(sec_callcallback(copy, 1, nullptr, &data), SEC_GENERIC);
    // Unchanged after the four calls above, so each was turned down before the callback ran. For
    // the null first argument this matters, as countingValue writes through it.
    EXPECT_EQ(calls, 2);

    void *pd = &calls;
    EXPECT_EQ(sec_ctx_getplugindata(ctx, nullptr), SEC_BAD_ARGS);
    EXPECT_EQ(sec_ctx_getcallbacks(nullptr, &copy), SEC_BAD_ARGS);
    EXPECT_EQ(sec_ctx_setplugindata(nullptr, pd), SEC_BAD_ARGS);
    EXPECT_EQ(sec_server_finalize(&ctx), SEC_OK);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(sec_finalize(), SEC_OK);
}

TEST(SecErrmsg, TextsOfTheCodes)
{
    // The texts are compared byte for byte, so changing even their spelling breaks this test.
    const std::pair<int, const char *> spots[] = {
        {0, "The operation completed sucessfully"},
        {2, "Initialize doesn't use sec_initialize()"},
        {9, "Authentication is ok"},
        {12, "The client/server continues to send info"},
        {14, "The initialize function of the plug-in failed. You may need to refer to plug-in "
             "log file for detailed information"},
        {20, "Tried to load too many plug-ins"},
        {23, "Bad configuration parameter passed into plug-in"},
    };
    for (const auto &[code, text] : spots) {
        // 114 bytes are 113 characters and the terminating NUL, the same limit that the loop below
        // checks for the fixed texts.
        char buf[114];
        EXPECT_EQ(sec_get_errmsg(code, buf), 0);
        EXPECT_STREQ(buf, text);
    }
    // Every text fits the 114 bytes callers provide.
    for (int code = 0; code <= 23; code++) {
        if (code == SEC_DLERROR)
            continue;
        // Larger than the limit, so that a text of, say, 120 characters shows up as a failed check
        // and not as a write past the buffer.
        char buf[512] = {};
        sec_get_errmsg(code, buf);
        EXPECT_GT(std::strlen(buf), 0u) << code;
        EXPECT_LE(std::strlen(buf), 113u) << code;
    }
    // Codes outside 0 to 23 return 0 as well but write nothing, so a caller has to initialize the
    // buffer before it prints it.
    for (int code : {24, 25, -1}) {
        char buf[8] = "keep";
        EXPECT_EQ(sec_get_errmsg(code, buf), 0);
        EXPECT_STREQ(buf, "keep");
    }
    EXPECT_EQ(sec_get_errmsg(0, nullptr), SEC_BAD_ARGS);
}

// Argument checks decide before any plug-in operation runs, in the order listed.
TEST(SecCalls, ArgumentChecksAndMissingOperations)
{
    PluginDir dir;
    std::string path = dir.addTest("sec_test", "args.so");
    // With this parameter neither direction is available: sec_encrypt and sec_decrypt both report
    // SEC_NOT_IMPLEMENTED, and sec_crypt_isimpl answers SEC_GENERIC.
    ASSERT_EQ(sec_initialize(path.c_str(), "crypt=encrypt-only"), SEC_OK);
    sec_ctx *ctx = nullptr;
    EXPECT_EQ(sec_client_initialize(nullptr, nullptr), SEC_BAD_ARGS);
    ASSERT_EQ(sec_client_initialize(&ctx, nullptr), SEC_OK);

    char data[] = "abc", *out = nullptr, *token = nullptr;
    int outLen = 0, len = 0, reason = 0;
    // The operation is missing too, as the next line shows, but the length of 0 is found first and
    // decides the code.
    EXPECT_EQ(sec_encrypt(ctx, data, 0, &out, &outLen), SEC_BAD_ARGS);
    EXPECT_EQ(sec_encrypt(ctx, data, 3, &out, &outLen), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_decrypt(ctx, data, 3, &out, &outLen), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_encrypt(ctx, nullptr, 3, &out, &outLen), SEC_BAD_ARGS);
    EXPECT_EQ(sec_sign(ctx, data, 3, &out, &outLen), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_verify(ctx, data, 3, data, 0), SEC_BAD_ARGS);
    EXPECT_EQ(sec_verify(ctx, data, 3, data, 3), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_crypt_isimpl(ctx), SEC_GENERIC);
    EXPECT_EQ(sec_sign_isimpl(ctx), SEC_GENERIC);
    EXPECT_EQ(sec_crypt_isimpl(nullptr), SEC_BAD_ARGS);
    EXPECT_EQ(sec_get_cred(ctx, &out, &outLen), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_get_cred(ctx, nullptr, &outLen), SEC_BAD_ARGS);
    // Null data with length 0 passes the argument check here, unlike in sec_encrypt; only the
    // missing operation stops the call.
    EXPECT_EQ(sec_set_cred(ctx, nullptr, 0), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_set_cred(nullptr, data, 3), SEC_BAD_ARGS);
    EXPECT_EQ(sec_save_cred(ctx), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_clear_cred(nullptr), SEC_BAD_ARGS);
    EXPECT_EQ(sec_failreason(ctx, &reason), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_failreason(ctx, nullptr), SEC_BAD_ARGS);
    EXPECT_EQ(sec_authtokentype(ctx, &reason), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_get_users(nullptr, nullptr, 0, nullptr, nullptr), SEC_BAD_ARGS);
    EXPECT_EQ(sec_get_users(ctx, nullptr, 0, nullptr, nullptr), SEC_NOT_IMPLEMENTED);
    EXPECT_EQ(sec_client_start(ctx, nullptr, &len), SEC_BAD_ARGS);
    EXPECT_EQ(sec_client_step(ctx, nullptr, 0, &token, nullptr), SEC_BAD_ARGS);
    EXPECT_EQ(sec_local_username(ctx, nullptr), SEC_BAD_ARGS);
    EXPECT_EQ(sec_remote_username(nullptr, &out), SEC_BAD_ARGS);
    EXPECT_EQ(sec_capabilities(nullptr, nullptr, nullptr), SEC_BAD_ARGS);
    // A zeroed context has no plug-in behind it. That gives SEC_NO_DEFAULT, while a null context
    // is SEC_BAD_ARGS.
    sec_ctx bare{};
    EXPECT_EQ(sec_capabilities(&bare, nullptr, nullptr), SEC_NO_DEFAULT);
    EXPECT_EQ(sec_client_finalize(nullptr), SEC_BAD_ARGS);
    // Both levels are checked: a null address, and the address of a pointer that is itself null,
    // as it is after an earlier finalize.
    sec_ctx *null = nullptr;
    EXPECT_EQ(sec_client_finalize(&null), SEC_BAD_ARGS);

    EXPECT_EQ(sec_client_finalize(&ctx), SEC_OK);
    EXPECT_EQ(sec_finalize(), SEC_OK);
}

TEST(SecCalls, FailingFinalizeKeepsTheContext)
{
    PluginDir dir;
    std::string path = dir.addTest("sec_test", "fin.so");
    ASSERT_EQ(sec_initialize(path.c_str(), "finalize=6"), SEC_OK);
    sec_ctx *ctx = nullptr;
    ASSERT_EQ(sec_client_initialize(&ctx, nullptr), SEC_OK);
    sec_ctx *before = ctx;
    // With "finalize=6" the first attempt fails and the second succeeds. The caller's pointer must
    // survive the failure, or it could neither retry nor release the context.
    EXPECT_EQ(sec_client_finalize(&ctx), SEC_NOT_AUTHENTICATED);
    EXPECT_EQ(ctx, before);
    EXPECT_EQ(sec_client_finalize(&ctx), SEC_OK);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(sec_finalize(), SEC_OK);
}

TEST(SecCalls, ExchangeThroughTheFramework)
{
    PluginDir dir;
    std::string path = dir.addTest("sec_test", "x.so");
    char *file = nullptr;
    std::string param = "rounds=2;crypt=aesgcm;key=" + std::string(64, '7');
    ASSERT_EQ(sec_initialize2(path.c_str(), param.c_str(), &file), SEC_OK);
    char alice[] = "alice${host}", server[] = "svc";
    // Both sides share one list: the value for id 1 ends up as the client's name and the one for
    // id 2 as the server's. The "${host}" part is gone from the names read back, which are "alice"
    // and "svc".
    sec_callback ccb[] = {{1, sectest::stringValue, alice}, {2, sectest::stringValue, server}, {0}};
    sec_ctx *client = nullptr, *srv = nullptr;
    ASSERT_EQ(sec_client_initialize2(&client, ccb, file), SEC_OK);
    ASSERT_EQ(sec_server_initialize2(&srv, ccb, file), SEC_OK);

    // Each token is the input of the other side's next call: t1 goes to the server, t2 back, t3 to
    // the server, t4 back. With "rounds=2" the server thus answers twice, and its second answer
    // completes the exchange.
    char *t1 = nullptr, *t2 = nullptr, *t3 = nullptr, *t4 = nullptr, *t5 = nullptr;
    int l1 = 0, l2 = 0, l3 = 0, l4 = 0, l5 = 0;
    EXPECT_EQ(sec_client_start(client, &t1, &l1), SEC_CONTINUE);
    EXPECT_EQ(sec_server_start(srv, t1, l1, &t2, &l2), SEC_CONTINUE);
    EXPECT_EQ(sec_client_step(client, t2, l2, &t3, &l3), SEC_CONTINUE);
    char *name = nullptr;
    // The client has already produced t3, but the server has not processed it yet, so it cannot
    // name its peer.
    EXPECT_EQ(sec_remote_username(srv, &name), SEC_NOT_AUTHENTICATED);
    EXPECT_EQ(sec_server_step(srv, t3, l3, &t4, &l4), SEC_AUTH_OK);
    EXPECT_EQ(sec_client_step(client, t4, l4, &t5, &l5), SEC_AUTH_OK);
    // The client's last step has nothing left to send, which is why t5 is missing from the list
    // freed below.
    EXPECT_EQ(t5, nullptr);
    EXPECT_EQ(sec_remote_username(srv, &name), SEC_OK);
    EXPECT_STREQ(name, "alice");
    EXPECT_EQ(sec_remote_username(client, &name), SEC_OK);
    EXPECT_STREQ(name, "svc");
    char *local = nullptr;
    EXPECT_EQ(sec_local_username(client, &local), SEC_OK);
    EXPECT_STREQ(local, "alice");
    sec_free(&local);
    EXPECT_EQ(local, nullptr);

    // Data protection round trip through both contexts.
    char msg[] = "a message";
    char *wrapped = nullptr, *plain = nullptr;
    int wlen = 0, plen = 0;
    // sizeof(msg) includes the terminating NUL, so 9 characters make 10 bytes, and all 10 must
    // come back from the other context.
    ASSERT_EQ(sec_encrypt(client, msg, sizeof(msg), &wrapped, &wlen), SEC_OK);
    EXPECT_NE(wrapped, msg);
    ASSERT_EQ(sec_decrypt(srv, wrapped, wlen, &plain, &plen), SEC_OK);
    EXPECT_EQ(std::string(plain, plen), std::string(msg, sizeof(msg)));
    // sec_free takes the address of a pointer and returns that same address; a null address is
    // accepted and returned as null.
    for (char **p : {&t1, &t2, &t3, &t4, &wrapped, &plain})
        EXPECT_EQ(sec_free(p), p);
    EXPECT_EQ(sec_free(nullptr), nullptr);

    EXPECT_EQ(sec_client_finalize(&client), SEC_OK);
    EXPECT_EQ(sec_server_finalize(&srv), SEC_OK);
    EXPECT_EQ(sec_finalize2(&file), SEC_OK);
}

TEST(SecCalls, MallocAndAdminContextOnANamedPlugin)
{
    void *p = sec_malloc(16);
    ASSERT_NE(p, nullptr);
    sec_free(&p);
    EXPECT_EQ(p, nullptr);

    sec_ctx *ctx = nullptr;
    // Nothing is loaded yet, so the two forms fail differently: one misses the default plug-in,
    // the other a slot of the given name.
    EXPECT_EQ(sec_admin_initialize(&ctx, nullptr), SEC_NO_DEFAULT);
    EXPECT_EQ(sec_admin_initialize2(&ctx, nullptr, "none.so"), SEC_NO_SUCH_PLUGIN);
    PluginDir dir;
    std::string path = dir.addTest("sec_test", "adm.so");
    char *file = nullptr;
    ASSERT_EQ(sec_initialize2(path.c_str(), nullptr, &file), SEC_OK);
    EXPECT_EQ(sec_admin_initialize2(nullptr, nullptr, file), SEC_BAD_ARGS);
    ASSERT_EQ(sec_admin_initialize2(&ctx, nullptr, file), SEC_OK);
    // No plug-in operation ran: the plug-in has no data on the context.
    void *data = &p;
    EXPECT_EQ(sec_ctx_getplugindata(ctx, &data), SEC_OK);
    EXPECT_EQ(data, nullptr);
    free(ctx->callbacks);
    free(ctx);
    EXPECT_EQ(sec_finalize2(&file), SEC_OK);
}

}  // namespace
