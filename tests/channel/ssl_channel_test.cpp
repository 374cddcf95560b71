// TLS channels of the table: listeners, accepted and opened channels, the
// handshakes inside poll passes, and framed reads and writes over TLS.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <thread>

#include "channel/chan_internal.h"
#include "channel/channel.h"
#include "foundation/liberr.h"
#include "tests/channel/chantest.h"
#include "tests/channel/tls_pki.h"

namespace {

using chantest::heapCopy;
using chantest::init;
using chantest::message;
using chantest::pump;
using kivtest::LogCapture;
using kivtest::TestPki;

// What the connect callback of an asynchronous open was told.
std::atomic<int> gConnected{-1};
// Stores the verdict alone: 1 for a finished connect, 0 for a failed one. The value -1 stays as
// the mark for "not called yet", so a test that waits on it has to put -1 back before it opens a
// channel.
void onConnect(chanRecord *, int ok)
{
    gConnected = ok;
}

// A TLS listener on a port the system picks.
chanRecord *tlsListener(const std::string &param, int *port, const char *localName = "hostA")
{
    // Port 0 lets the system choose, so the real number has to be read back from the socket before
    // a client can be pointed at it.
    int s = chanSSLServerSocket(0, param.c_str(), localName);
    EXPECT_GE(s, 0) << dak_errno;
    // EXPECT_GE only records the failure and carries on, so the function must leave by itself. The
    // caller then gets a null record and an unchanged port.
    if (s < 0)
        return nullptr;
    *port = sockfd_getport(s);
    // The call returns a descriptor, not a record. The newest record stands at the head of the
    // active list, so it is fetched from there before anything else is opened, and the comparison
    // with s confirms that it is the right one.
    auto *l = reinterpret_cast<chanRecord *>(kiv::chanActive()->forw);
    EXPECT_EQ(l->sock, s);
    return l;
}

// Client context of the test, freed at the end of the scope.
struct Ctx {
    // The open calls fill this through its address. It stays null when no context could be built,
    // and a later open given the same address reuses what is already there.
    SSL_CTX *ctx = nullptr;
    ~Ctx() { chan_SSL_CTX_free(ctx); }
};

// A listener, an asynchronous client and the accepted channel, pumped until the
// client's handshake has ended one way or the other.
struct Pair {
    // The three records belong to the channel table, not to this struct. There is no destructor
    // that closes them, so a test that builds several pairs in one table closes all three between
    // rounds.
    chanRecord *listener = nullptr;
    chanRecord *client = nullptr;
    chanRecord *server = nullptr;
    Ctx ctx;
    int port = 0;

