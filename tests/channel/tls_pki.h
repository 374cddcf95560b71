// A throw-away PKI for the TLS tests, made through the TLS library at test time,
// and a loopback peer that serves one connection on its own thread.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/support.h"

namespace kivtest {

// Certificates and keys in a temporary directory, each in PEM (<name>.pem,
// <name>.key) and DER (<name>.der, <name>.key.der):
//   ca                 the trusted CA, also reachable as capath/<hash>.0
//   hostA, srvA,       server certificates signed by ca (common names as named;
//   node1.a            node1.a is the one whose name the tests refuse)
//   client1            a client certificate signed by ca
//   nulname            signed by ca, common name "hostA" NUL ".evil"
//   foreign-ca         another CA, trusted by nobody
//   foreign-hostA      common name hostA, signed by foreign-ca
class TestPki {
public:
    std::string cert(const std::string &name) const { return dir_.file(name + ".pem"); }
    std::string key(const std::string &name) const { return dir_.file(name + ".key"); }
    std::string certDer(const std::string &name) const { return dir_.file(name + ".der"); }
    std::string keyDer(const std::string &name) const { return dir_.file(name + ".key.der"); }
    std::string caFile() const { return cert("ca"); }
    std::string caPath() const { return dir_.file("capath"); }

    // "SSL[CERTIFICATE=<name>.pem,PRIVATE_KEY=<name>.key" plus extra "]".
    std::string serverParam(const std::string &name, const std::string &extra = "") const;
    // "SSL[CAFILE=ca.pem" plus extra "]".
    std::string clientParam(const std::string &extra = "") const;

    // Made once per process.
    static const TestPki &get();

private:
    TestPki();
    TempDir dir_;
};

// A loopback listener whose thread accepts one connection, hands its socket to
// serve and closes it afterwards.
class LoopbackPeer {
public:
    explicit LoopbackPeer(std::function<void(int fd)> serve);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;
    int port() const { return port_; }
    const struct sockaddr *addr() const { return reinterpret_cast<const struct sockaddr *>(&addr_); }
    // Waits until serve has returned.
    void join();

private:
    int listenFd_ = -1;
    int port_ = 0;
    struct sockaddr_in addr_ {};
    std::thread thread_;
};

// A blocking TCP socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port);

// A TLS server on its own thread for one connection: the handshake with a
// context built from param (chanSSLinit), then serve on the connection, then
// an orderly shutdown.
class TlsServer {
public:
    explicit TlsServer(const std::string &param, std::function<void(SSL *)> serve = nullptr);
    int port() const { return peer_.port(); }
    const struct sockaddr *addr() const { return peer_.addr(); }
    // Whether the server handshake succeeded (waits for the thread).
    bool accepted();
    // The reason code of a failed server handshake (waits for the thread).
    int reason();

private:
    struct CtxFree {
        void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
    };
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;  // outlives the thread of peer_
    std::atomic<bool> accepted_{false};
    std::atomic<int> reason_{0};
    LoopbackPeer peer_;
};

// The daemon log on standard error at debug level, captured until take().
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string take();

private:
    StderrCapture cap_;
    bool open_ = true;
};

// Runs a blocking server handshake with ctx on fd; the connection, or null.
SSL *acceptTls(SSL_CTX *ctx, int fd);

// A client context that offers nothing but TLS 1.1.
SSL_CTX *tls11OnlyClient();

}  // namespace kivtest
