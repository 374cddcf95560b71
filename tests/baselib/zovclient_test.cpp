// The load-information client against real zov-sim daemons on loopback: requests
// over UDP and TCP, retries and fallbacks, master changes, and every failure as its
// vqerrno. Each case runs in its own process (the client's state is process-wide).
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "baselib/mastercand.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/zov/dockerimg.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovinfo.h"
#include "baselib/zov/zovrec.h"
#include "baselib/zov/zovstate.h"
#include "foundation/baselogclass.h"
#include "nameservice/sockaddr.h"
#include "tests/baselib/baselib_support.h"
#include "tests/sim/zovfixture.h"

using kiv::zov::codecOf;
using kivtest::ParamGuard;
using kivtest::ZovCluster;
using kivtest::ZovSim;
namespace gp = kiv::gp;

namespace {

// Both the source text of the served kiv.conf and the value that replies are compared with, byte
// for byte and by strlen, so a changed text needs no other edit here.
constexpr const char *kConfText = "KIV_MASTER_LIST=\"zova zovb\"\nKIV_LOGDIR=/tmp\n";

struct Zov : ::testing::Test {
    ZovCluster cluster;
    ParamGuard params;
    std::string confFile;

    void SetUp() override
    {
        // The file must exist before startAll, because filesConf writes its path into the daemons'
        // settings.
        confFile = cluster.file("kiv.conf.src", kConfText);
        kivtest::zovSimLookup(params);
    }

    // The daemons' "files": kiv.conf and an empty file.
    std::string filesConf()
    {
        std::string empty = cluster.file("empty.src", "");
        // The result is a JSON fragment that starts with a comma, as it is appended to settings
        // that already have members. The two strings are what the replies later show as nStrings
        // of 2.
        return ", \"files\": {\"kiv.conf\": \"" + confFile + "\", \"empty.conf\": \"" + empty
            + "\"}, \"strings\": [\"s1\", \"s2\"]";
    }

    // Gives all n daemons the same settings. Text passed in extraForAll is joined on directly, so
    // it too must begin with a comma. A failed ASSERT leaves just this helper, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE; otherwise the test would go on without daemons.
    void startAll(int n, const std::string &extraForAll = "")
    {
        std::vector<std::string> extra(static_cast<size_t>(n), filesConf() + extraForAll);
        ASSERT_TRUE(cluster.start(n, extra)) << cluster.error();
    }

    // Sends one control command to daemon i. The ASSERT ends this helper, not the calling test, so
    // after a failed command the test is marked as failed but still runs on.
    void ctl(int i, const std::vector<std::string> &args)
    {
        int rc = -1;
        std::string out = cluster.sim(i).ctl(args, &rc);
        ASSERT_EQ(rc, 0) << out;
    }

    std::string port() const { return std::to_string(cluster.port()); }

    // Request 19 for a file; the reply record is the caller's to free.
    int fetch(const char *name, qrmConfFile &reply, const char *host = nullptr, int options = 0,
              KIVHeader *hdr = nullptr)
    {
        qrmConfFile req{};
        snprintf(req.fileName, sizeof(req.fileName), "%s", name);
        // Cleared before the call so that release can be used on the record even when the request
        // fails and nothing was decoded into it.
        reply = qrmConfFile{};
        return callZov_(ZOV_CONF_FILE, &req, codecOf<qrmConfFile, xdr_qrmConfFile>, &reply,
                        codecOf<qrmConfFile, xdr_qrmConfFile>, host, options, hdr);
    }

    // Frees what decoding allocated by running the same codec in free mode. The codec looks at the
    // header's version to decide which members exist, so version must be the one the reply was
    // decoded with; see the version 17 case further down.
    static void release(qrmConfFile &cf, int version = KIV_HEADER_VERSION)
    {
        KIVHeader h = kivtest::kivHeader(version);
        xdr_qrmfree(codecOf<qrmConfFile, xdr_qrmConfFile>, &cf, &h);
    }

    std::vector<std::string> journal(int i) { return cluster.sim(i).journal(); }
    static std::string field(const std::string &line, const char *key)
    {
        return ZovSim::field(line, key);
    }
};

// Pins the request byte for byte as the daemon received it, so a change to the header layout or to
// the record codec shows up here.
TEST_F(Zov, FetchesAFileOverUdpWithTheRequestBytesTheDaemonExpects)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    qrmConfFile reply;
    KIVHeader hdr{};
    ASSERT_EQ(fetch("kiv.conf", reply, nullptr, 0, &hdr), 0) << vq_sysmsg();
    EXPECT_STREQ(reply.content, kConfText);
    EXPECT_EQ(reply.contentLength, static_cast<int>(strlen(kConfText)));
    ASSERT_EQ(reply.nStrings, 2);
    EXPECT_STREQ(reply.strings[1], "s2");
    EXPECT_EQ(qrm_zov_version, 34);
    release(reply);

