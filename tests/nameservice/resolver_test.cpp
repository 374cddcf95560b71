/*
 * Runs forward and reverse look-ups with and without a time-out. Without one, the calls go
 * straight to the fake in this process. With one, a separate resolver process is asked first, and
 * this process asks the fake itself only after that process has found an answer in time;
 * forwardCalls() and reverseCalls() show which of the two happened. The resolver process is
 * followed through its log lines and ns().serverPid. The last cases check the read, write, wait
 * and signal helpers on their own.
 */
#include "nameservice/resolver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "foundation/baselogclass.h"
#include "nameservice/lookup.h"
#include "nameservice/resolverseam.h"
#include "tests/nameservice/nstest.h"

using kiv::baselc::LC_TRACE;

using kivtest::sa;
using kivtest::sockAddr;
using nstest::LogRecorder;
using Resolver = nstest::NameService;

namespace {

// Process ids of the resolver processes started so far, from their log lines.
std::vector<pid_t> serversStarted()
{
    std::vector<pid_t> out;
    // rfind from position 0 tests for a prefix, and atoi stops at the closing bracket: "server
    // <1234>" gives 1234. The recorder is emptied only in SetUp, so the list covers the whole case
    // in order of start.
    const std::string mark = "resolveHostByDNS: new name resolution server <";
    for (auto &l : LogRecorder::lines())
        if (l.second.rfind(mark, 0) == 0)
            out.push_back(static_cast<pid_t>(atoi(l.second.c_str() + mark.size())));
    return out;
}

bool reaped(pid_t pid)
{
    // waitpid must find no such child and kill no such process. A running child would make waitpid
    // return 0 and a zombie its process id, and both give false.
    errno = 0;
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && kill(pid, 0) == -1 && errno == ESRCH;
}

int lookup(const char *host)
{
    struct addrinfo *res = nullptr;
    int rc = nb_my_getaddrinfo_(host, -1, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &res);
    // The cases need only the return code, so the list is handed back at once, on failure too,
    // when res may still be null.
    kiv::ns::resolver().freeaddrinfo(res);
    return rc;
}

}  // namespace

TEST_F(Resolver, WithoutTimeOutTheResolverIsAskedDirectly)
{
    init();
    fake.failName("bad", EAI_AGAIN);
    fake.addHost("good", {"10.0.0.1"});
    // The resolver's own code comes through unchanged; a time-out is reported as EAI_NONAME
    // instead.
    EXPECT_EQ(lookup("bad"), EAI_AGAIN);
    EXPECT_EQ(lookup("good"), 0);
    fake.addReverse("10.0.0.1", "good");
    char host[64];
    auto s = sockAddr("10.0.0.1");
    EXPECT_EQ(nb_getnameinfo(sa(s), sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NAMEREQD), 0);
    EXPECT_STREQ(host, "good");
    auto unknown = sockAddr("10.0.0.2");
    EXPECT_EQ(ns_getnameinfo(sa(unknown), sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NAMEREQD),
              EAI_NONAME);
    EXPECT_EQ(fake.forwardCalls(), 2);
    // One call came from nb_getnameinfo and one from ns_getnameinfo, so without a time-out both
    // reach the fake directly.
    EXPECT_EQ(fake.reverseCalls(), 2);
    EXPECT_TRUE(serversStarted().empty());
}

TEST_F(Resolver, ALateAnswerFailsTheLookupAndKillsTheProcess)
{
    init();
    fake.addHost("slow", {"10.0.0.5"});
    // The process answers after 5 s while the caller waits 1.5 s. The limits below leave some room
    // for timing but stay under 5 s, so passing them means that the caller gave up. Real time is
    // measured.
    fake.setChildDelayMs(5000);
    EXPECT_EQ(ns_setNSLookupTimeout(1500), 1500);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup("slow"), EAI_NONAME);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 1.4);
    EXPECT_LT(waited, 4.5);
    EXPECT_EQ(fake.forwardCalls(), 0);  // the caller never asked the resolver itself
    EXPECT_TRUE(LogRecorder::has("resolveHostByDNS: failed to resolve host <slow>: communication  timeout"));
    std::vector<pid_t> started = serversStarted();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(reaped(started[0]));  // killed and reaped: no zombie
    EXPECT_EQ(ns().serverPid, -1);
    EXPECT_EQ(ns().connected, 0);

    // Set before the next look-up, because the new process starts with the fake as it is then.
    fake.setChildDelayMs(0);
    EXPECT_EQ(lookup("slow"), 0);
    started = serversStarted();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_NE(started[1], started[0]);
    // The look-up that timed out added nothing; this one counts once because the process answered
    // in time.
    EXPECT_EQ(fake.forwardCalls(), 1);
}

