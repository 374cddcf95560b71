// The identity table: built-in defaults over the password database and the user
// domains, the site's identity library with its safety checks, password look-ups
// with retries and the user cache. The table loads once per process, so each case
// that loads it stands alone.
#include "baselib/os/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace {

std::string realUser()
{
    // A user id without a password entry gives an empty name instead of a null dereference.
    struct passwd *pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : "";
}

// A server directory holding a copy of one stand-in identity library as libkivid.so.
struct ServerDir {
    // Members are destroyed in reverse order, so the parameter guard goes before the directory
    // that its setting points to.
    kivtest::TempDir dir;
    kivtest::ParamGuard params;
    std::string lib;

    // Sets paths only. The library file is missing until install() is called, which the case for a
    // missing library relies on. Whatever the variant, the look-up path ends in libkivid.so.
    explicit ServerDir(const char *variant = "libkivid.so")
    {
        params.set(kiv::gp::QRM_SERVERDIR, dir.path().c_str());
        lib = dir.file("libkivid.so");
        source = std::string(KIV_BINARY_DIR) + "/plugins/" + variant;
    }
    std::string source;
    // The path must lie below the directory: its prefix and the slash are cut off to get the name
    // for write(). A failed ASSERT leaves this method only, and the calling case goes on.
    void install(const std::string &at, mode_t mode)
    {
        std::string bytes = kivtest::readFile(source);
        ASSERT_FALSE(bytes.empty()) << source;
        dir.write(at.substr(dir.path().size() + 1), bytes);
        // chmod sets the exact bits, whereas a mode given at creation is reduced by the umask; the
        // group-write case depends on this.
        ASSERT_EQ(chmod(at.c_str(), mode), 0);
    }
};

// Every identity operation fails with vqerrno 83.
void expectAllFail()
{
    char buf[64];
    uid_t uid = 0;
    // Clearing vqerrno after each check makes the next one prove that its own call set the 83.
    auto check = [](int rc) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(vqerrno, 83);
        vqerrno = 0;
    };
    // User root and id 0 are asked for because they normally exist, so a failure points to the
    // disabled table and not to an unknown user.
    check(getQRMUser_(buf, sizeof(buf)));
    check(getQRMUserByName_("root", buf, sizeof(buf)));
    check(getQRMUserByUid_(0, buf, sizeof(buf)));
    check(getOSUserName_("root", buf, sizeof(buf)));
    check(getOSUid_("root", &uid));
    EXPECT_EQ(getpwqrmuser_("root"), nullptr);
    EXPECT_EQ(vqerrno, 83);
    EXPECT_EQ(getpwqrmuser_r("root"), nullptr);
    EXPECT_EQ(vqerrno, 83);
}

}  // namespace

