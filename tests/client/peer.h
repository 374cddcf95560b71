// Helpers of the client-library tests: a scripted master on loopback, message
// bodies encoded the way the master encodes them, and the per-test configuration
// (kiv.conf under KIV_ENVDIR, a hosts file under KIV_CONFDIR naming m1 and m2).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/dak_internal.h"
#include "wire/allocreply.h"
#include "wire/container.h"
#include "wire/md_alloc.h"
#include "tests/support/support.h"

namespace clienttest {

// The addresses the hosts file gives m1 and m2.
inline const char *const kM1Addr = "127.0.0.2";
inline const char *const kM2Addr = "127.0.0.3";

// A message body encoded with the wire layer's primitives.
class Body {
public:
    Body() : buf_(1 << 16) { xdrmem_create(&x_, buf_.data(), static_cast<u_int>(buf_.size()), XDR_ENCODE); }
    ~Body() { xdr_destroy(&x_); }
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
    Body &s(const char *text)
    {
        char *p = const_cast<char *>(text);
        EXPECT_TRUE(xdr_string2(&x_, &p));
        return *this;
    }
    Body &i(int v)
    {
        EXPECT_TRUE(xdr_int(&x_, &v));
        return *this;
    }
    Body &f(float v)
    {
        EXPECT_TRUE(xdr_float(&x_, &v));
        return *this;
    }
    Body &d(double v)
    {
        EXPECT_TRUE(xdr_double(&x_, &v));
        return *this;
    }
    Body &us(unsigned short v)
    {
        EXPECT_TRUE(xdr_u_short(&x_, &v));
        return *this;
    }
    // Codes anything else with a callable (XDR *) -> bool.
    template <class F>
    Body &with(F &&code)
    {
        EXPECT_TRUE(code(&x_));
        return *this;
    }
    std::string bytes() { return std::string(buf_.data(), xdr_getpos(&x_)); }
    operator std::string() { return bytes(); }

private:
    std::vector<char> buf_;
    XDR x_;
};

// The body of a name reply (reply 1) for peer version 12.
inline std::string unameBody(const char *cluster)
{
    return Body().s(cluster).s("master.example").f(3.2f).us(7);
}

// The body of a pushed container state change (operation 51) for peer version 12.
inline std::string containerStateBody(const char *id)
{
    return Body().s(id).i(2).s("alloc-1").s("client").i(0).i(0).i(0).i(0).i(0).i(0).i(0).i(0).i(0);
}

// The body of a multi-dimensional registration reply (314) holding nothing, for the
// client "md-client".
inline std::string mdRegistrationReply()
{
    kiv_registerreq held{const_cast<char *>("md-client"), const_cast<char *>("d"), nullptr, 0, 0};
    kiv_allocation_md_info_reply allocs{};
    dak_container_info_reply containers{};
    kiv_reclaim_md_info_reply reclaims{};
    return Body().with([&](XDR *x) {
        header hdr;
        initheader(&hdr);
        return kiv::xdrElement<xdr_kiv_registerreq>(x, &held, &hdr)
            && kiv::xdrElement<xdr_kiv_allocation_md_info_reply>(x, &allocs, &hdr)
            && kiv::xdrElement<xdr_dak_container_info_reply>(x, &containers, &hdr)
            && kiv::xdrElement<xdr_kiv_reclaim_md_info_reply>(x, &reclaims, &hdr);
    });
}

// The body of the multi-dimensional re-registration reply 333 of a master that holds
// no containers.
inline std::string noContainers()
{
    dak_container_info_reply containers{};
    return Body().with([&](XDR *x) {
        header hdr;
        initheader(&hdr);
        return kiv::xdrElement<xdr_dak_container_info_reply>(x, &containers, &hdr) != 0;
    });
}

// A registration reply: the master's record, no allocations, no containers and,
// unless old, one pending reclaim (of the extended form when ext).
inline std::string registrationReply(bool ext, bool old)
{
    dak_registerreq held{const_cast<char *>("c1"), const_cast<char *>("d"), nullptr, 0, 0};
    dak_allocation_info_reply allocs{};
    dak_container_info_reply containers{};
    reclaim r{const_cast<char *>("a1"), nullptr, 0, nullptr, 1};
    int value = 7;
    dak_reclaim_info_reply rr{1, &r, &value};
    reclaim_ext rx{const_cast<char *>("a1"), nullptr, 0, nullptr, 1, 0, nullptr};
    reclaim_ext *rxp = &rx;
    dak_reclaim_ext_info_reply xr{1, &rxp, &value};
    return Body().with([&](XDR *x) {
        header hdr;
        initheader(&hdr);
        bool ok = kiv::xdrElement<xdr_dak_registerreq>(x, &held, &hdr)
            && kiv::xdrElement<xdr_dak_allocation_info_reply>(x, &allocs, &hdr)
            && kiv::xdrElement<xdr_dak_container_info_reply>(x, &containers, &hdr);
        if (!ok || old)
            return ok;
        return ext ? kiv::xdrElement<xdr_dak_reclaim_ext_info_reply>(x, &xr, &hdr) != 0
                   : kiv::xdrElement<xdr_dak_reclaim_info_reply>(x, &rr, &hdr) != 0;
    });
}

// A whole message, header and body, as it travels.
inline std::string frame(int op, int status, const std::string &body)
{
    struct header h;
    initheader(&h);
    h.operation = op;
    h.status = status;
    h.length = static_cast<int>(body.size());
    char head[DAK_HEADER_LEN];
    XDR x;
    xdrmem_create(&x, head, DAK_HEADER_LEN, XDR_ENCODE);
    EXPECT_TRUE(xdr_header(&x, &h));
    xdr_destroy(&x);
    return std::string(head, DAK_HEADER_LEN) + body;
}

struct Message {
    struct header hdr{};
    std::string body;
};

// One accepted connection of the scripted master.
class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    // The next request; its operation must be op (any when op is -1). A connection
    // that ends or stays silent for 10 s fails the test and gives operation -1.
    Message expect(int op = -1)
    {
        Message m;
        m.hdr.operation = -1;
        char head[DAK_HEADER_LEN];
        if (!readAll(head, sizeof(head))) {
            ADD_FAILURE() << "no request (wanted operation " << op << ")";
            return m;
        }
        XDR x;
        xdrmem_create(&x, head, DAK_HEADER_LEN, XDR_DECODE);
        EXPECT_TRUE(xdr_header(&x, &m.hdr));
        xdr_destroy(&x);
        EXPECT_EQ(m.hdr.version, 12);
        if (m.hdr.length > 0) {
            m.body.resize(static_cast<size_t>(m.hdr.length));
            EXPECT_TRUE(readAll(m.body.data(), m.body.size()));
        }
        if (op >= 0) {
            EXPECT_EQ(m.hdr.operation, op);
        }
        return m;
    }