    auto lines = journal(0);
    ASSERT_EQ(lines.size(), 1u);
    char ref[8];
    // The reference code is not fixed in advance, so it is taken from the returned header and set
    // into the expected bytes as four hex digits. Around it, 0013 is request 19, and 00000008
    // followed by 6b69762e636f6e66 is the length and text of "kiv.conf".
    snprintf(ref, sizeof(ref), "%04x", hdr.refcode);
    EXPECT_EQ(field(lines[0], "hex"), std::string("0013") + ref
                                           + "220000000000001400000000000000086b69762e636f6e660000000000000000");
    EXPECT_EQ(field(lines[0], "proto"), "udp");
    EXPECT_EQ(field(lines[0], "file"), "kiv.conf");
    EXPECT_EQ(field(lines[0], "reply"), "1");
}

// Covers both ways to an error number: a code forced on the daemon with the "reply" fault, and a
// file name the daemon does not serve. Code 26 becomes 101 and code 8 becomes 4, while 19 has no
// number of its own and becomes 10000 + 19 = 10019. A null text means that the message is not
// compared.
TEST_F(Zov, AnswersOfTheDaemonBecomeTheirErrorNumbers)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    struct Case {
        const char *file;
        std::vector<std::string> fault;
        int vqerr;
        const char *text;
    };
    const Case cases[] = {
        {"kiv.conf", {"reply", "26"}, 101, "Slave ZOV configuration is not ready yet"},
        {"kiv.conf", {"reply", "19"}, 10019, nullptr},
        {"kiv.conf", {"reply", "8"}, 4, "Cannot locate master ZOV now, try later"},
        {"missing.conf", {}, 80, "Cannot open file"},
        {"../kiv.conf", {}, 80, "Cannot open file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file + std::string(" ") + (c.fault.empty() ? "" : c.fault[1]));
        // A forced reply stays in force for later requests, so it is removed before the next case;
        // otherwise missing.conf would be answered with the 8 of the case before it.
        ctl(0, {"reset"});
        if (!c.fault.empty())
            ctl(0, c.fault);
        qrmConfFile reply;
        EXPECT_EQ(fetch(c.file, reply), -1);
        EXPECT_EQ(vqerrno, c.vqerr);
        if (c.text != nullptr) {
            EXPECT_STREQ(vq_sysmsg(), c.text);
        }
        release(reply);
    }

    // An empty file comes back without content.
    ctl(0, {"reset"});
    qrmConfFile reply;
    ASSERT_EQ(fetch("empty.conf", reply), 0);
    EXPECT_EQ(reply.contentLength, 0);
    EXPECT_EQ(reply.content, nullptr);
    release(reply);
}

// Three tries with two questions each give six journal lines. At one second per unanswered
// question that is 6 s of waiting, and the lower bound of 7 s demands some delay beyond the
// receive timeouts.
TEST_F(Zov, ASilentDaemonIsTriedAgainAndReportedDown)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    ctl(0, {"silent"});
    params.set(gp::QRM_ZOV_API_NTRIES, "3");
    params.set(gp::QRM_API_RECVTIMEOUT, "1");
    int saved = logclass;
    // Communication logging is on just for the call, since the "still trying" lines are counted
    // below. The old value is put back before the checks, because a failed ASSERT would leave the
    // test early.
    logclass |= kiv::baselc::LC_COMM;
    kivtest::StderrCapture err;
    auto t0 = std::chrono::steady_clock::now();
    qrmConfFile reply;
    EXPECT_EQ(fetch("kiv.conf", reply), -1);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    logclass = saved;
    std::string log = err.take();
    EXPECT_EQ(vqerrno, 5);
    EXPECT_GE(took, 7.0);
    EXPECT_LE(took, 10.0);
    size_t n = 0;
    // Counts the notices by searching on from one past the last hit. Two are expected for three
    // tries: a notice goes with a further try, and none follows the last one.
    for (size_t at = log.find("QRM daemon (ZOV) not responding ... still trying");
         at != std::string::npos;
         at = log.find("QRM daemon (ZOV) not responding ... still trying", at + 1))
        n++;
    EXPECT_EQ(n, 2u) << log;
    // Each try asks the master, then the local daemon once.
    EXPECT_EQ(journal(0).size(), 6u);
}

