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
#include "sim/common/simctl.h"
#include "sim/dakkd/sim.h"

namespace {

// Setting stopping here covers the case where the loop ended on a poll failure and the flag was
// still false. The kill calls must come before the wait below, which blocks for as long as a child
// is still running.
void shutdownAll(sim::Server &s)
{
    s.stopping = true;
    sim::simLog(LOG_INFO, "stopping");
    sim::childStop(s, true);
    sim::killAllContainers(s);
    int status;
    // An interrupted wait is retried. The loop ends once waitpid fails for another reason,
    // normally ECHILD when no child is left.
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
    if (s.ctlFd >= 0) {
        close(s.ctlFd);
        unlink(s.conf.control.c_str());
    }
}

// Returns 1 when startup fails and 0 once the loop has ended, even if a poll failure ended it.
// Messages, timers and control commands are handled one after another in this loop, so a slow
// handler delays the rest.
int runServer(const std::string &confPath)
{
    sim::Server s;
    std::string err;
    // The configuration is read before the log is opened because logDir comes from it, so errors
    // up to that point go to stderr.
    if (!sim::loadConf(confPath, s.conf, err)) {
        fprintf(stderr, "dakkd-sim: %s\n", err.c_str());
        return 1;
    }
    const char *logged = dak_openlog("dakkd-sim", s.conf.logDir.empty() ? nullptr
                                                                         : s.conf.logDir.c_str(),
                                     s.conf.logDir.empty() ? 1 : 0, "LOG_INFO");
    (void)logged;
    // SIGCHLD only wakes the loop, which reaps whatever exited.
    if (!simctl::installSignalPipe({SIGCHLD})) {
        fprintf(stderr, "dakkd-sim: cannot create a pipe\n");
        return 1;
    }

    // The short-circuit order matters: the port file is written last, so whoever waits for it
    // finds the server started and the control socket open.
    if (!sim::serverStart(s, err) || !sim::ctlOpen(s, err)
        || (!s.conf.portFile.empty() && !simctl::writePortFile(s.conf.portFile, s.port, err))) {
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

    // The flag is tested between passes, so the pass in which a stop arrives still serves its
    // channels and timers.
    while (!s.stopping) {
        struct pollfd fds[2] = {{simctl::signalPipeFd(), POLLIN, 0}, {s.ctlFd, POLLIN, 0}};
        list_t *active = nullptr;
        // Sleep until the next grant pass, held between 0 and 100 ms: 250 ms to go gives 100, 30
        // ms overdue gives 0 instead of a negative timeout.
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
        if ((socks[0].revents & POLLIN) && simctl::stopRequested())
            s.stopping = true;
        sim::reapChildren(s);
        if (socks[1].revents & POLLIN)
            sim::ctlServe(s);
        if (active != nullptr) {
            // The list is circular and active is its head, not a channel. The cast of the head
            // serves just to see when the walk has come round.
            for (auto *ch = reinterpret_cast<chanRecord *>(active->forw);
                 ch != reinterpret_cast<chanRecord *>(active); ch = ch->forw) {
                if (ch->state == CHAN_DORMANT)
                    continue;
                // A channel that is not connected is a listener. Its waiting connections are
                // accepted in one go, and a failed accept ends that without disturbing the other
                // channels.
                if (!ch->connected) {
                    if (ch->pollFlags == CHAN_POLL_READY)
                        do {
                            if (_chanAccept_(ch) == nullptr)
                                break;
                        } while (hasMoreAccept4Chan(ch));
                    continue;
                }
                if (ch->pollFlags == CHAN_POLL_FAILED) {
                    // The server lets go of the channel first, while it is still open.
                    sim::serverOnClose(s, ch);
                    _chanClose_(ch);
                } else if (ch->pollFlags == CHAN_POLL_READY) {
                    sim::serverOnMessage(s, ch);
                }
            }
            sim::silenceStep(s, active);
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
    return simctl::runMain(argc, argv, "dakkd-sim", runServer);
}
