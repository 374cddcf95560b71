// The configuration fetched from the master zov (request 19) through the first
// initenv_, against zov-sim: retries with their waits, the merge, the refused names,
// TCP, the retry limit and a master whose kiv switch differs.
#include "baselib/confzov.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/initenv.h"
#include "baselib/params.h"
#include "baselib/switches.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/conf_support.h"
#include "tests/sim/zovfixture.h"

using namespace kivtest;
namespace gp = kiv::gp;

namespace {

std::vector<unsigned> waits;
// Run at a wait: the case's way to change the master between two requests.
std::function<void()> atWait;
void recordSleep(unsigned seconds)
{
    waits.push_back(seconds);
    if (atWait)
        atWait();
}

struct ConfFromZov : testing::Test {
    ConfState state;
    ZovCluster cluster;
    confParam own[3] = {{"QRM_LIBDIR", nullptr}, {"KIV_WORKDIR", nullptr}, {nullptr, nullptr}};

    void SetUp() override { waits.clear(); }
    void TearDown() override
    {
        atWait = nullptr;
        for (confParam &p : own)
            std::free(p.value);
    }

    // Starts zova serving masterText as kiv.conf and qrm.conf.
    void startSim(const std::string &masterText)
    {
        std::string src = cluster.file("master.conf", masterText);
        std::string files = ", \"files\": {\"kiv.conf\": \"" + src + "\", \"qrm.conf\": \"" + src + "\"}";
        ASSERT_TRUE(cluster.start(1, {files})) << cluster.error();
        // The port travels in the local qrm.conf: the first read wants empty tables.
        std::free(genParams_[gp::QRM_ZOV_PORT].value);
        genParams_[gp::QRM_ZOV_PORT].value = nullptr;
    }

    // The local files: qrm.conf naming the server hosts and the port, kiv.conf asking
    // for the fetch, each with the extra lines given.
    void writeFiles(const std::string &qrmExtra, const std::string &kivExtra)
    {
        const std::string &d = cluster.dir().path();
        state.etcFile("qrm.conf", "QRM_CONFDIR=" + d + "\nQRM_SERVERDIR=" + d
                                      + "\nQRM_SERVER_HOSTS=zova\nQRM_API_RECVTIMEOUT=1\nQRM_ZOV_PORT="
                                      + std::to_string(cluster.port()) + "\nQRM_LOG_MASK=LOG_DEBUG\n"
                                      + qrmExtra);
        state.etcFile("kiv.conf", "KIV_CONFDIR=" + d + "\nKIV_SERVERDIR=" + d
                                      + "\nKIV_GET_CONF=zov\nKIV_MASTER_LIST=zova\nKIV_WORKDIR=/local\n"
                                      + kivExtra);
        state.env().unset("QRM_LOGDIR");
        state.env().unset("KIV_LOGDIR");
        kiv::base::setConfSleep(recordSleep);
    }

    void start(const std::string &masterText, const std::string &qrmExtra = "",
               const std::string &kivExtra = "")
    {
        ASSERT_NO_FATAL_FAILURE(startSim(masterText));
        writeFiles(qrmExtra, kivExtra);
    }

    void ctl(const std::vector<std::string> &args)
    {
        int rc = -1;
        std::string out = cluster.sim(0).ctl(args, &rc);
        ASSERT_EQ(rc, 0) << out;
    }

    // The distinct reference numbers of the requests for kiv.conf, and their protocols.
    std::set<std::string> refs(std::set<std::string> *protos = nullptr)
    {
        std::set<std::string> out;
        for (const std::string &line : cluster.sim(0).journal()) {
            if (ZovSim::field(line, "op") != "19")
                continue;
            out.insert(ZovSim::field(line, "ref"));
            if (protos != nullptr)
                protos->insert(ZovSim::field(line, "proto"));
        }
        return out;
    }
};

}  // namespace