    // Fatal gtest assertions cannot be used in a constructor. A step that fails therefore returns
    // early and leaves the later pointers null, and each test checks the members it needs before
    // it uses them.
    Pair(const std::string &serverParam, const std::string &clientParam,
         const char *peerNames = "hostA")
    {
        // The result is a global shared by all pairs. Without the reset, the verdict of an earlier
        // client would count as the answer of this one.
        gConnected = -1;
        listener = tlsListener(serverParam, &port);
        if (listener == nullptr)
            return;
        auto addr = chantest::loopback(port);
        client = _chanSSLOpenAsync_(chantest::sa(addr), 5000, &ctx.ctx, onConnect,
                                    clientParam.c_str(), "dakkd", peerNames);
        if (client == nullptr)
            return;
        // Both ends live in one thread, so accepting has to happen between the poll passes: the
        // client cannot finish its handshake until the server side exists and answers. The null
        // check makes sure that only one connection is accepted.
        pump([&] {
            if (server == nullptr && listener->pollFlags == CHAN_POLL_READY)
                server = _chanAccept_(listener);
            // Both conditions are needed. A verdict alone could arrive while server is still null,
            // and an accepted channel alone says nothing about the client's handshake. If one of
            // them never comes true, the pump runs out of passes and the test sees it in the
            // members.
            return gConnected != -1 && server != nullptr;
        });
    }
};

TEST(SslChannel, ListenerAndAsyncClientHandshakeInPollPassesAndExchangeMessages)
{
    init();
    const auto &pki = TestPki::get();
    // The client looks for its peer as hostA.site1 while the server presents the hostA
    // certificate. A verdict of 1 below therefore also shows that the HOST check lets this pair of
    // names through.
    Pair p(pki.serverParam("hostA"), pki.clientParam("SERVER_AUTH=HOST"), "hostA.site1");
    ASSERT_NE(p.client, nullptr);
    EXPECT_EQ(p.client->state, CHAN_OPEN);
    ASSERT_EQ(gConnected, 1);
    ASSERT_NE(p.server, nullptr);
    EXPECT_EQ(chanSecurityType(p.client), 1);
    EXPECT_EQ(chanSecurityType(p.server), 1);
    // No handshake flag may be left on the client once its callback has reported success. The
    // server's flags are checked only after the first message, because the pair can be returned
    // while the server still has handshake steps ahead.
    EXPECT_EQ(p.client->sslFlags, 0);
    EXPECT_STREQ(p.server->sslParam, p.listener->sslParam);
    EXPECT_STREQ(p.server->sslLocalName, "hostA");

    std::string request = message(5, "hello over tls");
    // The queue is given its own heap copy, which the test never frees. The string itself is kept
    // to compare with what arrives.
    ASSERT_EQ(_chanEnque_(p.client, heapCopy(request), static_cast<int>(request.size())), 0);
    ASSERT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_READY; }));
    EXPECT_EQ(p.server->sslFlags, 0);
    chanBuffer *in = _chanDequeue_(p.server);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::string(in->data, static_cast<size_t>(in->length)), request);
    _chanFreeBuf_(in);

    // A TLS record carries at most 16384 bytes of plain text, so a body of 70000 bytes needs at
    // least five records. The client has to gather them over several reads before the channel may
    // become ready.
    std::string reply = message(6, std::string(70000, 'r'));
    ASSERT_EQ(_chanEnque_(p.server, heapCopy(reply), static_cast<int>(reply.size())), 0);
    ASSERT_TRUE(pump([&] { return p.client->pollFlags == CHAN_POLL_READY; }));
    in = _chanDequeue_(p.client);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(chantest::decoded(in).operation, 6);
    EXPECT_EQ(std::string(in->data, static_cast<size_t>(in->length)), reply);
    _chanFreeBuf_(in);
    // The client has the whole reply by now, so the written buffer must have left the server's
    // send queue.
    EXPECT_EQ(p.server->send->count, 0);
}

TEST(SslChannel, BlockingOpenWritesAndReadsThenServesInThePollPass)
{
    init();
    const auto &pki = TestPki::get();
    std::string request = message(7, "blocking");
    std::string reply = message(8, "pushed");
    // Echoes the request, then pushes one more message.
    kivtest::TlsServer server(pki.serverParam("hostA"), [&](SSL *ssl) {
        // The buffer has exactly the size of the request, so the blocking read returns once the
        // request is complete and does not wait for more.
        std::string buf(request.size(), '\0');
        if (sslreadblock(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
            sslwriteblock(ssl, buf.data(), static_cast<int>(buf.size()));
            sslwriteblock(ssl, reply.data(), static_cast<int>(reply.size()));
        }
        char c;
        // Keeps the callback, and with it the connection, alive until the client has read the
        // pushed message. Returning at once would let the close compete with the reads under test.
        SSL_read(ssl, &c, 1);  // until the client closes
    });
    Ctx ctx;
    auto addr = chantest::loopback(server.port());
    chanRecord *ch = _chanSSLOpen_(chantest::sa(addr), 5000, pki.clientParam().c_str(), &ctx.ctx,
                                   "dakkd", "hostA");
    ASSERT_NE(ch, nullptr) << dak_errno;
    ASSERT_NE(ctx.ctx, nullptr);
    EXPECT_EQ(ch->state, CHAN_OPEN);
    EXPECT_EQ(ch->secType, 1);
    EXPECT_EQ(ch->connected, 1);
    EXPECT_EQ(ch->who, std::to_string(server.port()) + "@127.0.0.1");

    // chanWriteBlock takes a writable pointer, so it works on a copy and request stays intact for
    // the comparison with the echo.
    std::string tmp = request;
    EXPECT_EQ(chanWriteBlock(ch, tmp.data(), static_cast<int>(tmp.size())),
              static_cast<int>(tmp.size()));
    std::string back(request.size(), '\0');
    // Reads exactly the length of the echo. Asking for more would take bytes of the pushed reply,
    // and the poll pass would then start decoding in the middle of a message.
    EXPECT_EQ(sslreadblock(static_cast<SSL *>(ch->ssl), back.data(), static_cast<int>(back.size())),
              static_cast<int>(back.size()));
    EXPECT_EQ(back, request);

    // Back to non-blocking use: the pushed message arrives through the poll pass.
    sslchanunblock(static_cast<SSL *>(ch->ssl));
    // The pushed reply is left for the normal receive path, which shows that a channel opened and
    // used in blocking mode can be served by poll passes afterwards.
    ASSERT_TRUE(pump([&] { return ch->pollFlags == CHAN_POLL_READY; }));
    chanBuffer *in = _chanDequeue_(ch);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::string(in->data, static_cast<size_t>(in->length)), reply);
    _chanFreeBuf_(in);
    _chanClose_(ch);
    EXPECT_TRUE(server.accepted());
}

