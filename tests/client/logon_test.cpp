// Logon and credentials against the stand-in master with the default security
// plug-in, the impersonation logon, the logon replays of a reconnection, and the
// plug-in code maps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "client/dakevent.h"
#include "client/daklogon.h"
#include "nameservice/lookup.h"
#include "tests/client/peer.h"
#include "tests/sim/simfixture.h"
#include "tests/support/daemon_log_env.h"

namespace {

using clienttest::Conn;
using kivtest::SimDaemon;

constexpr const char *kImpersonation = "1700000000#svcuser#0b5c9a7e-1d2f-4c3b-8a9e-112233445566";

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The requests of one operation the stand-in received.
size_t received(const SimDaemon &sim, int op)
{
    std::string log = sim.logText();
    size_t n = 0;
    for (size_t at = log.find(" recv "); at != std::string::npos; at = log.find(" recv ", at + 1)) {
        // On a last line without a newline, end is npos and substr simply takes the rest of the
        // text.
        size_t end = log.find('\n', at);
        // The spaces around the number keep operations apart: looking for 9 does not match
        // "op=92".
        if (log.substr(at, end - at).find(" op=" + std::to_string(op) + " ") != std::string::npos)
            n++;
    }
    return n;
}

// The expiry second a credential of the default plug-in carries ("1.<expiry>.…").
long long expiryOf(const char *cred)
{
    // A null credential is treated as empty text and gives -1, as does one with fewer than two
    // dots. For "1.1000.ab" the dots are at 1 and 6, so the four characters from position 2 are
    // read: 1000.
    std::string s = cred != nullptr ? cred : "";
    size_t a = s.find('.');
    size_t b = a == std::string::npos ? a : s.find('.', a + 1);
    return b == std::string::npos ? -1 : std::stoll(s.substr(a + 1, b - a - 1));
}

std::string privateFile(const kivtest::TempDir &dir, const std::string &name, const std::string &text)
{
    std::string path = dir.write(name, text);
    // The mode is set explicitly after the write, so the result does not depend on the umask: only
    // the owner can read or write the file.
    chmod(path.c_str(), 0600);
    return path;
}

// The stand-in with the test users and one impersonation entry, the client's
// plug-in directory and a handle opened to it.
class Logon : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string imp = privateFile(sim.dir(), "impersonation", std::string(kImpersonation) + " svcuser\n");
        ASSERT_TRUE(sim.start(SimDaemon::defaultConf(sim.dir(), ", \"sec_conf\": \"" + SimDaemon::userFile(sim.dir())
                                                                    + "\", \"impersonation_file\": \"" + imp + "\"")))
            << sim.errText();
        conf.confDir.write("hosts", "127.0.0.1 simhost\n");
        conf.write("simhost", sim.port());
        conf.env.set("KIV_LIBDIR", KIV_SEC_PLUGIN_DIR);
        // Settings inherited from the shell that runs the tests would change the plug-in or the
        // principal, so they are removed. A test that needs one sets it itself.
        conf.env.unset("KIV_SEC_PLUGIN");
        conf.env.unset("KIV_SEC_CONF");
        conf.env.unset("KIV_SEC_KRB_SERVICENAME");
    }
    // Opens a handle and leaves its closing to TearDown, so a test must not close it. The check
    // here does not stop the test, since a function that returns a value cannot use ASSERT; the
    // callers test for null themselves.
    dak_handle_t *open()
    {
        dak_handle_t *h = dak_open(nullptr);
        EXPECT_NE(h, nullptr) << dak_strerror(dak_errno);
        handles.push_back(h);
        return h;
    }
    void TearDown() override
    {
        for (dak_handle_t *h : handles)
            dak_close(h);
    }
    // Returns the user name, or "error " with the error number, so that one comparison covers both
    // outcomes. "error 45" is the answer of a handle that is not logged on.
    std::string logonUser(dak_handle_t *h)
    {
        char *user = nullptr;
        if (dak_getlogonuser(h, &user) != 0)
            return "error " + std::to_string(dak_errno);
        std::string out = user;
        free(user);
        return out;
    }

    clienttest::Config conf;
    SimDaemon sim;
    std::vector<dak_handle_t *> handles;
};

