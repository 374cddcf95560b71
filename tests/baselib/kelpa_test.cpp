// External authentication against the stand-in kelpa program: the sender's block and
// credential, the persistent server on its pipes (accepting, refusing, replaced when
// gone), the request line it receives, impersonation, and the administrator look-up
// against zov-sim.
#include "baselib/auth/kelpa.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/site_support.h"
#include "tests/sim/zovfixture.h"
#include "tests/support/support.h"

using kivtest::SiteDir;
namespace gp = kiv::gp;

namespace {

// Builds a sender address from text; a colon selects IPv6, anything else is taken as IPv4. The
// storage starts zeroed, so the fields not set here are 0.
struct sockaddr_storage addressOf(const char *text, int port = 1234)
{
    struct sockaddr_storage ss{};
    if (strchr(text, ':') != nullptr) {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, &in6->sin6_addr);
    } else {
        auto *in = reinterpret_cast<struct sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &in->sin_addr);
    }
    return ss;
}

const struct sockaddr *sa(const struct sockaddr_storage &ss)
{
    return reinterpret_cast<const struct sockaddr *>(&ss);
}

struct Kelpa : ::testing::Test {
    SiteDir site;
    kivtest::ParamGuard sudo{sudoParams_};
    kivtest::EnvGuard env;
    struct sockaddr_storage local = addressOf("127.0.0.1");
    // Five characters and a terminator. The blocks give a length of 5, so the terminator is not
    // part of the credential.
    char cred[6] = "CRED1";
    // Kept because one test raises the log class, which is global and would otherwise carry over
    // into later tests.
    int savedClass = logclass;

    void SetUp() override
    {
        // The connection to the server is kept between calls, so one left by an earlier test has
        // to go before this test's settings can take effect.
        kiv::auth::dropKelpaServer();
        // The server is to run as the current user, an account that exists.
        sudo.set(kiv::sp::QRM_KELPA_USER, SiteDir::me().c_str());
        site.params().set(gp::QRM_AUTH, "kelpa");
        site.params().set(gp::QRB_KRB_IMPERSONATE, nullptr);
        env.unset("QRB_SUB_ABORT_VALUE");
    }
    void TearDown() override
    {
        kiv::auth::dropKelpaServer();
        logclass = savedClass;
    }

    // Makes a block that claims kelpa authentication. Its data points at the fixture's cred member
    // and is not a copy, so it must not be freed.
    qrmAuth block(const char *user = "alice")
    {
        qrmAuth a{};
        a.uid = 1001;
        a.gid = 1002;
        snprintf(a.qrmUserName, sizeof a.qrmUserName, "%s", user);
        a.kind = QRM_AUTH_KELPA;
        a.kelpa.len = 5;
        a.kelpa.data = cred;
        return a;
    }

    // The request lines the server received, without pids.
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        for (const auto &l : site.journal()) {
            // A journal line starts with the pid and a blank. If there is no blank, npos + 1 wraps
            // to 0 and the whole line is kept.
            std::string text = l.substr(l.find(' ') + 1);
            // rfind with position 0 is a prefix test; it drops the lines for server starts and for
            // credential runs, leaving the requests.
            if (text.rfind("-s ", 0) != 0 && text.rfind("-c ", 0) != 0)
                out.push_back(text);
        }
        return out;
    }
    // The pids of the servers started so far.
    std::vector<std::string> servers()
    {
        std::vector<std::string> out;
        // Each server start adds one such line, so the size of the result is the number of servers
        // started and its last entry is the newest one.
        for (const auto &l : site.journal())
            if (l.find(" -s started") != std::string::npos)
                out.push_back(l.substr(0, l.find(' ')));
        return out;
    }
};

