// A bare protocol client of the stand-in for tests: frames requests with the
// project's message codec and reads replies and pushed events off a loopback socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "client/libdak.h"
#include "wire/libxdr.h"

namespace kivtest {

struct SimMsg {
    header hdr{};
    std::string body;
    bool ok = false;
    // Decodes the body with fn over an XDR stream; the header goes to the codec.
    bool decode(const std::function<bool(XDR *, header *)> &fn)
    {
        XDR x;
        xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        bool r = fn(&x, &hdr);
        xdr_destroy(&x);
        return r;
    }
};

// A frame as it goes on the wire: the seven header words, then the body; length
// is what the header announces (the body's size unless given).
inline std::string wireFrame(int op, const std::string &body, int length = -1, int version = DAK_PROTOCOL_VERSION,
                             int status = 0, int flags = 0)
{
    int words[7] = {version, op, length >= 0 ? length : static_cast<int>(body.size()), 0, status, flags, 0};
    std::string f(DAK_HEADER_LEN, '\0');
    for (int i = 0; i < 7; i++) {
        uint32_t w = htonl(static_cast<uint32_t>(words[i]));
        std::memcpy(&f[static_cast<size_t>(i) * 4], &w, 4);
    }
    return f + body;
}

// Takes the first whole message off the bytes received so far; false while the
// bytes hold none (or no header that decodes).
inline bool cutMessage(std::string *pending, SimMsg *out)
{
    if (pending->size() < DAK_HEADER_LEN)
        return false;
    SimMsg m;
    XDR x;
    xdrmem_create(&x, pending->data(), DAK_HEADER_LEN, XDR_DECODE);
    bool ok = xdr_header(&x, &m.hdr);
    xdr_destroy(&x);
    size_t whole = DAK_HEADER_LEN + static_cast<size_t>(m.hdr.length);
    if (!ok || m.hdr.length < 0 || pending->size() < whole)
        return false;
    m.body = pending->substr(DAK_HEADER_LEN, static_cast<size_t>(m.hdr.length));
    m.ok = true;
    pending->erase(0, whole);
    *out = std::move(m);
    return true;
}

// A TCP connection to port on 127.0.0.1; -1 when it cannot be made. A receive
// buffer size > 0 is set before the connect, so that the window follows it from
// the start.
inline int loopbackConnect(int port, int receiveBuffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

class SimConn {
public:
    explicit SimConn(int port, int receiveBuffer = 0) : fd_(loopbackConnect(port, receiveBuffer)) {}
    ~SimConn()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SimConn(const SimConn &) = delete;
    SimConn &operator=(const SimConn &) = delete;
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void closeNow()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    // Sends operation op with the body written by fn (none when fn is empty).
    bool send(int op, const std::function<bool(XDR *, header *)> &fn = {})
    {
        std::vector<char> buf(1 << 20);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        header h;
        initheader(&h);
        h.operation = op;
        auto *f = fn ? &fn : nullptr;
        bool ok = xdr_encodemsg(&x, const_cast<std::function<bool(XDR *, header *)> *>(f), &h,
                                f != nullptr ? trampoline : nullptr);
        u_int len = xdr_getpos(&x);
        xdr_destroy(&x);
        return ok && sendRaw(buf.data(), len);
    }

    bool sendRaw(const char *data, size_t len)
    {
        size_t off = 0;
        while (off < len) {
            ssize_t w = ::send(fd_, data + off, len - off, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            off += static_cast<size_t>(w);
        }
        return true;
    }

    // The next message of operation op (others are kept for later reads), or one
    // with ok false after timeoutMs.
    SimMsg expect(int op, int timeoutMs = 10000)
    {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->hdr.operation == op) {
                SimMsg m = *it;
                kept_.erase(it);
                return m;
            }
        for (;;) {
            SimMsg m = read(timeoutMs);
            if (!m.ok || m.hdr.operation == op)
                return m;
            kept_.push_back(m);
        }
    }

    // The next message off the socket, whatever it is.
    SimMsg read(int timeoutMs = 10000)
    {
        SimMsg m;
        char hb[DAK_HEADER_LEN];
        if (!readAll(hb, DAK_HEADER_LEN, timeoutMs))
            return m;
        XDR x;
        xdrmem_create(&x, hb, DAK_HEADER_LEN, XDR_DECODE);
        bool ok = xdr_header(&x, &m.hdr);
        xdr_destroy(&x);
        if (!ok || m.hdr.length < 0 || m.hdr.length > (64 << 20))
            return m;
        m.body.resize(static_cast<size_t>(m.hdr.length));
        if (m.hdr.length > 0 && !readAll(m.body.data(), m.body.size(), timeoutMs))
            return m;
        m.ok = true;
        return m;
    }

    // True when the peer closed the connection within timeoutMs.
    bool closedByPeer(int timeoutMs = 5000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
    }

private:
    static bool_t trampoline(XDR *x, void *fn, header *h)
    {
        return (*static_cast<std::function<bool(XDR *, header *)> *>(fn))(x, h) ? 1 : 0;
    }
    bool readAll(char *p, size_t n, int timeoutMs)
    {
        size_t off = 0;
        while (off < n) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, timeoutMs) != 1)
                return false;
            ssize_t r = ::recv(fd_, p + off, n - off, 0);
            if (r <= 0)
                return false;
            off += static_cast<size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    std::deque<SimMsg> kept_;
};

}  // namespace kivtest