// An unusable count must not stop the call: it falls back to one try with a warning. One try is
// two journal lines, the question to the master and the one to the local daemon.
TEST_F(Zov, ABadRetryCountMeansOneTry)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    ctl(0, {"silent"});
    params.set(gp::QRM_ZOV_API_NTRIES, "abc");
    params.set(gp::QRM_API_RECVTIMEOUT, "1");
    kivtest::StderrCapture err;
    qrmConfFile reply;
    EXPECT_EQ(fetch("kiv.conf", reply), -1);
    std::string log = err.take();
    EXPECT_NE(log.find("getRetryNum: The value you set for QRM_ZOV_API_NTRIES <abc> is not valid. "
                       "Valid values are between 1 and 65535. The default value of 1 is being "
                       "applied instead"),
              std::string::npos)
        << log;
    EXPECT_EQ(vqerrno, 5);
    EXPECT_EQ(journal(0).size(), 2u);
}

// The accepted range is 1 to 65535, tested at both sides of its upper end: 65535 is taken as it
// is, 65536 falls back to 1 and is logged. An unset parameter also gives 1, but silently, as that
// is the plain default. No daemon is needed.
TEST_F(Zov, RetryCountValues)
{
    struct Case {
        const char *value;
        int tries;
        bool logged;
    };
    const Case cases[] = {{nullptr, 1, false}, {"3", 3, false},     {"65535", 65535, false},
                          {"0", 1, true},      {"65536", 1, true},  {"abc", 1, true},
                          {"-1", 1, true},     {"", 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        params.set(gp::QRM_ZOV_API_NTRIES, c.value);
        // The count is kept in the client's state once it has been worked out. Setting it back to
        // -1 makes getRetryNum read the parameter again; without this all later cases would see
        // the first result.
        kiv::zov::st.retries = -1;
        kivtest::StderrCapture err;
        EXPECT_EQ(getRetryNum(), c.tries);
        EXPECT_EQ(err.take().find("QRM_ZOV_API_NTRIES <") != std::string::npos, c.logged);
    }
}

// zova answers with code 2 and names zovb with its address and port, and the client repeats the
// request there within the same call.
TEST_F(Zov, AWrongMasterReplyIsFollowedOnce)
{
    ASSERT_NO_FATAL_FAILURE(startAll(3));
    ctl(0, {"wrongmaster", "zovb", "127.0.0.2", port()});
    qrmConfFile reply;
    KIVHeader hdr{};
    ASSERT_EQ(fetch("kiv.conf", reply, nullptr, 0, &hdr), 0) << vq_sysmsg();
    EXPECT_STREQ(reply.content, kConfText);
    release(reply);
    auto a = journal(0);
    auto b = journal(1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(field(a[0], "reply"), "2");
    // The same reference code on both daemons shows that the request was passed on as it was, not
    // started anew.
    EXPECT_EQ(field(b[0], "ref"), std::to_string(hdr.refcode));
    EXPECT_EQ(field(b[0], "reply"), "1");
    // The master stays learnt: the next request goes to zovb directly.
    ASSERT_EQ(fetch("kiv.conf", reply), 0);
    release(reply);
    EXPECT_EQ(journal(0).size(), 1u);
    EXPECT_EQ(journal(1).size(), 2u);
}

// One redirect is followed, a second is not: zova sends the client to zovb, zovb names zovc, and
// the call ends with 5. zovc's empty journal proves that the second name was not tried, so daemons
// that name each other cannot keep a caller going round.
TEST_F(Zov, TwoDaemonsNamingOthersEndTheRequest)
{
    ASSERT_NO_FATAL_FAILURE(startAll(3));
    ctl(0, {"wrongmaster", "zovb", "127.0.0.2", port()});
    ctl(1, {"wrongmaster", "zovc", "127.0.0.3", port()});
    qrmConfFile reply;
    EXPECT_EQ(fetch("kiv.conf", reply), -1);
    EXPECT_EQ(vqerrno, 5);
    EXPECT_EQ(journal(1).size(), 1u);
    EXPECT_TRUE(journal(2).empty());
}

// Being sent to the very daemon that has just answered would lead nowhere, so the call gives up
// with 12 instead of asking again. This differs from the 5 that a second redirect gives.
TEST_F(Zov, ARedirectToTheMasterInUseIsATimeOut)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    ASSERT_EQ(pingZov(nullptr), 0);  // the master's channel is open now
    ctl(0, {"wrongmaster", "zova", "127.0.0.1", port()});
    EXPECT_EQ(pingZov(nullptr), -1);
    EXPECT_EQ(vqerrno, 12);
}

TEST_F(Zov, ARedirectFromAnAddressNotAskedIsIgnored)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    ctl(0, {"spoof", "127.0.0.9", "1"});
    qrmConfFile reply;
    ASSERT_EQ(fetch("kiv.conf", reply), 0) << vq_sysmsg();
    EXPECT_STREQ(reply.content, kConfText);
    release(reply);
    // The second fetch shows that nothing was learnt from the dropped reply: it reaches zova
    // again, this time with the fault used up.
    ASSERT_EQ(fetch("kiv.conf", reply), 0);
    release(reply);
    auto a = journal(0);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(field(a[0], "fault"), "spoof");
    EXPECT_EQ(field(a[1], "fault"), "none");
}

