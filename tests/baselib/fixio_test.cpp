// Exact-length I/O, connects and readiness waits on loopback sockets and pipes.
#include "baselib/chan/fixio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/chan_support.h"

using namespace kivtest;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The writer's 20 ms pause splits the ten bytes into two pieces, so a result of 10 shows that the
// call went on reading after the first four. In the second half only 4 of the 10 bytes come before
// the shutdown: the call answers 0, not 4, so a caller learns of the short read through errno.
TEST(FixedIo, BlockingReadCollectsPiecesAndReportsEarlyEndAsReset)
{
    TcpPair p;
    std::thread writer([&] {
        sendAll(p.b, "abcd");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sendAll(p.b, "efghij");
    });
    char buf[10];
    EXPECT_EQ(b_read_fix(p.a, buf, 10), 10);
    writer.join();
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");

    sendAll(p.b, "1234");
    shutdown(p.b, SHUT_WR);
    errno = 0;
    EXPECT_EQ(b_read_fix(p.a, buf, 10), 0);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(FixedIo, BlockingReadFailureKeepsErrno)
{
    char buf[4];
    errno = 0;
    // A failed read answers 0 just as an early end does; errno alone tells them apart, so the call
    // must not overwrite what the system set.
    EXPECT_EQ(b_read_fix(-1, buf, 4), 0);
    EXPECT_EQ(errno, EBADF);
}

// A gone reader gives vqerrno 7 on a socket and on a pipe, and never SIGPIPE.
TEST(FixedIo, BlockingWriteToGoneReaderFailsWithoutSignal)
{
    TcpPair p;
    close(p.b);
    // The closed number is free again and the pipe() below may receive it, so the pair must not go
    // on holding it.
    p.b = -1;
    std::string big(1 << 20, 'x');
    vqerrno = 0;
    int rc = b_write_fix(p.a, big.data(), static_cast<int>(big.size()));
    if (rc != 0)   // the first write may land in the buffer before the reset arrives
        rc = b_write_fix(p.a, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(vqerrno, 7);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    vqerrno = 0;
    char c = 'x';
    EXPECT_EQ(b_write_fix(fds[1], &c, 1), 0);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(vqerrno, 7);
    close(fds[1]);
    // A SIGPIPE delivered with its default action would already have ended the process. One that
    // was blocked during the write and left unconsumed would still show up as pending here.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// A peer that stops reading: with QRM_IO_TIMEOUT unset the write gives up after
// 2 s with ETIMEDOUT, pausing 100 ms (time-out / 20) between attempts.
TEST(FixedIo, NonBlockingWriteTimesOutIntoFullPeer)
{
    ParamGuard g;
    g.set(kiv::gp::QRM_IO_TIMEOUT, nullptr);
    // The time-out is kept once computed, so without this reset a value from an earlier case would
    // decide how long the write lasts.
    kiv::basechan::resetIOTimeOut();
    TcpPair p;
    fcntl(p.a, F_SETFL, O_NONBLOCK);
    // 64 MiB is far more than the socket buffers at both ends take, and nobody reads p.b, so the
    // write cannot complete and has to run into its time-out.
    std::string big(64 << 20, 'x');
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(nb_write_fix(p.a, big.data(), static_cast<int>(big.size())), 0);
    double took = secondsSince(t0);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 2.6);
}

TEST(FixedIo, NonBlockingWriteToGoneReaderSetsConnectionLost)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    vqerrno = 0;
    char c = 'x';
    EXPECT_EQ(nb_write_fix2(fds[1], &c, 1, 500), 0);
    // The same broken pipe that gives 7 in the blocking write gives 42 here; callers that test
    // vqerrno have to know which of the two writers they used.
    EXPECT_EQ(vqerrno, 42);
    close(fds[1]);
}

// Three outcomes on one connection, in an order that matters: six bytes in two pieces complete the
// read, the drained socket then times out, and last 2 of 6 bytes followed by the shutdown count as
// a reset. The shutdown has to come last because it ends the stream for good.
TEST(FixedIo, NonBlockingReadCompletesResetsAndTimesOut)
{
    TcpPair p;
    fcntl(p.a, F_SETFL, O_NONBLOCK);
    std::thread writer([&] {
        sendAll(p.b, "abc");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sendAll(p.b, "def");
    });
    char buf[6];
    EXPECT_EQ(nb_read_fix2(p.a, buf, 6, 2000), 6);
    writer.join();
    EXPECT_EQ(std::string(buf, 6), "abcdef");

    errno = 0;
    EXPECT_EQ(nb_read_fix2(p.a, buf, 6, 100), 0);
    EXPECT_EQ(errno, ETIMEDOUT);

    sendAll(p.b, "xy");
    shutdown(p.b, SHUT_WR);
    errno = 0;
    EXPECT_EQ(nb_read_fix2(p.a, buf, 6, 2000), 0);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(FixedIo, IoTimeOutFromSetting)
{
    // The setting is in seconds and the result in milliseconds: "5" gives 5000, and "7s" gives
    // 7000 because the leading digits count. Unset, zero, negative and non-numeric values fall
    // back to 2000.
    struct Case {
        const char *value;
        int ms;
    } cases[] = {{nullptr, 2000}, {"5", 5000}, {"0", 2000}, {"-3", 2000}, {"abc", 2000},
                 {"7s", 7000}};
    for (const Case &c : cases) {
        ParamGuard g;
        g.set(kiv::gp::QRM_IO_TIMEOUT, c.value);
        kiv::basechan::resetIOTimeOut();
        EXPECT_EQ(getIOTimeOut(), c.ms) << (c.value ? c.value : "unset");
    }
    // Kept once computed.
    ParamGuard g;
    // The loop's last case left 7000 behind. As no reset follows this change, the expected answer
    // is 7000 and not 9000.
    g.set(kiv::gp::QRM_IO_TIMEOUT, "9");
    EXPECT_EQ(getIOTimeOut(), 7000);
}

TEST(FixedIo, ReadWithPerWaitTimeOut)
{
    TcpPair p;
    sendAll(p.b, "hello");
    char buf[5];
    EXPECT_EQ(nb_read_timeout(p.a, buf, 5, 1), 5);
    vqerrno = 0;
    // The first call took all five bytes, so the socket is empty and a time-out of 0 ends in
    // vqerrno 12 instead of a partial result.
    EXPECT_EQ(nb_read_timeout(p.a, buf, 5, 0), 0);
    EXPECT_EQ(vqerrno, 12);
    shutdown(p.b, SHUT_WR);
    errno = 0;
    EXPECT_EQ(nb_read_timeout(p.a, buf, 5, 1), 0);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(FixedIo, ReadinessWaits)
{
    TcpPair p;
    int events = 0;
    vqerrno = 0;
    EXPECT_EQ(fd_select(-1, &events, nullptr), -1);
    EXPECT_EQ(vqerrno, 3);
    EXPECT_EQ(fd_select(p.a, nullptr, nullptr), -1);

    // The events argument goes both ways: bit 1 asks for readable and bit 2 for writable, and the
    // call overwrites it with what is ready. Here 3 goes in and 2 comes back, so it must be set
    // again before another wait.
    events = 3;
    timeval tv{0, 0};
    EXPECT_EQ(fd_select(p.a, &events, &tv), 1);
    EXPECT_EQ(events, 2);   // writable, nothing to read

    vqerrno = 0;
    EXPECT_EQ(detectTimeout_(p.a, 1), -1);
    EXPECT_EQ(vqerrno, 12);
    // This byte is not read again in the case: detectTimeout_ and rd_select_ only look, so it
    // still makes the high descriptor readable further down.
    sendAll(p.b, "x");
    EXPECT_EQ(detectTimeout_(p.a, 1), 0);
    timeval zero{0, 0};
    EXPECT_EQ(rd_select_(p.a, &zero), 1);

    // A descriptor above the select range goes through poll.
    struct rlimit rl;
    // fcntl with F_DUPFD fails when 1500 is not below the soft limit, so the limit is raised
    // first, where the hard limit allows it. The new limit stays for the rest of the process.
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2048 && rl.rlim_max >= 2048) {
        rl.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // The duplicate refers to the same socket as p.a, with a number of at least 1500. An fd_set
    // usually holds 1024 descriptors, so setting a bit for this one would write outside it.
    int high = fcntl(p.a, F_DUPFD, 1500);
    ASSERT_GE(high, 1024);
    events = 1;
    timeval one{1, 0};
    EXPECT_EQ(fd_select(high, &events, &one), 1);
    EXPECT_EQ(events, 1);
    close(high);
}

TEST(FixedIo, ConnectsReportRefusalAndSucceedWithListener)
{
    DeadPort dead;
    sockaddr_in to = dead.addr();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    EXPECT_EQ(b_connect_(s, reinterpret_cast<sockaddr *>(&to), sizeof(to), 2), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);   // blocking mode put back
    close(s);

    // The state of a socket after a failed connect is not specified by POSIX, so each attempt
    // starts with a new one.
    s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    vqerrno = 0;
    EXPECT_EQ(nb_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof(to), 2), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(vqerrno, 70);
    close(s);

    vqerrno = 0;
    EXPECT_EQ(nb_connect(-1, reinterpret_cast<sockaddr *>(&to), sizeof(to), 2), -1);
    EXPECT_EQ(vqerrno, 3);

    Listener l;
    sockaddr_in ok = l.addr();
    s = socket(AF_INET, SOCK_STREAM, 0);
    // With a listener present, a time-out of 0 here and of -1 in the non-blocking call below must
    // still let the connect succeed.
    EXPECT_EQ(b_connect_(s, reinterpret_cast<sockaddr *>(&ok), sizeof(ok), 0), 0);
    close(s);
    s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    EXPECT_EQ(nb_connect(s, reinterpret_cast<sockaddr *>(&ok), sizeof(ok), -1), 0);
    close(s);
}

TEST(FixedIo, AcceptRestoresMaskAndSigsHelpersLeaveFatalOpen)
{
    sigset_t newMask, old, now;
    // SIGUSR1 is the signal asked to stay open; SIGTERM and SIGSEGV stay open without being asked
    // for. SIGUSR2 stands for the signals that do get blocked.
    ASSERT_EQ(blockSigs_(SIGUSR1, &newMask, &old), 0);
    EXPECT_FALSE(sigismember(&newMask, SIGUSR1));
    EXPECT_FALSE(sigismember(&newMask, SIGTERM));
    EXPECT_FALSE(sigismember(&newMask, SIGSEGV));
    EXPECT_TRUE(sigismember(&newMask, SIGUSR2));
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGUSR2));
    unblocksig(SIGUSR2);
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGUSR2));
    // Without putting the old mask back, SIGUSR2 could not serve as the probe for the mask after
    // b_accept_.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    Listener l;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = l.addr();
    // The kernel completes this connect through the listener's backlog before anyone accepts, so
    // one thread can play both sides without a deadlock.
    connect(c, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    int a = b_accept_(l.fd(), reinterpret_cast<sockaddr *>(&peer), &len);
    EXPECT_GE(a, 0);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_FALSE(sigismember(&after, SIGUSR2));
    close(a);
    close(c);
}

}  // namespace
