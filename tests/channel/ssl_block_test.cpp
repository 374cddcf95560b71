// Blocking TLS client connections: the handshake with its time-out, the check of
// the server's certificate and name, and blocking reads and writes.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "channel/ssl.h"
#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "tests/channel/tls_pki.h"
#include "tests/support/support.h"

namespace {

using kivtest::LogCapture;
using kivtest::LoopbackPeer;
using kivtest::TestPki;
using kivtest::TlsServer;

// Echoes one message of n bytes.
std::function<void(SSL *)> echo(int n)
{
    // The server sends nothing back unless all n bytes arrived, so n has to equal the length of
    // the client's message.
    return [n](SSL *ssl) {
        std::string buf(static_cast<size_t>(n), '\0');
        if (sslreadblock(ssl, buf.data(), n) == n)
            sslwriteblock(ssl, buf.data(), n);
    };
}

// A client context and connection made by chanSSLConnect, freed at the end.
struct Client {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    int fd = -1;
    int rc = 0;
    int err = 0;
    // Runs the whole connection attempt and only records the outcome, so that a test can check
    // failures too. An rc of -2 means that no context could be made from param, which keeps it
    // apart from the -1 of a failed chanSSLConnect.
    Client(int port, const std::string &param, const char *host, const char *peers,
           int timeoutMs = 5000)
    {
        ctx = chanSSLinit(param.c_str(), 0);
        fd = kivtest::connectLoopback(port);
        // Cleared after the context and the socket were made, so that err belongs to the handshake
        // alone.
        dak_errno = 0;
        rc = ctx != nullptr ? chanSSLConnect(ctx, &ssl, param.c_str(), host, peers, fd, timeoutMs)
                            : -2;
        err = dak_errno;
    }
    // Works after any failure, as both free functions accept null. The descriptor is closed
    // separately; a test that closes it early must set fd to -1, or it would be closed twice.
    ~Client()
    {
        chan_SSL_free(ssl);
        chan_SSL_CTX_free(ctx);
        if (fd >= 0)
            close(fd);
    }
};

// The verdict of a handshake on the server's certificate: accepted, or refused with
// dak_errno 84, no connection and the line expected in the log out.
void expectVerdict(const Client &client, const std::string &out, bool accepted,
                   const char *line)
{
    // line is not looked at for an accepted certificate, so such rows may pass null; a refused one
    // needs a real string.
    if (accepted) {
        EXPECT_EQ(client.rc, 0) << out;
        return;
    }
    EXPECT_EQ(client.rc, -1);
    EXPECT_EQ(client.err, 84);
    EXPECT_EQ(client.ssl, nullptr);
    EXPECT_NE(out.find(line), std::string::npos) << out;
}

constexpr const char *kMismatch =
    "The SERVER_AUTH value specified in the kiv.conf file does not match value specified in "
    "the certificate.";

TEST(SslBlocking, HandshakeAndExchangeBothWays)
{
    const auto &pki = TestPki::get();
    // The rows change where the material comes from: the usual parameters on both sides, a CA
    // directory for the client, and a certificate and key in ASN1 files for the server.
    struct {
        std::string server;
        std::string client;
    } cases[] = {
        {pki.serverParam("hostA"), pki.clientParam()},
        {pki.serverParam("hostA"), "SSL[CAPATH=" + pki.caPath() + "]"},
        {"SSL[CERTIFICATE=" + pki.certDer("hostA") + ",PRIVATE_KEY=" + pki.keyDer("hostA")
             + ",FILETYPE=ASN1]",
         pki.clientParam("SERVER_AUTH=NONE")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.server + " / " + c.client);
        TlsServer server(c.server, echo(40));
        Client client(server.port(), c.client, "dakkd", "hostA");
        ASSERT_EQ(client.rc, 0) << client.err;
        ASSERT_NE(client.ssl, nullptr);
        char msg[40];
        // The values run from 0 to 273 before the cast: the first byte is a NUL and those from i =
        // 19 (133) on have the high bit set or wrap, so code that treated the data as text would
        // fail the comparison.
        for (int i = 0; i < 40; i++)
            msg[i] = static_cast<char>(i * 7);
        char back[40] = {};
        EXPECT_EQ(sslwriteblock(client.ssl, msg, 40), 40);
        EXPECT_EQ(sslreadblock(client.ssl, back, 40), 40);
        EXPECT_EQ(memcmp(msg, back, 40), 0);
        EXPECT_TRUE(server.accepted());
    }
}

TEST(SslBlocking, ReadCollectsRecordsAndFailsOnShutdown)
{
    const auto &pki = TestPki::get();
    // 28 bytes in two records (10 and 18), then a shutdown after 5 more.
    TlsServer server(pki.serverParam("hostA"), [](SSL *ssl) {
        // 33 bytes are the 10, 18 and 5 sent below. The letters start again after 26, which is why
        // the first 28 end in "yzab".
        char bytes[33];
        for (int i = 0; i < 33; i++)
            bytes[i] = static_cast<char>('a' + i % 26);
        SSL_write(ssl, bytes, 10);
        SSL_write(ssl, bytes + 10, 18);
        SSL_write(ssl, bytes + 28, 5);
    });
    Client client(server.port(), pki.clientParam(), "dakkd", nullptr);
    ASSERT_EQ(client.rc, 0);
    char buf[28];
    // SSL_read returns data from one record at a time, so a single call would give 10 bytes;
    // sslreadblock has to go on until all 28 are there.
    EXPECT_EQ(sslreadblock(client.ssl, buf, 28), 28);
    EXPECT_EQ(memcmp(buf, "abcdefghijklmnopqrstuvwxyzab", 28), 0);
    // Asking for nothing returns 0 at once, although 5 bytes are still on their way.
    EXPECT_EQ(sslreadblock(client.ssl, buf, 0), 0);
    // Only 5 of the 10 bytes come before the shutdown. The result is -1, not 5, so a caller never
    // learns of a partial read.
    EXPECT_EQ(sslreadblock(client.ssl, buf, 10), -1);
}

TEST(SslBlocking, WriteToAGonePeerFailsWithoutEndingTheProcess)
{
    const auto &pki = TestPki::get();
    // The server drops the connection right after the handshake; SIGPIPE keeps
    // its default action here, so a signal would end the test.
    TlsServer server(pki.serverParam("hostA"));
    Client client(server.port(), pki.clientParam(), "dakkd", nullptr);
    ASSERT_EQ(client.rc, 0);
    ASSERT_TRUE(server.accepted());
    // The first writes may still fit into socket buffers before the broken connection is noticed.
    // Up to 100 rounds of 64 KiB, about 6.5 MB, give the failure time to show.
    std::string big(64 * 1024, 'x');
    int rc = 0;
    for (int i = 0; i < 100 && rc >= 0; i++)
        rc = sslwriteblock(client.ssl, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(rc, -1);
}

TEST(SslBlocking, ClientRefusesACertificateOfAnotherCa)
{
    const auto &pki = TestPki::get();
    TlsServer server(pki.serverParam("foreign-hostA"));
    Client client(server.port(), pki.clientParam(), "dakkd", "hostA");
    EXPECT_EQ(client.rc, -1);
    EXPECT_EQ(client.ssl, nullptr);
    // An unknown CA ends the handshake itself with 86; a certificate that verifies but carries the
    // wrong name gives 84 in expectVerdict.
    EXPECT_EQ(client.err, 86);
    EXPECT_FALSE(server.accepted());
}

TEST(SslBlocking, HostModeComparesPeerNames)
{
    const auto &pki = TestPki::get();
    // peers is a list separated by blanks, where one match is enough and case does not count. A
    // name with a domain fits one without, as node1 fits node1.a, but two names with domains must
    // agree in full, so node1.a.b does not. Sharing only a beginning, as hostAB does with hostA,
    // is no match.
    struct {
        const char *cert;
        const char *peers;
        bool accepted;
        const char *log;
    } cases[] = {
        {"hostA", "hostA.site1", true, nullptr},
        {"hostA", "other  hostA.site1", true, nullptr},
        {"hostA", "HOSTA", true, nullptr},
        {"node1.a", "node1", true, nullptr},
        {"node1.a", "NODE1.A", true, nullptr},
        {"node1.a", "node1.a.b", false, kMismatch},
        {"hostA", "hostAB hostAB.site1", false, kMismatch},
        {"srvA", "hostA", false, kMismatch},
        {"hostA", "", false,
         "The peer host name is not provided. The sslServerAuth function will exit."},
        {"hostA", nullptr, false,
         "The peer host name is not provided. The sslServerAuth function will exit."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " for " + (c.peers != nullptr ? c.peers : "(null)"));
        TlsServer server(pki.serverParam(c.cert));
        // Has to exist before the client connects, since the line it must catch is logged during
        // chanSSLConnect.
        LogCapture log;
        Client client(server.port(), pki.clientParam("SERVER_AUTH=HOST"), "dakkd", c.peers);
        expectVerdict(client, log.take(), c.accepted, c.log);
    }
}

TEST(SslBlocking, NameModeResolvesTheOwnHostsEntry)
{
    const auto &pki = TestPki::get();
    kivtest::EnvGuard env;
    env.unset("MATCH_NAME");
    // Ties the certificate name srvA to the host hostA. The rows show that hostA.site1 is covered
    // by that entry, but no longer with MATCH_NAME=y, and that hostB and hostAB are not.
    const std::string authValue = "SERVER_AUTH={srv}hostA{srvA}";
    struct {
        const char *cert;
        const char *host;
        std::string extra;
        bool accepted;
    } cases[] = {
        {"srvA", "hostA.site1", authValue, true},
        {"srvA", "hostA", authValue, true},
        {"srvA", "hostB", authValue, false},
        {"srvA", "hostAB", authValue, false},
        {"srvA", "hostA.site1", authValue + ",MATCH_NAME=y", false},
        {"hostA", "hostA", "SERVER_AUTH={hostA}", true},
        // "hostA" NUL ".evil" is not the name hostA.
        {"nulname", "hostA", "SERVER_AUTH={hostA}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " on " + c.host + " with " + c.extra);
        TlsServer server(pki.serverParam(c.cert));
        LogCapture log;
        // This mode works from the own host name, so the null peers argument is no error here, as
        // it is with SERVER_AUTH=HOST.
        Client client(server.port(), pki.clientParam(c.extra), c.host, nullptr);
        expectVerdict(client, log.take(), c.accepted, kMismatch);
    }
    // The switch of the string went to the check, not into the environment.
    EXPECT_EQ(getenv("MATCH_NAME"), nullptr);
}

TEST(SslBlocking, HandshakeTimesOutOnASilentServer)
{
    const auto &pki = TestPki::get();
    // Atomic because the peer's callback sets it while this test is running its own code.
    std::atomic<bool> done{false};
    // Accepts the connection and says nothing until the client gives up.
    LoopbackPeer silent([&](int fd) {
        char c;
        while (read(fd, &c, 1) > 0) {
        }
        done = true;
    });
    Client client(silent.port(), pki.clientParam(), "dakkd", nullptr, 200);
    EXPECT_EQ(client.rc, -1);
    EXPECT_EQ(client.err, 27);
    // The peer reads until the connection ends, so the socket must be closed before join(), which
    // would otherwise wait forever. Setting fd to -1 stops the destructor from closing that number
    // again.
    close(client.fd);
    client.fd = -1;
    silent.join();
    EXPECT_TRUE(done);
}

TEST(SslBlocking, PeerClosingDuringTheHandshakeFails)
{
    const auto &pki = TestPki::get();
    LoopbackPeer closer([](int fd) {});
    Client client(closer.port(), pki.clientParam(), "dakkd", nullptr, 2000);
    EXPECT_EQ(client.rc, -1);
    // With a time-out two codes are accepted for the lost connection; with a time-out of 0 below,
    // only 86 is.
    EXPECT_TRUE(client.err == 86 || client.err == 26) << client.err;
    LoopbackPeer closer2([](int fd) {});
    Client blocking(closer2.port(), pki.clientParam(), "dakkd", nullptr, 0);
    EXPECT_EQ(blocking.rc, -1);
    EXPECT_EQ(blocking.err, 86);
}

TEST(SslBlocking, BadArguments)
{
    // An invalid non-null value, never followed, that shows chanSSLConnect resets the caller's
    // pointer even when it refuses the arguments.
    SSL *ssl = reinterpret_cast<SSL *>(0x1);
    dak_errno = 0;
    EXPECT_EQ(chanSSLConnect(nullptr, &ssl, nullptr, nullptr, nullptr, 3, 0), -1);
    EXPECT_EQ(ssl, nullptr);
    EXPECT_EQ(dak_errno, 1);
    char b[4];
    EXPECT_EQ(sslreadblock(nullptr, b, 4), -1);
    EXPECT_EQ(sslwriteblock(nullptr, b, 4), -1);
    EXPECT_EQ(sslchanblock(nullptr), -1);
    EXPECT_EQ(sslchanunblock(nullptr), -1);
    // Client's destructor relies on both calls accepting null, as it makes them after failed
    // handshakes too.
    chan_SSL_free(nullptr);
    chan_SSL_CTX_free(nullptr);
}

TEST(SslServer, RefusesATls11OnlyClient)
{
    const auto &pki = TestPki::get();
    TlsServer server(pki.serverParam("hostA"));
    SSL_CTX *ctx = kivtest::tls11OnlyClient();
    int fd = kivtest::connectLoopback(server.port());
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // SSL_connect returns 1 only for a completed handshake; 0 and negative values are both
    // failures.
    EXPECT_NE(SSL_connect(ssl), 1);
    // The refusal came from the server: the client did offer TLS 1.1.
    EXPECT_FALSE(server.accepted());
    EXPECT_EQ(server.reason(), SSL_R_UNSUPPORTED_PROTOCOL);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it needs
    // a close of its own.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
}

}  // namespace