TEST_F(Zov, AStaleReplyIsSkipped)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    ctl(0, {"stale", "1"});
    qrmConfFile reply;
    ASSERT_EQ(fetch("kiv.conf", reply), 0) << vq_sysmsg();
    // The content is compared as well as the return code, since a wrongly accepted leftover reply
    // might also end in 0.
    EXPECT_STREQ(reply.content, kConfText);
    release(reply);
}

// With neither daemon taking streams the call fails with 5 and sets masterZovDown, which goes with
// the "Master ZOV is down" text. The next call that succeeds must clear the flag again. The text
// is read before that call, while it still belongs to the failure.
TEST_F(Zov, TcpWithTheMasterDownThenUp)
{
    ASSERT_NO_FATAL_FAILURE(startAll(2));
    params.set(gp::QRM_CALL_ZOV_WITH_TCP, "y");
    params.set(gp::QRM_SERVER_HOSTS, "zovb");
    kiv::base::setIsMasterCandidate(0);
    ctl(0, {"notcp"});
    ctl(1, {"notcp"});
    qrmConfFile reply;
    EXPECT_EQ(fetch("kiv.conf", reply), -1);
    EXPECT_EQ(vqerrno, 5);
    EXPECT_EQ(masterZovDown, 1);
    EXPECT_STREQ(vq_sysmsg(), "Master ZOV is down; try later");

    ctl(0, {"tcp"});
    ctl(1, {"tcp"});
    ASSERT_EQ(fetch("kiv.conf", reply), 0) << vq_sysmsg();
    EXPECT_STREQ(reply.content, kConfText);
    release(reply);
    EXPECT_EQ(masterZovDown, 0);
    bool overTcp = false;
    // The test does not fix which daemon serves the request, so both journals are searched.
    // Looking for op 19 matters, because a search for the master on its own would not prove that
    // the file came over TCP.
    for (int i = 0; i < 2; i++)
        for (const auto &l : journal(i))
            overTcp = overTcp || (field(l, "proto") == "tcp" && field(l, "op") == "19");
    EXPECT_TRUE(overTcp);
}

// daemonCallZov_ uses TCP for this one request although QRM_CALL_ZOV_WITH_TCP is not set. The
// journal shows the order: op 5 over UDP to find the master, then op 19 over TCP to it.
TEST_F(Zov, TcpOnRequestFindsTheMasterOverUdp)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    qrmConfFile req{};
    strcpy(req.fileName, "kiv.conf");
    qrmConfFile reply{};
    ASSERT_EQ(daemonCallZov_(ZOV_CONF_FILE, &req, codecOf<qrmConfFile, xdr_qrmConfFile>, &reply,
                             codecOf<qrmConfFile, xdr_qrmConfFile>, nullptr, 0, nullptr),
              0)
        << vq_sysmsg();
    EXPECT_STREQ(reply.content, kConfText);
    release(reply);
    auto a = journal(0);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(field(a[0], "op") + field(a[0], "proto"), "5udp");
    EXPECT_EQ(field(a[1], "op") + field(a[1], "proto"), "19tcp");
}

TEST_F(Zov, TcpSearchAsksEachCandidateForTheMaster)
{
    // zova names zovb the master; the request then goes to zovb's stream port.
    ASSERT_NO_FATAL_FAILURE(startAll(2, ""));
    params.set(gp::QRM_CALL_ZOV_WITH_TCP, "y");
    params.set(gp::QRM_SERVER_HOSTS, "zovb");
    // zova refuses streams, so both the search (op 5) and the file request (op 19) have to arrive
    // at zovb, in that order.
    ctl(0, {"notcp"});
    qrmConfFile reply;
    ASSERT_EQ(fetch("kiv.conf", reply), 0) << vq_sysmsg();
    release(reply);
    auto b = journal(1);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(field(b[0], "op"), "5");
    EXPECT_EQ(field(b[1], "op"), "19");
    EXPECT_EQ(field(b[1], "proto"), "tcp");
}

