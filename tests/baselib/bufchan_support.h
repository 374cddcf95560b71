// Buffered base channels in the tests: a channel adopted from one end of a loopback
// connection with its peer descriptor, a pipe standing for the caller's own
// descriptor, and a wait for readability that consumes nothing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "baselib/chan/basechan.h"
#include "baselib/chan/chanopen.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/chan_support.h"

namespace kivtest {

// Run as root, the non-blocking opens bind a privileged source port unless an
// authentication method is configured. The cases that open channels name one for
// their scope, so that they leave the privileged ports (and their TIME-WAIT) to the
// cases that count them.
class UnprivilegedOpens {
public:
    UnprivilegedOpens() { params_.set(kiv::gp::QRM_AUTH, "eauth"); }

private:
    ParamGuard params_;
};

inline baseChannel &slotOf(int chan)
{
    baseChannel *t = nullptr;
    chanData_(&t);
    return t[chan];
}

// True once fd is readable (or hung up), at most ms milliseconds later.
inline bool waitReadable(int fd, int ms = 5000)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

inline bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// A buffered, non-blocking channel over one end of a loopback connection; peer is
// the other end, closed on destruction (the channel goes with chanCleanup_).
struct PeeredChannel {
    int chan = -1;
    int peer = -1;
    PeeredChannel()
    {
        TcpPair p;
        chan = chanOpenSock_(p.a, CHAN_OP_NONBLOCK);
        if (chan >= 0)
            p.a = -1;
        peer = p.b;
        p.b = -1;
    }
    ~PeeredChannel()
    {
        if (peer >= 0)
            close(peer);
    }
    PeeredChannel(const PeeredChannel &) = delete;
    PeeredChannel &operator=(const PeeredChannel &) = delete;
    int fd() const { return chanSock_(chan); }
};

// A pipe with one byte waiting: a readable descriptor of the caller's own.
struct ReadablePipe {
    int fds[2] = {-1, -1};
    ReadablePipe()
    {
        if (pipe(fds) == 0)
            (void)!write(fds[1], "x", 1);
    }
    ~ReadablePipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    ReadablePipe(const ReadablePipe &) = delete;
    ReadablePipe &operator=(const ReadablePipe &) = delete;
    int fd() const { return fds[0]; }
};

}  // namespace kivtest
