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
#include "sim/common/simctl.h"
#include "sim/zov/zovsim.h"

namespace {

int runServer(const std::string &confPath)
{
    zovsim::Server s;
    std::string err;
    if (!zovsim::loadConf(confPath, s.conf, err)) {
        fprintf(stderr, "zov-sim: %s\n", err.c_str());
        return 1;
    }
    // Comes before the sockets, so a stop signal reaches the poll loop as a readable descriptor.
    if (!simctl::installSignalPipe()) {
        fprintf(stderr, "zov-sim: cannot create a pipe\n");
        return 1;
    }

    // The order matters: serverStart settles s.port, and the port file is written last, so whoever
    // reads it finds the daemon and its control socket already open.
    if (!zovsim::serverStart(s, err) || !zovsim::ctlOpen(s, err)
        || (!s.conf.portFile.empty() && !simctl::writePortFile(s.conf.portFile, s.port, err))) {
        fprintf(stderr, "zov-sim: %s\n", err.c_str());
        if (s.ctlFd >= 0)
            unlink(s.conf.control.c_str());
        return 1;
    }

    while (!s.stopping) {
        // Rebuilt each round, because connections come and go and the listener can change. Slots 0
        // to 3 are fixed and connections start at 4; poll skips a negative descriptor, so a closed
        // listener needs no special case.
        std::vector<struct pollfd> fds = {{simctl::signalPipeFd(), POLLIN, 0},
                                          {s.ctlFd, POLLIN, 0},
                                          {chanSock_(s.udpChan), POLLIN, 0},
                                          {s.tcpFd, POLLIN, 0}};
        for (int c : s.conns)
            fds.push_back({c, POLLIN, 0});
        int wait = 100;
        // Sleeps at most 100 ms, less if a held message is due: one due in 30 ms gives 30, an
        // overdue one gives 0.
        for (const auto &h : s.held)
            wait = std::min<int>(wait, static_cast<int>(std::max<int64_t>(0, h.dueMs - zovsim::nowMs())));
        int cc = poll(fds.data(), fds.size(), wait);
        if (cc < 0 && errno != EINTR) {
            fprintf(stderr, "zov-sim: poll failed: %s\n", strerror(errno));
            break;
        }
        if (cc > 0) {
            if ((fds[0].revents & POLLIN) && simctl::stopRequested())
                s.stopping = true;
            if (fds[1].revents & POLLIN)
                zovsim::ctlServe(s);
            if (fds[2].revents & POLLIN)
                zovsim::serveUdp(s);
            // An earlier step of this round may have closed or replaced the listener, so the
            // polled descriptor must still be the current one.
            if (s.tcpFd >= 0 && fds[3].fd == s.tcpFd && (fds[3].revents & POLLIN))
                zovsim::serveTcpAccept(s);
            for (size_t i = 4; i < fds.size(); i++) {
                if (fds[i].revents == 0)
                    continue;
                auto it = std::find(s.conns.begin(), s.conns.end(), fds[i].fd);
                if (it == s.conns.end())
                    continue;  // closed meanwhile (notcp)
                // A hangup or error without readable data also ends the connection.
                bool keep = (fds[i].revents & POLLIN) && zovsim::serveTcp(s, fds[i].fd);
                if (!keep) {
                    close(fds[i].fd);
                    s.conns.erase(std::find(s.conns.begin(), s.conns.end(), fds[i].fd));
                }
            }
        }
        // Runs after timeouts and interrupted polls too, so held messages go out without new
        // traffic. Those still held at shutdown are not sent.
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
    return simctl::runMain(argc, argv, "zov-sim", runServer);
}