// The peer field tells connections apart: equal peers mean one connection, different peers mean a
// new one.
TEST_F(Zov, TcpKeepsTheConnectionOnlyWhenAsked)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    params.set(gp::QRM_CALL_ZOV_WITH_TCP, "y");
    params.set(gp::QRM_SERVER_HOSTS, "zova");
    qrmConfFile reply;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(fetch("kiv.conf", reply, nullptr, _KEEP_CONNECT), 0) << vq_sysmsg();
        release(reply);
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(fetch("kiv.conf", reply), 0) << vq_sysmsg();
        release(reply);
    }
    auto a = journal(0);
    // The master search (op 5), then four requests: two on one connection.
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(field(a[1], "peer"), field(a[2], "peer"));
    EXPECT_NE(field(a[3], "peer"), field(a[4], "peer"));
}

TEST_F(Zov, TcpWrongMasterTwiceEndsTheCall)
{
    ASSERT_NO_FATAL_FAILURE(startAll(3));
    params.set(gp::QRM_CALL_ZOV_WITH_TCP, "y");
    params.set(gp::QRM_SERVER_HOSTS, "zovb");
    // The search finds zova the master; over TCP zova then names zovb, zovb zovc.
    qrmConfFile reply;
    // This call runs before the faults are set, so the search itself is undisturbed and the
    // redirects below hit just the file request.
    ASSERT_EQ(fetch("kiv.conf", reply), 0);
    release(reply);
    ctl(0, {"wrongmaster", "zovb", "127.0.0.2", port()});
    ctl(1, {"wrongmaster", "zovc", "127.0.0.3", port()});
    EXPECT_EQ(fetch("kiv.conf", reply, nullptr, _KEEP_CONNECT), -1);
    EXPECT_EQ(vqerrno, 5);
    EXPECT_TRUE(journal(2).empty());
}

// zova answers with 26 throughout, so the good reply has to come from the host in
// QRM_SERVER_HOSTS.
TEST_F(Zov, ServerHostsAnswerWhenTheLocalDaemonCannot)
{
    ASSERT_NO_FATAL_FAILURE(startAll(2));
    // A first request opens the master's channel, so the next one asks the master
    // rather than multicasting.
    qrmConfFile reply;
    ASSERT_EQ(pingZov(nullptr), 0);
    params.set(gp::QRM_SERVER_HOSTS, "zovb");
    // A server host has 20 ms to answer; a loaded machine may need another try.
    params.set(gp::QRM_ZOV_API_NTRIES, "5");
    ctl(0, {"reply", "26"});
    ASSERT_EQ(fetch("kiv.conf", reply), 0) << vq_sysmsg();
    EXPECT_STREQ(reply.content, kConfText);
    release(reply);
    // A lower bound, not an exact count, because a late answer from zovb can cost further tries.
    EXPECT_GE(journal(1).size(), 1u);

    // A request naming a host is not handed to the server hosts.
    EXPECT_EQ(fetch("kiv.conf", reply, "zova"), -1);
    EXPECT_EQ(vqerrno, 101);
    // The last line on zova belongs to the request that named it. Its reference code is looked for
    // on zovb, since the number of lines there varies with the tries above and a count would prove
    // nothing.
    std::string ref = field(journal(0).back(), "ref");
    for (const auto &l : journal(1))
        EXPECT_NE(field(l, "ref"), ref);
}

// Unlike the case above, no ping comes first, so the master's channel is not open and the request
// is multicast. Both daemons receive it, zova stays silent, and zovb's answer completes the call
// and sets flagFloatClient.
TEST_F(Zov, MulticastTakesTheFirstAnswer)
{
    ASSERT_NO_FATAL_FAILURE(startAll(2));
    params.set(gp::QRM_SERVER_HOSTS, "zovb");
    ctl(0, {"silent"});
    params.set(gp::QRM_API_RECVTIMEOUT, "1");
    qrmConfFile reply;
    ASSERT_EQ(fetch("kiv.conf", reply), 0) << vq_sysmsg();
    EXPECT_STREQ(reply.content, kConfText);
    release(reply);
    EXPECT_EQ(flagFloatClient, 1);
    EXPECT_EQ(cluster.sim(0).journalOf(1).size(), 1u);
    EXPECT_EQ(journal(1).size(), 1u);
}

TEST_F(Zov, NamedHosts)
{
    ASSERT_NO_FATAL_FAILURE(startAll(2));
    qrmConfFile reply;
    ASSERT_EQ(fetch("kiv.conf", reply, "zovb"), 0) << vq_sysmsg();
    release(reply);
    EXPECT_EQ(journal(1).size(), 1u);
    // Naming a host goes straight to it: the master sees nothing of the request.
    EXPECT_TRUE(journal(0).empty());

    EXPECT_EQ(fetch("kiv.conf", reply, "nosuchhost"), -1);
    EXPECT_EQ(vqerrno, 46);
    // This host is a virtual-cluster member: only the part before ":" is a host name,
    // and one longer than 255 characters is refused.
    std::string longName = std::string(256, 'h') + ":5000";
    EXPECT_EQ(fetch("kiv.conf", reply, longName.c_str()), -1);
    EXPECT_EQ(vqerrno, 46);
}