TEST_F(ConfFromZov, ASilentMasterIsAskedAgainEveryTenSeconds)
{
    ASSERT_NO_FATAL_FAILURE(start("KIV_WORKDIR=/master\nKIV_PREDEFINED_RESOURCES=fromMaster\n"
                                  "KIV_RSH=/bin/evil\nQRM_LIBDIR=/evil\nQRM_EVENT_PROGRAM=/evil\n",
                                  "", "KIV_DEBUG_ZOV=LC_TRACE\n"));
    // Silent until the third request.
    ctl({"silent"});
    atWait = [this] {
        if (waits.size() == 2)
            ctl({"reset"});
    };
    StderrCapture err;
    int rc = initenv_(own, nullptr);
    vq_syslog(6, "after");
    std::string log = baseLogTexts(err.take());
    ASSERT_EQ(rc, 0) << vqerrno << "\n" << log;
    EXPECT_EQ(refs().size(), 3u);
    EXPECT_EQ(waits, (std::vector<unsigned>{10, 10}));
    // One line before each wait. The name service traces its look-ups under the same
    // class, so the two lines are never adjacent and no repeat is folded.
    std::string retry = "7 readzovconfenv: fails to get conf from master: retry in 10 seconds\n";
    size_t first = log.find(retry);
    ASSERT_NE(first, std::string::npos) << log;
    size_t second = log.find(retry, first + 1);
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_EQ(log.find(retry, second + 1), std::string::npos) << log;

    EXPECT_EQ(genShown(gp::KIV_PREDEFINED_RESOURCES), "fromMaster");
    EXPECT_EQ(genShown(gp::KIV_WORKDIR), "/local");
    EXPECT_EQ(shown(own[1].value), "/local");
    // Names that choose code or commands are never taken from the master.
    EXPECT_EQ(genShown(gp::KIV_RSH), "(null)");
    EXPECT_EQ(genShown(gp::QRM_EVENT_PROGRAM), "(null)");
    EXPECT_EQ(shown(own[0].value), "(null)");
}

TEST_F(ConfFromZov, WithTcpSwitchedOnEveryRequestGoesOverTcp)
{
    ASSERT_NO_FATAL_FAILURE(start("KIV_PREDEFINED_RESOURCES=r\n", "QRM_CALL_ZOV_WITH_TCP=y\n"));
    ctl({"reply", "26", "19", "1"});
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << vqerrno;
    std::set<std::string> protos;
    EXPECT_EQ(refs(&protos).size(), 2u);
    EXPECT_EQ(protos, (std::set<std::string>{"tcp"}));
    EXPECT_EQ(genShown(gp::KIV_PREDEFINED_RESOURCES), "r");
}

TEST_F(ConfFromZov, TheRetryLimit)
{
    ASSERT_NO_FATAL_FAILURE(start("KIV_PREDEFINED_RESOURCES=r\n", "", "KIV_GETCONF_MAX=3\n"));
    ctl({"reply", "26", "19"});
    EXPECT_EQ(initenv_(nullptr, nullptr), -1);
    EXPECT_EQ(vqerrno, 109);
    EXPECT_EQ(refs().size(), 4u);
    EXPECT_EQ(waits.size(), 3u);
    EXPECT_EQ(getzovconfTries, 3);
}

TEST_F(ConfFromZov, ALimitThatIsNoPositiveNumberLeavesTheDefault)
{
    ASSERT_NO_FATAL_FAILURE(startSim("KIV_PREDEFINED_RESOURCES=r\n"));
    for (const char *max : {"0", "-2", "abc"}) {
        SCOPED_TRACE(max);
        resetConfiguration();
        waits.clear();
        writeFiles("", std::string("KIV_GETCONF_MAX=") + max + "\n");
        ctl({"reply", "26", "19"});
        atWait = [this] { ctl({"reset"}); };
        EXPECT_EQ(initenv_(nullptr, nullptr), 0) << vqerrno;
        EXPECT_EQ(waits.size(), 1u);
        EXPECT_EQ(getzovconfTries, 90);
    }
}