TEST(SslChannel, BlockingOpenFailuresGiveTheRecordBack)
{
    init();
    const auto &pki = TestPki::get();
    // The number of free records before any attempt. It is compared after the refused connection
    // and the refused handshake, so a record lost by either of them would show.
    int before = kiv::chanInactive()->count;
    Ctx ctx;
    // Nobody listens on this port, so the open fails at the TCP connect, before any handshake.
    auto closed = chantest::loopback(chantest::closedPort());
    EXPECT_EQ(_chanSSLOpen_(chantest::sa(closed), 1000, pki.clientParam().c_str(), &ctx.ctx,
                            "dakkd", nullptr),
              nullptr);
    kivtest::TlsServer foreign(pki.serverParam("foreign-hostA"));
    auto addr = chantest::loopback(foreign.port());
    // Here the TCP connect succeeds and the handshake fails, because the server's certificate
    // comes from a CA that the client was not given. This is the path that leaves error 86,
    // whereas a context that cannot be built leaves 85.
    EXPECT_EQ(_chanSSLOpen_(chantest::sa(addr), 5000, pki.clientParam().c_str(), &ctx.ctx, "dakkd",
                            nullptr),
              nullptr);
    EXPECT_EQ(dak_errno, 86);
    EXPECT_EQ(kiv::chanInactive()->count, before);
    // A context that cannot be built leaves the caller's pointer empty.
    SSL_CTX *none = nullptr;
    // The string is well formed but names no CA to verify the server with, and its cipher is
    // unknown. The address still has a listener behind it, so the failure cannot come from the
    // connect.
    EXPECT_EQ(_chanSSLOpen_(chantest::sa(addr), 1000, "SSL[CIPHER=x]", &none, "dakkd", nullptr),
              nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(dak_errno, 85);
}

TEST(SslChannel, AsyncClientRefusesAServerOfAForeignCa)
{
    init();
    const auto &pki = TestPki::get();
    // The capture must exist before the pair, because the handshake and its log lines happen
    // inside the constructor of Pair.
    LogCapture log;
    Pair p(pki.serverParam("foreign-hostA"), pki.clientParam());
    ASSERT_NE(p.client, nullptr);
    // A failed handshake is reported through the callback with 0. A caller that waits for the
    // callback is therefore not left hanging.
    EXPECT_EQ(gConnected, 0);
    EXPECT_EQ(p.client->state, CHAN_DORMANT);
    // The server's side of the broken handshake fails too.
    if (p.server != nullptr) {
        EXPECT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_FAILED; }));
    }
    std::string out = log.take();
    EXPECT_NE(out.find("The OpenSSL API SSL_connect() could not complete the SSL handshake to "
                       "connect with SSL ("),
              std::string::npos)
        << out;
    // This is OpenSSL's own reason text. It tells a rejected certificate from a handshake that
    // broke for some other cause, which would also give a verdict of 0.
    EXPECT_NE(out.find("certificate verify failed"), std::string::npos) << out;
}

