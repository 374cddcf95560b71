// Time-limited system resolution: the resolver process, its time-out, its
// replacement and the fall-back to the untimed system look-up.
#include "baselib/hosts/nbresolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "baselib/os/profiler.h"
#include "baselib/params.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/hostlookup_fake.h"
#include "tests/support/support.h"

using kiv::basehosts::resolverPid;

namespace {

// Process ids of the resolver processes a log names as started.
std::vector<pid_t> serversStarted(const std::string &log)
{
    std::vector<pid_t> out;
    const std::string mark = "resolveHostByDNS: new name resolution server <";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        out.push_back(static_cast<pid_t>(atoi(log.c_str() + at + mark.size())));
    return out;
}

bool reaped(pid_t pid)
{
    errno = 0;
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

bool has(const std::string &log, const std::string &text) { return log.find(text) != std::string::npos; }

struct in_addr addr(const char *dotted)
{
    struct in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a;
}

class NbResolve : public ::testing::Test {
protected:
    void TearDown() override
    {
        libHostLookupTimeout = -1;
        nb_gethostbyname("stop");  // no limit: the resolver process is stopped
        timinglevel = 0;
    }
    kivtest::FakeHostLookup fake;
};

}  // namespace

TEST_F(NbResolve, WithoutALimitTheSystemIsAskedDirectly)
{
    fake.addHost("good", {"10.0.0.1"});
    fake.addReverse("10.0.0.1", "good");
    kivtest::StderrCapture err;
    struct hostent *h = nb_gethostbyname("good");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "good");
    EXPECT_EQ(nb_gethostbyname("nowhere"), nullptr);
    struct in_addr a = addr("10.0.0.1");
    ASSERT_NE(nb_gethostbyaddr(&a), nullptr);
    EXPECT_EQ(fake.byNameCalls(), 2);
    EXPECT_EQ(fake.byAddrCalls(), 1);
    EXPECT_EQ(resolverPid(), -1);
    EXPECT_TRUE(serversStarted(kivtest::baseLogTexts(err.take())).empty());
}

TEST_F(NbResolve, ALateAnswerFailsTheLookupAndEndsTheProcess)
{
    fake.addHost("slow", {"10.0.0.5"});
    fake.setChildDelayMs(2000);
    libHostLookupTimeout = 500;
    kivtest::StderrCapture err;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nb_gethostbyname("slow"), nullptr);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 0.45);
    EXPECT_LT(waited, 1.0);
    EXPECT_EQ(fake.byNameCalls(), 0);  // the caller never asked the system itself
    EXPECT_EQ(resolverPid(), -1);

    fake.setChildDelayMs(0);
    struct hostent *h = nb_gethostbyname("slow");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kivtest::addrTexts(h->h_addr_list), std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(fake.byNameCalls(), 1);
    std::string log = kivtest::baseLogTexts(err.take());
    EXPECT_TRUE(has(log, "3 resolveHostByDNS: failed to resolve host <slow>: communication timeout")) << log;
    std::vector<pid_t> started = serversStarted(log);
    ASSERT_EQ(started.size(), 2u) << log;
    EXPECT_NE(started[0], started[1]);
    EXPECT_TRUE(reaped(started[0]));  // terminated and reaped: no zombie
    EXPECT_EQ(resolverPid(), started[1]);
}

TEST_F(NbResolve, AnAnswerInTimeKeepsTheProcess)
{
    logclass = kiv::baselc::LC_TRACE;
    fake.addHost("good", {"10.0.0.1"});
    fake.addReverse("10.0.0.1", "good");
    libHostLookupTimeout = 10000;
    kivtest::StderrCapture err;
    EXPECT_EQ(nb_gethostbyname("nowhere"), nullptr);
    EXPECT_EQ(fake.byNameCalls(), 0);
    ASSERT_NE(nb_gethostbyname("good"), nullptr);
    struct in_addr known = addr("10.0.0.1"), unknown = addr("10.0.0.2");
    EXPECT_EQ(nb_gethostbyaddr(&unknown), nullptr);
    ASSERT_NE(nb_gethostbyaddr(&known), nullptr);
    EXPECT_EQ(fake.byNameCalls(), 1);
    EXPECT_EQ(fake.byAddrCalls(), 1);
    pid_t pid = resolverPid();
    ASSERT_GT(pid, 0);

    // A limit below 0 stops the process at the next look-up.
    libHostLookupTimeout = -1;
    ASSERT_NE(nb_gethostbyname("good"), nullptr);
    EXPECT_EQ(resolverPid(), -1);
    EXPECT_TRUE(reaped(pid));
    logclass = 0;
    std::string log = kivtest::baseLogTexts(err.take());
    EXPECT_EQ(serversStarted(log).size(), 1u) << log;
    EXPECT_TRUE(has(log, "6 resolveHostByDNS: host <nowhere> resolution failed, in time")) << log;
    EXPECT_TRUE(has(log, "6 resolveHostByDNS: host <10.0.0.2> resolution failed, in time")) << log;
    EXPECT_TRUE(has(log, "7 resolveHostByDNS: host <good> successfully resolved in time")) << log;
    EXPECT_TRUE(has(log, "7 resolveHostByDNS: b_write_fix <good> ok")) << log;
    EXPECT_TRUE(has(log, "7 nb_gethostbyname(): Entering ... for good")) << log;
    EXPECT_TRUE(has(log, "7 nb_gethostbyaddr(): Entering ... for 10.0.0.1")) << log;
}