TEST_F(Logon, PasswordCredentialSecondLogonAndLogoff)
{
    dak_handle_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(logonUser(h), "error 45");
    // A heap string, because a successful logon puts a new credential into this variable and the
    // test releases the final one with free. The refused logon has to leave "old" in place.
    char *cred = strdup("old");
    EXPECT_EQ(dak_logon(h, "alice", "wrong", &cred), -1);
    EXPECT_EQ(dak_errno, 43);
    EXPECT_STREQ(cred, "old");
    EXPECT_EQ(h->secCtx, nullptr);

    ASSERT_EQ(dak_logon(h, "alice", "wonderland", &cred), 0) << dak_errno;
    EXPECT_EQ(logonUser(h), "alice");
    ASSERT_NE(cred, nullptr);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // credential begins with "1.".
    EXPECT_EQ(std::string(cred).rfind("1.", 0), 0u) << cred;
    // The recovery record keeps the user and the secret for the logon replay after a reconnection.
    EXPECT_STREQ(h->recovery->logonUser, "alice");
    EXPECT_STREQ(h->recovery->logonSecret, "wonderland");

    // The password is right, but the handle is already logged on, and that alone gives 50.
    EXPECT_EQ(dak_logon(h, "alice", "wonderland", nullptr), -1);
    EXPECT_EQ(dak_errno, 50);

    EXPECT_EQ(dak_logoff(h), 0);
    EXPECT_EQ(received(sim, 94), 1u);
    EXPECT_EQ(logonUser(h), "error 45");
    EXPECT_EQ(dak_logoff(h), 0);  // not logged on: nothing is sent
    EXPECT_EQ(received(sim, 94), 1u);

    // The credential alone logs on again, and is replaced by a fresh one.
    std::string first = cred;
    // Neither user nor password is passed, so the name alice can come only from the credential
    // kept from the first logon.
    ASSERT_EQ(dak_logon(h, nullptr, nullptr, &cred), 0) << dak_errno;
    EXPECT_EQ(logonUser(h), "alice");
    ASSERT_NE(cred, nullptr);
    free(cred);
}

TEST_F(Logon, StoredCredentialExpiredOrMalformed)
{
    // The client side of the plug-in reads the expiry without checking the seal.
    std::string expired = "1.1000.616c696365." + std::string(64, '0');
    // err is compared only when rc is not 0. A case that succeeds needs a user, since the name is
    // compared with the one logged on.
    struct Case {
        const char *name;
        const char *user;
        const char *password;
        std::string cred;
        int rc;
        int err;
    } cases[] = {
        {"expired alone", nullptr, nullptr, expired, -1, 66},
        {"expired with password", "alice", "wonderland", expired, 0, 0},
        {"malformed with password", "bob", "builder", "not a credential", 0, 0},
    };
    for (const Case &k : cases) {
        // A new handle per case: one that is already logged on would answer 50 instead of the
        // case's own result.
        dak_handle_t *h = open();
        ASSERT_NE(h, nullptr);
        char *cred = strdup(k.cred.c_str());
        dak_errno = 0;
        EXPECT_EQ(dak_logon(h, k.user, k.password, &cred), k.rc) << k.name;
        if (k.rc != 0) {
            EXPECT_EQ(dak_errno, k.err) << k.name;
            EXPECT_EQ(h->secCtx, nullptr) << k.name;
            // The std::string makes this a comparison of characters. A failed logon leaves the
            // caller's credential as it was; a successful one, below, replaces it.
            EXPECT_EQ(k.cred, cred) << k.name;
        } else {
            EXPECT_EQ(logonUser(h), k.user) << k.name;
            EXPECT_NE(k.cred, cred) << k.name;
        }
        free(cred);
    }
}

