// The renewal of the service credential against the stand-in master: both handles
// log off and on again in their order, services that need the credential get the
// renewed one, and a refused log-on ends the daemon with status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "client/daklogon.h"
#include "tests/client/peer.h"
#include "tests/controller/model_support.h"
#include "tests/sim/simfixture.h"
#include "tests/support/daemon_log.h"

namespace {

using kivtest::SimDaemon;

// Each test begins with two logged-on handles hung into wub: classic, logged on by name and
// password, and md, logged on with the credential that first log-on handed back. classicConn keeps
// the connection number of classic, and traffic on a different connection counts as md. A test
// that opens a third handle would see its exchanges reported as md too.
class CredentialRenewal : public modeltest::Model {
protected:
    void SetUp() override
    {
        Model::SetUp();
        ASSERT_TRUE(sim.start(SimDaemon::defaultConf(sim.dir(), ", \"sec_conf\": \"" + SimDaemon::userFile(sim.dir())
                                                                    + "\"")))
            << sim.errText();
        // The host name, the port and the plug-in settings have to stand before the first
        // dak_open(), which is given no address of its own.
        conf.confDir.write("hosts", "127.0.0.1 simhost\n");
        conf.write("simhost", sim.port());
        conf.env.set("KIV_LIBDIR", KIV_SEC_PLUGIN_DIR);
        conf.env.unset("KIV_SEC_PLUGIN");
        conf.env.unset("KIV_SEC_CONF");
        classic = dak_open(nullptr);
        ASSERT_NE(classic, nullptr) << dak_strerror(dak_errno);
        // The classic handle logs on first, so its connection is the one named first.
        char *cred = nullptr;
        ASSERT_EQ(dak_logon(classic, "alice", "wonderland", &cred), 0) << dak_errno;
        credential = cred;
        std::free(cred);
        std::smatch m;
        std::string log;
        // The log line may come later than the return of dak_logon(), so the text is polled. log
        // lives outside the lambda because m holds iterators into it, and classicConn is still
        // read from m after the wait.
        ASSERT_TRUE(kivtest::waitFor([&] {
            log = sim.logText();
            return std::regex_search(log, m, std::regex("conn=([0-9]+) logged on as alice"));
        })) << log;
        classicConn = m[1];
        // Both handles are logged on, as at the daemon's start.
        md = dak_open(nullptr);
        ASSERT_NE(md, nullptr) << dak_strerror(dak_errno);
        // The credential goes in by address and the pointer is freed after the call, so it must be
        // a heap copy and not the buffer of the string.
        cred = strdup(credential.c_str());
        ASSERT_EQ(dak_logon(md, nullptr, nullptr, &cred), 0) << dak_errno;
        std::free(cred);
        wub->dakHandle = classic;
        wub->dakHandleMD = md;
    }
    void TearDown() override
    {
        std::free(wub->serviceCredential);
        wub->serviceCredential = nullptr;
        // wub lets go of the handles before Model::TearDown() runs and they are closed after it,
        // so the base class never meets a closed handle through wub. A set-up that stopped early
        // leaves null handles, which the loop skips.
        wub->dakHandle = nullptr;
        wub->dakHandleMD = nullptr;
        Model::TearDown();
        for (dak_handle_t *h : {classic, md})
            if (h != nullptr)
                dak_close(h);
    }

    // The log-offs (94) and log-on exchanges (92, 108, 237) the stand-in received
    // after from, as "op@classic" or "op@md".
    std::vector<std::string> logonOps(size_t from) const
    {
        std::vector<std::string> out;
        // from has to be a size taken earlier from this same log, since substr() throws when it
        // lies past the end.
        std::string text = sim.logText().substr(from);
        std::regex re(" recv conn=([0-9]+) op=(94|92|108|237) ");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
            std::string op = (*it)[2].str() == "94" ? "logoff" : "logon";
            std::string who = (*it)[1].str() == classicConn ? "@classic" : "@md";
            // One log-on can take several exchanges, so equal neighbours are folded: 92 and then
            // 108 on md give a single "logon@md". Two log-offs in a row on one handle would be
            // folded as well.
            if (out.empty() || out.back() != op + who)
                out.push_back(op + who);
        }
        return out;
    }

    clienttest::Config conf;
    SimDaemon sim;
    dak_handle_t *classic = nullptr;
    dak_handle_t *md = nullptr;
    std::string credential;
    std::string classicConn;
};

TEST_F(CredentialRenewal, BothHandlesLogOffAndOnAgainAndServicesGetTheCredential)
{
    // Both services exist before the renewal, so one call shows both outcomes: needs gets exactly
    // one variable, plain stays at none.
    wub_service_t *needs = modeltest::addNew(modeltest::Def{.name = "needs"});
    needs->context->NeedCredential = 1;
    wub_service_t *plain = modeltest::addNew(modeltest::Def{.name = "plain"});
    wub->serviceCredential = strdup(credential.c_str());
    // The mark is taken after the set-up, which keeps the set-up's own log-ons out of the
    // comparison.
    size_t from = sim.logText().size();
    EXPECT_EQ(checkServiceCred(3), 3);
    EXPECT_TRUE(kivtest::waitFor([&] { return logonOps(from).size() >= 4; }));
    EXPECT_EQ(logonOps(from),
              (std::vector<std::string>{"logoff@classic", "logoff@md", "logon@md", "logon@classic"}));
    ASSERT_NE(wub->serviceCredential, nullptr);
    // The expected entry is built after the call, from what the renewal left in wub, and not from
    // the credential put in before.
    std::string entry = std::string("KIV_SERVICE_CREDENTIAL=") + wub->serviceCredential;
    const dak_container_spec *act = needs->context->instanceDefs[0]->activity;
    ASSERT_EQ(act->envNum, 1);
    EXPECT_EQ(act->env[0], entry);
    EXPECT_EQ(plain->context->instanceDefs[0]->activity->envNum, 0);

    // Without a credential nothing is renewed.
    std::free(wub->serviceCredential);
    wub->serviceCredential = nullptr;
    from = sim.logText().size();
    checkServiceCred(0);
    EXPECT_TRUE(logonOps(from).empty());
}

TEST_F(CredentialRenewal, ARefusedLogonEndsTheDaemonWithStatusOne)
{
    kivtest::DaemonLog log;
    wub->serviceCredential = strdup("1.0.00.00");
    // A refused log-on ends the process, so the call runs in a child. If it did return, _exit(0)
    // would give status 0 instead of 1 and keep the child from running the rest of the test
    // program.
    pid_t pid = fork();
    if (pid == 0) {
        checkServiceCred(0);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    bool found = false;
    // The child is gone by now, so its lines are complete. The text after the "<" varies, hence
    // the comparison of the beginning alone.
    for (const auto &[level, text] : log.lines())
        found = found || (level == 3 && text.rfind("checkServiceCred(): call dak_logon() failed <", 0) == 0);
    EXPECT_TRUE(found);
}

}  // namespace
