// zov-sim -c CONF         run the stand-in load-information daemon
// zov-sim ctl SOCK CMD…   send one control command and print the JSON answer
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "baselib/chan/basechan.h"
#include "foundation/tmpfile.h"
#include "sim/zov/zovsim.h"

namespace {

int gSigPipe[2] = {-1, -1};

void onSignal(int sig)
{
    int e = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t w = write(gSigPipe[1], &b, 1);
    (void)w;
    errno = e;
}

bool writePortFile(const std::string &path, int port, std::string &err)
{
    std::string tmp = path + ".tmp";
    int fd = kiv::createTmpFile(tmp.c_str(), 0644);
    if (fd < 0) {
        err = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    std::string text = std::to_string(port) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        err = "cannot write the port file " + path;
        return false;
    }
    return true;
}

int usage()
{
    fprintf(stderr, "usage: zov-sim -c CONF | zov-sim ctl SOCK CMD...\n");
    return 2;
}

int runServer(const std::string &confPath)
{
    zovsim::Server s;
    std::string err;
    if (!zovsim::loadConf(confPath, s.conf, err)) {
        fprintf(stderr, "zov-sim: %s\n", err.c_str());
        return 1;
    }
    if (pipe2(gSigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "zov-sim: cannot create a pipe\n");
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!zovsim::serverStart(s, err) || !zovsim::ctlOpen(s, err)
        || (!s.conf.portFile.empty() && !writePortFile(s.conf.portFile, s.port, err))) {
        fprintf(stderr, "zov-sim: %s\n", err.c_str());
        if (s.ctlFd >= 0)
            unlink(s.conf.control.c_str());
        return 1;
    }

    while (!s.stopping) {
        std::vector<struct pollfd> fds = {{gSigPipe[0], POLLIN, 0},
                                          {s.ctlFd, POLLIN, 0},
                                          {chanSock_(s.udpChan), POLLIN, 0},
                                          {s.tcpFd, POLLIN, 0}};
        for (int c : s.conns)
            fds.push_back({c, POLLIN, 0});
        int wait = 100;
        for (const auto &h : s.held)
            wait = std::min<int>(wait, static_cast<int>(std::max<int64_t>(0, h.dueMs - zovsim::nowMs())));
        int cc = poll(fds.data(), fds.size(), wait);
        if (cc < 0 && errno != EINTR) {
            fprintf(stderr, "zov-sim: poll failed: %s\n", strerror(errno));
            break;
        }
        if (cc > 0) {
            if (fds[0].revents & POLLIN) {
                unsigned char b;
                while (read(gSigPipe[0], &b, 1) == 1)
                    if (b == SIGTERM || b == SIGINT)
                        s.stopping = true;
            }
            if (fds[1].revents & POLLIN)
                zovsim::ctlServe(s);
            if (fds[2].revents & POLLIN)
                zovsim::serveUdp(s);
            if (s.tcpFd >= 0 && fds[3].fd == s.tcpFd && (fds[3].revents & POLLIN))
                zovsim::serveTcpAccept(s);
            for (size_t i = 4; i < fds.size(); i++) {
                if (fds[i].revents == 0)
                    continue;
                auto it = std::find(s.conns.begin(), s.conns.end(), fds[i].fd);
                if (it == s.conns.end())
                    continue;  // closed meanwhile (notcp)
                bool keep = (fds[i].revents & POLLIN) && zovsim::serveTcp(s, fds[i].fd);
                if (!keep) {
                    close(fds[i].fd);
                    s.conns.erase(std::find(s.conns.begin(), s.conns.end(), fds[i].fd));
                }
            }
        }
        zovsim::flushHeld(s);
    }
    for (int c : s.conns)
        close(c);
    if (s.tcpFd >= 0)
        close(s.tcpFd);
    chanCloseAll_();
    chanCleanup_();
    close(s.ctlFd);
    unlink(s.conf.control.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "ctl") == 0) {
        std::vector<std::string> args(argv + 3, argv + argc);
        return zovsim::ctlClient(argv[2], args);
    }
    if (argc == 3 && strcmp(argv[1], "-c") == 0)
        return runServer(argv[2]);
    return usage();
}