TEST_F(Logon, ServiceLifetimeIsCappedAndResetByLogoff)
{
    dak_handle_t *h = open();
    ASSERT_NE(h, nullptr);
    // A lifetime of 0 is refused as a bad argument before the valid logon is tried on the same
    // handle.
    EXPECT_EQ(dak_logon_as_service(h, "bob", "builder", nullptr, 0), -1);
    EXPECT_EQ(dak_errno, 1);
    char *cred = nullptr;
    // Read before the logon, so the expiry, counted from the logon's own second, cannot lie below
    // the lower bounds computed from it.
    long long before = time(nullptr);
    // 10000000 is above the limit and is cut to 5270400. The unit is minutes, so the credential
    // has to last at least 5270400 * 60 = 316224000 seconds.
    ASSERT_EQ(dak_logon_as_service(h, "bob", "builder", &cred, 10000000), 0) << dak_errno;
    EXPECT_EQ(h->credTTL, 5270400);
    EXPECT_GE(expiryOf(cred), before + 5270400LL * 60);
    ASSERT_EQ(dak_logoff(h), 0);
    // Without this reset the next plain logon would take over the long service lifetime.
    EXPECT_EQ(h->credTTL, 0);
    free(cred);
    // The string was just freed, so the next logon must not be handed the old pointer as a stored
    // credential.
    cred = nullptr;
    ASSERT_EQ(dak_logon(h, "bob", "builder", &cred), 0) << dak_errno;
    // A plain logon gets 480 minutes, 28800 seconds. The upper bound reads the clock after the
    // logon and the lower one uses the time from before it, so the expiry is held from both sides.
    EXPECT_LE(expiryOf(cred), static_cast<long long>(time(nullptr)) + 480 * 60);
    EXPECT_GE(expiryOf(cred), before + 480 * 60);
    free(cred);
}

TEST_F(Logon, RefreshRenewsThePluginCredential)
{
    dak_handle_t *h = open();
    ASSERT_NE(h, nullptr);
    char *out = nullptr;
    EXPECT_EQ(dak_refreshcredential(h, &out), -1);
    EXPECT_EQ(dak_errno, 45);
    // The handle is not logged on here either, yet the answer is 1 and not 45: the missing pointer
    // is found first.
    EXPECT_EQ(dak_refreshcredential(h, nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
    ASSERT_EQ(dak_logon(h, "alice", "wonderland", nullptr), 0);
    // Kept only to compare addresses: a refresh has to put a new context into the handle.
    sec_ctx *old = h->secCtx;
    ASSERT_EQ(dak_refreshcredential(h, &out), 0) << dak_errno;
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out).rfind("1.", 0), 0u);
    EXPECT_NE(h->secCtx, old);
    EXPECT_EQ(received(sim, 108), 1u);
    EXPECT_EQ(logonUser(h), "alice");
    free(out);

    // The flag is set by hand to act as a running reconnection, which makes the refresh answer 64.
    // It is cleared again before TearDown closes the handle.
    h->recovering = 1;
    EXPECT_EQ(dak_refreshcredential(h, &out), -1);
    EXPECT_EQ(dak_errno, 64);
    h->recovering = 0;
}

