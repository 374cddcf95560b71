#include "bench/echo.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "wire/libxdr.h"

namespace kivbench {

// Covers the calling thread only, so both readings of an interval must come from the same thread.
double threadCpuNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct sockaddr_in loopbackAddr(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. On failure
// the result is -1 and *port is untouched.
int listenLoopback(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a = loopbackAddr(0);
    socklen_t len = sizeof(a);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0
        || listen(s, 1024) != 0
        || getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

// The op is in network order at bytes 4 to 7: 5 becomes 6. memcpy is used because a frame may
// start at an unaligned address.
void makeReply(char *frame)
{
    uint32_t op;
    memcpy(&op, frame + 4, 4);
    op = htonl(ntohl(op) + 1);
    memcpy(frame + 4, &op, 4);
}

void EchoServer::serveOnce()
{
    fds_.resize(2 + conns_.size());
    fds_[0] = {wake_, POLLIN, 0};
    fds_[1] = {listener_, POLLIN, 0};
    for (size_t i = 0; i < conns_.size(); i++)
        fds_[2 + i] = {conns_[i]->fd, POLLIN, 0};
    polls_++;
    if (poll(fds_.data(), fds_.size(), 100) <= 0)
        return;
    if (fds_[0].revents & POLLIN)
        runCall();
    if (fds_[1].revents & POLLIN) {
        int s;
        // The listener is non-blocking, so this ends once no connection is waiting.
        while ((s = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0)
            conns_.push_back(std::make_unique<Conn>(Conn{s}));
    }
    // Bounded by fds_, not conns_: connections accepted just now have no poll entry until the next
    // round.
    for (size_t i = 0; i + 2 < fds_.size(); i++) {
        Conn &c = *conns_[i];
        if (fds_[2 + i].revents == 0)
            continue;
        reads_++;
        ssize_t r = read(c.fd, c.buf + c.have, sizeof(c.buf) - c.have);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
            close(c.fd);
            // Only marked here, since erasing now would shift the connections against their poll
            // entries.
            c.fd = -1;
            continue;
        }
        c.have += r > 0 ? static_cast<size_t>(r) : 0;
        size_t at = 0;
        while (c.have - at >= DAK_HEADER_LEN) {
            uint32_t len;
            memcpy(&len, c.buf + at + 8, 4);
            size_t frame = DAK_HEADER_LEN + ntohl(len);
            if (c.have - at < frame)
                break;
            makeReply(c.buf + at);
            sends_++;
            if (send(c.fd, c.buf + at, frame, MSG_NOSIGNAL) != static_cast<ssize_t>(frame))
                break;
            at += frame;
        }
        memmove(c.buf, c.buf + at, c.have - at);
        c.have -= at;
    }
    std::erase_if(conns_, [](const std::unique_ptr<Conn> &c) { return c->fd < 0; });
}

Snapshot EchoServer::counts()
{
    return {0, polls_, reads_, sends_, static_cast<int>(conns_.size())};
}

}  // namespace kivbench
