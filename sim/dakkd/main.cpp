// dakkd-sim -c CONF         run the stand-in master daemon
// dakkd-sim ctl SOCK CMD…   send one control command and print the JSON answer
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "foundation/libsyslog.h"
#include "foundation/tmpfile.h"
#include "sim/dakkd/sim.h"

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
    fprintf(stderr, "usage: dakkd-sim -c CONF | dakkd-sim ctl SOCK CMD...\n");
    return 2;
}

void shutdownAll(sim::Server &s)
{
    s.stopping = true;
    sim::simLog(LOG_INFO, "stopping");
    sim::childStop(s, true);
    sim::killAllContainers(s);
    int status;
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
    if (s.ctlFd >= 0) {
        close(s.ctlFd);
        unlink(s.conf.control.c_str());
    }
}

int runServer(const std::string &confPath)
{
    sim::Server s;
    std::string err;
    if (!sim::loadConf(confPath, s.conf, err)) {
        fprintf(stderr, "dakkd-sim: %s\n", err.c_str());
        return 1;
    }
    const char *logged = dak_openlog("dakkd-sim", s.conf.logDir.empty() ? nullptr
                                                                         : s.conf.logDir.c_str(),
                                     s.conf.logDir.empty() ? 1 : 0, "LOG_INFO");
    (void)logged;
    if (pipe2(gSigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "dakkd-sim: cannot create a pipe\n");
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!sim::serverStart(s, err) || !sim::ctlOpen(s, err)
        || (!s.conf.portFile.empty() && !writePortFile(s.conf.portFile, s.port, err))) {
        fprintf(stderr, "dakkd-sim: %s\n", err.c_str());
        if (s.ctlFd >= 0)
            unlink(s.conf.control.c_str());
        dak_closelog();
        return 1;
    }
    sim::simLog(LOG_INFO, "cluster %s listening on port %d", s.conf.cluster.c_str(), s.port);
    if (s.tlsPort > 0)
        sim::simLog(LOG_INFO, "TLS on port %d", s.tlsPort);
    sim::saveState(s);
    sim::childStart(s);
    s.nextGrantMs = sim::nowMs() + s.conf.grantIntervalMs;

    while (!s.stopping) {
        struct pollfd fds[2] = {{gSigPipe[0], POLLIN, 0}, {s.ctlFd, POLLIN, 0}};
        list_t *active = nullptr;
        int64_t wait = s.nextGrantMs - sim::nowMs();
        if (wait < 0)
            wait = 0;
        if (wait > 100)
            wait = 100;  // timers of restarts and kill escalations
        int cc = _chanPoll_(fds, 2, &active, static_cast<int>(wait));
        if (cc < 0 && errno != EINTR) {
            sim::simLog(LOG_ERR, "poll failed: %s", strerror(errno));
            break;
        }
        sim::serverAfterPoll(s);
        if (socks[0].revents & POLLIN) {
            unsigned char b;
            while (read(gSigPipe[0], &b, 1) == 1) {
                if (b == SIGTERM || b == SIGINT)
                    s.stopping = true;
            }
        }
        sim::reapChildren(s);
        if (socks[1].revents & POLLIN)
            sim::ctlServe(s);
        if (active != nullptr) {
            for (auto *ch = reinterpret_cast<chanRecord *>(active->forw);
                 ch != reinterpret_cast<chanRecord *>(active); ch = ch->forw) {
                if (ch->state == CHAN_DORMANT)
                    continue;
                if (!ch->connected) {
                    if (ch->pollFlags == CHAN_POLL_READY)
                        do {
                            if (_chanAccept_(ch) == nullptr)
                                break;
                        } while (hasMoreAccept4Chan(ch));
                    continue;
                }
                if (ch->pollFlags == CHAN_POLL_FAILED) {
                    sim::serverOnClose(s, ch);
                    _chanClose_(ch);
                } else if (ch->pollFlags == CHAN_POLL_READY) {
                    sim::serverOnMessage(s, ch);
                }
            }
        }
        sim::containerTimers(s);
        sim::flushDelayed(s);
        sim::usageTimer(s);
        if (sim::nowMs() >= s.nextGrantMs)
            sim::grantPass(s);
    }
    shutdownAll(s);
    // Whatever replies are queued go out before the channels close.
    list_t *active = nullptr;
    _chanPoll_(nullptr, 0, &active, 0);
    sim::serverShutdown(s);
    sim::simLog(LOG_INFO, "stopped");
    dak_closelog();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "ctl") == 0) {
        std::vector<std::string> args(argv + 3, argv + argc);
        return sim::ctlClient(argv[2], args);
    }
    if (argc == 3 && strcmp(argv[1], "-c") == 0)
        return runServer(argv[2]);
    return usage();
}
