// Helpers of the channel-authentication tests: one poll loop that accepts on its
// listeners, a framing proxy that records (and can damage) what crosses the wire,
// and a raw peer that speaks the token messages by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include "channel/chanauth.h"
#include "channel/channel.h"
#include "tests/channel/sec_support.h"
#include "tests/support/support.h"

namespace authtest {

inline uint32_t be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void put32(std::string &s, uint32_t v)
{
    s += char(v >> 24);
    s += char(v >> 16);
    s += char(v >> 8);
    s += char(v);
}

// A whole frame: the 28-byte header (version 12, operation, body length, four
// zero words) and the body as given.
inline std::string frame(int operation, const std::string &body)
{
    std::string f;
    put32(f, 12);
    put32(f, static_cast<uint32_t>(operation));
    put32(f, static_cast<uint32_t>(body.size()));
    for (int i = 0; i < 4; i++)
        put32(f, 0);
    return f + body;
}

// A dak_lendata body: the count twice, the payload, zero padding to 4.
inline std::string lendata(const std::string &payload)
{
    std::string b;
    put32(b, static_cast<uint32_t>(payload.size()));
    put32(b, static_cast<uint32_t>(payload.size()));
    b += payload;
    b.append((4 - payload.size() % 4) % 4, '\0');
    return b;
}

inline std::string nameBlock(const std::string &name)
{
    std::string b = name.substr(0, 64);
    b.resize(64, '\0');
    return b;
}

// A frame as seen on the wire.
struct Frame {
    int operation = 0;
    std::string bytes;  // the whole frame
    int bodyLength() const { return static_cast<int>(be32(ub() + 8)); }
    // The payload count and payload of a dak_lendata body.
    int payloadCount() const { return bytes.size() >= 36 ? static_cast<int>(be32(ub() + 28)) : -1; }
    std::string payload() const
    {
        int n = payloadCount();
        return n >= 0 && bytes.size() >= 36u + n ? bytes.substr(36, n) : "";
    }
    const unsigned char *ub() const { return reinterpret_cast<const unsigned char *>(bytes.data()); }
};

inline struct sockaddr_in loopback(int port)
{
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads whole frames off a byte stream.
class FrameReader {
public:
    void feed(const char *p, size_t n) { buf_.append(p, n); }
    bool next(Frame &f)
    {
        if (buf_.size() < 28)
            return false;
        uint32_t len = be32(reinterpret_cast<const unsigned char *>(buf_.data()) + 8);
        if (buf_.size() < 28u + len)
            return false;
        f.bytes = buf_.substr(0, 28 + len);
        f.operation = static_cast<int>(be32(reinterpret_cast<const unsigned char *>(buf_.data()) + 4));
        buf_.erase(0, 28 + len);
        return true;
    }

private:
    std::string buf_;
};

// A TCP proxy in its own thread between one client and a target port. It forwards
// whole frames, records them per direction and can flip one payload byte of the
// next wrapped frame the client sends.
class Proxy {
public:
    explicit Proxy(int targetPort) : target_(targetPort)
    {
        lsock_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lsock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a = loopback(0);
        bind(lsock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        listen(lsock_, 4);
        socklen_t len = sizeof(a);
        getsockname(lsock_, reinterpret_cast<struct sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (pipe(stop_) != 0)
            stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~Proxy()
    {
        char c = 0;
        if (write(stop_[1], &c, 1) != 1) {
        }
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
        close(lsock_);
    }
    int port() const { return port_; }
    // Frames sent by the client (toServer true) or by the server.
    std::vector<Frame> frames(bool toServer)
    {
        std::lock_guard<std::mutex> g(m_);
        return toServer ? up_ : down_;
    }
    void corruptNextWrapped() { corrupt_ = true; }

private:
    void run()
    {
        struct pollfd a = {lsock_, POLLIN, 0}, s = {stop_[0], POLLIN, 0};
        struct pollfd first[2] = {a, s};
        if (poll(first, 2, -1) <= 0 || (first[1].revents & POLLIN))
            return;
        int c = accept(lsock_, nullptr, nullptr);
        int t = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in ta = loopback(target_);
        if (c < 0 || connect(t, reinterpret_cast<struct sockaddr *>(&ta), sizeof(ta)) != 0) {
            close(c);
            close(t);
            return;
        }
        FrameReader fromClient, fromServer;
        char buf[65536];
        for (;;) {
            struct pollfd p[3] = {{c, POLLIN, 0}, {t, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0 || (p[2].revents & POLLIN))
                break;
            bool done = false;
            for (int i = 0; i < 2 && !done; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP)))
                    continue;
                ssize_t n = read(p[i].fd, buf, sizeof(buf));
                if (n <= 0) {
                    done = true;
                    break;
                }
                FrameReader &r = i == 0 ? fromClient : fromServer;
                r.feed(buf, static_cast<size_t>(n));
                Frame f;
                while (r.next(f)) {
                    if (i == 0 && f.operation == CHAN_AUTH_WRAPPED && corrupt_.exchange(false))
                        f.bytes[40] ^= 0x01;
                    {
                        std::lock_guard<std::mutex> g(m_);
                        (i == 0 ? up_ : down_).push_back(f);
                    }
                    int to = i == 0 ? t : c;
                    if (send(to, f.bytes.data(), f.bytes.size(), MSG_NOSIGNAL) < 0)
                        done = true;
                }
            }
            if (done)
                break;
        }
        close(c);
        close(t);
    }

    int target_;
    int lsock_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::atomic<bool> corrupt_{false};
    std::mutex m_;
    std::vector<Frame> up_, down_;
    std::thread thread_;
};

// The poll loop of a test: runs passes, accepts on ready listeners and leaves
// failed channels to the test.
class Loop {
public:
    std::vector<chanRecord *> accepted;

    void pass(int timeoutMs = 20)
    {
        list_t *out = nullptr;
        _chanPoll_(nullptr, 0, &out, timeoutMs);
        if (out == nullptr)
            return;
        for (auto *c = reinterpret_cast<chanRecord *>(out->forw);
             c != reinterpret_cast<chanRecord *>(out); c = c->forw) {
            if (!c->connected && c->pollFlags == CHAN_POLL_READY && c->state == CHAN_OPEN) {
                chanRecord *n = _chanAccept_(c);
                if (n != nullptr)
                    accepted.push_back(n);
            }
        }
    }
    // Runs passes until cond holds; false after a bounded number of passes.
    bool until(const std::function<bool()> &cond, int passes = 300)
    {
        for (int i = 0; i < passes; i++) {
            if (cond())
                return true;
            pass();
        }
        return cond();
    }
};

// Parameters with one client-role and one server-role entry on one plug-in.
inline chanParams authParams(const std::string &plugin, const std::string &param)
{
    chanParams p;
    std::memset(&p, 0, sizeof(p));
    p.maxChannels = 64;
    static std::string keepPlugin, keepParam;
    keepPlugin = plugin;
    keepParam = param;
    static char cp[] = "client/${host}", sp[] = "server/${host}";
    for (int i = 0; i < 2; i++) {
        p.auth[i].role = i;
        p.auth[i].plugin = keepPlugin.data();
        p.auth[i].param = keepParam.empty() ? nullptr : keepParam.data();
        p.auth[i].clientPrincipal = cp;
        p.auth[i].serverPrincipal = sp;
    }
    p.authCount = 2;
    return p;
}

// Frees the file names _chanInit_ copied into the caller's entries.
inline void freeEntryFiles(chanParams &p)
{
    for (int i = 0; i < p.authCount; i++) {
        free(p.auth[i].pluginFile);
        p.auth[i].pluginFile = nullptr;
    }
}

inline std::string randomKeyHex()
{
    unsigned char k[32];
    RAND_bytes(k, sizeof(k));
    return kivtest::hexText(k, sizeof(k));
}

// A blocking socket peer that writes frames by hand and reads what comes back.
class RawPeer {
public:
    explicit RawPeer(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = loopback(port);
        ok_ = connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
    }
    ~RawPeer() { close(fd_); }
    bool ok() const { return ok_; }
    bool send(const std::string &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Collects what has arrived without waiting; true once the peer closed.
    bool drain()
    {
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                reader_.feed(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0)
                closed_ = true;
            break;
        }
        Frame f;
        while (reader_.next(f))
            frames.push_back(f);
        return closed_;
    }
    std::vector<Frame> frames;

private:
    int fd_ = -1;
    bool ok_ = false;
    bool closed_ = false;
    FrameReader reader_;
};

// The port a listening channel's socket is bound to.
inline int portOf(int sock)
{
    return sockfd_getport(sock);
}

}  // namespace authtest
