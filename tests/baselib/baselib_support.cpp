/*
 * Runs a function in a forked child and brings its string back through a pipe, so whatever the
 * function does to limits, descriptors or global state ends with the child. Both public helpers
 * share one runner and differ in whether inherited descriptors are closed first. The parent reads
 * to the end before it waits, and a child that does not exit with 0 fails the test.
 */
#include "tests/baselib/baselib_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kivtest {

namespace {

// The bare child's answer leaves through this descriptor, far above the numbers the
// cases look at.
constexpr int kBareAnswerFd = 900;

std::string runChild(const std::function<std::string()> &fn, bool bare)
{
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int answer = fds[1];
        if (bare) {
            dup2(fds[1], kBareAnswerFd);
            // The copy at the high number must exist before this closes the original pipe ends.
            close_range(3, kBareAnswerFd - 1, 0);
            close_range(kBareAnswerFd + 1, ~0U, 0);
            answer = kBareAnswerFd;
        }
        std::string out = fn();
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(answer, out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Leaves without running exit handlers or flushing stdio buffers inherited from the
        // parent.
        _exit(0);
    }
    // While the parent held this write end open, its read loop would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
}

}  // namespace

std::string inChild(const std::function<std::string()> &fn)
{
    return runChild(fn, false);
}

std::string inBareChild(const std::function<std::string()> &fn)
{
    return runChild(fn, true);
}

}  // namespace kivtest