TEST(SslChannel, AsyncClientNameCheckRefusalFailsTheConnect)
{
    init();
    const auto &pki = TestPki::get();
    LogCapture log;
    // The CA is the right one here, so the chain verifies and only the names can cause a refusal:
    // the certificate node1.a does not serve a peer looked for as node1.a.b.
    Pair p(pki.serverParam("node1.a"), pki.clientParam("SERVER_AUTH=HOST"), "node1.a.b");
    ASSERT_NE(p.client, nullptr);
    EXPECT_EQ(gConnected, 0);
    EXPECT_NE(log.take().find("The SERVER_AUTH value specified in the kiv.conf file does not "
                              "match value specified in the certificate."),
              std::string::npos);
}

TEST(SslChannel, ServerRefusesATls11OnlyClient)
{
    init();
    const auto &pki = TestPki::get();
    int port = 0;
    // Pair cannot be used here, since its client is a channel whose context starts at TLS 1.2. The
    // listener is made alone and a bare OpenSSL client connects to it.
    chanRecord *l = tlsListener(pki.serverParam("hostA"), &port);
    ASSERT_NE(l, nullptr);
    LogCapture log;
    // SSL_connect returns 1, 0 or a negative value, so 2 marks a client that has not finished yet.
    std::atomic<int> clientResult{2};
    // The client blocks in SSL_connect until the server answers, and the server answers only
    // inside the pump of the main thread. In a single thread the two would wait for each other
    // forever.
    std::thread client([&] {
        SSL_CTX *ctx = kivtest::tls11OnlyClient();
        int fd = kivtest::connectLoopback(port);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        clientResult = SSL_connect(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    });
    chanRecord *server = nullptr;
    bool refused = false;
    pump([&] {
        if (server == nullptr && l->pollFlags == CHAN_POLL_READY) {
            // Cleared right before the accept, so that an 86 left by an earlier call cannot pass
            // for a refusal by this one.
            dak_errno = 0;
            server = _chanAccept_(l);
            // A hello that is already in fails the first handshake step.
            refused = server == nullptr && dak_errno == 86;
        }
        // The second way to be refused: the hello arrived after the accept, so the handshake
        // failed in a later poll pass on a record that already existed. Which way is taken depends
        // on timing, and both count.
        if (server != nullptr && server->pollFlags == CHAN_POLL_FAILED)
            refused = true;
        return refused;
    });
    // The client thread writes clientResult and reads port by reference, so it has to end before
    // the result is checked and before the locals go away.
    client.join();
    std::string out = log.take();
    EXPECT_TRUE(refused);
    EXPECT_NE(clientResult, 1);
    EXPECT_NE(out.find("chanSSLAccept: SSL_accept() failed ("), std::string::npos) << out;
    EXPECT_NE(out.find("unsupported protocol"), std::string::npos) << out;
}

TEST(SslChannel, ServerWithClientCertificatesChecksTheirNames)
{
    init();
    const auto &pki = TestPki::get();
    // The braces without a host name give the default entry, so client1 is the name wanted from
    // each client. CAFILE is what the server verifies the client certificates with.
    const std::string server =
        pki.serverParam("hostA", "SERVER_AUTH={client1},CAFILE=" + pki.caFile());
    // The three rows separate the checks: a certificate with the wanted name, one that is refused
    // only for its name, and no certificate at all, which OpenSSL itself refuses.
    struct {
        std::string client;
        bool accepted;
        const char *log;
    } cases[] = {
        {pki.clientParam("CERTIFICATE=" + pki.cert("client1") + ",PRIVATE_KEY=" + pki.key("client1")),
         true, ""},
        {pki.clientParam("CERTIFICATE=" + pki.cert("srvA") + ",PRIVATE_KEY=" + pki.key("srvA")),
         false, "does not match value specified in the certificate."},
        {pki.clientParam(), false, "peer did not return a certificate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.client);
        LogCapture log;
        Pair p(server, c.client);
        ASSERT_NE(p.client, nullptr);
        ASSERT_NE(p.server, nullptr);
        if (c.accepted) {
            // The verdict of the client is checked only for the accepted row. With TLS 1.3 a
            // client can finish its handshake before the server has judged its certificate, so a
            // refused client may still have been told 1.
            ASSERT_EQ(gConnected, 1);
            std::string m = message(3, "cert");
            _chanEnque_(p.client, heapCopy(m), static_cast<int>(m.size()));
            // A delivered message proves that the server side has finished its handshake too,
            // which the client's verdict alone does not.
            EXPECT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_READY; }));
        } else {
            // The refusal shows on the server's record, possibly some passes after the client was
            // done, so it has to be pumped for.
            EXPECT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_FAILED; }));
        }
        std::string out = log.take();
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
        _chanClose_(p.client);
        _chanClose_(p.server);
        _chanClose_(p.listener);
        // Closed records stay on the active list until the next pass recycles them. One pass
        // without waiting clears the table for the next round.
        pump([] { return true; }, 1, 0);
    }
}