TEST_F(ConfFromZov, AMasterWithKivSwitchedOffIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start("QRM_ENABLE_KIV=N\nKIV_PREDEFINED_RESOURCES=r\n"));
    StderrCapture err;
    EXPECT_EQ(initenv_(nullptr, nullptr), -1);
    std::string log = baseLogTexts(err.take());
    EXPECT_NE(log.find("3 readzovconfenv(): The administrator has disabled KIV for this cluster. You "
                       "cannot enable KIV on a compute host only. Modify QRM_ENABLE_KIV in qrm.conf "
                       "on this host to match what is set on the master host for this cluster "
                       "(QRM_ENABLE_KIV=N).\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(masterKivEnabled, 0);
    EXPECT_EQ(genShown(gp::KIV_PREDEFINED_RESOURCES), "r");
}

// Each name that chooses code or a command is dropped from the master's text with
// one warning that names it, also when the text sets it twice; the rest is merged.
TEST_F(ConfFromZov, EachDroppedNameIsWarnedOnce)
{
    const char *dropped[] = {"QRM_LIBDIR", "KIV_LIBDIR", "QRM_RSH", "KIV_RSH", "QRM_REMOTE_COPY_CMD",
                             "QRM_EVENT_PROGRAM"};
    std::string text = "KIV_PREDEFINED_RESOURCES=fromMaster\n";
    for (const char *name : dropped)
        text += std::string(name) + "=/evil\n";
    text += "KIV_RSH=/bin/again\n";
    ASSERT_NO_FATAL_FAILURE(start(text));
    StderrCapture err;
    ASSERT_EQ(initenv_(own, nullptr), 0) << vqerrno;
    std::string log = baseLogTexts(err.take());
    for (const char *name : dropped) {
        std::string line = std::string("4 readzovconfenv: ") + name
            + " in the master's configuration is ignored: it is taken from the local files only\n";
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << name << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << name << "\n" << log;
    }
    EXPECT_EQ(genShown(gp::KIV_PREDEFINED_RESOURCES), "fromMaster");
    EXPECT_EQ(genShown(gp::KIV_RSH), "(null)");
    EXPECT_EQ(genShown(gp::QRM_REMOTE_COPY_CMD), "(null)");
    EXPECT_EQ(shown(own[0].value), "(null)");
    // Names the master may set draw no warning.
    EXPECT_EQ(log.find("KIV_PREDEFINED_RESOURCES in the master"), std::string::npos) << log;
}

TEST_F(ConfFromZov, AMalformedLineOfTheMasterFailsTheReadAfterTheMerge)
{
    ASSERT_NO_FATAL_FAILURE(start("KIV_PREDEFINED_RESOURCES=r\nNOT A LINE\nKIV_ZOV_PG_SMOOTH_FACTOR=2\n"));
    EXPECT_EQ(initenv_(nullptr, nullptr), -1);
    EXPECT_EQ(vqerrno, 68);
    EXPECT_EQ(errLineNum_, 2);
    EXPECT_EQ(genShown(gp::KIV_PREDEFINED_RESOURCES), "r");
}

TEST_F(ConfFromZov, AnEmptyMasterTextIsAnInternalError)
{
    ASSERT_NO_FATAL_FAILURE(start(""));
    EXPECT_EQ(initenv_(nullptr, nullptr), -1);
    EXPECT_EQ(vqerrno, 83);
}

TEST(ConfFromZovArgs, NoMasterToAsk)
{
    ConfState state;
    EXPECT_EQ(readzovconfenv(genParams_, nullptr), -1);
    EXPECT_EQ(vqerrno, 109);
    genParams_[gp::KIV_MASTER_LIST].value = putstr_("");
    setKivMode();
    EXPECT_EQ(readzovconfenv(genParams_, nullptr), -1);
    EXPECT_EQ(vqerrno, 116);
}
