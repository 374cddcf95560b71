// Reserved sockets at fixed descriptors, the busy-descriptor test, the exec and
// process-group helpers and the execution record. Descriptor numbers are only known
// in a child that closed everything above 2 (inBareChild).
#include "baselib/os/procident.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "baselib/chan/basechan.h"
#include "baselib/hosts/conntbl.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovstate.h"
#include "tests/baselib/baselib_support.h"
#include "tests/sim/zovfixture.h"

using kivtest::inBareChild;

namespace {

// "<fd>:<kind>" for descriptors 20 to 25: s a socket, f another open file, - closed,
// followed by c when close-on-exec.
std::string block()
{
    std::string out;
    for (int fd = 20; fd <= 25; fd++) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            out += std::to_string(fd) + ":- ";
            continue;
        }
        out += std::to_string(fd) + ":" + (S_ISSOCK(st.st_mode) ? "s" : "f");
        if (fcntl(fd, F_GETFD) & FD_CLOEXEC)
            out += "c";
        out += " ";
    }
    return out;
}

}  // namespace

// Three sockets take 20, 21 and 22, all close-on-exec, and currentsocket_ names the first. In a
// bare child 3 is the lowest free descriptor, where a new socket lands, so finding it closed shows
// none was left behind there.
TEST(OpenSocks, ReservesTheBlockFromTwenty)
{
    std::string out = inBareChild([] {
        int n = opensocks_(3);
        return std::to_string(n) + " " + std::to_string(totsockets_) + " "
            + std::to_string(currentsocket_) + " " + block() + "3:"
            + (fcntl(3, F_GETFD) == -1 ? "closed" : "open");
    });
    EXPECT_EQ(out, "3 3 20 20:sc 21:sc 22:sc 23:- 24:- 25:- 3:closed");
}

TEST(OpenSocks, OutOfRangeCountsAskForFifteen)
{
    for (int n : {0, 300}) {
        std::string out = inBareChild([n] {
            int got = opensocks_(n);
            // Fifteen sockets from 20 reach 34, so 34 must be open and 35 not: the two flags read
            // "10".
            return std::to_string(got) + " " + std::to_string(fcntl(34, F_GETFD) != -1)
                + std::to_string(fcntl(35, F_GETFD) != -1);
        });
        EXPECT_EQ(out, "15 10") << n;
    }
}

TEST(OpenSocks, AnOpenTargetIsNeverReplaced)
{
    std::string out = inBareChild([] {
        int fd = open("/dev/null", O_RDONLY);
        // dup2 sets no close-on-exec flag on 21, so the untouched file shows as "f", while a
        // socket put in its place would show as "sc".
        dup2(fd, 21);
        close(fd);
        vqerrno = 0;
        int n = opensocks_(3);
        return std::to_string(n) + " " + std::to_string(vqerrno) + " " + std::to_string(totsockets_)
            + " " + block();
    });
    // The call keeps 20, stops at the occupied 21 with vqerrno 7 and does not go on to 22. When 20
    // itself is taken, as below, the result is -1 and currentsocket_ is 0.
    EXPECT_EQ(out, "1 7 1 20:sc 21:f 22:- 23:- 24:- 25:- ");

    out = inBareChild([] {
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, 20);
        close(fd);
        int n = opensocks_(2);
        return std::to_string(n) + " " + std::to_string(currentsocket_) + " " + block();
    });
    EXPECT_EQ(out, "-1 0 20:f 21:- 22:- 23:- 24:- 25:- ");
}

TEST(OpenSocks, StopsAtTheFirstPlaceThatCannotBeHad)
{
    std::string out = inBareChild([] {
        // A limit of 22 allows descriptors up to 21, so only 20 and 21 of the five can be had.
        struct rlimit rl{22, 22};
        setrlimit(RLIMIT_NOFILE, &rl);
        vqerrno = 0;
        int n = opensocks_(5);
        return std::to_string(n) + " " + std::to_string(totsockets_) + " " + std::to_string(vqerrno);
    });
    EXPECT_EQ(out, "2 2 7");
}

TEST(FdBusy, CountsTheReservedBlockOnlyWithRootuid)
{
    std::string out = inBareChild([] {
        std::string r;
        opensocks_(3);
        r += std::to_string(vq_fdbusy(21));
        rootuid_ = 1;
        r += std::to_string(vq_fdbusy(20)) + std::to_string(vq_fdbusy(22))
            + std::to_string(vq_fdbusy(23)) + std::to_string(vq_fdbusy(19));
        rootuid_ = 0;
        return r;
    });
    // The first digit is 21, not counted while rootuid_ is 0. After that 20 and 22 are busy, while
    // 23 and 19 lie just outside the three reserved.
    EXPECT_EQ(out, "01100");
}