TEST_F(Logon, ImpersonationGoesToTheMasterAsIs)
{
    dak_handle_t *h = open();
    ASSERT_NE(h, nullptr);
    char *cred = strdup(kImpersonation);
    ASSERT_EQ(dak_logon(h, nullptr, nullptr, &cred), 0) << dak_errno;
    EXPECT_STREQ(cred, kImpersonation);  // the caller's credential stays
    // The credential goes out as operation 366, and the 92 of a plug-in logon is not sent. That is
    // also why the handle has no security context although a user is logged on.
    EXPECT_EQ(received(sim, 366), 1u);
    EXPECT_EQ(received(sim, 92), 0u);
    EXPECT_EQ(h->secCtx, nullptr);
    EXPECT_EQ(logonUser(h), "svcuser");
    char *renewed = nullptr;
    // With no plug-in context to renew, the refresh hands back a copy of the same credential,
    // which the caller frees.
    ASSERT_EQ(dak_refreshcredential(h, &renewed), 0);
    EXPECT_STREQ(renewed, kImpersonation);
    free(renewed);
    // The missing context does not make the handle count as free: a second logon still gets 50.
    EXPECT_EQ(dak_logon(h, nullptr, nullptr, &cred), -1);
    EXPECT_EQ(dak_errno, 50);
    EXPECT_EQ(dak_logoff(h), 0);
    EXPECT_EQ(received(sim, 94), 1u);
    EXPECT_EQ(logonUser(h), "error 45");

    // A credential the master does not know is refused with its status.
    dak_handle_t *other = open();
    char *unknown = strdup("1700000000#nobody#0b5c9a7e-1d2f-4c3b-8a9e-000000000000");
    EXPECT_EQ(dak_logon(other, nullptr, nullptr, &unknown), -1);
    EXPECT_EQ(dak_errno, 43);
    EXPECT_EQ(logonUser(other), "error 45");
    free(unknown);

    // Upper case in the last piece: not the impersonation form, so the plug-in
    // gets it and logs on with the user and password.
    dak_handle_t *upper = open();
    char *mixed = strdup("1700000000#svcuser#0B5C9A7E-1D2F-4C3B-8A9E-112233445566");
    ASSERT_EQ(dak_logon(upper, "alice", "wonderland", &mixed), 0) << dak_errno;
    EXPECT_EQ(received(sim, 92), 2u);  // hello and response
    // The two are the accepted credential and the refused one from before; the upper-case one
    // added none.
    EXPECT_EQ(received(sim, 366), 2u);
    EXPECT_EQ(logonUser(upper), "alice");
    free(mixed);
    free(cred);
}