using ZovSetIdProbe = Zov;

// Suite and test name of the probe below, used both to start it and to recognise that it was
// started on purpose. It must be changed together with the TEST_F.
constexpr const char *kHostPortProbe = "ZovSetIdProbe.AHostNamedWithItsPort";

// Run only by the test below: a request to "zovb:<port>" from the virtual host zova
// that the fixture's VIRTUAL_HOSTNAME makes of this process.
TEST_F(ZovSetIdProbe, AHostNamedWithItsPort)
{
    // In an ordinary run of the whole binary the probe skips itself, as its result depends on how
    // the process was started.
    if (!kivtest::inProbe(kHostPortProbe))
        GTEST_SKIP() << "a probe of ZovSetId.TheEnvironmentMakesNoVirtualMemberOfASetIdProcess";
    ASSERT_NO_FATAL_FAILURE(startAll(2));
    qrmConfFile reply;
    std::string named = "zovb:" + port();
    int rc = fetch("kiv.conf", reply, named.c_str());
    // The parent searches for this exact line, so its wording and newline are part of the test.
    // Both outcomes are printed without a check here, since each is right for one of the two runs.
    // The temporary string lives until printf returns, so its c_str() is valid.
    std::printf("probe named=%s\n", rc == 0 ? "reached" : ("vqerrno " + std::to_string(vqerrno)).c_str());
    if (rc == 0)
        release(reply);
}

// Only a virtual-cluster member names hosts as "host:port". VIRTUAL_HOSTNAME makes one
// of an ordinary process, never of a set-group-id copy of this binary, for which the
// whole text is a host name that does not resolve.
TEST(ZovSetId, TheEnvironmentMakesNoVirtualMemberOfASetIdProcess)
{
    gid_t gid = kivtest::otherGroup();
    if (gid == static_cast<gid_t>(-1))
        GTEST_SKIP() << "no second group to make a set-group-id binary with";
    std::string out;
    // The control run with the unchanged binary. It must reach zovb, so that the failure expected
    // of the copy can be put down to its group id and not to a broken probe. The output is
    // searched as well as the exit status, because a skipped probe also exits with 0.
    int st = kivtest::runProbe(kivtest::selfExe(), kHostPortProbe, {}, &out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("probe named=reached\n"), std::string::npos) << out;

    // Holds the copied binary and so has to outlive the second run.
    kivtest::TempDir bin;
    std::string exe = kivtest::setGroupIdCopy(bin, gid);
    ASSERT_FALSE(exe.empty());
    st = kivtest::runProbe(exe, kHostPortProbe, {}, &out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("probe named=vqerrno 46\n"), std::string::npos) << out;
}

// With _LOCAL the two questions both go to the local daemon, one receive timeout each, before the
// call gives up with 5. A ping carries no record, hence the null codecs.
TEST_F(Zov, LocalDaemonAskedTwiceWhenSilent)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    ctl(0, {"silent"});
    params.set(gp::QRM_API_RECVTIMEOUT, "1");
    EXPECT_EQ(callZov_(ZOV_PING, nullptr, nullptr, nullptr, nullptr, nullptr, _LOCAL, nullptr), -1);
    EXPECT_EQ(vqerrno, 5);
    EXPECT_EQ(journal(0).size(), 2u);
}

// Runs the small calls against one daemon in a fixed order, because the journal is read by
// position at the end: the ping is a[0], so a[1] is the first expression.
TEST_F(Zov, SmallRequests)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1, ", \"reject\": [\"bad[]\"], \"docker\": true, \"cluster\": \"simX\""));
    EXPECT_EQ(pingZov(nullptr), 0);
    EXPECT_EQ(expSyntax_("select[mem>1]"), 0);
    EXPECT_EQ(expSyntax_("bad[]"), -1);
    EXPECT_EQ(vqerrno, 21);
    EXPECT_EQ(expSyntax_("order(mem"), -1);
    EXPECT_EQ(expSyntax_(nullptr), 0);
    // An unknown request is a protocol error.
    EXPECT_EQ(callZov_(99, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), -1);
    EXPECT_EQ(vqerrno, 6);

    ASSERT_STREQ(vq_getclustername(), "simX");
    ASSERT_STREQ(vq_getclustername(), "simX");
    ASSERT_STREQ(vq_getmastername(), "zova");
    // The 1 comes from "docker": true in the daemon's settings; a daemon without it yields 0 in
    // the container image case below.
    EXPECT_EQ(vq_zovReportDockerImg(), 1);
    // With the UDP optimisation the master look-up multicasts, for that request only.
    vq_callZovUdpOptimize(1);
    ASSERT_STREQ(vq_getmastername(), "zova");
    EXPECT_EQ(isCallZovUdpEnforceMulticast_(), 0);
    auto a = journal(0);
    int op4 = 0;
    for (const auto &l : a)
        op4 += field(l, "op") == "4";
    // Names are asked for repeatedly above, yet op 4 may appear just once, so a repeated call must
    // be answered from what the client has kept.
    EXPECT_EQ(op4, 1);
    EXPECT_EQ(field(a[4], "expr"), "");
    EXPECT_EQ(field(a[1], "expr"), "select[mem>1]");
}

