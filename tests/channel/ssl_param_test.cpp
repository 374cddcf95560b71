// The TLS parameter string, the SERVER_AUTH grammar and the building of contexts.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "channel/ssl.h"
#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "tests/channel/tls_pki.h"
#include "tests/support/support.h"

namespace {

// One row for hqy_getsubparam. A null key asks for a check of the whole string instead of a
// lookup, and size is the length claimed for the buffer, which may be smaller than the real 64
// bytes.
struct SubParamCase {
    const char *param;
    // True passes SSLMeta, and a key outside its list then makes the call fail. False passes null,
    // and unknown keys are skipped: FOO=1 before CIPHER=x fails with the list and gives x without
    // it.
    bool withMeta;
    const char *key;
    int size;
    int rc;
    const char *value;
};

TEST(SslSubParam, TableOfStrings)
{
    // The prefix ignores case and must be followed directly by the bracket. An allowed key that is
    // absent gives 0 with no value, while a malformed string gives -1 even if the wanted key was
    // readable, as with the missing closing bracket. CERT is taken for CERTIFICATE, but
    // CERTIFICATEX is refused.
    const SubParamCase cases[] = {
        {"ssl[CIPHER=AES256-SHA]", true, "CIPHER", 64, 0, "AES256-SHA"},
        {"SSL", true, "CIPHER", 64, -1, ""},
        {"SSL[]", true, "CIPHER", 64, -1, ""},
        {"SSLX[CIPHER=x]", true, "CIPHER", 64, -1, ""},
        {"SSL [CIPHER=x]", true, "CIPHER", 64, -1, ""},
        {"SSL[CERT=/etc/a.crt]", true, "CERTIFICATE", 64, 0, "/etc/a.crt"},
        {"SSL[FOO=1,CIPHER=x]", true, "CIPHER", 64, -1, ""},
        {"SSL[FOO=1,CIPHER=x]", false, "CIPHER", 64, 0, "x"},
        {"SSL[CAFILE=/a,CAPATH=/b]", true, "CAPATH", 64, 0, "/b"},
        {"SSL[CAFILE=/a,CAPATH=/b]", true, "CAFILE", 64, 0, "/a"},
        {"SSL[CAFILE=/a]", true, "CAPATH", 64, 0, ""},
        {"SSL[CIPHER=]", true, "CIPHER", 64, 0, ""},
        {"SSL[CAFILE=/a", true, "CAPATH", 64, -1, ""},
        {"SSL[CAFILE=/a", true, "CAFILE", 64, -1, ""},
        {"SSL[=x]", true, "CIPHER", 64, -1, ""},
        {"SSL[CAFILE]", true, "CAFILE", 64, -1, ""},
        {"SSL[CAFILE,CIPHER=x]", true, "CIPHER", 64, -1, ""},
        {"SSL[CERTIFICATEX=1]", true, "CIPHER", 64, -1, ""},
        // A value as long as the buffer does not fit its terminator.
        {"SSL[CIPHER=abcd]", true, "CIPHER", 4, -1, ""},
        {"SSL[CIPHER=abc]", true, "CIPHER", 4, 0, "abc"},
        {"SSL[CIPHER=abc]", true, "CIPHER", 0, -1, ""},
        // Check mode: every key must be allowed.
        {"SSL[CAFILE=/a,CIPHER=b]", true, nullptr, 64, 0, ""},
        {"SSL[CAFILE=/a,FOO=2]", true, nullptr, 64, -1, ""},
        {nullptr, true, "CIPHER", 64, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.param != nullptr ? c.param : "(null)");
        // Filled beforehand, so that an empty result proves the function wrote the terminator. The
        // failing rows need this too: they must not leave old text for a caller who ignores the
        // return code.
        char buf[64] = "junk";
        int rc = hqy_getsubparam(c.param, c.withMeta ? &SSLMeta : nullptr, c.key, buf, c.size);
        EXPECT_EQ(rc, c.rc);
        // With a size of 0 there is no room even for a terminator, so the buffer keeps its old
        // text and is not compared.
        if (c.size > 0) {
            EXPECT_STREQ(buf, c.value);
        }
    }
    // A missing buffer is refused although the string is good and the claimed size is large
    // enough.
    EXPECT_EQ(hqy_getsubparam("SSL[CIPHER=x]", &SSLMeta, "CIPHER", nullptr, 10), -1);
}

TEST(SslSubParam, AllowedKeysInOrder)
{
    const char *expected[] = {"CERTIFICATE", "PRIVATE_KEY", "SERVER_AUTH", "CAFILE",
                              "CAPATH",      "FILETYPE",    "CIPHER",      "MATCH_NAME"};
    int n = 0;
    // The list ends with a null pointer, which is how its length is found.
    while (SSLparams[n] != nullptr)
        n++;
    // Fatal on purpose: the loop below uses n as the limit for expected, which has eight entries,
    // and a longer list would read past its end.
    ASSERT_EQ(n, 8);
    for (int i = 0; i < n; i++)
        EXPECT_STREQ(SSLparams[i], expected[i]);
    EXPECT_STREQ(SSLMeta.prefix, "SSL");
    // Compares the addresses, so SSLMeta must refer to this very list and not to a copy that could
    // drift apart from it.
    EXPECT_EQ(SSLMeta.keys, SSLparams);
}

// One row for a resolved SERVER_AUTH value. Mode 0 means no name check, 1 a check against the host
// and 2 a check against name. Mode and name are compared only when rc is 0.
struct VerifyCase {
    const char *value;
    const char *host;
    int rc;
    int mode;
    const char *name;
};

TEST(SslTsVerify, ResolvesForTheOwnHost)
{
    kivtest::EnvGuard env;
    // MATCH_NAME in the environment changes how hosts are compared, so a value inherited from the
    // shell would alter the rows. The guard is there to put the environment back afterwards.
    env.unset("MATCH_NAME");
    // The limits differ by kind: an entry for a host takes a name of 1023 characters and refuses
    // 1024, while the default entry takes 1022 and refuses 1023. These strings are declared before
    // the table because its rows keep pointers into them.
    const std::string long1022(1022, 'n');
    const std::string long1023(1023, 'n');
    const std::string entry1023 = "hostA{" + long1023 + "}";
    const std::string entry1024 = "hostA{" + std::string(1024, 'n') + "}";
    const std::string def1022 = "{" + long1022 + "}";
    const std::string def1023 = "{" + long1023 + "}";
    // The braces at the start hold the default name, and each host is followed by its own. An
    // entry matches the whole host or the part before a dot: hostA serves hostA.site1 but not
    // hostAB, which falls back to the default srv. Without a match and without a default the call
    // fails. NONE and HOST are read in either case.
    const VerifyCase cases[] = {
        {"{srv}hostA{srvA}", "hostA.site1", 0, 2, "srvA"},
        {"{srv}hostA{srvA}", "hostA", 0, 2, "srvA"},
        {"{srv}hostA{srvA}", "hostB", 0, 2, "srv"},
        {"{srv}hostA{srvA}", "hostAB", 0, 2, "srv"},
        {"{srv}hostA{srvA}hostB{srvB}", "hostB.x", 0, 2, "srvB"},
        {"hostA{srvA}", "hostB", -1, 0, ""},
        {"hostA{srvA}", nullptr, -1, 0, ""},
        {"{srv}hostA{srvA}", nullptr, 0, 2, "srv"},
        {"NONE", "hostA", 0, 0, ""},
        {"none", "hostA", 0, 0, ""},
        {"HOST", "hostA", 0, 1, ""},
        {"Host", nullptr, 0, 1, ""},
        {"hostA{}", "hostA", -1, 0, ""},
        {"hostA{srvA", "hostA", -1, 0, ""},
        {"{srv", "hostA", -1, 0, ""},
        {"{}", "hostA", -1, 0, ""},
        {"{srv}{x}", "hostA", -1, 0, ""},
        {entry1023.c_str(), "hostA", 0, 2, long1023.c_str()},
        {entry1024.c_str(), "hostA", -1, 0, ""},
        {def1022.c_str(), "hostA", 0, 2, long1022.c_str()},
        {def1023.c_str(), "hostA", -1, 0, ""},
        {nullptr, "hostA", -1, 0, ""},
    };
    for (const auto &c : cases) {
        // Cut to 40 characters, since some of the values are longer than a thousand.
        SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(null)").substr(0, 40) + " for "
                     + (c.host != nullptr ? c.host : "(null)"));
        tsVerify tv;
        // No row expects 7, so a call that returned 0 without setting the mode would be noticed.
        tv.mode = 7;
        int rc = hqy_getTsVerify(c.value, c.host, &tv);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(tv.mode, c.mode);
            EXPECT_STREQ(tv.name, c.name);
        }
    }
}