// The text is split at "#" with empty pieces skipped. At least three pieces are needed, the first
// of digits and the last of lower-case hexadecimal and dashes.
// "12##svc#x#0b5c9a7e-1d2f-4c3b-8a9e-1" has four pieces and still passes, so extra ones in the
// middle do no harm.
TEST(LogonForm, ImpersonationCredentialShape)
{
    struct Case {
        const char *cred;
        bool impersonation;
    } cases[] = {
        {kImpersonation, true},
        {"12##svc#x#0b5c9a7e-1d2f-4c3b-8a9e-1", true},          // runs of "#", length untested
        {"#12#svc#0b5c9a7e-1d2f-4c3b-8a9e-112233445566#", true},  // empty pieces skipped
        {"17a0#svcuser#0b5c9a7e-1d2f-4c3b-8a9e-112233445566", false},
        {"1700000000#0b5c9a7e-1d2f-4c3b-8a9e-112233445566", false},
        {"1700000000#svcuser#0B5C9A7E-1d2f-4c3b-8a9e-112233445566", false},
        {"1700000000#svcuser#0b5c9a7e_1d2f-4c3b-8a9e-112233445566", false},
        {"1700000000#svcuser#0b5c9a7e-1d2f-4c3b-8a9e-11223344556!", false},
        {"no hash at all", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case &k : cases)
        EXPECT_EQ(kiv::isImpersonationCredential(k.cred), k.impersonation) << (k.cred ? k.cred : "null");
}

TEST(LogonForm, PluginCodeMaps)
{
    // Codes 8, 13, 14, 18 and 23 land 151 higher, such as 23 on 174. The neighbours outside the
    // range, 0, -1 and 24, fall back to 49.
    int codes[][2] = {{1, 155}, {2, 156}, {3, 49}, {4, 49}, {5, 157}, {7, 49}, {8, 159}, {13, 164},
                      {14, 165}, {18, 169}, {23, 174}, {0, 49}, {-1, 49}, {24, 49}};
    for (auto &c : codes)
        EXPECT_EQ(secerror2dake(c[0]), c[1]) << c[0];
    // Reasons without an entry of their own become 43, the number a wrong password gives.
    int reasons[][2] = {{2, 66}, {3, 67}, {5, 170}, {8, 167}, {0, 43}, {4, 43}, {-3, 43}};
    for (auto &r : reasons)
        EXPECT_EQ(secreason2dake(r[0]), r[1]) << r[0];
}

// Each case runs in a process of its own, so the plug-in is not loaded yet.
TEST_F(Logon, WithoutPluginTheDefaultLogonStaysAnonymous)
{
    // An empty library directory, set before the first logon, because a plug-in that is already
    // loaded would go on serving.
    kivtest::TempDir empty;
    conf.env.set("KIV_LIBDIR", empty.path());
    dak_handle_t *h = open();
    dak_handle_t *second = open();
    ASSERT_NE(second, nullptr);
    // The capture spans both logons, so the count of 1 below shows that the second one does not
    // repeat the message.
    kivtest::StderrCapture cap;
    EXPECT_EQ(dak_logon(h, "alice", "wonderland", nullptr), 0);
    EXPECT_EQ(dak_logon(second, nullptr, nullptr, nullptr), 0);
    std::string log = kivtest::logTexts(cap.take());
    EXPECT_EQ(count(log, "dak_logon(): the default security plug-in sec_kiv_default.so cannot be loaded"), 1u)
        << log;
    // The logon returned 0 but left no context and no user, and neither it nor the logoff sent
    // anything to the master.
    EXPECT_EQ(h->secCtx, nullptr);
    EXPECT_EQ(logonUser(h), "error 45");
    EXPECT_EQ(received(sim, 92), 0u);
    EXPECT_EQ(dak_logoff(h), 0);
    EXPECT_EQ(received(sim, 94), 0u);
}

TEST_F(Logon, NamedPluginMustLoad)
{
    struct Case {
        const char *plugin;
        int err;
    } cases[] = {
        {"../sec_kiv_default", 137},  // a path is refused, not followed
        {"/tmp/sec_kiv_default", 137},
        {"sec_missing", 137},         // a named plug-in that is not there
    };
    // One handle serves all the cases, since a refused plug-in name must leave it ready for the
    // next attempt.
    dak_handle_t *h = open();
    ASSERT_NE(h, nullptr);
    for (const Case &k : cases) {
        conf.env.set("KIV_SEC_PLUGIN", k.plugin);
        EXPECT_EQ(dak_logon(h, "alice", "wonderland", nullptr), -1) << k.plugin;
        EXPECT_EQ(dak_errno, k.err) << k.plugin;
    }
    // Refused names leave nothing loaded: the proper one still loads.
    conf.env.set("KIV_SEC_PLUGIN", "sec_kiv_default");
    EXPECT_EQ(dak_logon(h, "alice", "wonderland", nullptr), 0) << dak_errno;
}

TEST_F(Logon, ServicePrincipalLogon)
{
    dak_handle_t *h = open();
    ASSERT_NE(h, nullptr);
    std::string users = SimDaemon::userFile(sim.dir());
    char *cred = nullptr;
    // Each row leaves out one of the three required arguments: user, plug-in name, plug-in
    // configuration.
    const char *args[][3] = {{nullptr, "sec_kiv_default", "x"}, {"bob", nullptr, "x"}, {"bob", "sec_kiv_default", nullptr}};
    for (auto &a : args) {
        EXPECT_EQ(dak_sys_logon(h, a[0], a[1], a[2], &cred), -1);
        EXPECT_EQ(dak_errno, 1);
    }
    EXPECT_EQ(dak_sys_logon(h, "bob", "../sec_kiv_default", users.c_str(), &cred), -1);
    EXPECT_EQ(dak_errno, 137);
    // The client side finds bob's password in the user file it is configured with.
    ASSERT_EQ(dak_sys_logon(h, "bob", "sec_kiv_default", users.c_str(), &cred), 0) << dak_errno;
    // The service logon has an operation of its own, 237, and takes two messages, as the password
    // logon does with 92.
    EXPECT_EQ(received(sim, 237), 2u);
    EXPECT_STREQ(h->recovery->sysLogonUser, "bob");
    // The principal keeps the host marker with the master's host name behind it.
    char host[1025] = "";
    ASSERT_NE(ns_getHostNameBySockaddr_(h->masterAddr, host, sizeof(host)), nullptr);
    EXPECT_EQ(std::string(h->recovery->sysLogonPrincipal), std::string("dakkd/${host}") + host);
    // With an empty host name the comparison above would hold even if nothing had been added
    // behind the marker.
    EXPECT_NE(host[0], '\0');
    EXPECT_EQ(logonUser(h), "bob");
    ASSERT_NE(cred, nullptr);
    free(cred);
    // Once loaded, the plug-in serves every later logon whatever it is named.
    dak_handle_t *again = open();
    cred = nullptr;
    // Neither the plug-in name nor the configuration "y" matches anything here. The logon works
    // because the plug-in loaded above is used as it is.
    EXPECT_EQ(dak_sys_logon(again, "alice", "sec_other", "y", &cred), 0) << dak_errno;
    free(cred);
}

// The principal pattern comes from KIV_SEC_KRB_SERVICENAME (the environment over
// kiv.conf), the master's host name put in behind its "${host}".
TEST_F(Logon, ServicePrincipalFollowsTheSetting)
{
    // A null inEnv means that the variable is removed, so the pattern comes from kiv.conf or the
    // built-in default.
    struct Case {
        const char *inConf;
        const char *inEnv;
        std::string want;  // before the host name, and after it
        std::string tail;
    };
    const Case cases[] = {
        {"KIV_SEC_KRB_SERVICENAME=conf/${host}\n", nullptr, "conf/${host}", ""},
        {"KIV_SEC_KRB_SERVICENAME=conf/${host}\n", "kiv/${host}@REALM", "kiv/${host}", "@REALM"},
        {"", "plain-principal", "plain-principal", ""},
    };
    std::string users = SimDaemon::userFile(sim.dir());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inEnv != nullptr ? c.inEnv : c.inConf);
        // The file is rewritten and the variable set or removed before the handle of this case is
        // opened.
        conf.write("simhost", sim.port(), c.inConf);
        if (c.inEnv != nullptr)
            conf.env.set("KIV_SEC_KRB_SERVICENAME", c.inEnv);
        else
            conf.env.unset("KIV_SEC_KRB_SERVICENAME");
        dak_handle_t *h = open();
        ASSERT_NE(h, nullptr);
        char *cred = nullptr;
        ASSERT_EQ(dak_sys_logon(h, "bob", "sec_kiv_default", users.c_str(), &cred), 0) << dak_errno;
        free(cred);
        char host[1025] = "";
        ASSERT_NE(ns_getHostNameBySockaddr_(h->masterAddr, host, sizeof(host)), nullptr);
        // The marker itself stays in the text. For a master named simhost, "kiv/${host}@REALM"
        // becomes "kiv/${host}simhost@REALM"; a pattern without the marker is used unchanged.
        std::string want = c.want.find("${host}") != std::string::npos ? c.want + host + c.tail : c.want;
        EXPECT_EQ(std::string(h->recovery->sysLogonPrincipal), want);
    }
}