// Installed as the operation check: a nonzero result lets the header through and 0 refuses it.
// Only operation 99 is refused, so other messages would still pass.
int refuse99(struct header *h)
{
    return h->operation != 99;
}

TEST(SslChannel, RefusedOperationFailsTheChannelAndIsNeverDelivered)
{
    init({.opCheck = refuse99});
    const auto &pki = TestPki::get();
    Pair p(pki.serverParam("hostA"), pki.clientParam());
    ASSERT_EQ(gConnected, 1);
    ASSERT_NE(p.server, nullptr);
    LogCapture log;
    // With an empty body the message is a header and nothing else, so the refusal has to come from
    // the header alone.
    std::string m = message(99, "");
    _chanEnque_(p.client, heapCopy(m), static_cast<int>(m.size()));
    ASSERT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_FAILED; }));
    // The server knows its peer by the client's local port, so the expected name is built from the
    // client's socket and not from the listener's port.
    std::string who = std::to_string(sockfd_getport(p.client->sock)) + "@127.0.0.1";
    std::string out = log.take();
    EXPECT_NE(out.find("sslchanasyncread(): invalid 99 operation code received socket "
                       + std::to_string(p.server->sock) + " from " + who + ", abort connection"),
              std::string::npos)
        << out;
    // Later passes keep it failed rather than offering the refused header.
    for (int i = 0; i < 3; i++) {
        // The predicate is true at once, so each round runs a single short pass. The refused
        // header still lies in the receive buffer, and a pass that looked only at complete buffers
        // would offer it as a message.
        pump([] { return true; }, 1, 10);
        EXPECT_NE(p.server->pollFlags, CHAN_POLL_READY);
        // The read is also called directly, so the check does not depend on whether the pass
        // itself reads from a failed channel. It must fail again instead of starting on a new
        // header.
        sslchanasyncread(p.server);
        EXPECT_EQ(p.server->pollFlags, CHAN_POLL_FAILED);
    }
}

TEST(SslChannel, BodyLengthsOutsideTheBoundAreUndecodableHeaders)
{
    init();
    const auto &pki = TestPki::get();
    // The two values lie directly outside the accepted range, one below 0 and one above
    // CHAN_MAX_BODY, so a bound that is off by one would let one of them through.
    for (int length : {-1, CHAN_MAX_BODY + 1}) {
        SCOPED_TRACE(length);
        Pair p(pki.serverParam("hostA"), pki.clientParam());
        ASSERT_EQ(gConnected, 1);
        ASSERT_NE(p.server, nullptr);
        LogCapture log;
        // Only the header is sent. A server that believed the length would wait for a body, and
        // the channel would not reach the failed state.
        std::string h = chantest::headerBytes(5, length);
        _chanEnque_(p.client, heapCopy(h), static_cast<int>(h.size()));
        ASSERT_TRUE(pump([&] { return p.server->pollFlags == CHAN_POLL_FAILED; }));
        std::string out = log.take();
        EXPECT_NE(out.find("sslchanasyncread(): failed decode header from " + std::string(p.server->who)),
                  std::string::npos)
            << out;
        // The one receive buffer still has the length of a header: the bad length was never used
        // to enlarge it or to add a second buffer for the body.
        EXPECT_EQ(p.server->recv->count, 1);
        EXPECT_EQ(reinterpret_cast<chanBuffer *>(p.server->recv->forw)->length, DAK_HEADER_LEN);
        _chanClose_(p.client);
        _chanClose_(p.server);
        _chanClose_(p.listener);
        pump([] { return true; }, 1, 0);
    }
}