TEST_F(NbResolve, ADeadProcessIsNoticedAndReplaced)
{
    fake.addHost("good", {"10.0.0.1"});
    libHostLookupTimeout = 10000;
    kivtest::StderrCapture err;
    ASSERT_NE(nb_gethostbyname("good"), nullptr);
    pid_t first = resolverPid();
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);  // gone for certain: its reply pipe is at end of file
    ASSERT_NE(nb_gethostbyname("good"), nullptr);
    std::string log = kivtest::baseLogTexts(err.take());
    EXPECT_TRUE(has(log, "3 rd_select_: got exception")) << log;
    std::vector<pid_t> started = serversStarted(log);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(resolverPid(), started[1]);
}

TEST_F(NbResolve, OverLongNamesAreNeverSent)
{
    libHostLookupTimeout = 10000;
    std::string longest(1019, 'a'), tooLong(1020, 'a');
    fake.addHost(longest, {"10.0.0.3"});
    kivtest::StderrCapture err;
    EXPECT_EQ(kiv::basehosts::resolveHostByDNS(tooLong.c_str(), 1, 10000), 1);
    EXPECT_EQ(resolverPid(), -1);
    EXPECT_EQ(kiv::basehosts::resolveHostByDNS(longest.c_str(), 1, 10000), 0);
    EXPECT_EQ(nb_gethostbyname(tooLong.c_str()), nullptr);
    EXPECT_EQ(fake.byNameCalls(), 0);
    EXPECT_EQ(serversStarted(kivtest::baseLogTexts(err.take())).size(), 1u);
}

TEST_F(NbResolve, WithoutPipesTheSystemIsAskedUntimed)
{
    fake.addHost("good", {"10.0.0.1"});
    libHostLookupTimeout = 500;
    std::string out = kivtest::inChild([] {
        kivtest::StderrCapture err;
        int lowest = dup(0);
        close(lowest);
        // No descriptor can be made: the pipes fail.
        struct rlimit saved, lim;
        getrlimit(RLIMIT_NOFILE, &saved);
        lim = saved;
        lim.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &lim);
        struct hostent *h = nb_gethostbyname("good");
        setrlimit(RLIMIT_NOFILE, &saved);
        std::string name = h ? h->h_name : "(null)";
        return name + "|" + kivtest::baseLogTexts(err.take());
    });
    EXPECT_EQ(out.substr(0, 5), "good|") << out;
    EXPECT_TRUE(has(out, "3 resolveHostByDNS: pipe(in)() failed, ")) << out;
}

TEST_F(NbResolve, TimedLookupsAreLoggedAndProfiled)
{
    fake.addHost("good", {"10.0.0.1"});
    libHostLookupTimeout = 10000;
    clockticks = 100;
    timinglevel = 1;
    funcProfileParams p{};
    ASSERT_EQ(funcProfile_parseConfig("[THRESHOLD 0.0]", &p, nullptr), 0);
    kivtest::StderrCapture err;
    ASSERT_EQ(funcProfile_init(&p), 0);
    ASSERT_NE(nb_gethostbyname("good"), nullptr);
    ASSERT_EQ(funcProfile_dump(), 0);
    std::string log = kivtest::baseLogTexts(err.take());
    EXPECT_TRUE(has(log, "6 L0 gethostbyname rtime ")) << log;
    EXPECT_TRUE(has(log, "PROFILE \"gethostbyname\": 1 ")) << log;
}