TEST_F(Logon, ReplaysOnTheConnection)
{
    dak_handle_t *h = open();
    ASSERT_NE(h, nullptr);
    // -2 says that there is no impersonation logon to replay, which a caller can tell from -1, a
    // replay that failed.
    EXPECT_EQ(kiv::recover_logon_impersonate(h), -2);  // nothing saved
    ASSERT_EQ(dak_logon(h, "alice", "wonderland", nullptr), 0);
    sec_ctx *old = h->secCtx;
    ASSERT_EQ(kiv::recover_logon(h), 0) << dak_errno;
    EXPECT_NE(h->secCtx, old);
    EXPECT_EQ(logonUser(h), "alice");
    EXPECT_EQ(kiv::recover_logon_impersonate(h), -2);  // logged on by the plug-in

    dak_handle_t *imp = open();
    char *cred = strdup(kImpersonation);
    ASSERT_EQ(dak_logon(imp, nullptr, nullptr, &cred), 0);
    // Emptied so that the name found after the replay can come only from the replay itself.
    free(imp->recovery->logonUser);
    imp->recovery->logonUser = nullptr;
    ASSERT_EQ(kiv::recover_logon_impersonate(imp), 0) << dak_errno;
    EXPECT_STREQ(imp->recovery->logonUser, "svcuser");
    EXPECT_EQ(received(sim, 366), 2u);
    free(cred);

    // A secret the master no longer knows is refused with its status.
    kiv::freeWiped(imp->recovery->logonSecret);
    // A heap string like the one it replaces, since the record owns its secret.
    imp->recovery->logonSecret = strdup("1700000000#svcuser#0b5c9a7e-1d2f-4c3b-8a9e-000000000000");
    EXPECT_EQ(kiv::recover_logon_impersonate(imp), -1);
    EXPECT_EQ(dak_errno, 43);
}

