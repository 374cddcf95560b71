// kivsvc as a real child process against the scripted controller: its output lines,
// its error lines and exit statuses, and the watch loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/controller/wubpeer.h"

#ifndef KIV_KIVSVC
// A build that defines KIV_KIVSVC points the tests at its own binary. The plain name is a
// fallback, and because execv does not search PATH it then means a file in the working directory.
#define KIV_KIVSVC "kivsvc"
#endif

namespace {

using clienttest::Peer;
using wubtest::Body;
using wubtest::Conn;

// A running kivsvc with its standard output and error on pipes; standard input is
// /dev/null.
class Kivsvc {
public:
    explicit Kivsvc(const std::vector<std::string> &args)
    {
        // Close-on-exec removes the original pipe ends from the child at execv. The copies that
        // dup2 makes on 0, 1 and 2 do not inherit the flag, so they stay open.
        int out[2], err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char *> argv{const_cast<char *>(KIV_KIVSVC)};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(KIV_KIVSVC, argv.data());
            // Reached when execv fails. _exit skips the exit handlers and stdio flushes copied
            // from the test process, and wait() then returns 127.
            _exit(127);
        }
        // The parent has to drop its write ends: while one is open, read reports no end of output
        // and rest() would block even after the child has gone.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Kivsvc()
    {
        // wait() sets pid_ to 0, so a child that was already reaped is not signalled. One that a
        // test leaves running is killed and reaped here.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        close(out_);
        close(err_);
    }
    Kivsvc(const Kivsvc &) = delete;
    Kivsvc &operator=(const Kivsvc &) = delete;

    // The next line of standard output (or error), without its newline; "" after 10 s
    // or at the end.
    std::string outLine() { return line(out_, outBuf_); }
    std::string errLine() { return line(err_, errBuf_); }

    // Waits for the exit; the exit status (-1 when killed).
    int wait()
    {
        // A repeated call gives the stored status instead of waiting for a process that is already
        // reaped; after a failed fork that status is still -1.
        if (pid_ <= 0)
            return status_;
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = 0;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }
    // Call this before wait(): afterwards pid_ is 0, and kill with pid 0 signals the caller's
    // whole process group.
    void signal(int sig) { kill(pid_, sig); }

