// Loopback peers of the channel tests: a listener on 127.0.0.1, connected pairs,
// a port nobody listens on, a count of open descriptors, and message headers.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "baselib/xdr/kivheader.h"

namespace kivtest {

// The wire bytes of a base-library header announcing length body bytes.
inline std::string frameHeader(uint32_t length, short opcode = 7)
{
    KIVHeader h{};
    h.version = KIV_HEADER_VERSION;
    h.opcode = opcode;
    h.length = length;
    char buf[KIV_HEADER_LEN_STRICT];
    if (!xdr_packKIVHeader(buf, &h))
        return {};
    return std::string(buf, static_cast<size_t>(getQrmHeaderLen()));
}

inline sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline int portOf(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// A socket of the type bound to 127.0.0.1 and the port (0: any), or -1.
inline int boundLoopback(int type, int port)
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in a = loopback(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A listening TCP socket on 127.0.0.1.
class Listener {
public:
    Listener()
    {
        fd_ = boundLoopback(SOCK_STREAM, 0);
        listen(fd_, 16);
        port_ = portOf(fd_);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }
    sockaddr_in addr() const { return loopback(port_); }
    int accept() const { return ::accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port that refuses connections: bound, never listening, so no one else
// takes it while the case runs.
class DeadPort {
public:
    DeadPort() : fd_(boundLoopback(SOCK_STREAM, 0)), port_(portOf(fd_)) {}
    ~DeadPort() { close(fd_); }
    DeadPort(const DeadPort &) = delete;
    DeadPort &operator=(const DeadPort &) = delete;
    int port() const { return port_; }
    sockaddr_in addr() const { return loopback(port_); }

private:
    int fd_;
    int port_;
};

// Both ends of a loopback TCP connection (plain descriptors).
struct TcpPair {
    int a = -1;
    int b = -1;
    TcpPair()
    {
        Listener l;
        a = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = l.addr();
        connect(a, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        b = l.accept();
    }
    ~TcpPair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;
};

inline int openDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1;
}

inline void sendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace kivtest