TEST(FdBusy, ReportsTheClientChannelsAndConnections)
{
    kivtest::ZovCluster cluster;
    kivtest::ParamGuard params;
    kivtest::zovSimLookup(params);
    ASSERT_TRUE(cluster.start(1)) << cluster.error();
    ASSERT_EQ(pingZov(nullptr), 0);
    int open = 0;
    for (int slot : {ZOV_PRIMARY, ZOV_MASTER, ZOV_UNBOUND}) {
        int chan = kiv::zov::st.chans[slot];
        if (chan >= 0) {
            open++;
            EXPECT_EQ(vq_fdbusy(chanSock_(chan)), 1) << slot;
        }
    }
    // Slots without a channel are skipped above, so this guards against a loop that checked
    // nothing.
    EXPECT_GT(open, 0);

    int spare = dup(0);
    EXPECT_EQ(vq_fdbusy(spare), 0);
    EXPECT_EQ(vq_fdbusy(-1), 0);  // the unset cli_tuvo_fd is no descriptor
    cli_tuvo_fd = spare;
    EXPECT_EQ(vq_fdbusy(spare), 1);
    // Unset before the close, since the system may hand out the same number again.
    cli_tuvo_fd = -1;
    close(spare);

    initconntbl_();
    // Nothing here opens 41 or 42: entering them in the connection table is enough to make them
    // busy, and the last initconntbl_() keeps them from staying so.
    ASSERT_EQ(connected_("zovb", 41, 42, -1), 0);
    EXPECT_EQ(vq_fdbusy(41), 1);
    EXPECT_EQ(vq_fdbusy(42), 1);
    EXPECT_EQ(vq_fdbusy(43), 0);
    initconntbl_();
}

TEST(ProcIdent, ExecRunsTheGivenFunction)
{
    // Static because a lambda passed as a plain function pointer cannot capture a local.
    static std::string seen;
    auto fake = [](const char *path, char *const argv[]) -> int {
        seen = std::string(path) + " " + argv[0] + " " + argv[1];
        errno = ENOENT;
        return -1;
    };
    char a0[] = "x", a1[] = "-r";
    char *argv[] = {a0, a1, nullptr};
    errno = 0;
    EXPECT_EQ(qrmExecX("/no/such", argv, fake), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(seen, "/no/such x -r");
    // The real execv returns only on failure, so the missing path keeps the test process alive.
    EXPECT_EQ(qrmExecX("/no/such", argv, [](const char *p, char *const v[]) {
                  return execv(p, v);
              }),
              -1);
    EXPECT_EQ(qrmNewLabel(nullptr), 0);
    EXPECT_EQ(qrmVerifyMac(0, nullptr, nullptr, nullptr), 0);
}

TEST(ProcIdent, SetPgidMakesAGroupLeader)
{
    pid_t pid = fork();
    // The child reports through its exit status and leaves by _exit, so it runs neither the exit
    // handlers nor the remaining tests.
    if (pid == 0) {
        qrmSetPgid();
        _exit(getpgrp() == getpid() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcIdent, SetXUidCallsTheChosenSetter)
{
    // A pointer that is neither setreuid nor seteuid changes no user id, and the call still gives
    // 0.
    auto other = reinterpret_cast<qrmXUidFunc>(&getpid);
    uid_t before = getuid();
    errno = 0;
    EXPECT_EQ(qrmSetXUid(0, before + 1, before + 2, -1, other), 0);
    EXPECT_EQ(getuid(), before);
    if (getuid() != 0)
        GTEST_SKIP() << "switching ids needs root";
    // Done in a child because giving up root this way cannot be undone for later tests. With
    // setreuid the second and third arguments become the real and effective ids; with seteuid the
    // real id stays 0.
    std::string out = kivtest::inChild([] {
        int rc = qrmSetXUid(0, 1, 2, -1, reinterpret_cast<qrmXUidFunc>(&setreuid));
        return std::to_string(rc) + " " + std::to_string(getuid()) + " " + std::to_string(geteuid());
    });
    EXPECT_EQ(out, "0 1 2");
    out = kivtest::inChild([] {
        int rc = qrmSetXUid(0, 0, 3, -1, reinterpret_cast<qrmXUidFunc>(&seteuid));
        return std::to_string(rc) + " " + std::to_string(getuid()) + " " + std::to_string(geteuid());
    });
    EXPECT_EQ(out, "0 0 3");
}
