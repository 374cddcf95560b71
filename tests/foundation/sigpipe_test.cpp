/*
 * Checks that a write run inside kiv::withSigpipeHeld fails with an ordinary result when the
 * pipe's reader is gone, without SIGPIPE ending the process. The first two cases run in a child
 * process, as a delivered signal would take the whole test program down; exit code 0 means the
 * expected result, 2 that no pipe could be made and 3 a wrong result.
 */
#include "foundation/sigpipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The reader takes one byte once the pipe is full and goes away, while the writer is
// still in the middle of a write larger than the pipe.
void readOneByteWhenFullThenClose(int rfd, int capacity)
{
    int queued = 0;
    // A full pipe shows that the writer is blocked inside its write, so closing now interrupts it
    // midway.
    while (queued < capacity) {
        ioctl(rfd, FIONREAD, &queued);
        std::this_thread::yield();
    }
    char c;
    (void)!::read(rfd, &c, 1);
    ::close(rfd);
}

TEST(SigpipeHeld, AWriteCutShortByAClosingReaderLeavesTheProcessAlive)
{
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0)
                _exit(2);
            int capacity = fcntl(fds[1], F_GETPIPE_SZ);
            std::vector<char> big(static_cast<size_t>(capacity) * 4, 'x');
            std::thread reader(readOneByteWhenFullThenClose, fds[0], capacity);
            long n = kiv::withSigpipeHeld([&] { return static_cast<long>(::write(fds[1], big.data(), big.size())); });
            reader.join();
            // The write got at least the pipe's worth through before the reader left.
            _exit(n >= capacity && n < static_cast<long>(big.size()) ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SigpipeHeld, AWriteToAPipeWithNoReaderFailsWithEpipe)
{
    // errno is read after the helper has returned, so the helper must keep the write's error
    // intact through its own signal handling.
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0)
                _exit(2);
            ::close(fds[0]);
            long n = kiv::withSigpipeHeld([&] { return static_cast<long>(::write(fds[1], "a", 1)); });
            _exit(n == -1 && errno == EPIPE ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SigpipeHeld, ASignalPendingBeforeTheWriteStaysPending)
{
    sigset_t set, old, pending;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // Blocked first, so that raise leaves the signal pending instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    raise(SIGPIPE);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    long n = kiv::withSigpipeHeld([&] { return static_cast<long>(::write(fds[1], "a", 1)); });
    EXPECT_EQ(n, 1);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 1);
    struct timespec zero = {0, 0};
    // Takes the pending signal away without waiting. Restoring the old mask with it still pending
    // could deliver it and end the test program.
    sigtimedwait(&set, nullptr, &zero);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