    // Everything left on a pipe, after the exit.
    std::string rest(bool err)
    {
        // Starts with what line() has read but not yet handed out, then reads up to the end of the
        // pipe. The swap below empties the buffer, so text is returned once.
        std::string &buf = err ? errBuf_ : outBuf_;
        char b[4096];
        ssize_t n;
        while ((n = read(err ? err_ : out_, b, sizeof(b))) > 0)
            buf.append(b, static_cast<size_t>(n));
        std::string all;
        all.swap(buf);
        return all;
    }

private:
    // Looks in buf before it reads, because one read can bring several lines: with "a\nb" buffered
    // it returns "a" and keeps "b". The time limit holds for each poll, so arriving data restarts
    // it. An unfinished last line stays in buf, where rest() finds it.
    static std::string line(int fd, std::string &buf)
    {
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return "";
            char b[512];
            ssize_t n = read(fd, b, sizeof(b));
            if (n <= 0)
                return "";
            buf.append(b, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int status_ = -1;
    int out_ = -1, err_ = -1;
    std::string outBuf_, errBuf_;
};

// The controller, its configuration with the user's password in KIVSVC_PASSWORD, and
// the plug-in's server half in this process.
struct KivsvcCommand : ::testing::Test {
    // Must be declared before env, whose initialiser asks it for the port; members are initialised
    // in declaration order.
    Peer peer{"127.0.0.1", 0, true};
    wubtest::Env env{peer.port()};
    void SetUp() override
    {
        // The child takes its environment from this process, so the password has to be in place
        // before a test body starts kivsvc.
        env.env.set("KIVSVC_PASSWORD", env.password);
        ASSERT_NO_FATAL_FAILURE(wubtest::loadServerPlugin(env));
    }
};

TEST_F(KivsvcCommand, EnableOfAnUnknownServiceFailsWithTheControllersText)
{
    peer.serve([&](Conn &c) { wubtest::serveLoggedOn(c, 2, 6); });
    Kivsvc k({"-u", wubtest::kUser, "enable", "nosuch"});
    // Waiting before reading works because the output is short. A child that filled the pipe would
    // block in write and not exit.
    EXPECT_EQ(k.wait(), 1);
    EXPECT_EQ(k.rest(true), "kivsvc enable: Service does not exist\n");
    EXPECT_EQ(k.rest(false), "");
    peer.join();
}

TEST_F(KivsvcCommand, UsageErrorsExit2AndOpenNoConnection)
{
    // In order: no command, an unknown command, a missing name, one name too many, an unwanted
    // argument, an unknown option and an option without its value.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"frobnicate"}, {"enable"}, {"view", "a", "b"}, {"list", "x"}, {"-x", "list"}, {"-u"},
    };
    for (const auto &args : cases) {
        Kivsvc k(args);
        EXPECT_EQ(k.wait(), 2);
        // rfind limited to position 0 is a prefix test, so the rest of the usage text may change
        // freely.
        EXPECT_EQ(k.rest(true).rfind("usage: kivsvc [-u user] ", 0), 0u);
    }
    EXPECT_FALSE(peer.hasPendingConnection());
}

TEST_F(KivsvcCommand, ListAndViewPrintTheServices)
{
    // Two services: svc1 STARTED with one instance on h1 in container 7 and an
    // allocation, svc2 DEFINED with none.
    auto info = [](const char *name, int state, bool instance) {
        Body b;
        b.with([&](XDR *x) {
            wub_service_context ctx{};
            ctx.ServiceName = const_cast<char *>(name);
            wub_service_info si{};
            si.context = ctx;
            si.state = state;
            wub_service_instance_info in{};
            in.state = 2;
            in.index = 1;
            in.containerId = const_cast<char *>("7");
            in.hostName = const_cast<char *>("h1");
            // Without an instance the count and the allocation keep their zero values, which gives
            // the "DEFINED 0" line below.
            if (instance) {
                si.instanceCount = 1;
                si.instances = &in;
                si.allocInfo.allocationId = const_cast<char *>("A1");
            }
            header h;
            initheader(&h);
            return kiv::xdrElement<xdr_wub_service_info>(x, &si, &h) != 0;
        });
        return b.bytes();
    };
    // The reply body is the number of services followed by their records, so the leading integer
    // must match the records appended.
    std::string both = Body().i(2).bytes() + info("svc1", 3, true) + info("svc2", 0, false);
    peer.serve([&](Conn &c) { wubtest::serveLoggedOn(c, 8, 0, both); });
    {
        Kivsvc k({"-u", wubtest::kUser, "list"});
        EXPECT_EQ(k.outLine(), "svc1 STARTED 1");
        EXPECT_EQ(k.outLine(), "svc2 DEFINED 0");
        EXPECT_EQ(k.wait(), 0);
        EXPECT_EQ(k.rest(true), "");
    }
    peer.join();
    std::string one = Body().i(1).bytes() + info("svc1", 3, true);
    peer.serve([&](Conn &c) {
        clienttest::Message m = wubtest::serveLoggedOn(c, 8, 0, one);
        // The view request carries the name as an XDR string: length 4, then "svc1", which fills
        // its word and needs no padding.
        EXPECT_EQ(wubtest::hexOf(m.body), "00 00 00 04 73 76 63 31");
    });
    Kivsvc k({"-u", wubtest::kUser, "view", "svc1"});
    EXPECT_EQ(k.outLine(), "service svc1 state STARTED");
    EXPECT_EQ(k.outLine(), "allocation A1");
    EXPECT_EQ(k.outLine(), "instance 1 RUN host h1 container 7");
    EXPECT_EQ(k.wait(), 0);
    peer.join();
}

TEST_F(KivsvcCommand, WatchPrintsEachPushAndReportsTheLostConnection)
{
    // Each open() below releases one pass() in the script, so a push is sent after the output of
    // the one before it has been read.
    wubtest::Gate next;
    peer.serve([&](Conn &c) {
        wubtest::serveSubscribe(c);
        c.send(20, 0, wubtest::serviceChange("svc1", 0, 1, ""));
        EXPECT_TRUE(next.pass());
        c.send(21, 0, wubtest::instanceChange("svc1", 1, "h1", 1, 2, "7", ""));
        EXPECT_TRUE(next.pass());
        // An empty container is left out of the printed line and a non-empty error text is added.
        // The two pushes sent together must be printed in this order.
        c.send(21, 0, wubtest::instanceChange("svc1", 2, "h2", 2, 7, "", "Host unavailable"));
        c.send(20, 0, wubtest::serviceChange("svc1", 1, 2, "A1"));
        // Holds the connection until the last lines are read; the script then ends and the client
        // sees the loss.
        EXPECT_TRUE(next.pass());
    });
    Kivsvc k({"watch"});
    EXPECT_EQ(k.errLine(), "kivsvc watch: subscribed");
    EXPECT_EQ(k.outLine(), "service svc1 DEFINED -> INIT");
    next.open();
    EXPECT_EQ(k.outLine(), "instance svc1:1 START -> RUN host h1 container 7");
    next.open();
    EXPECT_EQ(k.outLine(), "instance svc1:2 RUN -> ERROR host h2 error Host unavailable");
    EXPECT_EQ(k.outLine(), "service svc1 INIT -> ALLOCATING alloc A1");
    next.open();
    peer.join();
    EXPECT_EQ(k.errLine(), "kivsvc watch: connection to the controller lost");
    EXPECT_EQ(k.wait(), 1);
}

TEST_F(KivsvcCommand, WatchEndsOnSigtermAndReportsAFailedSubscription)
{
    peer.serve([&](Conn &c) {
        wubtest::serveSubscribe(c);
        EXPECT_TRUE(c.closedByClient());
    });
    {
        Kivsvc k({"watch"});
        // Waiting for this line makes sure the signal reaches a child that has subscribed, not one
        // still starting up.
        EXPECT_EQ(k.errLine(), "kivsvc watch: subscribed");
        k.signal(SIGTERM);
        EXPECT_EQ(k.wait(), 0);
    }
    peer.join();
    peer.serve([&](Conn &c) {
        wubtest::serveSubscribe(c, 27);
    });
    Kivsvc k({"watch"});
    EXPECT_EQ(k.wait(), 1);
    EXPECT_EQ(k.rest(true), "kivsvc watch: Has already subscribed to notification\n");
    peer.join();
}

}  // namespace