// Waits until the process has ended (a zombie or gone): the server exits on its own.
void waitEnded(const std::string &pid)
{
    // 500 tries with pauses of 10 ms, about five seconds, before the test is failed.
    for (int i = 0; i < 500; i++) {
        std::ifstream in("/proc/" + pid + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The program name in the stat line stands in parentheses and may itself contain blanks or
        // a closing one, so the last parenthesis is the reliable place to start from.
        size_t close = stat.rfind(')');
        // An empty text means that the process is gone. State Z means that it has ended but was
        // not waited for, which some tests examine afterwards, so nothing is reaped here.
        if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z"))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "process " << pid << " did not end";
}

// Whether the process is a child of this one that has ended and was never waited for.
bool unreapedChild(const std::string &pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    // The state and the parent's pid are the first two fields after the name. Both must match,
    // since a zombie of another process is not ours to reap.
    rest >> state >> ppid;
    return state == "Z" && ppid == getpid();
}

}  // namespace

TEST_F(Kelpa, NoneAcceptsOnlyLoopbackSenders)
{
    site.params().set(gp::QRM_AUTH, "none");
    qrmAuth a = block();
    EXPECT_EQ(verifyKelpa_(&a, sa(local), nullptr), 0);
    struct sockaddr_storage six = addressOf("::1");
    EXPECT_EQ(verifyKelpa_(&a, sa(six), nullptr), 0);
    // An IPv4 loopback address written in IPv6 form counts as loopback too, and it need not be
    // 127.0.0.1.
    struct sockaddr_storage mapped = addressOf("::ffff:127.0.0.9");
    EXPECT_EQ(verifyKelpa_(&a, sa(mapped), nullptr), 0);
    struct sockaddr_storage far = addressOf("10.1.2.3");
    kivtest::StderrCapture cap;
    EXPECT_EQ(verifyKelpa_(&a, sa(far), nullptr), -1);
    // Without a sender address the origin cannot be checked, so the block is refused.
    EXPECT_EQ(verifyKelpa_(&a, nullptr, nullptr), -1);
    std::string log = kivtest::baseLogTexts(cap.take());
    EXPECT_NE(log.find("4 verifyKelpa/lib.kelpa: QRM_AUTH is none; request from <10.1.2.3>"),
              std::string::npos)
        << log;
    EXPECT_TRUE(site.journal().empty());

    qrmAuth s{};
    EXPECT_EQ(getAuth_(&s, "h", nullptr), 0);
    EXPECT_EQ(s.kind, QRM_AUTH_NONE);

    // The receiver matches the setting exactly: "NONE" is refused even from loopback. The sender's
    // getAuth_ still marks its block as QRM_AUTH_NONE.
    site.params().set(gp::QRM_AUTH, "NONE");
    EXPECT_EQ(verifyKelpa_(&a, sa(local), nullptr), -1);
    EXPECT_EQ(getAuth_(&s, "h", nullptr), 0);
    EXPECT_EQ(s.kind, QRM_AUTH_NONE);
    EXPECT_TRUE(site.journal().empty());
}

TEST_F(Kelpa, SenderBlockWithoutKelpa)
{
    struct Case {
        const char *kind;
        // Only the exact lower-case "ident" gives QRM_AUTH_IDENT; "Ident", an unknown word and an
        // unset parameter all give the default kind.
        qrmAuthKind expected;
    } cases[] = {{nullptr, QRM_AUTH_DEFAULT}, {"ident", QRM_AUTH_IDENT}, {"Ident", QRM_AUTH_DEFAULT},
                 {"other", QRM_AUTH_DEFAULT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind != nullptr ? c.kind : "(unset)");
        site.params().set(gp::QRM_AUTH, c.kind);
        qrmAuth a{};
        // Preset to a kind that no case expects, so the result must have been written by getAuth_.
        a.kind = QRM_AUTH_BLOCK4;
        ASSERT_EQ(getAuth_(&a, "h", nullptr), 0);
        EXPECT_EQ(a.kind, c.expected);
        EXPECT_EQ(a.uid, static_cast<int>(getuid()));
        EXPECT_EQ(a.gid, static_cast<int>(getgid()));
        EXPECT_EQ(std::string(a.qrmUserName), SiteDir::me());
        // A block that claims kelpa is refused under each of these settings, and the empty journal
        // at the end shows that the program was never asked.
        qrmAuth b = block();
        EXPECT_EQ(verifyKelpa_(&b, sa(local), nullptr), -1);
    }
    EXPECT_TRUE(site.journal().empty());
}

TEST_F(Kelpa, CredentialFromKelpaC)
{
    // Switches on the authentication messages that the log checks below look for.
    logclass = kiv::baselc::LC_AUTH;
    kelpaEnvVars e{};
    e.client = const_cast<char *>("user");
    e.server = const_cast<char *>("zov");
    qrmAuth a{};
    kivtest::StderrCapture cap;
    ASSERT_EQ(getAuth_(&a, "hostx", &e), 0);
    std::string log = kivtest::baseLogTexts(cap.take());
    EXPECT_EQ(a.kind, QRM_AUTH_KELPA);
    // "CRED:" and "hostx" are five characters each, so the length is 10 without the terminator.
    ASSERT_EQ(a.kelpa.len, 10);
    EXPECT_STREQ(a.kelpa.data, "CRED:hostx");
    // The credential is allocated for the caller, who has to free it.
    free(a.kelpa.data);
    EXPECT_NE(log.find("7 runKelpa: <" + site.file("kelpa") + "> got data=***"), std::string::npos) << log;
    EXPECT_NE(log.find("got len=10"), std::string::npos);
    // The log may show the length and a masked value, but not the credential itself.
    EXPECT_EQ(log.find("CRED:hostx"), std::string::npos);
    auto j = site.journal();
    ASSERT_EQ(j.size(), 1u);
    // The target host is an argument of the -c run, while the client and server names reach it as
    // environment variables.
    EXPECT_NE(j[0].find("-c hostx QRM_KELPA_CLIENT=user QRM_KELPA_SERVER=zov"), std::string::npos) << j[0];
}

TEST_F(Kelpa, CredentialFailures)
{
    lenData c{};
    // This setting makes the -c run yield no credential; the caller sees vqerrno 79 and a null
    // data pointer.
    site.kelpaControl("c-out\n");
    vqerrno = 0;
    EXPECT_EQ(getKelpa(&c, "d", nullptr), -1);
    EXPECT_EQ(vqerrno, 79);
    EXPECT_EQ(c.data, nullptr);

    // QRM_EXT_SERVERDIR comes first.
    kivtest::TempDir other;
    // The new directory holds no kelpa program, so the failure shows that the search does not fall
    // back to the site's own.
    site.params().set(gp::QRM_EXT_SERVERDIR, other.path().c_str());
    vqerrno = 0;
    EXPECT_EQ(getKelpa(&c, "d", nullptr), -1);
    EXPECT_EQ(vqerrno, 79);

    // A path that does not fit is refused, not cut.
    std::string deep = other.path() + "/" + std::string(1100, 'd');
    // The directory name alone is over 1100 characters long; a path cut to fit could name a
    // different program.
    site.params().set(gp::QRM_EXT_SERVERDIR, deep.c_str());
    vqerrno = 0;
    EXPECT_EQ(getKelpa(&c, "d", nullptr), -1);
    EXPECT_EQ(vqerrno, 79);
    qrmAuth a = block();
    EXPECT_EQ(verifyKelpa_(&a, sa(local), nullptr), -1);
    // The three later calls, one of them a verification, failed before any program was started.
    EXPECT_EQ(site.journal().size(), 1u);  // only the first -c ran
}

TEST_F(Kelpa, ServerAcceptsRefusesAndStays)
{
    kelpaEnvVars e{};
    e.client = const_cast<char *>("user");
    e.server = const_cast<char *>("zov");
    // Blanks separate the fields of the request line, so this name travels as "a|b" and remains
    // one field.
    qrmAuth a = block("a b");
    EXPECT_EQ(verifyKelpa_(&a, sa(local), &e), 0);

    // The control is changed while the server runs; the next answer follows it, and an answer of 0
    // means refusal.
    site.kelpaControl("answer 0\n");
    kivtest::StderrCapture cap;
    EXPECT_EQ(verifyKelpa_(&a, sa(local), &e), -1);
    std::string log = kivtest::baseLogTexts(cap.take());
    // The fields are uid, gid, user, address, port, credential length, client and server; the two
    // NULLs are for environment values that were not set.
    EXPECT_NE(log.find("3 verifyKelpa/lib.kelpa: kelpa <1001 1002 a|b 127.0.0.1 1234 5 user zov NULL "
                       "NULL> len=5 failed, rc=0"),
              std::string::npos)
        << log;

    site.kelpaControl("answer 1\n");
    qrmAuth b = block();
    EXPECT_EQ(verifyKelpa_(&b, sa(local), nullptr), 0);
    // Without an environment block all four of its fields are sent as NULL, so the number of
    // fields on the line stays the same.
    EXPECT_EQ(requests(), std::vector<std::string>({
                              "1001 1002 a|b 127.0.0.1 1234 5 user zov NULL NULL cred=CRED1",
                              "1001 1002 a|b 127.0.0.1 1234 5 user zov NULL NULL cred=CRED1",
                              "1001 1002 alice 127.0.0.1 1234 5 NULL NULL NULL NULL cred=CRED1",
                          }));
    EXPECT_EQ(servers().size(), 1u);
    // Every journal line carries the same pid: the refusal in between neither ended the server nor
    // started another.
    for (const auto &l : site.journal())
        EXPECT_EQ(l.substr(0, l.find(' ')), servers()[0]);
    char name[] = "a|b|c";
    EXPECT_STREQ(ChangeEscape2Space(name), "a b c");
}

// A newline would end the request early, and a bar in a name would read back as a blank. Such
// fields, a tab and a 300-character client name are refused, not altered.
TEST_F(Kelpa, FieldsThatWouldBreakTheLineNeverReachTheServer)
{
    std::string longText(300, 'x');
    struct Case {
        const char *user;
        const char *client;
        const char *auxData;
    } cases[] = {
        {"a\nb", nullptr, nullptr},
        {"a|b", nullptr, nullptr},
        {"alice", "x\ty", nullptr},
        {"alice", nullptr, "1\n2 3 4 5 6 7 8 9 10"},
        {"alice", longText.c_str(), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        kelpaEnvVars e{};
        e.client = const_cast<char *>(c.client);
        e.auxData = const_cast<char *>(c.auxData);
        qrmAuth a = block(c.user);
        EXPECT_EQ(verifyKelpa_(&a, sa(local), &e), -1);
    }
    qrmAuth bad = block();
    // A negative length and, below, a null data pointer are refused before anything is sent.
    bad.kelpa.len = -1;
    EXPECT_EQ(verifyKelpa_(&bad, sa(local), nullptr), -1);
    bad.kelpa.len = 5;
    bad.kelpa.data = nullptr;
    EXPECT_EQ(verifyKelpa_(&bad, sa(local), nullptr), -1);
    // Not even a server was started, so the fields are checked before the connection is made.
    EXPECT_TRUE(site.journal().empty());
    // A good block still passes afterwards, and it is the only request the server has seen.
    qrmAuth a = block();
    EXPECT_EQ(verifyKelpa_(&a, sa(local), nullptr), 0);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Kelpa, NoDataHandsOutThePipes)
{
    kelpaEnvVars e{};
    // With this value verifyKelpa_ sends no request. It puts the two pipe descriptors to the
    // server into uid and gid, so the caller must not take them for user ids afterwards.
    e.data = const_cast<char *>("KELPA_NO_DATA");
    qrmAuth a = block();
    ASSERT_EQ(verifyKelpa_(&a, sa(local), &e), 0);
    // Descriptors 0 to 2 are the standard streams, so the pipes must lie above them.
    EXPECT_GE(a.uid, 3);
    EXPECT_GE(a.gid, 3);
    EXPECT_NE(a.uid, a.gid);
    EXPECT_NE(fcntl(a.uid, F_GETFD), -1);
    EXPECT_EQ(areValidPipes(a.uid, a.gid), 0);
    qrmAuth b = block();
    ASSERT_EQ(verifyKelpa_(&b, sa(local), &e), 0);
    // The second call hands out the same descriptors, so the running server is reused.
    EXPECT_EQ(b.uid, a.uid);
    EXPECT_EQ(b.gid, a.gid);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Kelpa, GoneOrSilentServerIsReplaced)
{
    site.kelpaControl("exit-after 1\n");
    qrmAuth a = block();
    ASSERT_EQ(verifyKelpa_(&a, sa(local), nullptr), 0);
    ASSERT_EQ(servers().size(), 1u);
    // Waits for the real end; otherwise the next call could still reach the old server and the
    // test would depend on timing.
    waitEnded(servers()[0]);
    // Cleared before the next call so that the replacement does not also leave after one answer.
    site.kelpaControl("");
    EXPECT_EQ(verifyKelpa_(&a, sa(local), nullptr), 0);
    auto pids = servers();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);

    // A server that ends instead of answering: the call fails and the next starts anew.
    site.kelpaControl("silent\n");
    kivtest::StderrCapture cap;
    EXPECT_EQ(verifyKelpa_(&a, sa(local), nullptr), -1);
    std::string log = kivtest::baseLogTexts(cap.take());
    EXPECT_NE(log.find("3 verifyKelpa/lib.kelpa: b_read_fix <1001 1002 alice"), std::string::npos) << log;
    site.kelpaControl("");
    EXPECT_EQ(verifyKelpa_(&a, sa(local), nullptr), 0);
    EXPECT_EQ(servers().size(), 3u);
}

// Each server ends after one answer and is replaced by the next call: every replaced
// server is reaped, and so is the last one once the connection is dropped, whether it
// had ended by then or not.
TEST_F(Kelpa, ReplacedServersLeaveNoZombies)
{
    site.kelpaControl("exit-after 1\n");
    qrmAuth a = block();
    // Eleven rounds start eleven servers. Each round after the first replaces the one before, so
    // servers 0 to 9 are replaced and server 10 is the last.
    for (int i = 0; i <= 10; i++) {
        ASSERT_EQ(verifyKelpa_(&a, sa(local), nullptr), 0) << i;
        ASSERT_EQ(servers().size(), static_cast<size_t>(i + 1));
        waitEnded(servers().back());
    }
    auto pids = servers();
    for (size_t i = 0; i < 10; i++)
        EXPECT_FALSE(unreapedChild(pids[i])) << "replaced server " << i;
    // The last server has ended, but no call has come since to reap it. This also shows that the
    // check can detect a zombie at all.
    EXPECT_TRUE(unreapedChild(pids[10]));
    kiv::auth::dropKelpaServer();
    EXPECT_FALSE(unreapedChild(pids[10]));

    // A server let go while it still runs ends on the end of its input, and the next
    // call reaps it.
    site.kelpaControl("");
    ASSERT_EQ(verifyKelpa_(&a, sa(local), nullptr), 0);
    std::string live = servers().back();
    // The server is still running when it is dropped, so it cannot be reaped yet; that is left to
    // the next call.
    kiv::auth::dropKelpaServer();
    waitEnded(live);
    ASSERT_EQ(verifyKelpa_(&a, sa(local), nullptr), 0);
    EXPECT_FALSE(unreapedChild(live));
}

TEST_F(Kelpa, ImpersonationRewritesTheBlock)
{
    struct passwd *pw = getpwnam("daemon");
    if (pw == nullptr)
        GTEST_SKIP() << "no user daemon";
    int uid = static_cast<int>(pw->pw_uid), gid = static_cast<int>(pw->pw_gid);
    site.params().set(gp::QRB_KRB_IMPERSONATE, "Y");
    // The answer is the accepting 1 directly followed by user@realm. The user part becomes the
    // block's name, and uid and gid come from that user's account.
    site.kelpaControl("answer 1daemon@EXAMPLE.ORG\n");
    kelpaEnvVars e{};
    qrmAuth a = block();
    ASSERT_EQ(verifyKelpa_(&a, sa(local), &e), 0);
    EXPECT_STREQ(a.qrmUserName, "daemon");
    EXPECT_EQ(a.uid, uid);
    EXPECT_EQ(a.gid, gid);
    // The caller's environment block is told that impersonation was on.
    EXPECT_STREQ(e.krbImpersonate, "Y");

    std::string longUser = "1" + std::string(40, 'a') + "@R";
    // The refused answers cover an unknown user, root, a missing or empty realm, an empty user, a
    // second @, a blank in the realm, a plain refusal and a user name of 40 characters.
    const char *refused[] = {"1no-such-user-kivtest@R", "1root@R", "1daemon", "1daemon@", "1@R",
                             "1daemon@R@S", "1daemon@RE ALM", "0",
                             longUser.c_str()};
    for (const char *answer : refused) {
        SCOPED_TRACE(answer);
        site.kelpaControl(std::string("answer ") + answer + "\n");
        qrmAuth b = block();
        kivtest::StderrCapture cap;
        EXPECT_EQ(verifyKelpa_(&b, sa(local), &e), -1);
        std::string log = kivtest::baseLogTexts(cap.take());
        if (strcmp(answer, "1no-such-user-kivtest@R") == 0) {
            EXPECT_NE(log.find("3 verifyKelpa/lib.kelpa: user <no-such-user-kivtest> authenticated by "
                               "kelpa from token does not exist on the server host"),
                      std::string::npos)
                << log;
        }
        // Whatever the answer was, a refused block must not come back with root's uid.
        EXPECT_NE(b.uid, 0);
    }
    EXPECT_EQ(servers().size(), 1u);  // refusals keep the server
}

TEST_F(Kelpa, ServerUserMustExist)
{
    sudo.set(kiv::sp::QRM_KELPA_USER, "no-such-user-kivtest");
    std::string path = site.file("kelpa");
    char *argv[] = {path.data(), const_cast<char *>("-s"), nullptr};
    // Both start at -1 so that the check below can show that a failed createPipes has not set the
    // write end.
    int w = -1, r = -1;
    vqerrno = 0;
    EXPECT_EQ(createPipes(argv, &w, &r, nullptr), -1);
    EXPECT_EQ(vqerrno, 29);
    EXPECT_EQ(w, -1);
    qrmAuth a = block();
    EXPECT_EQ(verifyKelpa_(&a, sa(local), nullptr), -1);
    // With an unknown user the program is not started at all; it does not run under the caller's
    // own account instead.
    EXPECT_TRUE(site.journal().empty());
    EXPECT_EQ(createPipes(nullptr, &w, &r, nullptr), -1);
}

TEST(KelpaText, EscapesAndRealm)
{
    // The realm is cut at the first @, so "u@R@S" leaves "u". Escaping changes blanks only and
    // leaves the @ signs alone.
    struct Case {
        const char *in;
        const char *escaped;
        const char *stripped;
    } cases[] = {{"a b c", "a|b|c", "a b c"}, {"", "", ""}, {"u@R@S", "u@R@S", "u"},
                 {"x y@R", "x|y@R", "x y"}};
    for (const auto &c : cases) {
        // The functions change the text in place, so escaping and stripping each get their own
        // copy.
        std::string a = c.in, b = c.in;
        EXPECT_STREQ(ChangeSpace2Escape(a.data()), c.escaped);
        // The way back restores the input because no case contains a bar of its own; such a bar
        // would come back as a blank.
        EXPECT_STREQ(ChangeEscape2Space(a.data()), c.in);
        EXPECT_STREQ(stripKerberosDomain(b.data()), c.stripped);
    }
    EXPECT_EQ(ChangeSpace2Escape(nullptr), nullptr);
    EXPECT_EQ(ChangeEscape2Space(nullptr), nullptr);
    EXPECT_EQ(stripKerberosDomain(nullptr), nullptr);
}

namespace {

struct Admin : ::testing::Test {
    kivtest::ZovCluster cluster;
    kivtest::ParamGuard params;

    void SetUp() override
    {
        kivtest::zovSimLookup(params);
    }
    // Counts the requests with op 9 in the first simulated server's journal, so that a test can
    // tell a cached answer from a new query.
    size_t clusterRequests()
    {
        size_t n = 0;
        // The comparison gives true or false, which adds 1 or 0.
        for (const auto &l : cluster.sim(0).journal())
            n += kivtest::ZovSim::field(l, "op") == "9";
        return n;
    }
};

}  // namespace

TEST_F(Admin, FirstAdministratorWithAnEntryIsCached)
{
    if (getpwnam("daemon") == nullptr)
        GTEST_SKIP() << "no user daemon";
    // The first administrator has no account on this host and the second has, so the look-up must
    // go on past a name it cannot find.
    ASSERT_TRUE(cluster.start(1, {",\"admins\": [\"no-such-admin-kivtest\", \"daemon\"], \"manager\": \"x\""}))
        << cluster.error();
    char *name = getQRMAdmin();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "daemon");
    size_t asked = clusterRequests();
    EXPECT_EQ(asked, 1u);
    EXPECT_STREQ(getQRMAdmin(), "daemon");
    // The second call gave the same name without a further request, so it was answered from the
    // cache.
    EXPECT_EQ(clusterRequests(), asked);
}

TEST_F(Admin, ManagerWhenNoAdministrators)
{
    if (getpwnam("daemon") == nullptr)
        GTEST_SKIP() << "no user daemon";
    // With an empty administrator list the manager is used instead.
    ASSERT_TRUE(cluster.start(1, {",\"admins\": [], \"manager\": \"daemon\""})) << cluster.error();
    char *name = getQRMAdmin();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "daemon");
}

TEST_F(Admin, NoneKnownGivesNull)
{
    // The list is not empty, but its only name has no account, so the result is null and a log
    // line names who was tried.
    ASSERT_TRUE(cluster.start(1, {",\"admins\": [\"no-such-admin-kivtest\"], \"manager\": \"x\""}))
        << cluster.error();
    kivtest::StderrCapture cap;
    EXPECT_EQ(getQRMAdmin(), nullptr);
    std::string log = kivtest::baseLogTexts(cap.take());
    // The blank before the closing parenthesis belongs to the logged text and must stay in the
    // expected string.
    EXPECT_NE(log.find("3 getQRMAdmin: getpwqrmuser_(no-such-admin-kivtest ) failed"), std::string::npos)
        << log;
}