    // Sends a message; length gives a header length other than the body's, version
    // a peer version other than 12.
    void send(int op, int status, const std::string &body, int length = -1, int version = -1)
    {
        struct header h;
        initheader(&h);
        if (version >= 0)
            h.version = version;
        h.operation = op;
        h.status = status;
        h.length = length >= 0 ? length : static_cast<int>(body.size());
        char head[DAK_HEADER_LEN];
        XDR x;
        xdrmem_create(&x, head, DAK_HEADER_LEN, XDR_ENCODE);
        EXPECT_TRUE(xdr_header(&x, &h));
        xdr_destroy(&x);
        std::string all(head, DAK_HEADER_LEN);
        all += body;
        size_t done = 0;
        while (done < all.size()) {
            ssize_t n = ::send(fd_, all.data() + done, all.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "send failed";
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Sends bytes as they are: a message cut short, a header alone.
    void sendRaw(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "send failed";
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Whether the client has closed the connection (or shut it down) within 10 s.
    bool closedByClient()
    {
        char c;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return false;
        return recv(fd_, &c, 1, 0) == 0;
    }

    // Nothing more arrives within ms milliseconds.
    bool silentFor(int ms)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

private:
    bool readAll(char *buf, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
            ssize_t r = recv(fd_, buf + done, n - done, 0);
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }
    int fd_;
};

// A socket bound to a loopback address: listening (a master) or only bound (a host
// that refuses connections on the port).
class Peer {
public:
    Peer(const char *addr, int port, bool listening) : addr_(addr)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr, &sa.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
            ADD_FAILURE() << "bind " << addr << ":" << port << " failed";
        if (listening && listen(fd_, 8) != 0)
            ADD_FAILURE() << "listen failed";
        socklen_t len = sizeof(sa);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Peer()
    {
        join();
        if (fd_ >= 0)
            close(fd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int port() const { return port_; }

    // Accepts the next connection (within 10 s) and runs script on it on a thread
    // of its own; join() waits for the script to end.
    void serve(std::function<void(Conn &)> script)
    {
        join();
        thread_ = std::thread([this, script = std::move(script)] {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) {
                ADD_FAILURE() << "no connection to " << addr_;
                return;
            }
            Conn c(accept(fd_, nullptr, nullptr));
            script(c);
        });
    }

    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // Whether a connection waits to be accepted.
    bool hasPendingConnection()
    {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

private:
    std::string addr_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Decodes a captured request body with a codec of the wire layer (either form),
// under the request's own header.
template <auto Codec>
void decodeSent(const Message &m, kiv::XdrRecordOf<Codec> *rec)
{
    XDR x;
    xdrmem_create(&x, const_cast<char *>(m.body.data()), static_cast<u_int>(m.body.size()), XDR_DECODE);
    struct header h = m.hdr;
    EXPECT_TRUE(kiv::xdrCall<Codec>(&x, rec, &h));
    xdr_destroy(&x);
}

// Releases what decodeSent filled.
template <auto Codec>
void freeSent(kiv::XdrRecordOf<Codec> *rec)
{
    struct header h;
    initheader(&h);
    kiv::xdrFree<Codec>(rec, &h);
}

// Per-test configuration: kiv.conf in a directory named by KIV_ENVDIR, the hosts
// file in one named by KIV_CONFDIR; connection markers of m1 and m2 on the port
// are removed before and after.
class Config {
public:
    Config()
    {
        for (const char *k : {"KIV_MASTER_LIST", "KIV_MASTER_LIST_VUX", "KIV_KD_PORT", "KIV_KD_TS_PORT",
                              "KIV_CONNECT_TIMEOUT", "KIV_READ_TIMEOUT", "KIV_TRANSPORT_SECURITY",
                              "KIV_CLIENT_TS_PARAMS", "KIV_ENABLE_SUPPORT_IPV6", "KIV_PREFERRED_IP_MASK"})
            env.unset(k);
        env.set("KIV_ENVDIR", envDir.path());
        env.set("KIV_CONFDIR", confDir.path());
        confDir.write("hosts", std::string(kM1Addr) + " m1\n" + kM2Addr + " m2\n");
    }
    ~Config() { clearMarkers(); }

    // Writes kiv.conf with the master list and port and any further lines.
    void write(const std::string &masters, int port, const std::string &more = "")
    {
        port_ = port;
        clearMarkers();
        envDir.write("kiv.conf", "KIV_MASTER_LIST=\"" + masters + "\"\nKIV_KD_PORT=" + std::to_string(port)
                                     + "\n" + more);
    }

    static std::string marker(const char *host, int port)
    {
        char buf[1024];
        return kiv::getConnPath(buf, host, port);
    }
    static bool exists(const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    void clearMarkers()
    {
        if (port_ > 0)
            for (const char *h : {"m1", "m2"})
                unlink(marker(h, port_).c_str());
    }

    kivtest::TempDir envDir;
    kivtest::TempDir confDir;
    kivtest::EnvGuard env;

private:
    int port_ = 0;
};

// The event codes queued on a handle, head first.
inline std::vector<int> queuedCodes(dak_handle_t *h)
{
    std::vector<int> codes;
    link_t *cursor = nullptr;
    traverseInit(h->eventQueue, &cursor);
    while (auto *m = static_cast<dak_message_t *>(traverseLink(&cursor)))
        codes.push_back(m->code);
    return codes;
}

// A master on m2 and a handle opened to it through kiv.conf; script runs on the
// master's side of the connection.
class Session {
public:
    explicit Session(const std::string &more = "") : master(kM2Addr, 0, true)
    {
        conf.write("m2", master.port(), more);
    }
    ~Session()
    {
        dak_close(h);
        master.join();
    }
    // Opens the handle with the master running script.
    dak_handle_t *open(std::function<void(Conn &)> script)
    {
        master.serve(std::move(script));
        h = dak_open(nullptr);
        EXPECT_NE(h, nullptr) << dak_strerror(dak_errno);
        return h;
    }
    // Waits for the master's script to end.
    void finish() { master.join(); }

    Config conf;
    Peer master;
    dak_handle_t *h = nullptr;
};

}  // namespace clienttest