TEST(SslChannel, MessageInSmallRecordsIsReadyOnlyWhenWhole)
{
    init();
    const auto &pki = TestPki::get();
    Pair p(pki.serverParam("hostA"), pki.clientParam());
    ASSERT_EQ(gConnected, 1);
    ASSERT_NE(p.server, nullptr);
    std::string m = message(4, "split into many records");
    // One queued piece is one TLS record: a step writes at most one buffer.
    for (size_t off = 0, n = 1; off < m.size(); off += n, n = n % 5 + 1) {
        // The sizes run 1, 2, 3, 4, 5 and start again. With a 28 byte header and 23 bytes of text
        // the 51 bytes become 18 pieces. The tenth covers bytes 25 to 29, so one record holds the
        // end of the header and the start of the body. substr would shorten a last piece that ran
        // over the end.
        std::string piece = m.substr(off, n);
        _chanEnque_(p.client, heapCopy(piece), static_cast<int>(piece.size()));
    }
    bool early = false;
    ASSERT_TRUE(pump([&] {
        // A channel that is ready while the client still has pieces queued was announced before
        // its message was whole. The flag keeps this, since the pump ends in that same pass.
        if (p.server->pollFlags == CHAN_POLL_READY && p.client->send->count > 0)
            early = true;
        return p.server->pollFlags == CHAN_POLL_READY;
    }, 400));
    EXPECT_FALSE(early);
    chanBuffer *in = _chanDequeue_(p.server);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::string(in->data, static_cast<size_t>(in->length)), m);
    _chanFreeBuf_(in);
}

TEST(SslChannel, DecryptedDataWaitingIsServedWithoutNewInput)
{
    init();
    const auto &pki = TestPki::get();
    int port = 0;
    chanRecord *l = tlsListener(pki.serverParam("hostA"), &port);
    ASSERT_NE(l, nullptr);
    std::string first = message(1, "one");
    std::string second = message(2, "two");
    std::atomic<bool> release{false};
    // The client uses blocking calls, so it needs its own thread while the main thread pumps the
    // server's half of the handshake.
    std::thread client([&] {
        Ctx ctx;
        ctx.ctx = chanSSLinit(pki.clientParam().c_str(), 0);
        int fd = kivtest::connectLoopback(port);
        SSL *ssl = nullptr;
        if (chanSSLConnect(ctx.ctx, &ssl, nullptr, "dakkd", nullptr, fd, 5000) == 0) {
            // Both messages in one record.
            std::string both = first + second;
            sslwriteblock(ssl, both.data(), static_cast<int>(both.size()));
            // The client stays connected and silent. Closing now would make the server's socket
            // readable, and the second message could then be served for the wrong reason.
            while (!release)
                std::this_thread::yield();
        }
        chan_SSL_free(ssl);
        close(fd);
    });
    // Runs on every way out, including a failed ASSERT. Destroying a thread that is still joinable
    // ends the process, and joining without setting release first would wait forever on the
    // spinning client.
    struct Joiner {
        std::atomic<bool> &release;
        std::thread &t;
        ~Joiner()
        {
            release = true;
            t.join();
        }
    } joiner{release, client};
    chanRecord *server = nullptr;
    ASSERT_TRUE(pump([&] {
        if (server == nullptr && l->pollFlags == CHAN_POLL_READY)
            server = _chanAccept_(l);
        return server != nullptr && server->pollFlags == CHAN_POLL_READY;
    }));
    chanBuffer *in = _chanDequeue_(server);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::string(in->data, static_cast<size_t>(in->length)), first);
    _chanFreeBuf_(in);
    // Nothing more comes from the network: the second message waits inside the
    // connection and is read in passes that do not wait (header, then body).
    for (int pass = 0; pass < 2; pass++) {
        list_t *out = nullptr;
        // The socket is quiet, so a pass that only asked the system would sit out its timeout and
        // report 0. The result of at least 1 shows that data held inside the TLS connection counts
        // as ready.
        EXPECT_GE(_chanPoll_(nullptr, 0, &out, 5000), 1);
        if (server->pollFlags == CHAN_POLL_READY)
            break;
    }
    EXPECT_EQ(server->pollFlags, CHAN_POLL_READY);
    in = _chanDequeue_(server);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::string(in->data, static_cast<size_t>(in->length)), second);
    _chanFreeBuf_(in);
}

