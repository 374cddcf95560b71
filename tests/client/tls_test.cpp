#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "tests/channel/tls_pki.h"
#include "tests/client/peer.h"

namespace {

using clienttest::Body;
using clienttest::Config;
using clienttest::unameBody;

using clienttest::frame;

bool readTls(SSL *ssl, char *buf, int n)
{
    int done = 0;
    while (done < n) {
        int r = SSL_read(ssl, buf + done, n - done);
        if (r <= 0)
            return false;
        done += r;
    }
    return true;
}

TEST(TlsHandle, RequestsAndRepliesTravelOverTls)
{
    const kivtest::TestPki &pki = kivtest::TestPki::get();
    kivtest::TlsServer server(pki.serverParam("hostA"), [](SSL *ssl) {
        char head[DAK_HEADER_LEN];
        ASSERT_TRUE(readTls(ssl, head, DAK_HEADER_LEN));
        struct header h;
        XDR x;
        xdrmem_create(&x, head, DAK_HEADER_LEN, XDR_DECODE);
        ASSERT_TRUE(xdr_header(&x, &h));
        xdr_destroy(&x);
        EXPECT_EQ(h.operation, 0);
        // A pushed event, the reply and another event in one TLS record: what
        // follows the first message waits decrypted inside the TLS layer while the
        // socket shows nothing more.
        std::string both = frame(51, 0, clienttest::containerStateBody("c1")) + frame(1, 0, unameBody("tls-cluster"))
                         + frame(51, 0, clienttest::containerStateBody("c2"));
        ASSERT_EQ(SSL_write(ssl, both.data(), static_cast<int>(both.size())), static_cast<int>(both.size()));
        char c;
        SSL_read(ssl, &c, 1);  // until the client goes
    });
    Config conf;
    conf.confDir.write("hosts", "127.0.0.1 tlsmaster\n");
    conf.write("tlsmaster", 1,
               "KIV_TRANSPORT_SECURITY=SSL\nKIV_READ_TIMEOUT=5\nKIV_KD_TS_PORT=" + std::to_string(server.port())
                   + "\nKIV_CLIENT_TS_PARAMS=\"" + pki.clientParam() + "\"\n");
    dak_handle_t *h = dak_open(nullptr);
    ASSERT_NE(h, nullptr) << dak_errno << " " << dak_strerror(dak_errno);
    // Closed on every way out, so the server's read ends.
    std::unique_ptr<dak_handle_t, void (*)(dak_handle_t *)> closer(h, dak_close);
    EXPECT_EQ(h->transport, 1);
    EXPECT_NE(h->ssl, nullptr);
    EXPECT_EQ(h->libconf->port, server.port());
    dakname *name = dak_uname(h);
    ASSERT_NE(name, nullptr) << dak_errno;
    EXPECT_STREQ(name->clusterName, "tls-cluster");
    dak_free_uname(name);
    EXPECT_EQ(clienttest::queuedCodes(h), (std::vector<int>{3}));
    // The wait sees the queued event, then the one the TLS layer holds, then nothing.
    struct timeval none = {0, 0};
    dak_message_t m{};
    for (const char *id : {"c1", "c2"}) {
        EXPECT_EQ(dak_select(h, &none), 1) << id;
        ASSERT_EQ(dak_read(h, &m), 0) << id;
        ASSERT_EQ(m.code, 3);
        EXPECT_STREQ(static_cast<containerstatechg *>(m.content)->containerId, id);
        dak_clear_message(&m);
    }
    EXPECT_EQ(dak_select(h, &none), 0);
    closer.reset();
    EXPECT_TRUE(server.accepted());
}

TEST(TlsHandle, AnUntrustedServerFailsTheOpen)
{
    const kivtest::TestPki &pki = kivtest::TestPki::get();
    kivtest::TlsServer server(pki.serverParam("foreign-hostA"));
    Config conf;
    conf.confDir.write("hosts", "127.0.0.1 tlsmaster\n");
    conf.write("tlsmaster", 1,
               "KIV_TRANSPORT_SECURITY=SSL\nKIV_READ_TIMEOUT=5\nKIV_KD_TS_PORT=" + std::to_string(server.port())
                   + "\nKIV_CLIENT_TS_PARAMS=\"" + pki.clientParam() + "\"\n");
    dak_errno = 0;
    EXPECT_EQ(dak_open(nullptr), nullptr);
    // The TLS layer's own number stays (one of its three).
    EXPECT_GE(dak_errno, 84);
    EXPECT_LE(dak_errno, 86);
    EXPECT_FALSE(server.accepted());
}

}  // namespace