TEST(Identity, DefaultsWithoutServerDir)
{
    kivtest::ParamGuard params;
    // Without a server directory the built-in operations serve the calls; without a domain setting
    // no prefix is stripped.
    params.set(kiv::gp::QRM_SERVERDIR, nullptr);
    params.set(kiv::gp::QRM_USER_DOMAIN, nullptr);
    char buf[64];
    ASSERT_EQ(getQRMUser_(buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, realUser());
    ASSERT_EQ(getQRMUserByUid_(0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "root");
    vqerrno = 0;
    // "alice" takes five characters and a terminator, so a size of 5 fails with 3 and a size of 6
    // is just enough.
    EXPECT_EQ(getQRMUserByName_("alice", buf, 5), -1);
    EXPECT_EQ(vqerrno, 3);
    EXPECT_EQ(getQRMUserByName_("alice", buf, 6), 0);
    EXPECT_EQ(getQRMUserByUid_(static_cast<uid_t>(-7), buf, sizeof(buf)), -1);
    EXPECT_EQ(vqerrno, 29);

    // Domains: stripped only when QRM_USER_DOMAIN lists them.
    EXPECT_EQ(getOSUserName_("LAB\\alice", buf, sizeof(buf)), -1);
    EXPECT_EQ(vqerrno, 29);
    EXPECT_EQ(getOSUserName_("alice", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "alice");
    // The listed domain matches whatever its case, so "lab" strips "LAB\".
    params.set(kiv::gp::QRM_USER_DOMAIN, "corp:lab");
    EXPECT_EQ(getOSUserName_("LAB\\alice", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "alice");
    // The size is held against the stripped name: 5 is one byte short for "alice".
    EXPECT_EQ(getOSUserName_("LAB\\alice", buf, 5), -1);
    EXPECT_EQ(vqerrno, 3);
    // A setting that does not list the domain differs from no setting at all: here the full name
    // passes through unchanged, while above, with the setting null, it was refused with 29.
    params.set(kiv::gp::QRM_USER_DOMAIN, "corp other");
    EXPECT_EQ(getOSUserName_("LAB\\alice", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "LAB\\alice");

    // Starting at 5 shows that both outcomes write the id: 0 for root, and (uid_t)-1 when the
    // look-up fails.
    uid_t uid = 5;
    params.set(kiv::gp::QRM_USER_DOMAIN, "corp:lab");
    ASSERT_EQ(getOSUid_("LAB\\root", &uid), 0);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(getOSUid_("LAB\\no_such_user_q1", &uid), -1);
    EXPECT_EQ(uid, static_cast<uid_t>(-1));

    // The execute domain joins the name of a user id while keepDomain4BaseCmd is 1.
    kivtest::EnvGuard env;
    env.set("QRM_EXECUTE_DOMAIN", "CORP");
    // The value 2 is refused with 3 and changes nothing: the next call still reports the earlier
    // setting, 0. Accepted calls return the previous value, hence the 1 at the end of the case.
    EXPECT_EQ(setUseDomainName_(2), 3);
    EXPECT_EQ(setUseDomainName_(1), 0);
    ASSERT_EQ(getQRMUserByUid_(0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "CORP\\root");
    EXPECT_EQ(getQRMUserByUid_(0, buf, 9), -1);  // "CORP\root" needs ten bytes
    // The execute domain is joined only when QRM_USER_DOMAIN lists it too. CORP matched "corp"
    // above; ELSEWHERE is not listed, so the plain name comes back.
    env.set("QRM_EXECUTE_DOMAIN", "ELSEWHERE");
    ASSERT_EQ(getQRMUserByUid_(0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "root");
    EXPECT_EQ(setUseDomainName_(0), 1);
}

TEST(Identity, UserDomains)
{
    kivtest::ParamGuard params;
    params.set(kiv::gp::QRM_USER_DOMAIN, nullptr);
    EXPECT_EQ(domainInUsrDomain_("lab"), 0);
    // Colons and runs of blanks both separate entries, giving corp, LAB and alice. The last is
    // there for the "\alice" check below.
    params.set(kiv::gp::QRM_USER_DOMAIN, "corp: LAB  alice");
    EXPECT_EQ(domainInUsrDomain_("lab"), 1);
    EXPECT_EQ(domainInUsrDomain_("Corp"), 1);
    // A domain has to match a whole entry; a prefix such as "cor" is not enough.
    EXPECT_EQ(domainInUsrDomain_("cor"), 0);
    EXPECT_EQ(domainInUsrDomain_(nullptr), 0);
    EXPECT_EQ(isUsrInUsrDomain_("lab\\bob"), 1);
    EXPECT_EQ(isUsrInUsrDomain_("\\\\lab\\bob"), 1);
    EXPECT_EQ(isUsrInUsrDomain_("home\\bob"), 0);
    const char *name = "lab\\bob";
    // The result points into the argument, here past the four characters of "lab\", so it lives no
    // longer than the name passed in.
    EXPECT_EQ(stripDomainFromUsrName(name), name + 4);
    const char *other = "home\\bob";
    EXPECT_EQ(stripDomainFromUsrName(other), other);
    // Leading backslashes are skipped when the domain is compared.
    const char *lead = "\\alice";
    EXPECT_EQ(stripDomainFromUsrName(lead), lead + 1);
    EXPECT_STREQ(stripDomainFromUsrName("plain"), "plain");
}

TEST(Identity, SymbolicLinkDisablesIdentity)
{
    ServerDir sd;
    std::string target = sd.dir.file("real.so");
    // The copy itself has an acceptable mode; the link at the library's path is the reason for
    // refusal. The same message is expected when the copy is not owned by root, so the link is
    // tested before the owner.
    sd.install(target, 0755);
    ASSERT_EQ(symlink(target.c_str(), sd.lib.c_str()), 0);
    // Capturing starts before the first identity call, because that call loads the table and
    // writes the message. The calls in expectAllFail() then meet the table already disabled.
    kivtest::StderrCapture err;
    char buf[64];
    EXPECT_EQ(getQRMUser_(buf, sizeof(buf)), -1);
    EXPECT_EQ(kivtest::baseLogTexts(err.take()), "4 initIdLib: Library " + sd.lib + " must not be a symbolic link\n");
    expectAllFail();
}

TEST(Identity, LibraryNotOwnedByRootDisablesIdentity)
{
    // The copy belongs to whoever runs the test; root hands it to another user.
    ServerDir sd;
    sd.install(sd.lib, 0755);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(sd.lib.c_str(), 65534, 65534), 0);
    }
    kivtest::StderrCapture err;
    uid_t uid;
    // Whichever operation is called first triggers the load, so the cases start with different
    // ones.
    EXPECT_EQ(getOSUid_("root", &uid), -1);
    EXPECT_EQ(kivtest::baseLogTexts(err.take()), "4 initIdLib: Library " + sd.lib + " must be owned by root\n");
    expectAllFail();
}

TEST(Identity, GroupWritableLibraryDisablesIdentity)
{
    // Another user's copy would be turned down for its owner, and the message about write
    // permission would not appear.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a root-owned library";
    ServerDir sd;
    // 0775 differs from the accepted 0755 in the group-write bit alone.
    sd.install(sd.lib, 0775);
    kivtest::StderrCapture err;
    char buf[64];
    EXPECT_EQ(getOSUserName_("root", buf, sizeof(buf)), -1);
    EXPECT_EQ(kivtest::baseLogTexts(err.take()),
              "4 initIdLib: Library " + sd.lib + " must not be writable by group or other\n");
    expectAllFail();
}

TEST(Identity, RootOwnedStandInMapsBothWays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a root-owned library";
    ServerDir sd;
    sd.install(sd.lib, 0755);
    std::string me = realUser();
    char buf[64];
    ASSERT_EQ(getQRMUser_(buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, "TEST\\" + me);
    ASSERT_EQ(getQRMUserByName_("alice", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "TEST\\alice");
    ASSERT_EQ(getOSUserName_(("TEST\\" + me).c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, me);
    uid_t uid = 99;
    ASSERT_EQ(getOSUid_(("TEST\\" + me).c_str(), &uid), 0);
    EXPECT_EQ(uid, getuid());

    vqerrno = 0;
    // The user exists, but the name lacks the prefix, so the mapping refuses it; the built-in
    // operations are not tried as a second choice.
    EXPECT_EQ(getOSUserName_(me.c_str(), buf, sizeof(buf)), -1);
    EXPECT_EQ(vqerrno, 29);
    // "TEST\alice" has ten characters and needs eleven bytes, so a size of 10 is one short.
    EXPECT_EQ(getQRMUserByName_("alice", buf, 10), -1);
    EXPECT_EQ(vqerrno, 3);

    // Password look-ups map the cluster name first.
    struct passwd *pw = getpwqrmuser_(("TEST\\" + me).c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, getuid());
    // A name that cannot be mapped is reported as 83 here, while getOSUserName_() gave 29 for the
    // same name.
    EXPECT_EQ(getpwqrmuser_(me.c_str()), nullptr);
    EXPECT_EQ(vqerrno, 83);
}

TEST(Identity, MissingLibraryUsesTheDefaults)
{
    ServerDir sd;
    // Raised before the first identity call, since both expected lines are written during the load
    // at trace level.
    logclass = kiv::baselc::LC_TRACE;
    kivtest::StderrCapture err;
    char buf[64];
    // No library was installed. An absent file falls back to the built-in operations, whereas a
    // file that is present but refused disables them all.
    ASSERT_EQ(getQRMUserByName_("alice", buf, sizeof(buf)), 0);
    std::string log = kivtest::baseLogTexts(err.take());
    logclass = 0;
    EXPECT_STREQ(buf, "alice");
    EXPECT_NE(log.find("7 initIdLib: Loading library from path " + sd.lib + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("7 initIdLib: No id library loaded ("), std::string::npos) << log;
}

TEST(Identity, LibraryWithoutASymbolDisablesIdentity)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a root-owned library";
    ServerDir sd("libkivid_noosuid.so");
    sd.install(sd.lib, 0755);
    kivtest::StderrCapture err;
    char buf[64];
    EXPECT_EQ(getQRMUser_(buf, sizeof(buf)), -1);
    std::string log = kivtest::baseLogTexts(err.take());
    // rfind() from position 0 tests for a prefix, because the loader's own text after the colon
    // varies between systems.
    EXPECT_EQ(log.rfind("3 initIdLib: Error loading symbol getOSUid_ from library " + sd.lib + ": ", 0),
              0u)
        << log;
    // One missing symbol takes the whole table down: operations the library may well provide fail
    // too, and none falls back to a built-in one.
    expectAllFail();
}

TEST(Identity, PasswordLookUps)
{
    kivtest::ParamGuard params;
    params.set(kiv::gp::QRM_SERVERDIR, nullptr);
    struct passwd *copy = getpwqrmuser_r("root");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->pw_name, "root");
    EXPECT_EQ(copy->pw_uid, 0u);
    // The copy carries no home directory, so pw_dir must be tested before use; the cached entry in
    // the last case does have one.
    EXPECT_EQ(copy->pw_dir, nullptr);
    // The caller owns the copy and gives it back through freepw(), which also accepts null.
    freepw(copy);
    freepw(nullptr);
    vqerrno = 0;
    EXPECT_EQ(getpwqrmuser_r("no_such_user_q1"), nullptr);
    EXPECT_EQ(vqerrno, 29);
    vqerrno = 0;
    EXPECT_EQ(getpwqrmuser_("no_such_user_q1"), nullptr);
    EXPECT_EQ(vqerrno, 29);
    ASSERT_NE(getpwdirqrmuser_("root"), nullptr);
    EXPECT_EQ(getpwdirqrmuser_("no_such_user_q1"), nullptr);
    ASSERT_NE(getpwnamEnforceRetry("root"), nullptr);
    ASSERT_NE(getgrnamEnforceRetry("root"), nullptr);
    EXPECT_EQ(getgrnamEnforceRetry("no_such_group_q1"), nullptr);
    EXPECT_EQ(duppw(nullptr), nullptr);

    // No retries with a count of 0; one retry, logged, with 1.
    params.set(kiv::gp::QRM_GETPWNAM_RETRY, "0");
    // The counter runs on for the life of the process, so the cases compare differences and not
    // totals.
    int before = nPERF_Getpwqrmuser;
    EXPECT_EQ(my_getpwnamRetry("no_such_user_q1", "caller"), nullptr);
    EXPECT_EQ(nPERF_Getpwqrmuser - before, 1);
    ASSERT_NE(my_getpwnamRetry("root", "caller"), nullptr);
}

TEST(Identity, RetriesAreCountedFromTheSetting)
{
    kivtest::ParamGuard params;
    params.set(kiv::gp::QRM_SERVERDIR, nullptr);
    params.set(kiv::gp::QRM_GETPWNAM_RETRY, "1");
    logclass = kiv::baselc::LC_EXEC;
    kivtest::StderrCapture err;
    int before = nPERF_Getpwqrmuser;
    EXPECT_EQ(my_getpwnamRetry("no_such_user_q1", "caller"), nullptr);
    std::string log = kivtest::baseLogTexts(err.take());
    logclass = 0;
    // A setting of 1 means the first attempt and one retry, so two look-ups are counted.
    EXPECT_EQ(nPERF_Getpwqrmuser - before, 2);
    EXPECT_EQ(log.rfind("8 caller: getpwqrmuser_(no_such_user_q1) failed 1 times:", 0), 0u) << log;
}

TEST(Identity, UserCacheAgesByItsLifetimes)
{
    kivtest::ParamGuard params;
    params.set(kiv::gp::QRM_SERVERDIR, nullptr);
    kivtest::FakeClock clock(1000000);
    // Each call counts once; a call that asks the database counts a second time.
    auto asks = [](const char *name) {
        // The last -1 takes off the count for the call itself: 0 means served from the cache, 1
        // means the database was asked.
        int before = nPERF_Getpwqrmuser;
        getpwqrmuserEnh(name);
        return nPERF_Getpwqrmuser - before - 1;
    };
    // A user who is not found is remembered as well, for 60 seconds: at 59 the cache still
    // answers, at 60 the database is asked again.
    EXPECT_EQ(asks("no_such_user_q1"), 1);
    EXPECT_EQ(getpwqrmuserEnh("no_such_user_q1"), nullptr);
    EXPECT_EQ(asks("no_such_user_q1"), 0);
    clock.advance(59);
    EXPECT_EQ(asks("no_such_user_q1"), 0);
    clock.advance(1);
    EXPECT_EQ(asks("no_such_user_q1"), 1);

    EXPECT_EQ(asks("root"), 1);
    struct passwd *cached = getpwqrmuserEnh("root");
    ASSERT_NE(cached, nullptr);
    EXPECT_STREQ(cached->pw_name, "root");
    EXPECT_NE(cached->pw_dir, nullptr);
    // A known user is kept for 86400 seconds, one day; one second less is still served from the
    // cache.
    clock.advance(86399);
    EXPECT_EQ(asks("root"), 0);
    clock.advance(1);
    EXPECT_EQ(asks("root"), 1);

    // Filled from the whole database, every user is then served from the cache.
    ASSERT_EQ(initUserTable(), 0);
    EXPECT_EQ(asks("root"), 0);
    // Some systems have no user nobody. A name the fill did not find still costs one question to
    // the database.
    EXPECT_EQ(asks("nobody"), getpwnam("nobody") != nullptr ? 0 : 1);
    ASSERT_EQ(initUserTable(), 0);  // rebuilt
    EXPECT_EQ(asks("root"), 0);
}