TEST_F(Zov, PeerTextsStayOnTheirOwnJournalLine)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    // Texts that, written as they came, would end the line and forge another; the
    // backslash before the n must come back as a backslash, not as a newline.
    const std::string expr = "x\nseq=99\rop=4\\n";
    const std::string file = "k\nseq=98";
    EXPECT_EQ(expSyntax_(expr.c_str()), 0);
    qrmConfFile reply;
    EXPECT_EQ(fetch(file.c_str(), reply), -1);
    auto lines = journal(0);
    // Two requests must leave exactly two lines. A newline written out unescaped would split the
    // first entry and raise the count.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[0], "seq"), "1");
    EXPECT_EQ(field(lines[0], "expr"), expr);
    EXPECT_EQ(field(lines[1], "seq"), "2");
    EXPECT_EQ(field(lines[1], "file"), file);
    EXPECT_EQ(field(lines[1], "reply"), "34");
}

TEST_F(Zov, MasterNameWithoutContainerImages)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1, ", \"master\": {\"name\": \"zova\", \"tcp_port\": 4321}"));
    ASSERT_STREQ(vq_getmastername(), "zova");
    EXPECT_EQ(vq_zovReportDockerImg(), 0);
    // The look-up also stores the master's stream port. 4321 is not the cluster's port, so finding
    // it in the slot shows that it came from the reply; nothing connects to it here.
    EXPECT_EQ(sockaddr_getport(kiv::zov::slot(ZOV_TCP)), 4321);
    EXPECT_EQ(kiv::zov::st.masterKnown, 1);
}

// cmdCallZOV_ takes a message that is already encoded, so the test builds a bare ping header
// itself and expects its reference code 77 back.
TEST_F(Zov, OneShotExchangeOverTcp)
{
    ASSERT_NO_FATAL_FAILURE(startAll(2));
    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    KIVHeader h{};
    h.opcode = ZOV_PING;
    h.refcode = 77;
    ASSERT_TRUE(xdr_encodeMsg_KIV(&x, nullptr, &h, nullptr, 0, nullptr));
    // The position is the encoded length and has to be read before the stream is destroyed.
    int len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    char *body = nullptr;
    KIVHeader reply{};
    EXPECT_EQ(cmdCallZOV_("zovb", buf, len, &body, &reply), 0);
    EXPECT_EQ(reply.opcode, ZOVE_NO_ERR);
    EXPECT_EQ(reply.refcode, 77);
    // A ping reply has no body, so the pointer stays null and there is nothing to free.
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(field(journal(1).at(0), "proto"), "tcp");
    EXPECT_EQ(cmdCallZOV_("nosuchhost", buf, len, &body, &reply), -1);
    EXPECT_EQ(vqerrno, 46);
    ctl(1, {"notcp"});
    EXPECT_EQ(cmdCallZOV_("zovb", buf, len, &body, &reply), -1);
    EXPECT_EQ(vqerrno, 5);
}

// A version 17 reply carries no text list. The client marks that with nStrings of -1 and a null
// pointer, while the file's content still arrives in full.
TEST_F(Zov, ReplyVersionGatesTheTextList)
{
    ASSERT_NO_FATAL_FAILURE(startAll(1));
    ctl(0, {"version", "17"});
    qrmConfFile reply;
    ASSERT_EQ(fetch("kiv.conf", reply), 0) << vq_sysmsg();
    EXPECT_EQ(qrm_zov_version, 17);
    EXPECT_STREQ(reply.content, kConfText);
    EXPECT_EQ(reply.nStrings, -1);
    EXPECT_EQ(reply.strings, nullptr);
    // Freed as version 17 too, so that the codec leaves out the list it did not decode.
    release(reply, 17);
}