TEST(SslTsVerify, MatchNameInTheEnvironmentWantsEquality)
{
    kivtest::EnvGuard env;
    env.set("MATCH_NAME", "Y");
    tsVerify tv;
    // With Y the host has to equal the entry. hostA.site1 no longer fits the entry hostA and gets
    // the default srv, while plain hostA still gets srvA.
    ASSERT_EQ(hqy_getTsVerify("{srv}hostA{srvA}", "hostA.site1", &tv), 0);
    EXPECT_STREQ(tv.name, "srv");
    ASSERT_EQ(hqy_getTsVerify("{srv}hostA{srvA}", "hostA", &tv), 0);
    EXPECT_STREQ(tv.name, "srvA");
    // The same process changes the variable between calls and expects the new behaviour at once,
    // so the value must be read at each call and not kept from the first one.
    env.set("MATCH_NAME", "N");
    ASSERT_EQ(hqy_getTsVerify("{srv}hostA{srvA}", "hostA.site1", &tv), 0);
    EXPECT_STREQ(tv.name, "srvA");
}

TEST(SslTsVerify, SyntaxCheck)
{
    // Broken entries are refused wherever they stand: text after the last closing brace, a brace
    // inside a name or a host, a host without a name, or a second default.
    struct {
        const char *value;
        int rc;
    } cases[] = {
        {"{srv}hostA{srvA}hostB{srvB}", 0},
        {"hostA{srvA}", 0},
        {"{srv}", 0},
        {"", 0},
        {"hostA{srvA}trailing", -1},
        {"{a{b}x{y}", -1},
        {"ho}st{x}", -1},
        {"host{x{y}", -1},
        {"hostA{}", -1},
        {"{srv}hostA", -1},
        {"garbage", -1},
        {"{srv}{srvA}", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Without a host and without a result the function checks the grammar of the whole string.
        // A lookup that stopped at the first match could miss an error further on.
        EXPECT_EQ(hqy_getTsVerify(c.value, nullptr, nullptr), c.rc);
    }
}

TEST(SslTsVerify, ValidateInputLooksOnlyAtTheStretch)
{
    // The braces stand at positions 2 and 4, and the end pointer is exclusive. The stretch from 0
    // to 2 is "ab" and passes, while 0 to 3 takes in the opening brace and fails. An empty stretch
    // passes, a reversed or null one does not.
    const char *s = "ab{c}";
    EXPECT_EQ(validateInput(s, s + 2), 0);
    EXPECT_EQ(validateInput(s, s + 3), -1);
    EXPECT_EQ(validateInput(s + 3, s + 5), -1);
    EXPECT_EQ(validateInput(s, s), 0);
    EXPECT_EQ(validateInput(s + 2, s), -1);
    EXPECT_EQ(validateInput(nullptr, nullptr), -1);
}

// One call of chanSSLinit. The value in err is what dak_errno must hold when no context is made.
struct InitCase {
    std::string param;
    int server;
    int err;  // 0: a context is made
};

TEST(SslInit, ContextsFromParameterStrings)
{
    const auto &pki = kivtest::TestPki::get();
    const std::string ca = pki.caFile();
    // A client needs a CAFILE or a CAPATH, whereas a server may start with a certificate and key
    // alone. FILETYPE is strict: DER and lower case pem are refused, and ASN1 fails when the files
    // are PEM. A key that belongs to another certificate is refused while the context is built,
    // not at the first connection.
    const InitCase cases[] = {
        {pki.clientParam(), 0, 0},
        {"SSL[CAPATH=" + pki.caPath() + "]", 0, 0},
        {pki.clientParam("CIPHER=AES256-SHA"), 0, 0},
        {pki.clientParam("SERVER_AUTH={srv}hostA{srvA}"), 0, 0},
        {pki.clientParam("CERTIFICATE=" + pki.cert("client1") + ",PRIVATE_KEY=" + pki.key("client1")),
         0, 0},
        {pki.serverParam("hostA"), 1, 0},
        {pki.serverParam("hostA", "SERVER_AUTH=NONE,CAPATH=" + pki.caPath()), 1, 0},
        {"SSL[CERTIFICATE=" + pki.certDer("hostA") + ",PRIVATE_KEY=" + pki.keyDer("hostA")
             + ",FILETYPE=ASN1]",
         1, 0},
        // Nothing to verify the server against.
        {"", 0, 85},
        {"SSL[SERVER_AUTH=NONE]", 0, 85},
        {pki.clientParam("CIPHER=NO-SUCH-CIPHER"), 0, 85},
        {pki.clientParam("FILETYPE=DER"), 0, 85},
        {pki.clientParam("FILETYPE=pem"), 0, 85},
        {pki.clientParam("SERVER_AUTH=hostA{srvA}trailing"), 0, 85},
        {pki.clientParam("FOO=1"), 0, 85},
        {"SSL[CAFILE=" + ca, 0, 85},
        {"SSL[CAFILE=/nonexistent/ca.pem]", 0, 85},
        {pki.serverParam("hostA", "FILETYPE=ASN1"), 1, 85},
        {"SSL[CERTIFICATE=/nonexistent.pem]", 1, 85},
        {"SSL[CERTIFICATE=" + pki.cert("hostA") + ",PRIVATE_KEY=" + pki.key("srvA") + "]", 1, 85},
        {pki.serverParam("hostA", "SERVER_AUTH={a{b}x{y},CAFILE=" + ca), 1, 85},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.param + (c.server ? " (server)" : " (client)"));
        // Cleared for each row, because an 85 left by the previous row would hide a failure that
        // sets no error.
        dak_errno = 0;
        // An empty string in the table stands for a call without any parameter string.
        SSL_CTX *ctx = chanSSLinit(c.param.empty() ? nullptr : c.param.c_str(), c.server);
        if (c.err == 0) {
            EXPECT_NE(ctx, nullptr);
        } else {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_EQ(dak_errno, c.err);
        }
        // Called for refused rows as well, so it must accept a null context.
        chan_SSL_CTX_free(ctx);
    }
}