// The clock of the deadline test. It moves only when the test changes it, so the timeout does not
// depend on how fast the machine runs.
struct timeval gNow = {1000, 0};
void fakeNow(struct timeval *tv)
{
    *tv = gNow;
}

TEST(SslChannel, AsyncHandshakeWithASilentServerEndsAtTheDeadline)
{
    init();
    // Installed before the open, because the deadline is reckoned from the time at which the
    // channel is opened.
    kiv::chanTimeSet(fakeNow);
    const auto &pki = TestPki::get();
    // A plain listener that never accepts: the connection completes in its
    // backlog and nothing ever answers the hello.
    int port = 0;
    chanRecord *silent = chantest::listenAny(&port);
    ASSERT_NE(silent, nullptr);
    Ctx ctx;
    gConnected = -1;
    auto addr = chantest::loopback(port);
    chanRecord *ch = _chanSSLOpenAsync_(chantest::sa(addr), 2000, &ctx.ctx, onConnect,
                                        pki.clientParam().c_str(), "dakkd", nullptr);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->state, CHAN_CONNECTING);
    EXPECT_EQ(ch->sslFlags, 0x20);
    // The kernel completes the TCP connection for the listener's backlog without any accept, so
    // the channel moves on to the handshake and stays there.
    ASSERT_TRUE(pump([&] { return ch->state == CHAN_SSL_CONNECTING; }));
    // Three passes with the clock standing still. The predicate is never true, so the pump uses
    // all of them, and the callback must stay silent.
    pump([] { return false; }, 3, 10);
    EXPECT_EQ(gConnected, -1);
    // The timeout of 2000 milliseconds set at second 1000 ends at 1002, and the clock now shows
    // 1003, so the next passes must give up.
    gNow.tv_sec += 3;
    ASSERT_TRUE(pump([] { return gConnected != -1; }, 5, 10));
    EXPECT_EQ(gConnected, 0);
    EXPECT_EQ(ch->state, CHAN_DORMANT);
    // The clock hook is global to the channel code. Left in place, it would freeze time for
    // whatever runs next in the same process.
    kiv::chanTimeSet(nullptr);
}

TEST(SslChannel, AsyncOpenArgumentsAndContextOwnership)
{
    init();
    const auto &pki = TestPki::get();
    // Neither an address nor a place for the context is given. The call has to return null without
    // writing through the missing pointer.
    EXPECT_EQ(_chanSSLOpenAsync_(nullptr, 0, nullptr, nullptr, pki.clientParam().c_str(), nullptr,
                                 nullptr),
              nullptr);
    Ctx ctx;
    // A missing address still leaves the built context to the caller.
    EXPECT_EQ(_chanSSLOpenAsync_(nullptr, 0, &ctx.ctx, nullptr, pki.clientParam().c_str(), nullptr,
                                 nullptr),
              nullptr);
    EXPECT_NE(ctx.ctx, nullptr);
    SSL_CTX *bad = nullptr;
    int port = 0;
    // A real listener stands behind the address, so the refusal that follows can come only from
    // the parameter string.
    ASSERT_NE(chantest::listenAny(&port), nullptr);
    auto addr = chantest::loopback(port);
    dak_errno = 0;
    EXPECT_EQ(_chanSSLOpenAsync_(chantest::sa(addr), 0, &bad, nullptr, "SSL[]", nullptr, nullptr),
              nullptr);
    EXPECT_EQ(dak_errno, 85);
    EXPECT_EQ(bad, nullptr);
    // An open on an existing context reuses it.
    SSL_CTX *before = ctx.ctx;
    // No parameter string is needed when the context already exists. The record then keeps null
    // for both strings, and the unchanged pointer shows that no second context was built.
    chanRecord *ch = _chanSSLOpenAsync_(chantest::sa(addr), 0, &ctx.ctx, nullptr, nullptr, nullptr,
                                        nullptr);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ctx.ctx, before);
    EXPECT_EQ(ch->sslParam, nullptr);
    EXPECT_EQ(ch->sslLocalName, nullptr);
    _chanClose_(ch);
}

}  // namespace