// get_zov_port returns 65535 when it refuses a setting, which is also what the valid "65535"
// gives. The two are told apart by initZovSock_, which returns -1 with vqerrno 26 for a refused
// one. With no port set, the debug switch supplies 36000.
TEST(ZovPort, PortKeys)
{
    ParamGuard params;
    struct Case {
        const char *port;
        const char *debug;
        int expect;  // -1: refused with 26
    };
    const Case cases[] = {{"6878", nullptr, 6878}, {"65535", nullptr, 65535},
                          {"70000", nullptr, -1},  {"65536", nullptr, -1},
                          {"0", nullptr, -1},      {"abc", nullptr, -1},
                          {"12x", nullptr, -1},    {nullptr, "1", 36000},
                          {nullptr, nullptr, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port != nullptr ? c.port : "(unset)");
        params.set(gp::QRM_ZOV_PORT, c.port);
        // The KIV_ keys take precedence, so they are cleared to let the QRM_ values under test
        // count.
        params.set(gp::KIV_ZOV_PORT, nullptr);
        params.set(gp::QRM_ZOV_DEBUG, c.debug);
        params.set(gp::KIV_ZOV_DEBUG, nullptr);
        // Cleared so that a 26 left by the case before cannot satisfy the check.
        vqerrno = 0;
        int p = get_zov_port();
        EXPECT_EQ(p, c.expect < 0 ? 65535 : c.expect);
        EXPECT_EQ(initZovSock_(), c.expect < 0 ? -1 : 0);
        if (c.expect < 0) {
            EXPECT_EQ(vqerrno, 26);
        } else {
            EXPECT_EQ(sockaddr_getport(kiv::zov::slot(ZOV_PRIMARY)), c.expect);
        }
    }
    // The KIV_ twin wins while the kiv half is in use.
    params.set(gp::QRM_ZOV_PORT, "1000");
    params.set(gp::KIV_ZOV_PORT, "2000");
    EXPECT_EQ(get_zov_port(), 2000);
}

// err_return_ hands back the code it was given and leaves the translation in vqerrno. Several
// codes may share a number, as 2 and 8 do with 4; codes without an entry get 10000 added, so 1000
// becomes 11000.
TEST(ZovCore, ReplyCodeTable)
{
    const std::pair<int, int> spots[] = {{2, 4},    {8, 4},    {3, 21},   {7, 6},
                                         {26, 101}, {34, 80},  {50, 151}, {19, 10019},
                                         {36, 10036}, {1000, 11000}};
    for (auto [code, err] : spots) {
        EXPECT_EQ(err_return_(code), code);
        EXPECT_EQ(vqerrno, err) << code;
    }
}

// Starts from a record that contradicts itself: nPairs is 2, but there is an array of names and
// none of values. That call logs the mismatch, frees objectName and leaves names alone, so the
// same record can be completed and released by a second call. The unset entries names[1] and
// values[0] also cover null strings within the arrays.
TEST(ZovCore, LiveConfigurationRelease)
{
    qrmLiveConf conf{};
    conf.objectName = strdup("t");
    conf.nPairs = 2;
    conf.names = static_cast<char **>(calloc(2, sizeof(char *)));
    conf.names[0] = strdup("a");
    kivtest::StderrCapture err;
    EXPECT_EQ(freeupQrmLiveConf(&conf), &conf);
    EXPECT_NE(err.take().find("invalid: Parameter freeupQrmLiveConf"), std::string::npos);
    EXPECT_EQ(conf.objectName, nullptr);
    ASSERT_NE(conf.names, nullptr);
    conf.values = static_cast<char **>(calloc(2, sizeof(char *)));
    conf.values[1] = strdup("v");
    freeupQrmLiveConf(&conf);
    EXPECT_EQ(conf.names, nullptr);
    EXPECT_EQ(conf.values, nullptr);
    EXPECT_EQ(freeupQrmLiveConf(nullptr), nullptr);
}

// Relies on untouched process-wide state: the candidate flag must still be 0 at its first reading,
// and "h1" must not have been asked about before.
TEST(ZovCore, Switches)
{
    EXPECT_EQ(vq_setDockerImgXDRFlag(3), 3);
    EXPECT_EQ(vq_zovReportDockerImg(), 1);
    vq_setDockerImgXDRFlag(2);
    EXPECT_EQ(vq_zovReportDockerImg(), 0);
    EXPECT_EQ(vq_setDockerImgUpdInterval(45), 45);
    EXPECT_EQ(vq_getDockerImgUpdInterval(), 45);
    EXPECT_EQ(getIsMasterCandidate_(), 0);
    kiv::base::setIsMasterCandidate(1);
    EXPECT_EQ(getIsMasterCandidate_(), 1);
    EXPECT_EQ(hostNeedRefresh("h1"), 1);
    // Asking about a host counts as its refresh, so the same name asked again at once gives 0. A
    // null name gives 1.
    EXPECT_EQ(hostNeedRefresh("h1"), 0);
    EXPECT_EQ(hostNeedRefresh(nullptr), 1);
}

}  // namespace