TEST(SslInit, VerificationAndProtocolSettings)
{
    const auto &pki = kivtest::TestPki::get();
    // On a client, NONE drops the name check but the chain is still verified. On a server, NONE
    // asks clients for no certificate even though a CAFILE is given. The last column counts the CA
    // names that the server offers to clients, which are loaded only when it verifies them.
    struct {
        std::string param;
        int server;
        int verify;
        int caNames;
    } cases[] = {
        {pki.clientParam(), 0, SSL_VERIFY_PEER, 0},
        {pki.clientParam("SERVER_AUTH=NONE"), 0, SSL_VERIFY_PEER, 0},
        {pki.clientParam("SERVER_AUTH=HOST"), 0, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, 0},
        {pki.serverParam("hostA"), 1, SSL_VERIFY_NONE, 0},
        {pki.serverParam("hostA", "SERVER_AUTH=none,CAFILE=" + pki.caFile()), 1, SSL_VERIFY_NONE, 0},
        {pki.serverParam("hostA", "SERVER_AUTH={client1},CAFILE=" + pki.caFile()), 1,
         SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.param);
        SSL_CTX *ctx = chanSSLinit(c.param.c_str(), c.server);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), c.verify);
        // The lowest version is set for both roles and whatever the parameters say, which is why a
        // client limited to TLS 1.1 cannot connect.
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        STACK_OF(X509_NAME) *names = SSL_CTX_get_client_CA_list(ctx);
        // OpenSSL may return no list at all, and that counts as zero names.
        EXPECT_EQ(names != nullptr ? sk_X509_NAME_num(names) : 0, c.caNames);
        chan_SSL_CTX_free(ctx);
    }
}