TEST_F(Resolver, ANegativeAnswerInTimeKeepsTheProcess)
{
    params.logClass = LC_TRACE;
    init();
    ns_setNSLookupTimeout(10000);
    // The resolver process answers from the fake as it was when the process started.
    fake.addHost("good", {"10.0.0.1"});
    fake.addReverse("10.0.0.1", "good");
    EXPECT_EQ(lookup("nowhere"), EAI_NONAME);
    // After a negative answer the caller does not ask again itself.
    EXPECT_EQ(fake.forwardCalls(), 0);
    EXPECT_TRUE(LogRecorder::has("resolveHostByDNS: host <nowhere> resolution failed, in time"));
    EXPECT_EQ(lookup("good"), 0);
    EXPECT_EQ(fake.forwardCalls(), 1);
    EXPECT_TRUE(LogRecorder::has("resolveHostByDNS: host <good> successfully resolved in time"));
    EXPECT_TRUE(LogRecorder::has("resolveHostByDNS: my_b_write_fix <good> ok"));
    EXPECT_TRUE(LogRecorder::has("nb_my_getaddrinfo_(): Entering ... for good"));

    // Reverse probes ask the same process.
    auto s = sockAddr("10.0.0.1");
    auto unknown = sockAddr("10.0.0.2");
    char host[64];
    EXPECT_EQ(nb_getnameinfo(sa(unknown), sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NAMEREQD),
              EAI_NONAME);
    EXPECT_EQ(nb_getnameinfo(sa(s), sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NAMEREQD), 0);
    EXPECT_STREQ(host, "good");
    // Only the address that the process could resolve was asked again here; the unknown one ended
    // there.
    EXPECT_EQ(fake.reverseCalls(), 1);
    // Two forward and two reverse questions shared one process, so a negative answer did not cost
    // a restart.
    EXPECT_EQ(serversStarted().size(), 1u);

    // A negative time-out stops the process at the next resolver call.
    pid_t pid = ns().serverPid;
    ns_setNSLookupTimeout(-1);
    EXPECT_EQ(lookup("good"), 0);
    EXPECT_EQ(ns().serverPid, -1);
    EXPECT_TRUE(reaped(pid));
}

TEST_F(Resolver, ADeadProcessIsNoticedAndReplaced)
{
    init();
    ns_setNSLookupTimeout(10000);
    fake.addHost("good", {"10.0.0.1"});
    EXPECT_EQ(lookup("good"), 0);
    pid_t first = ns().serverPid;
    // Must hold before kill: a process id of 0 or -1 would signal the test's own group or every
    // process it may reach.
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);  // gone for certain: its reply pipe is at end of file

    // The same look-up notices the loss, starts a new process and still succeeds, so the caller
    // sees no error.
    EXPECT_EQ(lookup("good"), 0);
    EXPECT_TRUE(LogRecorder::has("my_rd_select_: got exception"));
    EXPECT_EQ(LogRecorder::levelOf("got exception"), 3);
    std::vector<pid_t> started = serversStarted();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_NE(ns().serverPid, first);
    EXPECT_EQ(ns().serverPid, started[1]);
}

TEST_F(Resolver, TheTimeOutBindsTheCachedLookups)
{
    init();
    ns_setNSLookupTimeout(10000);
    fake.addHost("good", {"10.0.0.1"}, "good");
    EXPECT_EQ(hostName("good"), "good");
    EXPECT_EQ(hostName("nowhere"), "(null)");
    EXPECT_EQ(ns_getLastEAI_(), EAI_NONAME);
    // Only good was asked again here; nowhere ended in the resolver process.
    EXPECT_EQ(fake.forwardCalls(), 1);
}

TEST_F(Resolver, FixedLengthReadsAndWrites)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const char two[2] = {'a', 'b'};
    ASSERT_EQ(my_b_write_fix(p[1], two, 2), 2);
    // With the write end closed, the read gets two of the four bytes and then end of file. It
    // reports that as a failure with ECONNRESET, not as a short count; with the end still open it
    // would block.
    close(p[1]);
    char buf[4];
    errno = 0;
    EXPECT_EQ(my_b_read_fix(p[0], buf, 4), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(p[0]);

    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(my_b_write_fix(p[1], "wxyz", 4), 4);
    EXPECT_EQ(my_b_read_fix(p[0], buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "wxyz");
    // The pipe is empty by now, so a length of zero must return without reading.
    EXPECT_EQ(my_b_read_fix(p[0], buf, 0), 0);
    close(p[0]);
    EXPECT_EQ(my_b_read_fix(p[0], buf, 1), -1);  // a closed descriptor
    // By default, writing to a pipe without a reader raises SIGPIPE and ends the process. Ignored,
    // it lets the write fail and return -1.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(my_b_write_fix(p[1], "x", 1), -1);  // no reader
    signal(SIGPIPE, SIG_DFL);
    close(p[1]);
}

TEST_F(Resolver, WaitingWorksOnAnyDescriptor)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Far above the limit of select.
    int high = 2000;
    // dup2 fails if the process may not open descriptors as high as 2000, and the case then ends
    // here.
    ASSERT_EQ(dup2(p[0], high), high);
    struct timeval zero = {0, 0};
    EXPECT_EQ(my_rd_select_(high, &zero), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(my_rd_select_(high, &zero), 1);
    // A null time-out waits without end. It returns here because the byte written above is still
    // unread.
    EXPECT_EQ(my_rd_select_(high, nullptr), 1);
    close(high);
    EXPECT_EQ(my_rd_select_(high, &zero), -1);
    close(p[0]);
    close(p[1]);
}

namespace {
// Never raised; it only gives the case an address to compare.
void handlerA(int) {}
}  // namespace

TEST_F(Resolver, SignalHandlersAreReplacedAndRefusedOnesReported)
{
    // The former handler is returned, as signal does, so the second call gives back what the first
    // one set. SIGKILL cannot be caught, hence SIG_ERR.
    EXPECT_EQ(my_Signal_(SIGUSR1, handlerA), SIG_DFL);
    EXPECT_EQ(my_Signal_(SIGUSR1, SIG_DFL), handlerA);
    EXPECT_EQ(my_Signal_(SIGKILL, handlerA), SIG_ERR);
    EXPECT_EQ(resolveHostByDNS(nullptr, 1, 100), 3);
}