TEST(LogonReplay, OtherMessagesAreLoggedAsRefusals)
{
    clienttest::Session s;
    // The scripted master puts a message 2 in front of the real answer 367. The replay has to log
    // the first, go on reading and still succeed.
    dak_handle_t *h = s.open([](Conn &c) {
        c.expect(366);
        c.send(2, 0, clienttest::Body().s("not now"));
        c.send(367, 0, clienttest::Body().s("svcuser"));
    });
    ASSERT_NE(h, nullptr);
    // The secret is put in directly, so the replay can run without a logon before it.
    h->recovery->logonSecret = strdup(kImpersonation);
    kivtest::StderrCapture cap;
    EXPECT_EQ(kiv::recover_logon_impersonate(h), 0) << dak_errno;
    std::string log = kivtest::logTexts(cap.take());
    EXPECT_NE(log.find("recover_logon_impersonate(): recovery logon is refused by dakkd due to <"), std::string::npos)
        << log;
    EXPECT_STREQ(h->recovery->logonUser, "svcuser");
    s.finish();
}

// The callbacks capture nothing and so count in globals. These are atomic because the test polls
// them while another thread may be reconnecting.
std::atomic<int> reconnects{0};
std::atomic<int> recoveryFailures{0};

// The stand-in binds a registration to the user logged on when it was made: a
// reconnection that did not log on again would be refused.
TEST_F(Logon, AReconnectionLogsOnAgainBeforeItRegisters)
{
    dak_handle_t *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(dak_logon(h, "alice", "wonderland", nullptr), 0) << dak_errno;
    dak_callbacks_t cb{};
    // The comma operator counts first and then returns 0.
    cb.reconnected = [](char *) { return ++reconnects, 0; };
    cb.recoveryFailed = [](char *, int) { return ++recoveryFailures, 0; };
    dak_registerreq reg{const_cast<char *>("svc"), const_cast<char *>("d"), &cb, 0, 0};
    dak_allocation_info_reply allocs{};
    dak_container_info_reply containers{};
    ASSERT_EQ(dak_register(h, &reg, &allocs, &containers), 0) << dak_errno;
    dak_clear_allocationInfoReply(&allocs);
    dak_clear_containerInfoReply(&containers);
    int rc = -1;
    sim.ctl({"drop", "svc"}, &rc);
    ASSERT_EQ(rc, 0);
    // Waiting for either outcome lets a failed recovery show up in the checks below at once
    // instead of as a time-out.
    ASSERT_TRUE(kivtest::waitFor([] { return reconnects + recoveryFailures > 0; }));
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(recoveryFailures, 0);
    // On the new connection the logon comes first.
    std::string log = sim.logText();
    std::smatch m;
    std::string::const_iterator from = log.begin();
    std::vector<std::pair<std::string, std::string>> seen;  // connection, operation
    std::regex re("recv conn=([0-9]+) op=([0-9]+) ");
    // Each round goes on behind the last match. The iterators point into log, which therefore must
    // not change during the loop.
    while (std::regex_search(from, log.cend(), m, re)) {
        seen.emplace_back(m[1], m[2]);
        from = m.suffix().first;
    }
    std::vector<std::string> lastConn;
    // The last message received belongs to the new connection, so its number picks out that
    // connection's operations in the order they arrived.
    for (const auto &[conn, op] : seen)
        if (conn == seen.back().first)
            lastConn.push_back(op);
    ASSERT_GE(lastConn.size(), 2u);
    EXPECT_EQ(lastConn[0], "92");
    // Operation 4 is the registration. It only has to follow somewhere after the logon, as other
    // messages may come in between.
    EXPECT_NE(std::find(lastConn.begin(), lastConn.end(), "4"), lastConn.end());
    EXPECT_EQ(logonUser(h), "alice");
}

}  // namespace