TEST(SslInit, ServerRefusesCapathWithoutCafile)
{
    const auto &pki = kivtest::TestPki::get();
    // The capture starts before the log is opened, so that the messages of the log end up in it.
    kivtest::StderrCapture cap;
    dak_openlog("wub", nullptr, 1, "LOG_DEBUG");
    dak_errno = 0;
    // CAPATH is refused here because HOST makes the server verify its clients. With
    // SERVER_AUTH=NONE the same setting is accepted on a server.
    std::string param = pki.serverParam("hostA", "SERVER_AUTH=HOST,CAPATH=" + pki.caPath());
    SSL_CTX *ctx = chanSSLinit(param.c_str(), 1);
    // Saved at once, since closing the log or ending the capture could change the error number.
    int err = dak_errno;
    dak_closelog();
    std::string out = cap.take();
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(err, 85);
    EXPECT_NE(out.find("chanSSLinit:The CAPATH setting is not supported for SSL communication "
                       "between DAKKD and VUX. Do not include the CAPATH setting in the kiv.conf "
                       "file when configuring SSL between DAKKD and VUX."),
              std::string::npos)
        << out;
}

TEST(SslInit, LibraryLocksAreMadeOnceAndCanBeReleased)
{
    const auto &pki = kivtest::TestPki::get();
    // Building a context sets up the locks as a side effect, so the count can be checked without
    // calling the setup first.
    SSL_CTX *ctx = chanSSLinit(pki.clientParam().c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    chan_SSL_CTX_free(ctx);
    EXPECT_EQ(kiv::sslLockCount(), CRYPTO_num_locks());
    // A second setup must find the locks in place. Making them anew would replace locks that
    // another thread may be holding.
    ssl_thread_setup();
    EXPECT_EQ(kiv::sslLockCount(), CRYPTO_num_locks());
    // Lock and unlock twice: a lock left held would hang the second round.
    for (int round = 0; round < 2; round++) {
        pthreads_locking_callback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
        pthreads_locking_callback(CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
    }
    // The valid numbers run from 0 to CRYPTO_num_locks() - 1, so this is the first one outside. It
    // has to be ignored and not used as an index.
    pthreads_locking_callback(CRYPTO_LOCK, CRYPTO_num_locks(), __FILE__, __LINE__);
    thread_cleanup();
    EXPECT_EQ(kiv::sslLockCount(), 0);
    // After the cleanup there is no lock left to take, so the callback has to return without
    // touching the released array. The second cleanup likewise finds nothing to free.
    pthreads_locking_callback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
    thread_cleanup();
}

}  // namespace
